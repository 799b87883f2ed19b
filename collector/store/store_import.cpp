#include "store/store_import.h"

#include <optional>

#include "store/keyword_identity.h"
#include "store/store.h"

namespace collector {
namespace {

// The writes that rebuild `keyword`'s task in another store: its queue, then
// each member worked out with its row, state, tries, error and time. False
// (with `why`) when the source's rows cannot be matched to its queue.
bool copyWrites(Store& source, const std::string& keyword, std::vector<StateWrite>& writes,
                std::string& why) {
    const std::optional<StoredTask> task = source.load(keyword);
    const TaskStatus st = source.status(keyword);
    if (!task) {
        // An empty table of an older build is a search still to make: the
        // claim makes it so. A filled one is complete: its rows are its
        // members in their order (login ID from 用户账号), collected at a
        // time not known, as the file itself takes them for a refresh.
        if (st.rows == 0) return true;
        const std::vector<ContactRecord> rows = source.rows(keyword);
        StateWrite queue;
        queue.kind = StateWrite::Queue;
        queue.keyword = keyword;
        for (const ContactRecord& r : rows) queue.queue.push_back(r[kLoginId]);
        writes.push_back(std::move(queue));
        for (std::size_t i = 0; i < rows.size(); ++i) {
            StateWrite w;
            w.kind = StateWrite::Member;
            w.keyword = keyword;
            w.position = i + 1;
            w.record = rows[i];
            w.state = MemberState::Collected;
            w.tries = 1;
            w.collectedAtMs = StateWrite::kCollectedAtUnknown;
            writes.push_back(std::move(w));
        }
        return true;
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
        // A time the source does not know stays unknown (not "now").
        w.collectedAtMs = states[r].collectedAtMs > 0 ? states[r].collectedAtMs
                                                       : StateWrite::kCollectedAtUnknown;
        writes.push_back(std::move(w));
        ++r;
    }
    if (r != rows.size()) {
        why = "its rows do not match its queue";
        return false;
    }
    return true;
}

ImportOutcome importOne(Store& from, Store& to, const std::string& keyword) {
    ImportOutcome out;
    out.keyword = keyword;
    // A keyword a live process is collecting into the file: its later rows
    // could never follow a copy taken now.
    if (!from.workers(keyword).empty()) {
        out.kind = ImportOutcome::BeingCollected;
        return out;
    }
    std::vector<StateWrite> writes;
    if (!copyWrites(from, keyword, writes, out.why)) {
        out.kind = ImportOutcome::Unreadable;
        return out;
    }
    const TaskClaim claim = to.claimTask(keyword, ClaimMode::NewSearch);
    if (claim.outcome == TaskClaim::Exists || claim.outcome == TaskClaim::Held) {
        out.kind = ImportOutcome::Exists;
        return out;
    }
    if (!claim) {
        out.kind = ImportOutcome::NotCreated;
        return out;
    }
    for (StateWrite& w : writes) w.keyword = claim.keyword;
    const std::vector<bool> stored = writes.empty() ? std::vector<bool>{} : to.apply(writes);
    bool whole = stored.size() == writes.size();
    for (bool ok : stored) whole = whole && ok;
    if (!whole) {
        // Whole or not at all: what was written of it goes again.
        to.remove(claim.keyword);
        to.release(claim.keyword);
        out.kind = ImportOutcome::NotWhole;
        return out;
    }
    to.release(claim.keyword);
    out.kind = ImportOutcome::Copied;
    return out;
}

}  // namespace

std::vector<std::string> importableKeywords(Store& from) {
    std::vector<std::string> names = from.keywords();
    std::erase_if(names, [](const std::string& k) { return k == kStartTableName; });
    return names;
}

std::vector<ImportOutcome> importKeywords(Store& from, Store& to, const ImportProgress& progress,
                                          const std::function<bool()>& stopRequested) {
    const std::vector<std::string> names = importableKeywords(from);
    std::vector<ImportOutcome> outcomes;
    outcomes.reserve(names.size());
    for (const std::string& k : names) {
        if (stopRequested && stopRequested()) break;
        outcomes.push_back(importOne(from, to, k));
        if (progress) progress(outcomes.back(), outcomes.size(), names.size());
    }
    return outcomes;
}

}  // namespace collector
