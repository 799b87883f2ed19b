// Collecting: a new search of each keyword not stored yet.

#include <cstdio>
#include <string>
#include <vector>

#include "commands/commands.h"

namespace collector::cli {

int collectCommand(Context& c) {
    c.beginCollecting();
    std::vector<Job> jobs;
    for (const std::string& k : c.keywords_) jobs.push_back({k, TaskPlan::newSearch()});
    return c.runJobs(std::move(jobs));
}

}  // namespace collector::cli
