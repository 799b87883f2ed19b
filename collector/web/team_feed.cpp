/*
 * Runs three background threads that turn store reads into shared snapshots for the page, all
 * published under mutex_ and announced through changed_. followProgress rebuilds the progress JSON
 * on each store notification or once a second, and marks the list and the leads dirty on
 * notifications. followList reads the whole list again when it is dirty, no more often than
 * listEvery_. followLeads reads the lead changes since its mark and builds TeamLeads and its JSON
 * for the newest list. stop() sets stop_ and wakes every wait; the destructor then joins the three
 * threads.
 */
#include "web/team_feed.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "store/store.h"
#include "web/web_text.h"

namespace collector::web {
namespace {

using Clock = std::chrono::steady_clock;
// The progress figures are rebuilt at least this often, even when there are no notifications.
constexpr auto kLookEvery = std::chrono::milliseconds(1000);
// Every wait on the feed's threads is bounded by this, so stop_ is seen within about 200 ms.
constexpr auto kWaitAtMost = std::chrono::milliseconds(200);
// A list read again at most this often while rows keep coming.
constexpr auto kListEvery = std::chrono::milliseconds(2000);
// The leads are read again this often without a notification.
constexpr auto kLeadsEvery = std::chrono::milliseconds(5000);
// Histories read per look to learn whose lapsed leads were (the rest next time).
constexpr std::size_t kHistoriesPerLook = 200;

// Wall-clock milliseconds since the epoch, for times shown on the page; intervals use
// steady_clock.
std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Order matters: workers make a keyword working even if its search failed; a failed search wins
// over complete; the failures state needs a finished search with nothing pending.
const char* stateText(const TaskStatus& s, bool working) {
    if (working) return "采集中";
    if (s.search == SearchState::Failed) return "搜索失败";
    if (s.complete()) return "已完成";
    if (s.search == SearchState::Done && s.pending == 0 && s.failed > 0) return "有失败";
    return "未完成";
}

}  // namespace

// Starting values are set before the threads start, so list(), leads() and both JSON texts are
// never null: an empty list, leads made for it, and version 0.
TeamFeed::TeamFeed(Store& store, Store& listStore) : store_(store), listStore_(listStore) {
    progress_.json = std::make_shared<const std::string>("{}");
    list_ = TeamList::fromRows({}, {}, {});
    leads_ = TeamLeads::make(list_, {}, 0, nowMs());
    leadsSummary_.json = std::make_shared<const std::string>(leads_->summaryJson());
    progressThread_ = std::thread([this] { followProgress(); });
    listThread_ = std::thread([this] { followList(); });
    leadThread_ = std::thread([this] { followLeads(); });
}

void TeamFeed::stop() {
    {
        std::lock_guard lock(mutex_);
        // stop_ is set under mutex_, so a waiter between checking its predicate and sleeping
        // cannot miss the notify that follows.
        stop_ = true;
    }
    changed_.notify_all();
}

TeamFeed::~TeamFeed() {
    stop();
    // stop() comes first so that each join ends; each thread leaves within one bounded wait.
    progressThread_.join();
    listThread_.join();
    leadThread_.join();
}

TeamFeed::Progress TeamFeed::snapshot(const Progress& figures) const {
    std::lock_guard lock(mutex_);
    return figures;
}

std::pair<TeamFeed::Progress, TeamFeed::Progress> TeamFeed::waitChange(std::uint64_t seenProgress,
                                                                       std::uint64_t seenLeads,
                                                                       std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The current pair is returned whether or not anything changed; callers compare the versions
    // to tell a timeout apart.
    changed_.wait_for(lock, timeout, [&] {
        return stop_ || progress_.version > seenProgress || leadsSummary_.version > seenLeads;
    });
    return {progress_, leadsSummary_};
}

std::shared_ptr<const TeamList> TeamFeed::list() const {
    std::lock_guard lock(mutex_);
    return list_;
}

std::shared_ptr<const TeamLeads> TeamFeed::leads() const {
    std::lock_guard lock(mutex_);
    return leads_;
}

void TeamFeed::waitForList() const {
    std::unique_lock lock(mutex_);
    // Wakes on the notify that follows the first successful list read, or on stop.
    changed_.wait(lock, [&] { return stop_ || listRead_; });
}

void TeamFeed::followProgress() {
    // Made on this thread: a server's listening session belongs to it.
    std::unique_ptr<ChangeWaiter> waiter = store_.changeWaiter();
    // `looked` starts at the clock's epoch and `changed` at true, so the first pass builds the
    // JSON at once.
    auto looked = Clock::time_point{};
    bool changed = true;
    while (!stop_) {
        if (changed || Clock::now() - looked >= kLookEvery) {
            looked = Clock::now();
            std::string json = progressJson();
            std::lock_guard lock(mutex_);
            // A notification marks the list and the leads dirty; the other two threads pick that
            // up on their next wake.
            if (changed) listDirty_ = leadsDirty_ = true;
            // The version grows only when the text differs, so waitChange callers are not woken
            // for identical figures.
            if (*progress_.json != json) {
                progress_.json = std::make_shared<const std::string>(std::move(json));
                ++progress_.version;
            }
            changed_.notify_all();
        }
        // Without a change waiter the store is polled: after each 200 ms sleep the list and leads
        // are marked dirty, and progress waits for the once-a-second look.
        if (waiter) {
            changed = waiter->wait(kWaitAtMost);
        } else {
            std::this_thread::sleep_for(kWaitAtMost);
            changed = false;  // polled: the once-a-second look reads it all
            std::lock_guard lock(mutex_);
            listDirty_ = leadsDirty_ = true;
        }
    }
}

void TeamFeed::followList() {
    auto read = Clock::time_point{};
    while (!stop_) {
        {
            std::unique_lock lock(mutex_);
            // Wakes only on stop or after 200 ms; the dirty mark is checked after the wait.
            changed_.wait_for(lock, kWaitAtMost, [&] { return stop_.load(); });
            if (stop_) return;
            // A dirty mark that arrives within listEvery_ of the last read stays set until the
            // interval has passed.
            if (!listDirty_ || Clock::now() - read < listEvery_) continue;
            listDirty_ = false;
        }
        read = Clock::now();
        std::string why;
        // Read on listStore_ without the lock. Its duration sets listEvery_ below: a 1 s read
        // gives max(2 s, 5 s) = 5 s between reads, while a 100 ms read keeps 2 s.
        std::shared_ptr<TeamList> list = TeamList::read(listStore_, why);
        // A big store is read again less often while rows keep coming:
        // reading takes at most a fifth of the time.
        listEvery_ = std::max<Clock::duration>(kListEvery, 5 * (Clock::now() - read));
        if (!list) {
            std::fprintf(stderr, "collector-web: the list could not be read: %s\n", why.c_str());
            std::lock_guard lock(mutex_);
            // A failed read sets the mark again, so the read is tried again after listEvery_.
            listDirty_ = true;
            continue;
        }
        std::lock_guard lock(mutex_);
        list_ = std::move(list);
        // listRead_ releases waitForList and lets the lead thread start building.
        listRead_ = true;
        changed_.notify_all();
    }
}

void TeamFeed::followLeads() {
    // With no lead store, rebuilds still follow new lists and the clock, over an empty kept_ and 7
    // days.
    LeadStore* store = store_.leads();
    auto looked = Clock::time_point{};
    std::shared_ptr<const TeamList> madeFor;
    int days = 7;
    while (!stop_) {
        std::shared_ptr<const TeamList> list;
        bool read = false;
        {
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, kWaitAtMost,
                              [&] { return stop_ || leadsDirty_ || (listRead_ && list_ != madeFor); });
            if (stop_) return;
            if (!listRead_) continue;  // counted over the list: once it is there
            // Lead changes are fetched after a notification or every 5 s; a new list alone only
            // rebuilds TeamLeads from kept_.
            read = leadsDirty_ || Clock::now() - looked >= kLeadsEvery;
            if (!read && list_ == madeFor) continue;
            if (read) leadsDirty_ = false;
            // The list pointer is taken under the lock; the reading and building below run without
            // it.
            list = list_;
        }
        if (read && store) {
            looked = Clock::now();
            // A failed read keeps its mark: what it missed comes next time.
            LeadsSince since = store->leadsSince(leadMark_);
            // A later read replaces the earlier copy of the same login ID, so kept_ holds the
            // newest copy of each lead.
            for (Lead& l : since.leads) kept_[l.loginId] = std::move(l);
            leadMark_ = since.mark;
            days = store->leadDays();
            learnLapses();
        }
        std::unordered_map<std::string, std::string> from;
        // Only the former owner goes to TeamLeads; the version stays in lapsed_ for learnLapses.
        for (const auto& [id, v] : lapsed_) from.emplace(id, v.second);
        std::shared_ptr<const TeamLeads> leads = TeamLeads::make(list, kept_, days, nowMs(), from);
        std::string json = leads->summaryJson();
        // madeFor remembers the list these leads were built for, so the wait above can tell when a
        // newer list arrives.
        madeFor = list;
        std::lock_guard lock(mutex_);
        leads_ = std::move(leads);
        if (*leadsSummary_.json != json) {
            leadsSummary_.json = std::make_shared<const std::string>(std::move(json));
            ++leadsSummary_.version;
        }
        changed_.notify_all();
    }
}

