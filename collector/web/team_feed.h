#pragma once
// What the page shows, kept fresh from the store on threads of its own, so a
// request never waits on the store: the 进度 figures (every keyword's counts
// and state, its live workers, members per minute, the team's queue) as JSON
// with a version that grows when they change, and the merged list (TeamList),
// read again after the store says something was written. Both follow the
// store's change notifications (Store::changeWaiter), the same as the
// window's live rows, and look again once a second regardless (counts of the
// team's queue and workers' leases change without a row being written).
// The leads (TeamLeads, and 跟进 as JSON with a version of its own) follow
// the same notifications on a third thread, reading only the leads changed
// since the last look (LeadStore::leadsSince), and every few seconds
// regardless (the team's rule and "today" move with the clock).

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
#include <unordered_map>

#include "store/lead_store.h"
#include "web/team_leads.h"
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
    Progress progress() const { return snapshot(progress_); }
    // 跟进 as JSON (TeamLeads::summaryJson), its version growing as it changes.
    Progress leadsSummary() const { return snapshot(leadsSummary_); }
    // Waits until the progress is newer than `seenProgress` or 跟进 newer
    // than `seenLeads`, the timeout passes or the feed stops; returns both then.
    std::pair<Progress, Progress> waitChange(std::uint64_t seenProgress, std::uint64_t seenLeads,
                                             std::chrono::milliseconds timeout) const;

    // The merged list as last read (an empty one until the first read ends).
    std::shared_ptr<const TeamList> list() const;
    // The leads made for a list (its sharedList(), which may be a moment
    // older than list()): what 名单 and its downloads read.
    std::shared_ptr<const TeamLeads> leads() const;
    // Blocks until the list has been read once (or the feed stops).
    void waitForList() const;
    bool stopping() const { return stop_; }
    // Ends every wait at once; the threads end with the feed.
    void stop();

private:
    void followProgress();
    void followList();
    void followLeads();
    std::string progressJson();
    // Whose each lead the rule gave back was, from its history (lead thread).
    void learnLapses();

    Store& store_;
    Store& listStore_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    // A copy of `figures` (progress_ or leadsSummary_), taken under mutex_.
    Progress snapshot(const Progress& figures) const;
    Progress progress_;
    std::shared_ptr<const TeamList> list_;
    bool listRead_ = false;
    bool listDirty_ = true;
    Progress leadsSummary_;
    std::shared_ptr<const TeamLeads> leads_;
    bool leadsDirty_ = true;
    // Lead thread only: every kept lead by login ID, the mark to read from,
    // and for leads the rule gave back: (their version, whose they were).
    std::unordered_map<std::string, Lead> kept_;
    std::int64_t leadMark_ = 0;
    std::unordered_map<std::string, std::pair<std::int64_t, std::string>> lapsed_;
    // Members collected per keyword over the last minute: (when, collected).
    std::map<std::string, std::deque<std::pair<std::chrono::steady_clock::time_point, std::size_t>>> rates_;
    // When the page first saw each worker on each keyword (ms since 1970).
    std::map<std::tuple<std::string, std::string, std::int64_t, std::int64_t>, std::int64_t> firstSeen_;
    std::string lastUnreachable_;
    std::chrono::steady_clock::duration listEvery_{};  // list thread only
    std::thread progressThread_;
    std::thread listThread_;
    std::thread leadThread_;
};

}  // namespace collector::web
