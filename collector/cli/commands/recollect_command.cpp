// --recollect: empties keywords' tables and collects them anew.

#include <cstdio>
#include <string>
#include <vector>

#include "commands/commands.h"

namespace collector::cli {

int recollectCommand(Context& c) {
    c.beginCollecting();
    std::vector<Job> jobs;
    // With a store each task is first claimed in Restart mode, which empties its table; a task
    // held elsewhere is refused, and a failed claim marks the run with failedToClaim_.
    if (c.state_) {
        for (const std::string& k : c.keywords_) {
            const TaskClaim claim = c.state_->claimTask(k, ClaimMode::Restart);
            if (claim.outcome == TaskClaim::Held) {
                c.refuseHeld(k, claim.holder);
            } else if (!claim) {
                std::fprintf(stderr, "collector-cli: the table of \"%s\" could not be emptied\n",
                             utf8(k).c_str());
                c.failedToClaim_ = true;
            } else {
                // The job uses the keyword as the claim returned it, which can differ from the
                // spelling given.
                jobs.push_back({claim.keyword, TaskPlan::newSearch(), false, true});
            }
        }
    } else {
        // Without a store nothing is claimed or emptied; each keyword simply gets a new search.
        for (const std::string& k : c.keywords_) jobs.push_back({k, TaskPlan::newSearch()});
    }
    return c.runJobs(std::move(jobs));
}

}  // namespace collector::cli
