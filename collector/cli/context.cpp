// The context every command shares, and the collection of a run's keywords.

#include "context.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "collect/task_runner.h"
#include "cli_events.h"
#include "common/gbk_text.h"
#include "common/platform.h"
#include "common/settings.h"
#include "store/keyword_identity.h"
#include "store/open_store.h"
#include "store/shared_task.h"
#include "store/sqlite/task_database.h"

#ifndef _WIN32
#include <unistd.h>
#else
#include <io.h>
#endif

namespace collector::cli {

// The keyword as GBK, or an explanation why it cannot be searched.
bool toSearchKeyword(const std::string& utf8, std::string& gbkOut, std::string& why) {
    if (utf8.empty()) {
        why = "the keyword is empty";
        return false;
    }
    gbkOut = gbk::fromUtf8(utf8);
    if (gbk::toUtf8(gbkOut) != utf8) {
        why = "it holds a character that has no GB2312 code (or is not valid UTF-8)";
        return false;
    }
    if (!gbk::isGb2312(gbkOut)) {
        why = "it holds a character outside GB2312";
        return false;
    }
    if (isReservedName(gbkOut)) {
        why = "names beginning with \"MSys\" are reserved for the task state";
        return false;
    }
    return true;
}

std::string utf8(const std::string& gbkText) { return gbk::toUtf8(gbkText); }

Context::Context(const Options& o, const std::vector<std::string>& keywords)
    : o_(o), keywords_(keywords), progress_(stderr, isatty(fileno(stderr)) != 0) {}

Context::~Context() {
    // The store goes with the context: the pacing is no longer shared through it.
    if (state_) shareHostPacing(nullptr);
}

bool Context::openStore() {
    dbPath_ = o_.dbPath.empty() ? databasePath(platform::runDirectory()) : o_.dbPath;
    std::string why;
    state_ = collector::openStore(storeLocation(), dbPath_, why);
    if (state_) {
        batch_ = std::make_unique<StateBatch>(*state_, writer_);
        // On a team's server the workers pace their requests to each host
        // together; a file's pacing stays this process's.
        if (isServerLocation(storeLocation())) shareHostPacing(state_.get());
        return true;
    }
    // One line, whatever the server's message looked like.
    std::string line;
    for (char ch : why) {
        const bool blank = ch == '\n' || ch == '\r' || ch == '\t' || ch == ' ';
        if (blank && (line.empty() || line.back() == ' ')) continue;
        line += blank ? ' ' : ch;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (isServerLocation(storeLocation())) {
        // A team's store that cannot be reached: nothing is collected that
        // the team would not see.
        std::fprintf(stderr, "collector-cli: %s\n", line.c_str());
        serverUnreachable_ = true;
        return false;
    }
    std::fprintf(stderr, "collector-cli: rows will not be stored: %s\n", line.c_str());
    return false;
}

void Context::beginCollecting() {
    interrupts_ = std::make_unique<Interrupts>();
    if (state_) {
        heartbeat_ = std::make_unique<HoldHeartbeat>(*state_);
        keywords_ = storedKeywords(keywords_);
    }
}

int Context::runJobs(std::vector<Job> jobs) {
    // --xlsx, --csv and --merge: each keyword's rows also go to files.
    exports_ = std::make_unique<ExportFiles>(
        ExportFiles::Targets{o_.xlsxDir, o_.csvDir, o_.mergeFile, o_.sinceMs, o_.withLeads,
                             o_.withSuppressed},
        state_.get(),
        [this](const std::string& line) { progress_.message(line); });
    std::vector<std::string> jobOrder;
    for (const Job& job : jobs) jobOrder.push_back(job.keyword);
    exports_->reserveNames(jobOrder);

    // Stored keywords are printed from the file, in the order given; the
    // rest are collected. Whether a keyword is stored is decided again when
    // its task is taken: another process may have made it meanwhile.
    std::vector<Job> toCollect;
    const std::vector<std::string> storedNames = storedKeywordNames();
    for (Job& job : jobs) {
        // A stored keyword another process is collecting is joined (in a
        // store that is only read: printed as it is).
        if (o_.mode == Mode::Collect && state_ && findStoredName(storedNames, job.keyword) &&
            (state_->readOnly() || state_->access() == StoreAccess::Viewer ||
             !otherWorker(*state_, job.keyword))) {
            reload(job.keyword);
        } else {
            toCollect.push_back(std::move(job));
        }
    }
    collect(toCollect);
    exports_->writeMerged(keywords_);
    return finish();
}

// The keywords as the file stores them: "led" is the stored "LED" (the file
// compares table names ignoring ASCII letter case); one task per keyword.
std::vector<std::string> Context::storedKeywords(const std::vector<std::string>& keywords) {
    const std::vector<std::string> storedNames = storedKeywordNames();
    std::vector<std::string> out;
    for (const std::string& k : keywords) {
        std::string name = k;
        if (const std::string* stored = findStoredName(storedNames, k); stored && *stored != k) {
            progress_.message("collector-cli: \"" + utf8(k) + "\" is the stored keyword \"" +
                              utf8(*stored) + "\"");
            name = *stored;
        }
        if (std::none_of(out.begin(), out.end(),
                         [&](const std::string& o) { return sameKeyword(o, name); }))
            out.push_back(std::move(name));
    }
    return out;
}

void Context::refuseHeld(const std::string& keyword, const ProcessIdentity& holder) {
    progress_.message("collector-cli: \"" + utf8(keyword) + "\" is being collected by " +
                      holder.describe() + "; left alone");
    refused_ = true;
    Outcome outcome;
    outcome.keyword = keyword;
    outcome.refused = true;
    addOutcome(std::move(outcome));
}

void Context::taskNotTaken(const std::string& keyword, const char* what) {
    std::fprintf(stderr, "collector-cli: the task of \"%s\" could not be %s\n",
                 utf8(keyword).c_str(), what);
    failedToClaim_ = true;
}

void Context::reload(const std::string& k) {
    const auto rows = rowsOf(k);
    for (const ContactRecord& r : rows) out_.write(tsvLine(k, r));
    progress_.message(utf8(k) + ": " + std::to_string(rows.size()) + " rows from the database");
    if (state_) {
        const TaskStatus st = state_->status(k);
        if (!st.complete()) {
            incomplete_.push_back(k);
            progress_.message(utf8(k) + ": the task is " + st.word() + " (" +
                              std::to_string(st.pending) + " pending, " +
                              std::to_string(st.failed) + " failed" +
                              (st.search == SearchState::Done ? "" : ", search not done") +
                              "); " +
                              (state_->readOnly() ? std::string("the file is only read here")
                               : state_->access() == StoreAccess::Viewer
                                   ? std::string("this login only reads the team store")
                                   : resumeCommand(k) + " continues it"));
        }
    }
    exportRows(k, rows);
}

void Context::exportRows(const std::string& keyword, const std::vector<ContactRecord>& rows) {
    if (exports_->wanted()) exports_->keywordDone(keyword, rows);
}

void Context::printRows(const std::string& keyword) {
    for (const ContactRecord& r : rowsOf(keyword)) out_.write(tsvLine(keyword, r));
}

void Context::collect(std::vector<Job>& jobs) {
    std::atomic<std::size_t> next{0};
    auto worker = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < jobs.size();) {
            if (interrupts_->interrupted()) {
                // A task taken but never started stays as it was, to resume.
                if (jobs[i].claimed && state_) {
                    Outcome outcome{jobs[i].keyword, state_->status(jobs[i].keyword)};
                    addOutcome(std::move(outcome));
                }
                continue;
            }
            collectOne(jobs[i]);
        }
    };
    std::vector<std::thread> pool;
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(o_.jobs), jobs.size());
    for (std::size_t j = 0; j < n; ++j) pool.emplace_back(worker);
    for (auto& t : pool) t.join();
    progress_.flush();
}

