#pragma once
// Watches the store for what other workers do on the keywords whose pages are
// open: the rows they write (each with its queue position, read since the
// last mark whenever the store says something changed), the task's counts and
// its live workers (once a second), and whether the store can be reached.
// Everything that may wait on the store runs on the watch's own threads; the
// window is told through the sink and asks the cached reachability, so the
// UI thread never waits on a server.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/non_copyable.h"
#include "store/store.h"

namespace collector {

class StoreWatch : NonCopyable {
public:
    // What the watch found out about one keyword.
    struct Update {
        std::string keyword;            // GBK, as watched
        std::vector<WrittenRow> rows;   // written since the last update
        bool counted = false;           // status and workers below are fresh
        TaskStatus status;
        std::vector<KeywordWorker> workers;
        // The leads anyone changed since the last round (an update of no
        // keyword); see watchLeads().
        std::vector<Lead> leads;
    };
    // Called on the watch thread with each round's updates.
    using Sink = std::function<void(std::vector<Update>)>;

    // Counts of a keyword being worked on (members pending, workers live)
    // are asked once a second; of one at rest, when its rows change, else
    // every ten seconds (a big keyword's count is not free on a server).
    static constexpr auto kCountEvery = std::chrono::milliseconds(1000);
    static constexpr auto kCountAtRest = std::chrono::milliseconds(10000);
    static constexpr auto kWaitAtMost = std::chrono::milliseconds(200);

    // The store must outlive the watch.
    StoreWatch(Store& store, Sink sink);
    ~StoreWatch();

    // Watches `keyword` from `mark` on (its page holds what was written
    // before). Watching it again moves its mark.
    void watch(const std::string& keyword, const ChangeMark& mark);
    void unwatch(const std::string& keyword);
    // Watches the store's leads from `mark` on (LeadStore::leadsSince): each
    // change comes in the round after the store says something changed.
    void watchLeads(std::int64_t mark);
    // Counts and workers of every watched keyword in the next round.
    void countSoon();

    // Why the store cannot be reached (UTF-8), as last asked; empty while it
    // answers. Never waits.
    std::string unreachable() const;

private:
    struct Watched {
        ChangeMark mark;
        bool fresh = true;  // read its rows in the next round, change or not
        bool atRest = false;  // last counted: complete, nobody working on it
        std::chrono::steady_clock::time_point counted{};  // when last counted
    };
    void run();
    void askReachable();

    Store& store_;
    Sink sink_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::map<std::string, Watched> watched_;
    bool countNow_ = false;
    bool leadsWatched_ = false;
    bool leadsFresh_ = false;  // read them in the next round, change or not
    std::int64_t leadMark_ = 0;
    bool stop_ = false;
    std::string unreachable_;
    std::thread thread_;
    std::thread reachability_;
};

}  // namespace collector
