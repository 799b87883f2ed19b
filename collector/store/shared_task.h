#pragma once
// A keyword shared by several workers (processes of this machine or of a
// team's): joining it while another worker holds its task, and claiming its
// members a few at a time so that each member is worked by one of them. The
// one collect loop of collector-cli and the window; plain C++ over the Store
// interface.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "store/store.h"

namespace collector {

// Asked between waits: true when the caller gave up (stopped, interrupted).
using StopAsked = std::function<bool()>;

// Another live process at work on `keyword`: its task's holder, else a
// worker that claimed some of its pending members (a joiner that goes on
// after the holder let the task go). Nothing when only this process is, or
// nobody.
std::optional<ProcessIdentity> otherWorker(Store& store, const std::string& keyword);

// Once the store has not answered for the lease (this process's claims have
// run out, others take its members over), or refused this login, no claim
// loop sharing this object claims again. Said once.
class ClaimingStop {
public:
    // `refused`: the server refused the login (`detail` says why); else it
    // could not be reached (`detail` is the store's location).
    using Say = std::function<void(bool refused, const std::string& detail)>;
    explicit ClaimingStop(Say say = {}) : say_(std::move(say)) {}

    // True when claiming stopped (now or before), asked about `keyword`.
    bool storeGone(Store& store, const std::string& keyword);
    bool stopped() const { return stopped_; }

private:
    Say say_;
    std::atomic<bool> stopped_{false};
};

// What joining a keyword another worker collects came to.
struct JoinedTask {
    enum Outcome {
        Share,    // its search is done: share its members (`task` as stored)
        Search,   // its holder let it go before the search was done: this
                  // process holds the task now and makes the search
        Stopped,  // asked to stop while waiting
        Failed,   // the task could not be read or taken
    } outcome = Failed;
    std::string keyword;  // as stored
    StoredTask task;      // Share
};

// Waits for the queue of `keyword`'s task (polling every `poll`), or takes
// the search over when its holder lets the task go unsearched. While the
// store cannot be reached it waits for it; with `gone`, only until claiming
// stopped (then Failed).
JoinedTask joinSharedTask(Store& store, const std::string& keyword, const StopAsked& stopped,
                          ClaimingStop* gone = nullptr,
                          std::chrono::milliseconds poll = std::chrono::milliseconds(200));

// Where a worker gets its next positions (TaskPlan::nextPositions).
using PositionSource = std::function<std::vector<std::size_t>(std::size_t)>;

// One task's members for this process: claimed in the store a few at a
// time, the members whose writes failed handed out once more, and (a kept
// task resumed by its holder) its failed members once at the end.
class MemberClaims {
public:
    struct Hooks {
        StopAsked stopped;
        // Runs before each claim: the worker stores what it collected first,
        // so every member it claimed is written, refused (another's now), or
        // told to writeFailed().
        std::function<void()> beforeClaim;
        ClaimingStop* gone = nullptr;  // null: wait for an unreachable store
        std::chrono::milliseconds poll{250};
    };

    // `failedAtEnd`: positions handed out once, after the pending members
    // (only the task's holder tries failed members again).
    MemberClaims(Store& store, std::string keyword, Hooks hooks,
                 std::vector<std::size_t> failedAtEnd = {});

    // The next up to `n` positions (1-based, queue order): first those whose
    // writes failed, once more; then members claimed in the store. While
    // others hold the rest it waits for their rows, or for a claim to come
    // free (its worker gone, its lease run out). Empty when none is left, the
    // search is not done, only members this process claimed and could not
    // write are left, claiming stopped, or the caller stopped.
    std::vector<std::size_t> next(std::size_t n);

    // A member's write failed (any thread): true when it is handed out once
    // more (then `notStored` runs at settle() if it never is), false when it
    // was already: it stays pending, this process's claim, for a resume.
    bool writeFailed(std::size_t position, std::function<void()> notStored = {});
    // At the task's end: `notStored` of members never handed out again.
    void settle();

    // next() as a TaskPlan::nextPositions that keeps `claims` alive.
    static PositionSource source(std::shared_ptr<MemberClaims> claims);

private:
    std::vector<std::size_t> claimed(std::size_t n);
    bool stopped() const { return hooks_.stopped && hooks_.stopped(); }

    Store& store_;
    const std::string keyword_;
    Hooks hooks_;
    std::vector<std::size_t> failedAtEnd_;
    bool handedFailed_ = false;

    std::mutex mutex_;
    std::vector<std::size_t> again_;  // to hand out once more
    std::set<std::size_t> retried_;   // handed out once more already
    std::map<std::size_t, std::function<void()>> notStored_;
};

}  // namespace collector