void Context::collectOne(Job& job) {
    Store* state = state_.get();
    bool unstored = !state;
    if (state && !job.claimed) {
        // Taken in one step with its table: another process that asked for
        // the same keyword meanwhile made it first, or holds it.
        const TaskClaim claim = state->claimTask(job.keyword, ClaimMode::NewSearch);
        switch (claim.outcome) {
        case TaskClaim::Claimed: job.keyword = claim.keyword; break;
        case TaskClaim::Held:
            if (!joinTask(job, claim.holder)) return;
            break;
        case TaskClaim::Exists:
            // Nobody holds it, but a worker that joined it goes on with its
            // members: join them rather than call it unfinished.
            if (const auto other = otherWorker(*state, claim.keyword); other && !job.refresh) {
                job.keyword = claim.keyword;
                if (!joinTask(job, *other)) return;
                break;
            }
            reload(claim.keyword);
            return;
        case TaskClaim::Missing:
        case TaskClaim::Incomplete:
        case TaskClaim::Failed:
            progress_.message(utf8(job.keyword) + ": its table could not be created; " +
                              "rows will not be stored");
            state = nullptr;
            unstored = true;
            break;
        }
    }
    const std::string& keyword = job.keyword;
    const std::size_t workTotal = job.plan.harvest ? 0 : job.plan.positions.size();
    std::shared_ptr<MemberClaims> claims;  // members are claimed a few at a time
    MemberClaims::Hooks hooks;
    hooks.stopped = [this] { return interrupts_->interrupted(); };
    // What this process collected so far (and a harvest's queue) is stored
    // before it asks for more.
    hooks.beforeClaim = [this] { writer_.drain(); };
    hooks.gone = &claimingStop_;
    // A new search's members, a refresh's new ones, and those of a task
    // shared with others are claimed a few at a time, so workers that meet
    // on the keyword split it and each waits for the others' at the end.
    if (state && (job.joined || (job.plan.harvest && !job.resumed))) {
        claims = std::make_shared<MemberClaims>(*state, keyword, std::move(hooks));
    } else if (state && job.resumed && !job.refresh && !job.plan.harvest) {
        // The rest of a kept task: its pending members claimed as well (a
        // worker may join it), then its failed ones, which only the holder
        // tries again.
        std::vector<std::size_t> failed(
            job.plan.positions.begin() +
                static_cast<std::ptrdiff_t>(std::min(job.pending, job.plan.positions.size())),
            job.plan.positions.end());
        job.plan.positions.clear();
        claims = std::make_shared<MemberClaims>(*state, keyword, std::move(hooks), std::move(failed));
    }
    if (claims) job.plan.nextPositions = MemberClaims::source(claims);
    const std::size_t slot = progress_.addTask(utf8(keyword));
    RowWriter& writer = writer_;
    std::vector<ContactRecord> rows;
    std::vector<bool> rowFailed;
    CliEvents::Sinks sinks;
    sinks.state = state ? batch_.get() : nullptr;
    sinks.writer = &writer;
    // A resumed task is printed whole from the file when it is done.
    sinks.out = job.resumed && state ? nullptr : &out_;
    sinks.progress = &progress_;
    if (claims)
        sinks.unwritten = [claims](std::size_t position, std::function<void()> notStored) {
            return claims->writeFailed(position, std::move(notStored));
        };
    if (exports_->wanted() && !job.resumed && !job.refresh) {
        sinks.keep = &rows;
        sinks.keepFailed = &rowFailed;
    }
    CliEvents events(keyword, slot, sinks, workTotal);
    if (!job.plan.harvest || job.refresh) events.setQueue(job.plan.queue);
    TaskRunner runner(keyword, events, job.plan);
    interrupts_->add(&runner);
    if (job.plan.harvest)
        progress_.harvesting(slot);  // a refresh too: its search page first
    else
        progress_.resuming(slot, job.pending, job.failed);
    runner.start();
    runner.join();
    interrupts_->remove(&runner);
    writer.drain();  // every row of this task stored and printed
    if (claims) claims->settle();  // and those of members not tried again, as not stored
    if (state) state->release(keyword);

    Outcome outcome{keyword, {}, events.collected(), events.failed(), events.retried()};
    outcome.unstored = unstored || events.unstored() > 0;
    outcome.refresh = job.refresh;
    outcome.searchFailed = runner.searchFailed();
    outcome.added = events.added();
    std::string note;
    if (runner.searchFailed())
        note = "search failed";
    else if (!runner.completed())
        note = "stopped";
    if (events.failed())
        note += (note.empty() ? "" : ", ") + std::to_string(events.failed()) + " members failed";
    if (events.unstored())
        note += (note.empty() ? "" : ", ") + std::to_string(events.unstored()) +
                " rows not stored";
    if (events.refused())
        note += (note.empty() ? "" : ", ") + std::to_string(events.refused()) +
                " members taken over by another worker";
    progress_.finished(slot, note);

    if (state) {
        outcome.status = state->status(keyword);
        // Not known: the store could not be reached to say (nor, past the
        // lease, to finish the task).
        outcome.unreachable = !outcome.status.exists && !state->unreachable().empty();
    } else {
        // Nothing kept: what this run saw is all there is.
        outcome.status.search = runner.searchFailed() ? SearchState::Failed : SearchState::Done;
        outcome.status.failed = events.failed();
        outcome.status.pending = runner.completed() || runner.searchFailed() ? 0 : 1;
    }
    if (job.resumed && state) printRows(keyword);
    // An interrupted task's files hold what was collected before the stop.
    // A refresh's files hold the keyword's whole list (--since limits it).
    if ((runner.completed() || interrupts_->interrupted() || job.refresh) && exports_->wanted())
        exportRows(keyword,
                   job.resumed || job.refresh ? rowsOf(keyword) : rows);
    addOutcome(std::move(outcome));
}

