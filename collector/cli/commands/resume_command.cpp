// --resume: continues unfinished or failed tasks.

#include <cstdio>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "store/keyword_identity.h"

namespace collector::cli {

namespace {

// The named tasks, or every one that is not complete: each is taken for
// this process before its run is planned.
bool resumeJobs(Context& c, std::vector<Job>& jobs) {
    const std::vector<std::string> storedNames = c.storedKeywordNames();
    // With names given, exactly those are tried; without, every stored task except the start
    // table.
    const bool named = !c.keywords_.empty();
    std::vector<std::string> candidates;
    for (const std::string& k : named ? c.keywords_ : storedNames)
        if (named || k != kStartTableName) candidates.push_back(k);
    for (const std::string& k : candidates) {
        // An unknown name stops the command with a usage error before later names are looked at;
        // without names every candidate comes from the stored names and is found.
        if (!findStoredName(storedNames, k)) {
            std::fprintf(stderr, "collector-cli: \"%s\" has no stored task to resume\n",
                         utf8(k).c_str());
            return false;
        }
        // A complete task is skipped without claiming it; the message appears only when the user
        // named it.
        if (c.state_->status(k).complete()) {
            if (named) c.progress_.message(utf8(k) + ": the task is complete; nothing to resume");
            continue;
        }
        // Exists, Missing and Incomplete from a Resume claim all mean nothing to resume, reported
        // like a complete task.
        const TaskClaim claim = c.state_->claimTask(k, ClaimMode::Resume);
        switch (claim.outcome) {
        case TaskClaim::Held: c.refuseHeld(k, claim.holder); continue;
        case TaskClaim::Exists:
        case TaskClaim::Missing:
        case TaskClaim::Incomplete:
            if (named) c.progress_.message(utf8(k) + ": the task is complete; nothing to resume");
            continue;
        case TaskClaim::Failed:
            c.taskNotTaken(k, "taken up");
            continue;
        case TaskClaim::Claimed: break;
        }
        // Each job starts as a new search; only when the claim says the search need not run again
        // is it replaced by a resume of the kept queue.
        Job job{claim.keyword, TaskPlan::newSearch(), true, true};
        if (!claim.searchAgain) {
            std::optional<StoredTask> task = c.state_->load(claim.keyword);
            std::vector<std::size_t> positions;
            if (task) positions = task->positionsToResume();
            // Nothing left to resume gives the claim back; if the task could not even be loaded,
            // failedToClaim_ is set as well.
            if (positions.empty()) {
                c.state_->release(claim.keyword);
                if (!task) c.failedToClaim_ = true;
                continue;
            }
            for (std::size_t p : positions)
                (task->states[p - 1] == MemberState::Failed ? job.failed : job.pending)++;
            job.plan = TaskPlan::resume(std::move(task->queue), std::move(positions));
        }
        jobs.push_back(std::move(job));
    }
    return true;
}

}  // namespace

int resumeCommand(Context& c) {
    c.beginCollecting();
    std::vector<Job> jobs;
    if (!resumeJobs(c, jobs)) return kUsageError;
    return c.runJobs(std::move(jobs));
}

}  // namespace collector::cli
