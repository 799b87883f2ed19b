#pragma once
// What the page shows, kept fresh from the store on threads of its own, so a
// request never waits on the store: the 进度 figures (every keyword's counts
// and state, its live workers, members per minute, the team's queue) as JSON
// with a version that grows when they change, and the merged list (TeamList),
// read again after the store says something was written. Both follow the
// store's change notifications (Store::changeWaiter), the same as the
// window's live rows, and look again once a second regardless (counts of the
// team's queue and workers' leases change without a row being written).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>

#include "web/team_list.h"

namespace collector {
class Store;
}

namespace collector::web {

class TeamFeed {
public:
    // The stores must outlive the feed; the threads start at once. `listStore`
    // (another connection to the same store) reads the whole list, so a long
    // read never holds up the live figures; it may be `store` itself.
    TeamFeed(Store& store, Store& listStore);
    ~TeamFeed();
    TeamFeed(const TeamFeed&) = delete;
    TeamFeed& operator=(const TeamFeed&) = delete;

    struct Progress {
        std::uint64_t version = 0;
        std::shared_ptr<const std::string> json;
    };
    Progress progress() const;
    // Waits until the progress is newer than `seen`, the timeout passes or
    // the feed stops; returns the progress then.
    Progress waitProgress(std::uint64_t seen, std::chrono::milliseconds timeout) const;

    // The merged list as last read (an empty one until the first read ends).
    std::shared_ptr<const TeamList> list() const;
    // Blocks until the list has been read once (or the feed stops).
    void waitForList() const;
    bool stopping() const { return stop_; }
    // Ends every wait at once; the threads end with the feed.
    void stop();

private:
    void followProgress();
    void followList();
    std::string progressJson();

    Store& store_;
    Store& listStore_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Progress progress_;
    std::shared_ptr<const TeamList> list_;
    bool listRead_ = false;
    bool listDirty_ = true;
    // Members collected per keyword over the last minute: (when, collected).
    std::map<std::string, std::deque<std::pair<std::chrono::steady_clock::time_point, std::size_t>>> rates_;
    // When the page first saw each worker on each keyword (ms since 1970).
    std::map<std::tuple<std::string, std::string, std::int64_t, std::int64_t>, std::int64_t> firstSeen_;
    std::string lastUnreachable_;
    std::chrono::steady_clock::duration listEvery_{};  // list thread only
    std::thread progressThread_;
    std::thread listThread_;
};

}  // namespace collector::web
