/*
 * Runs two threads over one store: one asks every 250 ms whether the store can be reached and
 * caches the answer, the other loops on the store's change waiter (or a plain 200 ms wait when the
 * store gives none), copies the watched keywords under the mutex, reads rows, counts and leads
 * with the lock released, and hands each round's non-empty updates to the sink. The public calls
 * only set marks and flags under the mutex and notify. The destructor sets stop_ and joins both
 * threads, so the store and sink must stay valid until it returns.
 */
#include "store_watch.h"

namespace collector {

StoreWatch::StoreWatch(Store& store, Sink sink) : store_(store), sink_(std::move(sink)) {
    // Both threads start in the body, after every member they read has been built.
    thread_ = std::thread([this] { run(); });
    reachability_ = std::thread([this] { askReachable(); });
}

StoreWatch::~StoreWatch() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    // The run thread, while blocked in the store's waiter, sees stop_ only after that wait
    // returns.
    wake_.notify_all();
    thread_.join();
    reachability_.join();
}

void StoreWatch::watch(const std::string& keyword, const ChangeMark& mark) {
    {
        std::lock_guard lock(mutex_);
        // Watching again resets `fresh`, so the next round reads from the new mark even when
        // nothing changed.
        watched_[keyword] = {mark, true};
        countNow_ = true;
    }
    wake_.notify_all();
}

void StoreWatch::watchLeads(std::int64_t mark) {
    {
        std::lock_guard lock(mutex_);
        leadsWatched_ = true;
        leadsFresh_ = true;
        leadMark_ = mark;
    }
    wake_.notify_all();
}

// No wake is needed. A round already under way works on its own copy, and it never re-adds the
// erased keyword because its mark updates go through find().
void StoreWatch::unwatch(const std::string& keyword) {
    std::lock_guard lock(mutex_);
    watched_.erase(keyword);
}

void StoreWatch::countSoon() {
    {
        std::lock_guard lock(mutex_);
        countNow_ = true;
    }
    wake_.notify_all();
}

std::string StoreWatch::unreachable() const {
    std::lock_guard lock(mutex_);
    return unreachable_;
}

void StoreWatch::askReachable() {
    // Apart from the reads: a read waiting for a lost server must not keep
    // the window from saying so.
    std::unique_lock lock(mutex_);
    while (!stop_) {
        // The lock is released around the store call, which may block, so watch() and
        // unreachable() never wait on it.
        lock.unlock();
        std::string why = store_.unreachable();
        lock.lock();
        unreachable_ = std::move(why);
        wake_.wait_for(lock, std::chrono::milliseconds(250), [this] { return stop_; });
    }
}

void StoreWatch::run() {
    // Made on this thread: the server's listening session belongs to it.
    std::unique_ptr<ChangeWaiter> waiter = store_.changeWaiter();
    for (;;) {
        bool changed = false;
        // Without a waiter, every tick counts as a change, so rows and leads are read each round.
        if (waiter) {
            changed = waiter->wait(kWaitAtMost);
        } else {
            std::unique_lock lock(mutex_);
            wake_.wait_for(lock, kWaitAtMost, [this] { return stop_; });
            changed = true;
        }
        std::map<std::string, Watched> round;
        bool countNow = false;
        bool leads = false;
        std::int64_t leadMark = 0;
        {
            std::lock_guard lock(mutex_);
            if (stop_) return;
            // Leads are read after a change, or once right after watchLeads() even without one.
            leads = leadsWatched_ && (changed || leadsFresh_);
            leadsFresh_ = false;
            leadMark = leadMark_;
            round = watched_;
            countNow = countNow_;
            countNow_ = false;
            // Only the shared copy loses `fresh`. `round` keeps it for this pass.
            for (auto& [keyword, w] : watched_) w.fresh = false;
        }
        const auto now = std::chrono::steady_clock::now();
        std::vector<Update> updates;
        for (auto& [keyword, w] : round) {
            Update u;
            u.keyword = keyword;
            // A failed read leaves the mark as it was, so the next round tries from the same
            // place.
            if (changed || w.fresh) {
                RowsSince since = store_.rowsSince(keyword, w.mark);
                if (since.ok) {
                    u.rows = std::move(since.rows);
                    std::lock_guard lock(mutex_);
                    // Unless it was watched anew meanwhile (a new page, a new mark).
                    auto it = watched_.find(keyword);
                    // If watch() ran meanwhile, `fresh` is true again, and the newer mark set
                    // there must not be overwritten.
                    if (it != watched_.end() && !it->second.fresh) it->second.mark = since.mark;
                }
            }
            const auto since = now - w.counted;
            // The default `counted` is the clock's epoch, so a first round always counts. For
            // example, a keyword at rest last counted 3 s ago, with no new rows, is not counted
            // again until 10 s have passed.
            const bool count = countNow || w.fresh || !u.rows.empty() ||
                               since >= (w.atRest ? kCountAtRest : kCountEvery);
            if (count) {
                u.counted = true;
                u.status = store_.status(keyword);
                u.workers = store_.workers(keyword);
                std::lock_guard lock(mutex_);
                auto it = watched_.find(keyword);
                if (it != watched_.end()) {
                    it->second.counted = now;
                    // At rest means it exists, nothing is pending, its search is not pending and
                    // no worker is live.
                    it->second.atRest = u.status.exists && u.status.pending == 0 &&
                                        u.status.search != SearchState::Pending &&
                                        u.workers.empty();
                }
            }
            if (!u.rows.empty() || u.counted) updates.push_back(std::move(u));
        }
        // Leads are skipped when the store has no lead store.
        if (LeadStore* store = leads ? store_.leads() : nullptr) {
            LeadsSince since = store->leadsSince(leadMark);
            if (!since.leads.empty()) {
                Update u;
                u.leads = std::move(since.leads);
                updates.push_back(std::move(u));
            }
            std::lock_guard lock(mutex_);
            if (leadMark_ == leadMark) leadMark_ = since.mark;  // unless watched anew meanwhile
        }
        // Called on this thread with no lock held, so the sink may call back into the watch.
        if (!updates.empty()) sink_(std::move(updates));
    }
}

}  // namespace collector