bool Context::joinTask(Job& job, const ProcessIdentity& holder) {
    progress_.message("collector-cli: \"" + utf8(job.keyword) + "\" is being collected by " +
                      holder.describe() + "; joining it");
    JoinedTask joined = joinSharedTask(
        *state_, job.keyword, [this] { return interrupts_->interrupted(); }, &claimingStop_);
    switch (joined.outcome) {
    case JoinedTask::Share:
        job.keyword = joined.keyword;
        job.plan = TaskPlan::resume(std::move(joined.task.queue), {});
        job.joined = true;
        return true;
    case JoinedTask::Search:
        job.keyword = joined.keyword;
        job.plan = TaskPlan::newSearch();
        return true;
    case JoinedTask::Stopped: return false;
    case JoinedTask::Failed: break;
    }
    progress_.message(utf8(job.keyword) + ": the shared task could not be read; left alone");
    failedToClaim_ = true;
    return false;
}

void Context::sayClaimingStopped(bool refused, const std::string& detail) {
    if (refused)
        progress_.message("collector-cli: the team store refused this login (" + detail +
                          "); stopped claiming: was it taken away? ask the team's admin");
    else
        progress_.message("collector-cli: the team store " + detail + " could not be reached for " +
                          std::to_string(leaseMilliseconds() / 1000) + " s; stopped claiming");
}

