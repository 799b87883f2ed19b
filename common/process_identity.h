#pragma once
// Who a process is, in a form another process can check later: the host it
// runs on, its process ID and when it started (so a process ID that the system
// gave again to a newer process does not count as the old one).

#include <cstdint>
#include <string>

namespace collector {

struct ProcessIdentity {
    std::string host;         // the machine's name
    std::int64_t pid = 0;
    std::int64_t start = 0;   // the system's start mark of the process (opaque)

    // This process.
    static const ProcessIdentity& current();

    bool operator==(const ProcessIdentity&) const = default;
    // "host pid N" for messages.
    std::string describe() const;
};

enum class Liveness { Alive, Gone, Unknown };

// Whether `who` still runs. Only a process of this machine can be checked:
// for another host the answer is Unknown (its heartbeat has to tell).
Liveness processLiveness(const ProcessIdentity& who);

// This machine's name (empty when the system does not say).
std::string hostName();

}  // namespace collector
