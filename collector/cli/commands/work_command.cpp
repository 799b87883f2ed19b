// --work: takes keywords from the team's queue and collects them, --jobs at
// a time, until the queue is empty (with --follow: waiting for more). Any
// number of workers, on any machine, share one queue; an interrupted worker
// puts the keywords it took back (releaseAll), for others to take.

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/commands.h"

namespace collector::cli {
namespace {

// Collects the keyword taken from the queue: a new search, or the rest of
// its task when an interrupted worker left it unfinished. A keyword stored
// complete meanwhile, or collected by a process outside the queue, is left.
void workOne(Context& c, const std::string& queued) {
    Store& store = *c.state_;
    TaskClaim claim = store.claimTask(queued, ClaimMode::NewSearch);
    Job job{claim.keyword, TaskPlan::newSearch(), false, true};
    if (claim.outcome == TaskClaim::Exists) {
        if (store.status(claim.keyword).complete()) {
            c.progress_.message(utf8(claim.keyword) + ": stored already; left as it is");
            store.finishQueued(queued);
            return;
        }
        claim = store.claimTask(claim.keyword, ClaimMode::Resume);
        job.keyword = claim.keyword;
        job.resumed = true;
        if (claim && !claim.searchAgain) {
            std::optional<StoredTask> task = store.load(claim.keyword);
            std::vector<std::size_t> positions;
            if (task) positions = task->positionsToResume();
            if (positions.empty()) {
                store.release(claim.keyword);
                if (task) {
                    store.finishQueued(queued);
                } else {
                    c.progress_.message("collector-cli: the task of \"" + utf8(claim.keyword) +
                                        "\" could not be read");
                    c.failedToClaim_ = true;
                }
                return;
            }
            for (std::size_t p : positions)
                (task->states[p - 1] == MemberState::Failed ? job.failed : job.pending)++;
            job.plan = TaskPlan::resume(std::move(task->queue), std::move(positions));
        }
    }
    switch (claim.outcome) {
    case TaskClaim::Claimed: break;
    case TaskClaim::Held:
        c.progress_.message("collector-cli: \"" + utf8(claim.keyword) + "\" is being collected by " +
                            claim.holder.describe() + "; left to it");
        store.finishQueued(queued);
        return;
    default:
        // Stays taken until this worker ends; then it goes back to the queue.
        c.progress_.message("collector-cli: the task of \"" + utf8(queued) +
                            "\" could not be taken up");
        c.failedToClaim_ = true;
        return;
    }
    c.collectOne(job);
    // A keyword whose run was cut short stays taken; finish() puts it back.
    if (!c.interrupts_->interrupted() || store.status(job.keyword).complete())
        store.finishQueued(queued);
}

}  // namespace

int workCommand(Context& c) {
    using namespace std::chrono_literals;
    c.beginCollecting();
    c.exports_ = std::make_unique<ExportFiles>(ExportFiles::Targets{}, c.state_.get(),
                                               [&c](const std::string& line) {
                                                   c.progress_.message(line);
                                               });
    auto worker = [&c] {
        while (!c.interrupts_->interrupted()) {
            if (std::optional<std::string> queued = c.state_->claimQueued()) {
                workOne(c, *queued);
                continue;
            }
            if (!c.o_.follow) return;
            // Nothing queued: look again in a second, unless interrupted.
            for (int i = 0; i < 10 && !c.interrupts_->interrupted(); ++i)
                std::this_thread::sleep_for(100ms);
        }
    };
    std::vector<std::thread> pool;
    for (int j = 0; j < c.o_.jobs; ++j) pool.emplace_back(worker);
    for (auto& t : pool) t.join();
    c.progress_.flush();
    return c.finish();
}

}  // namespace collector::cli
