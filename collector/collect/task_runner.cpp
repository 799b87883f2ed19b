#include "task_runner.h"

#include "harvest.h"
#include "scrape.h"
#include "task_events.h"

namespace collector {

TaskRunner::TaskRunner(std::string keyword, TaskEvents& events, TaskPlan plan)
    : keyword_(std::move(keyword)), events_(events), plan_(std::move(plan)) {}

TaskRunner::~TaskRunner() {
    requestStop();
    join();
}

void TaskRunner::start() {
    if (thread_.joinable()) return;
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void TaskRunner::requestStop() { thread_.request_stop(); }

void TaskRunner::join() {
    if (thread_.joinable()) thread_.join();
}

void TaskRunner::run(std::stop_token stop) {
    if (plan_.harvest) {
        std::optional<std::vector<std::string>> queue = harvestMemberIds(keyword_, events_, stop);
        if (!queue) {
            searchFailed_ = !stop.stop_requested();
        } else if (!stop.stop_requested()) {
            completed_ = scrapeContactCards(*queue, events_, stop) == queue->size();
        }
    } else {
        completed_ = scrapeContactCards(plan_.queue, plan_.positions, events_, stop) ==
                     plan_.positions.size();
    }
    finished_ = true;
}

}  // namespace collector
