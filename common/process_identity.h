#pragma once
// Who a process is, in a form another process can check later: the process
// space it runs in, its process ID there and when it started (so a process ID
// that the system gave again to a newer process does not count as the old
// one), and the host name for messages.
//
// A process ID means one process only within one process space: one machine,
// one boot of it and (on Linux) one process namespace. Machines that share a
// host name (cloned Windows images, containers) are told apart by their
// space, never by their name.

#include <cstdint>
#include <string>

namespace collector {

// Where a process ID names one process.
struct ProcessSpace {
    // Linux: /etc/machine-id. Windows: the MachineGuid the system made when
    // it was installed.
    std::string machine;
    // Linux: the kernel's boot ID (random for each boot). Windows: the boot
    // time. Empty when the system does not say: then no space is known.
    std::string boot;
    // Linux: the process namespace (as /proc/self/ns/pid names it), whose
    // processes /proc shows. Windows: empty (one process space per boot).
    std::string pidNamespace;

    // This process's space; its boot is empty when the system does not say,
    // or when /proc shows another process namespace than this process's.
    static ProcessSpace current();
    // The space as one text, as the stores record it; empty when not known.
    std::string text() const;
};

struct ProcessIdentity {
    std::string host;         // the machine's name, for messages
    std::int64_t pid = 0;
    std::int64_t start = 0;   // the system's start mark of the process (opaque)
    std::string space{};      // ProcessSpace::text(); empty: not known

    // This process.
    static const ProcessIdentity& current();

    bool operator==(const ProcessIdentity&) const = default;
    // "host pid N" for messages.
    std::string describe() const;
};

enum class Liveness { Alive, Gone, Unknown };

// Whether `who` still runs. Only a process of this process's space can be
// checked: for any other (another machine, another boot, another process
// namespace, or a space not known) the answer is Unknown, and its heartbeat
// or lease has to tell.
Liveness processLiveness(const ProcessIdentity& who);

// This machine's name (empty when the system does not say).
std::string hostName();

}  // namespace collector
