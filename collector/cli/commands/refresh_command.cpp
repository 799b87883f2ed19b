// --refresh: collects only the members a complete task's search page names anew.

#include <cstdio>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "store/keyword_identity.h"

namespace collector::cli {

namespace {

// The named tasks, each complete: taken for this process with its kept queue.
bool refreshJobs(Context& c, std::vector<Job>& jobs) {
    const std::vector<std::string> storedNames = c.storedKeywordNames();
    // Every name must be a stored task other than kStartTableName; the first that is not stops
    // with a usage error before any claim is taken.
    for (const std::string& k : c.keywords_)
        if (!findStoredName(storedNames, k) || k == kStartTableName) {
            std::fprintf(stderr, "collector-cli: \"%s\" has no stored task to refresh\n",
                         utf8(k).c_str());
            return false;
        }
    for (const std::string& k : c.keywords_) {
        // A Refresh claim succeeds only for a complete task; an Incomplete one is pointed to its
        // resume command and recorded in incomplete_.
        const TaskClaim claim = c.state_->claimTask(k, ClaimMode::Refresh);
        switch (claim.outcome) {
        case TaskClaim::Held: c.refuseHeld(k, claim.holder); continue;
        case TaskClaim::Incomplete: {
            const TaskStatus st = c.state_->status(k);
            c.progress_.message("collector-cli: the task of \"" + utf8(k) + "\" is " + st.word() +
                              "; " + c.resumeCommand(k) + " finishes it before a refresh");
            c.incomplete_.push_back(k);
            continue;
        }
        case TaskClaim::Exists:
        case TaskClaim::Missing:
        case TaskClaim::Failed:
            // Exists, Missing and Failed are all reported alike, as a task that could not be taken
            // up.
            c.taskNotTaken(k, "taken up");
            continue;
        case TaskClaim::Claimed: break;
        }
        // If the claimed task cannot be loaded, its claim is released so the task is not left held
        // by this process.
        std::optional<StoredTask> task = c.state_->load(claim.keyword);
        if (!task) {
            c.state_->release(claim.keyword);
            c.taskNotTaken(k, "read");
            continue;
        }
        // The kept queue seeds the refresh plan, so the refresh can tell which members of the
        // search page are new.
        Job job{claim.keyword, TaskPlan::refreshOf(std::move(task->queue)), false, true};
        job.refresh = true;
        jobs.push_back(std::move(job));
    }
    return true;
}

}  // namespace

int refreshCommand(Context& c) {
    c.beginCollecting();
    // Without a store nothing can be refreshed, which gives kIncomplete; an unknown name instead
    // gives a usage error.
    if (!c.state_) return kIncomplete;
    std::vector<Job> jobs;
    if (!refreshJobs(c, jobs)) return kUsageError;
    return c.runJobs(std::move(jobs));
}

}  // namespace collector::cli
