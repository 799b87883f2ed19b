#include "store/store.h"

#include "common/host_pacer.h"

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

void shareHostPacing(Store* store) {
    if (!store) {
        HostPacer::shared().setShared({});
        return;
    }
    SharedPacing team;
    team.reserve = [store](const std::string& host, std::chrono::milliseconds gap) {
        return store->reserveHostSlot(host, gap);
    };
    team.pause = [store](const std::string& host, std::chrono::milliseconds pause) {
        store->pauseHost(host, pause);
    };
    HostPacer::shared().setShared(std::move(team));
}

}  // namespace collector