std::string Context::storeLocation() const {
    if (!o_.store.empty()) return o_.store;
    if (!o_.dbPath.empty()) return o_.dbPath;
    const char* env = std::getenv("COLLECTOR_STORE");
    return env ? env : "";
}

// The command that continues `keyword`'s task, for messages.
// The store is named the way the user named it: nothing for COLLECTOR_STORE
// (still set where the command is run again), the file for --db, the server's
// address for --store, without its password (which comes from where it came
// this time: a command line is no place for it).
std::string Context::resumeCommand(const std::string& keyword) const {
    std::string command = "collector-cli";
    bool hadPassword = false;
    if (!o_.store.empty())
        command += " --store '" + addressWithoutPassword(o_.store, hadPassword) + "'";
    else if (!o_.dbPath.empty())
        command += " --db '" + o_.dbPath + "'";
    command += " --resume '" + utf8(keyword) + "'";
    if (hadPassword) command += " (with the password given the same way as this time)";
    return command;
}

// What became of one keyword, as lines for stderr; true when it ended
// unfinished (or not as asked).
bool Context::summary(const Outcome& o, bool interrupted, std::vector<std::string>& lines) const {
    const std::string name = utf8(o.keyword);
    std::string counts = std::to_string(o.collected) + " collected, " +
                         std::to_string(o.failed) + " failed, " + std::to_string(o.retried) +
                         " retried requests";
    if (o.refresh && !o.searchFailed)
        lines.push_back(name + ": refreshed, " + std::to_string(o.added) + " new members: " + counts);
    else
        lines.push_back(name + ": " + counts);
    if (o.refresh && o.searchFailed && !interrupted) {
        // The task is as it was before the refresh.
        lines.push_back("collector-cli: the search page of \"" + name +
                        "\" could not be fetched; its task is unchanged, refresh it again later");
        return true;
    }
    bool incomplete = false;
    if (o.unstored) {
        incomplete = true;
        lines.push_back("collector-cli: rows of \"" + name + "\" were not stored");
    }
    if (o.unreachable) {
        // What is left of it is in the store, to be finished once the
        // server answers again.
        lines.push_back("collector-cli: \"" + name +
                        "\" is unfinished: the team store could not be reached; " +
                        resumeCommand(o.keyword) + " finishes it");
        return true;
    }
    if (o.status.complete()) return incomplete;
    std::string line;
    if (interrupted && state_)
        line = "collector-cli: \"" + name + "\" was interrupted with " +
               std::to_string(o.status.search == SearchState::Done
                                  ? o.status.failed + o.status.pending
                                  : o.status.queued) +
               " members left";
    else if (o.status.search != SearchState::Done)
        line = "collector-cli: the search of \"" + name + "\" failed (" +
               (o.status.searchError.empty() ? std::string("not fetched") : o.status.searchError) +
               ")";
    else
        line = "collector-cli: " + std::to_string(o.status.failed + o.status.pending) +
               " members of \"" + name + "\" failed";
    if (state_ && !o.unstored)
        line += "; " + resumeCommand(o.keyword) + (interrupted ? " finishes it" : " tries again");
    lines.push_back(std::move(line));
    return true;
}

void Context::addOutcome(Outcome outcome) {
    std::lock_guard lock(outcomesMutex_);
    if (o_.follow && !outcome.refused) {
        // A worker that waits for more keywords says each one's end as it
        // comes, not only when it stops.
        std::vector<std::string> lines;
        if (summary(outcome, interrupts_ && interrupts_->interrupted(), lines))
            incompleteSaid_ = true;
        for (const std::string& line : lines) progress_.message(line);
        outcome.said = true;
    }
    outcomes_.push_back(std::move(outcome));
}

int Context::finish() {
    if (state_) state_->releaseAll();
    bool incomplete = !incomplete_.empty() || refused_ || failedToClaim_ || incompleteSaid_;
    const bool interrupted = interrupts_->interrupted();
    for (const Outcome& o : outcomes_) {
        if (o.refused || o.said) continue;  // said when it was refused, or when it ended
        std::vector<std::string> lines;
        incomplete = summary(o, interrupted, lines) || incomplete;
        for (const std::string& line : lines) std::fprintf(stderr, "%s\n", line.c_str());
    }
    if (interrupted) return interrupts_->exitCode();
    return incomplete || exports_->failed() ? kIncomplete : 0;
}

}  // namespace collector::cli
