#pragma once
// What a task runner works on: a new search (harvest, then every queued
// member), the rest of a task cut short (its kept queue, the members still
// to do), or a refresh of a complete task (harvest, then only the members
// its kept queue does not hold yet, queued after it).

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace collector {

struct TaskPlan {
    // Fetch the search page first and work through the whole queue it names
    // (a new search, a re-collection, or a task whose search failed).
    bool harvest = true;
    // Without a harvest: the task's kept queue (member IDs, GBK, in order)...
    std::vector<std::string> queue;
    // ...and the 1-based queue positions to work, in the order given (the
    // pending members, then the failed ones).
    std::vector<std::size_t> positions;

    // A refresh: the search page again, `queue` is the task's kept queue.
    bool refresh = false;
    // Workers sharing the keyword: after `positions` (after the harvest, for
    // a new search), more positions to work, asked for with how many are
    // wanted; empty when nothing is left for this worker. Called on the
    // task's thread when all it was given so far is in hand.
    std::function<std::vector<std::size_t>(std::size_t)> nextPositions;

    // Run first on the task's thread, before anything else: may fill in the
    // plan (a worker joining a keyword another one collects waits there for
    // its queue). False: nothing to do (stopped, or the keyword was left).
    std::function<bool(TaskPlan&)> prepare;

    static TaskPlan newSearch() { return {}; }
    static TaskPlan refreshOf(std::vector<std::string> queue) {
        TaskPlan plan;
        plan.refresh = true;
        plan.queue = std::move(queue);
        return plan;
    }
    static TaskPlan resume(std::vector<std::string> queue, std::vector<std::size_t> positions) {
        TaskPlan plan;
        plan.harvest = false;
        plan.queue = std::move(queue);
        plan.positions = std::move(positions);
        return plan;
    }
};

}  // namespace collector
