/*
 * Fetches the start-page notice text over plain HTTP from the update host named in the settings.
 */
#include "update/start_notice.h"

#include "common/http_get.h"
#include "common/settings.h"

namespace collector::update {

std::string fetchStartNotice(std::stop_token stop) {
    return httpGetText("http://" + settings().updateHost + "/123.txt", std::move(stop));
}

}  // namespace collector::update
