/*
 * All of TaskClaims' single-write recorders go through apply(), which hands write() a batch and
 * turns each WriteOutcome into whether that write was Stored, so a refused write and a failed one
 * both read as false. StoredRows::readRows fetches a keyword's rows, announces their count to the
 * sink, then passes them in order with their positions. shareHostPacing points the process-wide
 * HostPacer at a store's host slots, or back to pacing alone.
 */
#include "store/store.h"

#include "common/host_pacer.h"

namespace collector {

std::vector<bool> TaskClaims::apply(const std::vector<StateWrite>& writes) {
    const std::vector<WriteOutcome> outcomes = write(writes);
    std::vector<bool> stored(outcomes.size());
    // One flag per write, in the order of `writes`: true only for Stored, false for a refusal or a
    // failure alike.
    for (std::size_t i = 0; i < outcomes.size(); ++i) stored[i] = outcomes[i] == WriteOutcome::Stored;
    return stored;
}

std::size_t StoredRows::readRows(const std::string& keyword, RowSink& sink) {
    std::vector<ContactRecord> all = rows(keyword);
    sink.begin(all.size());
    for (std::size_t i = 0; i < all.size(); ++i) sink.row(i, all[i]);
    return all.size();
}

bool TaskClaims::recordSearchFailed(const std::string& keyword, const std::string& errorUtf8) {
    // Each recorder sends a batch of one, so front() is that write's own result.
    return apply({StateWrite::searchFailed(keyword, errorUtf8)}).front();
}

bool TaskClaims::recordQueue(const std::string& keyword, const std::vector<std::string>& queue) {
    return apply({StateWrite::queueOf(keyword, queue)}).front();
}

bool TaskClaims::recordMember(const std::string& keyword, std::size_t position,
                         const ContactRecord& record, MemberState state, std::size_t tries,
                         const std::string& errorUtf8) {
    return apply({StateWrite::member(keyword, position, record, state, tries, errorUtf8)}).front();
}

void shareHostPacing(HostSlots* store) {
    if (!store) {
        HostPacer::shared().setShared({});
        return;
    }
    SharedPacing team;
    // The lambdas capture the raw pointer, which is why the slots must outlive the sharing.
    team.reserve = [store](const std::string& host, std::chrono::milliseconds gap) {
        return store->reserveHostSlot(host, gap);
    };
    team.pause = [store](const std::string& host, std::chrono::milliseconds pause) {
        store->pauseHost(host, pause);
    };
    HostPacer::shared().setShared(std::move(team));
}

}  // namespace collector
