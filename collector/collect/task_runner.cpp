#include "task_runner.h"

#include "harvest.h"
#include "scrape.h"
#include "task_events.h"

namespace collector {

TaskRunner::TaskRunner(std::string keyword, TaskEvents& events)
    : keyword_(std::move(keyword)), events_(events) {}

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
    const std::vector<std::string> queue = harvestMemberIds(keyword_, events_, stop);
    if (!stop.stop_requested())
        completed_ = scrapeContactCards(queue, events_, stop) == queue.size();
    finished_ = true;
}

}  // namespace collector
