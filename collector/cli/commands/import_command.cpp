// --import FILE: copies the keywords of a database file (their rows and task
// states) into the store, each keyword whole or not at all. Both sides are
// read and written only through the store interface, so a file goes into a
// team's server the same way as into another file.

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "store/keyword_identity.h"
#include "store/sqlite/sqlite_store.h"

namespace collector::cli {
namespace {

// The writes that rebuild `keyword`'s task in another store: its queue, then
// each member worked out with its row, state, tries, error and time. False
// (with `why`) when the file's rows cannot be matched to its queue.
bool copyWrites(Store& source, const std::string& keyword, std::vector<StateWrite>& writes,
                std::string& why) {
    const std::optional<StoredTask> task = source.load(keyword);
    const TaskStatus st = source.status(keyword);
    if (!task) {
        // An empty table of an older build is a search still to make: the
        // claim makes it so. Rows without a queue cannot be placed.
        if (st.rows == 0) return true;
        why = "its rows have no task state (a file of an older build)";
        return false;
    }
    if (task->search == SearchState::Failed) {
        StateWrite w;
        w.kind = StateWrite::SearchFailed;
        w.keyword = keyword;
        w.error = st.searchError;
        writes.push_back(std::move(w));
        return true;
    }
    if (task->search != SearchState::Done) return true;
    StateWrite queue;
    queue.kind = StateWrite::Queue;
    queue.keyword = keyword;
    queue.queue = task->queue;
    writes.push_back(std::move(queue));
    // A member has a row once it was worked out; a task's members are worked
    // out in queue order, so the rows follow the positions that are not
    // pending. Anything else is refused rather than copied wrong.
    const std::vector<ContactRecord> rows = source.rows(keyword);
    const std::vector<RowState> states = source.rowStates(keyword);
    std::size_t r = 0;
    for (std::size_t p = 1; p <= task->queue.size(); ++p) {
        const MemberState state = task->states[p - 1];
        if (state == MemberState::Pending) continue;
        if (r >= rows.size() || r >= states.size() ||
            states[r].failed != (state == MemberState::Failed)) {
            why = "its rows do not match its queue";
            return false;
        }
        StateWrite w;
        w.kind = StateWrite::Member;
        w.keyword = keyword;
        w.position = p;
        w.record = rows[r];
        w.state = state;
        w.tries = task->tries[p - 1];
        w.error = states[r].error;
        w.collectedAtMs = states[r].collectedAtMs;
        writes.push_back(std::move(w));
        ++r;
    }
    if (r != rows.size()) {
        why = "its rows do not match its queue";
        return false;
    }
    return true;
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

}  // namespace

int importCommand(Context& c) {
    namespace fs = std::filesystem;
    const std::string& path = c.o_.importFile;
    std::error_code ec;
    if (!fs::is_regular_file(fs::u8path(path), ec)) {
        std::fprintf(stderr, "collector-cli: --import: \"%s\" is no database file\n", path.c_str());
        return kUsageError;
    }
    if (fs::equivalent(fs::u8path(path), fs::u8path(c.state_->location()), ec)) {
        std::fprintf(stderr, "collector-cli: --import: \"%s\" is the store itself\n", path.c_str());
        return kUsageError;
    }
    SqliteStore source(path);
    if (!source.ok()) {
        std::fprintf(stderr, "collector-cli: --import: cannot open \"%s\": %s\n", path.c_str(),
                     source.error().c_str());
        return kIncomplete;
    }
    c.beginCollecting();  // the heartbeat keeps the claims; a signal stops between keywords
    Store& target = *c.state_;
    std::size_t copied = 0;
    std::vector<std::string> refused, failed;
    for (const std::string& k : source.keywords()) {
        if (c.interrupts_->interrupted()) break;
        if (k == kStartTableName) continue;  // the start table is no task
        const std::string name = utf8(k);
        std::vector<StateWrite> writes;
        std::string why;
        if (!copyWrites(source, k, writes, why)) {
            std::fprintf(stderr, "collector-cli: \"%s\" is not copied: %s\n", name.c_str(),
                         why.c_str());
            refused.push_back(name);
            continue;
        }
        const TaskClaim claim = target.claimTask(k, ClaimMode::NewSearch);
        if (claim.outcome == TaskClaim::Exists || claim.outcome == TaskClaim::Held) {
            std::fprintf(stderr, "collector-cli: \"%s\" is in the store already; not copied\n",
                         name.c_str());
            refused.push_back(name);
            continue;
        }
        if (!claim) {
            std::fprintf(stderr, "collector-cli: \"%s\" could not be created in the store\n",
                         name.c_str());
            failed.push_back(name);
            continue;
        }
        for (StateWrite& w : writes) w.keyword = claim.keyword;
        const std::vector<bool> stored = writes.empty() ? std::vector<bool>{} : target.apply(writes);
        bool whole = stored.size() == writes.size();
        for (bool ok : stored) whole = whole && ok;
        if (!whole) {
            // Whole or not at all: what was written of it goes again.
            target.remove(claim.keyword);
            target.release(claim.keyword);
            std::fprintf(stderr, "collector-cli: \"%s\" could not be copied; nothing of it kept\n",
                         name.c_str());
            failed.push_back(name);
            continue;
        }
        target.release(claim.keyword);
        c.progress_.message(name + ": copied");
        ++copied;
    }
    c.progress_.flush();
    std::fprintf(stderr, "copied %zu, refused %zu", copied, refused.size());
    if (!refused.empty()) std::fprintf(stderr, ": %s", joined(refused).c_str());
    if (!failed.empty()) std::fprintf(stderr, "; failed %zu: %s", failed.size(), joined(failed).c_str());
    std::fputc('\n', stderr);
    if (c.state_) c.state_->releaseAll();
    if (c.interrupts_->interrupted()) return c.interrupts_->exitCode();
    return refused.empty() && failed.empty() ? 0 : kIncomplete;
}

}  // namespace collector::cli
