#pragma once
// What a task runner works on: a new search (harvest, then every queued
// member), or the rest of a task cut short (its kept queue, the members still
// to do).

#include <cstddef>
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

    static TaskPlan newSearch() { return {}; }
    static TaskPlan resume(std::vector<std::string> queue, std::vector<std::size_t> positions) {
        return {false, std::move(queue), std::move(positions)};
    }
};

}  // namespace collector
