/*
 * Runs one collection task on its own std::jthread. An optional prepare step may fill in the plan,
 * then one of four paths is taken: a refresh, a new search, or a kept queue worked with or without
 * shared positions, each ending in scrapeContactCards. Outcomes land in atomic flags that other
 * threads read through the accessors, and finished_ is set on every way out of run. requestStop
 * reaches the worker through the jthread's stop token, which the harvest and scraping calls
 * receive.
 */
#include "task_runner.h"

#include <unordered_set>

#include "harvest.h"
#include "scrape.h"
#include "task_events.h"

namespace collector {

TaskRunner::TaskRunner(std::string keyword, TaskEvents& events, TaskPlan plan)
    : keyword_(std::move(keyword)), events_(events), plan_(std::move(plan)) {}

TaskRunner::~TaskRunner() {
    // Stop first so a running transfer or wait is ended; joining without it would wait for the
    // whole task.
    requestStop();
    join();
}

void TaskRunner::start() {
    // A second start while the thread exists does nothing.
    if (thread_.joinable()) return;
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void TaskRunner::requestStop() {
    stopAsked_ = true;
    thread_.request_stop();
}

void TaskRunner::join() {
    if (thread_.joinable()) thread_.join();
}

namespace {

// The reports of a refresh's harvest: the page's queue is not the task's
// queue (only its new members are), and a failed search leaves the task as
// it was.
class RefreshHarvestEvents : public TaskEvents {
public:
    // Overrides only what a refresh's harvest must reroute: harvested is dropped, and a failed
    // search becomes refreshFailed. The other overridden calls pass straight through, and the
    // calls it does not override fall to TaskEvents' empty defaults.
    explicit RefreshHarvestEvents(TaskEvents& to) : to_(to) {}
    void status(int part, const std::string& text) override { to_.status(part, text); }
    void harvested(const std::vector<std::string>&) override {}
    void searchFailed(const std::string& error) override { to_.refreshFailed(error); }
    void started(std::size_t total) override { to_.started(total); }
    void recordCollected(std::size_t i, const ContactRecord& r) override {
        to_.recordCollected(i, r);
    }
    void finished(std::size_t total) override { to_.finished(total); }
    void requestRetried(const std::string& what, const std::string& error) override {
        to_.requestRetried(what, error);
    }
    void requestFailed(const std::string& what, const std::string& error) override {
        to_.requestFailed(what, error);
    }

private:
    TaskEvents& to_;
};

}  // namespace

void TaskRunner::run(std::stop_token stop) {
    if (plan_.prepare) {
        // Moved out and cleared before the call, so it runs once, and prepare may reassign the
        // whole plan without destroying the callable it is running in.
        auto prepare = std::move(plan_.prepare);
        plan_.prepare = nullptr;
        if (!prepare(plan_) || stop.stop_requested()) {
            finished_ = true;
            return;
        }
    }
    if (plan_.refresh) {
        RefreshHarvestEvents harvestEvents(events_);
        std::optional<std::vector<std::string>> page =
            harvestMemberIds(keyword_, harvestEvents, stop);
        if (!page) {
            // A stop during the harvest is not reported as a failed search.
            searchFailed_ = !stop.stop_requested();
        } else if (!stop.stop_requested()) {
            // The members the task does not hold yet, each once, in page order.
            std::unordered_set<std::string> known(plan_.queue.begin(), plan_.queue.end());
            std::vector<std::string> added;
            // insert succeeds only once per ID, skipping queued members and repeats within the
            // page: queue {a, b} and page {b, c, c, d} give added {c, d}, before 2, positions 3
            // and 4.
            for (const std::string& id : *page)
                if (known.insert(id).second) added.push_back(id);
            const std::size_t before = plan_.queue.size();
            events_.queueExtended(before, added);
            std::vector<std::string> queue = plan_.queue;
            queue.insert(queue.end(), added.begin(), added.end());
            if (plan_.nextPositions) {
                // Shared with other workers: the new members are worked as
                // they are claimed.
                scrapeContactCards(queue, {}, events_, stop, plan_.nextPositions);
                completed_ = !stop.stop_requested();
            } else {
                std::vector<std::size_t> positions;
                for (std::size_t p = before + 1; p <= queue.size(); ++p) positions.push_back(p);
                completed_ =
                    scrapeContactCards(queue, positions, events_, stop) == positions.size();
            }
        }
    } else if (plan_.harvest) {
        std::optional<std::vector<std::string>> queue = harvestMemberIds(keyword_, events_, stop);
        if (!queue) {
            searchFailed_ = !stop.stop_requested();
        } else if (!stop.stop_requested()) {
            if (plan_.nextPositions) {
                // Shared with other workers: the queue is worked as it is claimed.
                scrapeContactCards(*queue, {}, events_, stop, plan_.nextPositions);
                completed_ = !stop.stop_requested();
            } else {
                // Fewer reports than queued members means the run was stopped.
                completed_ = scrapeContactCards(*queue, events_, stop) == queue->size();
            }
        }
    } else if (plan_.nextPositions) {
        scrapeContactCards(plan_.queue, plan_.positions, events_, stop, plan_.nextPositions);
        completed_ = !stop.stop_requested();
    } else {
        completed_ = scrapeContactCards(plan_.queue, plan_.positions, events_, stop) ==
                     plan_.positions.size();
    }
    finished_ = true;
}

}  // namespace collector
