#pragma once
// A keyword shared by several workers (processes of this machine or of a
// team's): joining it while another worker holds its task, and claiming its
// members a few at a time so that each member is worked by one of them. What
// collector-cli and the window do alike; plain C++ over the Store interface.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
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
// the search over when its holder lets the task go unsearched.
JoinedTask joinSharedTask(Store& store, const std::string& keyword, const StopAsked& stopped,
                          std::chrono::milliseconds poll = std::chrono::milliseconds(200));

// The next up to `n` members of `keyword` for this process, claimed in the
// store (their 1-based positions, in queue order). While others hold the
// rest it waits for their rows, or for a claim to come free (its worker
// gone, its lease run out). Empty when none is left, the search is not
// done, only members this process claimed and could not write are left, or
// the caller stopped. `beforeClaim` runs before each claim (a
// worker stores what it collected first).
std::vector<std::size_t> claimSharedMembers(Store& store, const std::string& keyword,
                                            std::size_t n, const StopAsked& stopped,
                                            const std::function<void()>& beforeClaim = {},
                                            std::chrono::milliseconds poll =
                                                std::chrono::milliseconds(250));

// Where a worker gets its next positions (TaskPlan::nextPositions).
using PositionSource = std::function<std::vector<std::size_t>(std::size_t)>;

// A kept task resumed by a worker that others may join: its pending members
// claimed as above, then its `failed` members once (only the task's holder
// tries those again).
PositionSource resumedPositions(Store& store, const std::string& keyword,
                                std::vector<std::size_t> failed, StopAsked stopped,
                                std::function<void()> beforeClaim = {});

// The same without failed members: a new search's queue, or a joined task.
PositionSource claimedPositions(Store& store, const std::string& keyword, StopAsked stopped,
                                std::function<void()> beforeClaim = {});

}  // namespace collector
