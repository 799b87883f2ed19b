#pragma once
// The update server's download: the new executable streamed from memory in
// slices, with byte ranges, a per-connection bandwidth limit and the faults
// of UpdateOptions.

#include <chrono>
#include <functional>
#include <memory>

#include <httplib.h>

#include "marketsim.h"

namespace collector::marketsim {

// Sleeps until the time given; false when the server is stopping.
using WaitUntil = std::function<bool(std::chrono::steady_clock::time_point)>;

// Answers one request for `update->file`. `cutMidway` ends the answer after
// about half its bytes. The options are held by the answer until it ends, so
// a change of the options never pulls the bytes from under a download.
void serveFile(const httplib::Request& req, httplib::Response& res,
               std::shared_ptr<const UpdateOptions> update, bool cutMidway, WaitUntil waitUntil);

}  // namespace collector::marketsim