// A lead counts as given back when it has no owner, no changer and a version above zero. Its
// former owner comes from the newest lapse entry in its history. That lookup happens again only
// when the lead's version changes, and at most 200 times per call; the rest wait for the next
// read. Leads no longer given back lose their entry.
void TeamFeed::learnLapses() {
    LeadStore* store = store_.leads();
    std::size_t asked = 0;
    for (const auto& [id, l] : kept_) {
        const bool lapsed = l.owner.empty() && l.changedBy.empty() && l.version > 0;
        auto it = lapsed_.find(id);
        if (!lapsed) {
            if (it != lapsed_.end()) lapsed_.erase(it);
            continue;
        }
        if ((it != lapsed_.end() && it->second.first == l.version) || asked >= kHistoriesPerLook) continue;
        ++asked;
        std::string owner;
        const std::vector<LeadChange> history = store->leadHistory(id);
        // The history is walked from its end, so the latest lapse wins; when none is found the
        // owner stays empty but is still recorded, so it is not asked again at this version.
        for (auto h = history.rbegin(); h != history.rend(); ++h)
            if (h->action == "lapse") {
                owner = h->fromOwner;
                break;
            }
        lapsed_[id] = {l.version, owner};
    }
}

// Runs on the progress thread only, which alone touches rates_, firstSeen_ and lastUnreachable_.
std::string TeamFeed::progressJson() {
    const auto now = Clock::now();
    const std::int64_t wall = nowMs();
    std::string out = "{\"keywords\":[";
    bool first = true;
    std::set<std::string> present;
    std::set<std::tuple<std::string, std::string, std::int64_t, std::int64_t>> seen;  // workers now
    for (const std::string& keyword : store_.keywords()) {
        const TaskStatus s = store_.status(keyword);
        // An empty table no task ever used (the file's start table "123") is no keyword at work.
        if (!s.tracked && s.rows == 0) continue;
        const std::vector<KeywordWorker> workers = store_.workers(keyword);
        present.insert(keyword);
        // Members per minute: collected now against a minute ago (or since
        // the page first saw the keyword, when that is shorter).
        auto& samples = rates_[keyword];
        samples.emplace_back(now, s.collected);
        while (samples.size() > 1 && now - samples[1].first >= std::chrono::seconds(60)) samples.pop_front();
        // Not known before the page has watched it for a few seconds.
        double perMinute = -1;
        // After the pops the front sample is the newest one at least a minute old, or the first
        // sample while the keyword is younger than that.
        const auto span = std::chrono::duration<double>(now - samples.front().first).count();
        // For example, 150 more members over 30 s gives 150 * 60 / 30 = 300 per minute; a drop in
        // collected leaves the rate unknown.
        if (span >= 3 && s.collected >= samples.front().second)
            perMinute = static_cast<double>(s.collected - samples.front().second) * 60.0 / span;
        if (!first) out += ',';
        first = false;
        out += "{\"name\":";
        appendJsonString(out, displayText(keyword));
        out += ",\"rows\":" + std::to_string(s.rows) + ",\"queued\":" + std::to_string(s.queued) +
               ",\"collected\":" + std::to_string(s.collected) + ",\"failed\":" + std::to_string(s.failed) +
               ",\"pending\":" + std::to_string(s.pending) + ",\"state\":";
        appendJsonString(out, stateText(s, !workers.empty()));
        // The rate is rounded half up to a whole number, and written as null while unknown.
        out += ",\"perMinute\":" + (perMinute < 0 ? std::string("null") : std::to_string(static_cast<long long>(perMinute + 0.5))) + ",\"workers\":[";
        for (std::size_t i = 0; i < workers.size(); ++i) {
            const KeywordWorker& w = workers[i];
            const auto key = std::make_tuple(keyword, w.who.host, w.who.pid, w.who.start);
            seen.insert(key);
            // emplace keeps the first time for a known worker, so `since` stays fixed while the
            // worker is listed; a worker is keyed by keyword, host, pid and start.
            auto [it, made] = firstSeen_.emplace(key, wall);
            if (i) out += ',';
            out += "{\"machine\":";
            appendJsonString(out, w.who.host);
            out += ",\"pid\":" + std::to_string(w.who.pid) + ",\"since\":" + std::to_string(it->second) +
                   ",\"holder\":" + (w.holder ? "true" : "false") + ",\"claimed\":" + std::to_string(w.claimed) + "}";
        }
        out += "]}";
    }
    // Keywords and workers not seen in this pass are forgotten, so one that returns starts its
    // rate and its since anew.
    for (auto it = rates_.begin(); it != rates_.end();)
        it = present.count(it->first) ? std::next(it) : rates_.erase(it);
    for (auto it = firstSeen_.begin(); it != firstSeen_.end();)
        it = seen.count(it->first) ? std::next(it) : firstSeen_.erase(it);
    const QueueCounts q = store_.queueCounts();
    out += "],\"queue\":{\"queued\":" + std::to_string(q.queued) + ",\"running\":" + std::to_string(q.running) +
           ",\"done\":" + std::to_string(q.done) + ",\"waiting\":[";
    for (std::size_t i = 0; i < q.waiting.size(); ++i) {
        if (i) out += ',';
        appendJsonString(out, displayText(q.waiting[i]));
    }
    out += "]}";
    // The page says only that the store is away; the reason (which may name
    // the server) goes to the program's own output.
    const std::string away = store_.unreachable();
    // The reason is printed only when it changes, not on every look.
    if (away != lastUnreachable_) {
        if (!away.empty()) std::fprintf(stderr, "collector-web: %s\n", away.c_str());
        lastUnreachable_ = away;
    }
    out += ",\"away\":";
    out += away.empty() ? "false" : "true";
    out += "}";
    return out;
}

}  // namespace collector::web
