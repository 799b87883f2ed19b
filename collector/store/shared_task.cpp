#include "store/shared_task.h"

#include <thread>

namespace collector {

namespace {

// The store cannot be reached now: an answer of "nothing" means nothing.
bool cannotTell(const Store& store) { return !store.unreachable().empty(); }

}  // namespace

std::optional<ProcessIdentity> otherWorker(Store& store, const std::string& keyword) {
    if (std::optional<ProcessIdentity> holder = store.holder(keyword);
        holder && !(*holder == store.self()))
        return holder;
    for (const KeywordWorker& w : store.workers(keyword))
        if (!(w.who == store.self())) return w.who;
    return std::nullopt;
}

JoinedTask joinSharedTask(Store& store, const std::string& keyword, const StopAsked& stopped,
                          std::chrono::milliseconds poll) {
    JoinedTask joined;
    joined.keyword = keyword;
    for (;;) {
        if (stopped && stopped()) {
            joined.outcome = JoinedTask::Stopped;
            return joined;
        }
        const TaskStatus st = store.status(joined.keyword);
        if (!st.exists && cannotTell(store)) {
            std::this_thread::sleep_for(poll);  // the store is away: wait for it
            continue;
        }
        if (st.search == SearchState::Done) {
            std::optional<StoredTask> task = store.load(joined.keyword);
            if (!task) break;
            joined.keyword = store.storedName(joined.keyword);
            joined.task = std::move(*task);
            joined.outcome = JoinedTask::Share;
            return joined;
        }
        // The search is not done: wait for the queue, or make the search
        // when its holder let it go.
        const TaskClaim claim = store.claimTask(joined.keyword, ClaimMode::Resume);
        if (claim.outcome == TaskClaim::Claimed) {
            joined.keyword = claim.keyword;
            if (!claim.searchAgain) continue;  // the queue came meanwhile
            joined.outcome = JoinedTask::Search;
            return joined;
        }
        if (claim.outcome == TaskClaim::Failed && cannotTell(store)) {
            std::this_thread::sleep_for(poll);
            continue;
        }
        if (claim.outcome != TaskClaim::Held) break;
        std::this_thread::sleep_for(poll);
    }
    joined.outcome = JoinedTask::Failed;
    return joined;
}

std::vector<std::size_t> claimSharedMembers(Store& store, const std::string& keyword,
                                            std::size_t n, const StopAsked& stopped,
                                            const std::function<void()>& beforeClaim,
                                            std::chrono::milliseconds poll) {
    for (;;) {
        // What this process collected so far (and a harvest's queue) is
        // stored before it asks for more.
        if (beforeClaim) beforeClaim();
        std::vector<std::size_t> positions;
        for (const ClaimedMember& m : store.claimMembers(keyword, n))
            positions.push_back(m.position);
        if (!positions.empty()) return positions;
        // Others hold the members left: wait for them to be written, or for
        // a claim to come free.
        const TaskStatus st = store.status(keyword);
        if (stopped && stopped()) return {};
        // A store that cannot be reached says nothing about the task: the
        // worker waits for it rather than end with members left.
        if (!st.exists && cannotTell(store)) {
            std::this_thread::sleep_for(poll);
            continue;
        }
        if (st.search != SearchState::Done || st.pending == 0) return {};
        // Members this process claimed and asks for more without having
        // written (their writes failed) are its own: nobody else takes them
        // while it lives. When only those are left there is nothing to wait
        // for; they stay pending for a resume.
        std::size_t mine = 0;
        for (const KeywordWorker& w : store.workers(keyword))
            if (w.who == store.self()) mine += w.claimed;
        if (mine >= st.pending) return {};
        std::this_thread::sleep_for(poll);
        if (stopped && stopped()) return {};
    }
}

PositionSource resumedPositions(Store& store, const std::string& keyword,
                                std::vector<std::size_t> failed, StopAsked stopped,
                                std::function<void()> beforeClaim) {
    return [&store, keyword, failed = std::move(failed), stopped = std::move(stopped),
            beforeClaim = std::move(beforeClaim), handed = false](std::size_t n) mutable {
        std::vector<std::size_t> next = claimSharedMembers(store, keyword, n, stopped, beforeClaim);
        if (next.empty() && !handed && !(stopped && stopped())) {
            handed = true;
            next = failed;
        }
        return next;
    };
}

PositionSource claimedPositions(Store& store, const std::string& keyword, StopAsked stopped,
                                std::function<void()> beforeClaim) {
    return [&store, keyword, stopped = std::move(stopped),
            beforeClaim = std::move(beforeClaim)](std::size_t n) {
        return claimSharedMembers(store, keyword, n, stopped, beforeClaim);
    };
}

}  // namespace collector
