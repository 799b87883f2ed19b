#pragma once
// A keyword's task and the workers on it: who holds the task, its members
// claimed by workers, the writes of its search and members, its state.
// One of the store's roles (store.h): callers take the role they use.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/contact_record.h"
#include "common/process_identity.h"
#include "store/task_types.h"

namespace collector {

class TaskClaims {
public:
    virtual ~TaskClaims() = default;

    virtual TaskClaim claimTask(const std::string& keyword, ClaimMode mode) = 0;
    virtual std::optional<ProcessIdentity> holder(const std::string& keyword) = 0;
    virtual bool release(const std::string& keyword) = 0;
    virtual bool releaseAll() = 0;
    virtual bool renewHolds() = 0;

    // Writes of the task's holder (a member's: of its claimer), each undone
    // alone when it fails; says of each what became of it. A write refused
    // because another worker owns the task or the member now is not a loss:
    // that worker stores its own.
    virtual std::vector<WriteOutcome> write(const std::vector<StateWrite>& writes) = 0;
    // The same; true where stored.
    std::vector<bool> apply(const std::vector<StateWrite>& writes);

    virtual TaskStatus status(const std::string& keyword) = 0;
    virtual std::optional<StoredTask> load(const std::string& keyword) = 0;
    virtual std::vector<RowState> rowStates(const std::string& keyword) = 0;
    // Empties the keyword's rows and state / drops the keyword; refused
    // (Held) while another live process holds the task.
    virtual TaskClaim clear(const std::string& keyword) = 0;
    virtual TaskClaim remove(const std::string& keyword) = 0;

    // Claims up to `limit` pending members of `keyword` for this process, in
    // queue order: members nobody claimed, or whose claimer is gone (a
    // process of this process space that no longer runs) or let its lease
    // run out.
    // Nothing while the search has not given the queue. A member claimed by
    // another live worker is written only by that worker (apply() refuses
    // anyone else); an unclaimed one by the task's holder. renewHolds()
    // renews these claims, release() and releaseAll() give up those of
    // members still pending.
    virtual std::vector<ClaimedMember> claimMembers(const std::string& keyword,
                                                    std::size_t limit) = 0;

    // The live processes working on `keyword` now: the task's holder and the
    // claimers of its pending members (this process included), each once.
    virtual std::vector<KeywordWorker> workers(const std::string& keyword) = 0;

    // One write each, through apply().
    bool recordSearchFailed(const std::string& keyword, const std::string& errorUtf8);
    bool recordQueue(const std::string& keyword, const std::vector<std::string>& queue);
    bool recordMember(const std::string& keyword, std::size_t position, const ContactRecord& record,
                      MemberState state, std::size_t tries, const std::string& errorUtf8 = {});
};

}  // namespace collector
