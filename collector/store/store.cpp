#include "store/store.h"

namespace collector {

bool Store::recordSearchFailed(const std::string& keyword, const std::string& errorUtf8) {
    StateWrite w;
    w.kind = StateWrite::SearchFailed;
    w.keyword = keyword;
    w.error = errorUtf8;
    return apply({w}).front();
}

bool Store::recordQueue(const std::string& keyword, const std::vector<std::string>& queue) {
    StateWrite w;
    w.kind = StateWrite::Queue;
    w.keyword = keyword;
    w.queue = queue;
    return apply({w}).front();
}

bool Store::recordMember(const std::string& keyword, std::size_t position,
                         const ContactRecord& record, MemberState state, std::size_t tries,
                         const std::string& errorUtf8) {
    StateWrite w;
    w.kind = StateWrite::Member;
    w.keyword = keyword;
    w.position = position;
    w.record = record;
    w.state = state;
    w.tries = tries;
    w.error = errorUtf8;
    return apply({w}).front();
}

}  // namespace collector
