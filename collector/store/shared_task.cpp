#include "store/shared_task.h"

#include <algorithm>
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

bool ClaimingStop::storeGone(Store& store, const std::string& keyword) {
    if (stopped_) return true;
    if (!cannotTell(store)) return false;
    // The store waits for the server while the lease lasts; past it, this
    // fails at once.
    if (store.status(keyword).exists || !cannotTell(store)) return false;
    const std::string refusal = store.refused();
    if (!stopped_.exchange(true) && say_)
        say_(!refusal.empty(), refusal.empty() ? store.location() : refusal);
    return true;
}

JoinedTask joinSharedTask(Store& store, const std::string& keyword, const StopAsked& stopped,
                          ClaimingStop* gone, std::chrono::milliseconds poll) {
    JoinedTask joined;
    joined.keyword = keyword;
    // The store is away: wait for it, while claiming goes on.
    auto waitForStore = [&] {
        if (gone && gone->storeGone(store, joined.keyword)) return false;
        std::this_thread::sleep_for(poll);
        return true;
    };
    for (;;) {
        if (stopped && stopped()) {
            joined.outcome = JoinedTask::Stopped;
            return joined;
        }
        const TaskStatus st = store.status(joined.keyword);
        if (!st.exists && cannotTell(store)) {
            if (!waitForStore()) break;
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
            if (!waitForStore()) break;
            continue;
        }
        if (claim.outcome != TaskClaim::Held) break;
        std::this_thread::sleep_for(poll);
    }
    joined.outcome = JoinedTask::Failed;
    return joined;
}

MemberClaims::MemberClaims(Store& store, std::string keyword, Hooks hooks,
                           std::vector<std::size_t> failedAtEnd)
    : store_(store),
      keyword_(std::move(keyword)),
      hooks_(std::move(hooks)),
      failedAtEnd_(std::move(failedAtEnd)) {}

std::vector<std::size_t> MemberClaims::next(std::size_t n) {
    std::vector<std::size_t> positions = claimed(n);
    if (positions.empty() && !handedFailed_ && !stopped() &&
        !(hooks_.gone && hooks_.gone->stopped())) {
        handedFailed_ = true;
        positions = std::move(failedAtEnd_);
    }
    return positions;
}

std::vector<std::size_t> MemberClaims::claimed(std::size_t n) {
    for (;;) {
        if (hooks_.beforeClaim) hooks_.beforeClaim();
        if (hooks_.gone && hooks_.gone->storeGone(store_, keyword_)) return {};
        {
            // Still this process's claims, which nobody else writes: once more.
            std::lock_guard lock(mutex_);
            if (!again_.empty()) {
                std::vector<std::size_t> out;
                out.swap(again_);
                std::sort(out.begin(), out.end());
                for (std::size_t p : out) {
                    retried_.insert(p);
                    notStored_.erase(p);  // the next try's outcome says what became of it
                }
                return out;
            }
        }
        std::vector<std::size_t> positions;
        for (const ClaimedMember& m : store_.claimMembers(keyword_, n))
            positions.push_back(m.position);
        if (!positions.empty()) return positions;
        // Others hold the members left: wait for them to be written, or for
        // a claim to come free.
        const TaskStatus st = store_.status(keyword_);
        if (stopped()) return {};
        if (!st.exists) {
            // Gone from the store, or the store says nothing now: a worker
            // waits for it rather than end with members left, up to the lease.
            if (!cannotTell(store_)) return {};
            if (hooks_.gone && hooks_.gone->storeGone(store_, keyword_)) return {};
            std::this_thread::sleep_for(hooks_.poll);
            continue;
        }
        if (st.search != SearchState::Done || st.pending == 0) return {};
        // Members this process claimed and could not write are its own:
        // nobody else takes them while it lives. When only those are left
        // there is nothing to wait for; they stay pending for a resume.
        std::size_t mine = 0;
        for (const KeywordWorker& w : store_.workers(keyword_))
            if (w.who == store_.self()) mine += w.claimed;
        if (mine >= st.pending) return {};
        std::this_thread::sleep_for(hooks_.poll);
        if (stopped()) return {};
    }
}

bool MemberClaims::writeFailed(std::size_t position, std::function<void()> notStored) {
    std::lock_guard lock(mutex_);
    if (retried_.count(position)) return false;
    again_.push_back(position);
    notStored_[position] = std::move(notStored);
    return true;
}

void MemberClaims::settle() {
    std::map<std::size_t, std::function<void()>> left;
    {
        std::lock_guard lock(mutex_);
        left.swap(notStored_);
        again_.clear();
    }
    for (auto& [position, then] : left)
        if (then) then();
}

PositionSource MemberClaims::source(std::shared_ptr<MemberClaims> claims) {
    return [claims = std::move(claims)](std::size_t n) { return claims->next(n); };
}

}  // namespace collector
