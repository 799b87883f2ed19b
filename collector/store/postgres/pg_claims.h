#pragma once
// Who works on what in a team store: the statements by which workers claim a
// keyword's search and its members, keep their claims alive and write what
// they collected, so that every member is collected once however many
// workers share a keyword.
//
// A claim is a worker's identity (host, process ID, start mark, process
// space) and a lease (now + the lease length). A claim whose lease ran out
// may be taken by anyone. A write of a member's row and state succeeds only
// while the claim is still the writer's (its identity and an unexpired
// lease): a worker whose claim was taken over cannot overwrite the new
// owner's result.
//
// Keywords, login IDs and fields are GBK bytes; error texts are UTF-8.
// Database errors are thrown as PgError.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/contact_record.h"
#include "common/process_identity.h"
#include "store/task_types.h"

namespace collector::pg {

class PgConnection;

// The keyword's key: ASCII letters folded to lower case, GBK trail bytes kept
// (as the file store compares keywords).
std::string keywordKey(const std::string& gbk);

class PgClaims {
public:
    PgClaims(PgConnection& connection, const std::string& schemaName, ProcessIdentity self,
             std::chrono::seconds lease = std::chrono::seconds(30));

    const ProcessIdentity& self() const { return self_; }

    struct SearchClaim {
        enum Outcome {
            Claimed,  // this worker makes the search now
            Exists,   // the keyword's search is done: its members can be claimed
            Held,     // another worker's unexpired claim: `holder`
        } outcome = Held;
        std::int64_t keywordId = 0;
        std::string storedName;  // the name it was first stored under
        bool created = false;    // Claimed: the keyword is new
        ProcessIdentity holder;  // Held
    };
    // Takes the search of `keyword`: creates the keyword when new, or takes a
    // search that is pending or failed and not held by another live claim.
    SearchClaim claimSearch(const std::string& keyword);

    enum class Write { Stored, ClaimLost };
    // The search found `loginIds` (queue order): written as pending members
    // and the search marked done, in one transaction, while the search's
    // claim is this worker's.
    Write storeQueue(std::int64_t keywordId, const std::vector<std::string>& loginIds);
    Write recordSearchFailed(std::int64_t keywordId, const std::string& errorUtf8);

    struct ClaimedMember {
        std::int32_t position = 0;
        std::string loginId;
        std::int32_t tries = 0;
    };
    // Claims up to `limit` pending members of a keyword whose claim is free
    // or ran out, in queue order. Others claiming at the same time get other
    // members (rows locked by them are skipped, not waited for).
    std::vector<ClaimedMember> claimMembers(std::int64_t keywordId, int limit);

    // The team's queue of keywords: the unit a team shares out.
    enum class Enqueued { Queued, AlreadyQueued, AlreadyDone };
    Enqueued enqueue(const std::string& keyword);
    // Takes the oldest queued keyword (or one whose worker's lease ran out)
    // for this worker; its name as enqueued, or nothing when none is left.
    std::optional<std::string> claimQueued();
    // The keyword's work is done, while its queue claim is this worker's.
    Write finishQueued(const std::string& keyword);

    // Extends the lease of every claim this worker holds (pending members,
    // searches not done, queued keywords it runs); returns how many.
    std::int64_t renewLeases();
    // Gives up every claim this worker holds on pending members, searches
    // and queued keywords (back to queued); returns how many.
    std::int64_t releaseClaims();

    struct MemberWrite {
        std::int64_t keywordId = 0;
        std::int32_t position = 0;
        ContactRecord record;
        MemberState state = MemberState::Collected;
        std::int32_t tries = 0;
        std::string errorUtf8;
    };
    // Writes a member's row (inserted, or replaced in place) and its state in
    // one statement, while the claim is this worker's.
    Write storeMember(const MemberWrite& write);

    struct BatchOutcome {
        enum Kind { Stored, ClaimLost, Failed } kind = Failed;
        std::string error;  // Failed
    };
    // Many member writes in one round trip (pipeline); each commits or fails
    // on its own.
    std::vector<BatchOutcome> storeMembers(const std::vector<MemberWrite>& writes);

    // The team's pacing of a marketplace host: reserves the next request slot
    // `gap` after the previous one and returns how long to wait for it.
    std::chrono::milliseconds reserveHostSlot(const std::string& host, std::chrono::milliseconds gap);
    // The host asked for a pause of `pause`: its next allowed time moves to at
    // least now + `pause` (the server's clock, as the slots use).
    void pauseHost(const std::string& host, std::chrono::milliseconds pause);

private:
    PgConnection& connection_;
    std::string prefix_;  // statement names of this schema
    ProcessIdentity self_;
    std::int64_t leaseMs_;
};

}  // namespace collector::pg
