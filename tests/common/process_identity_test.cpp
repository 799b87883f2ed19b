// Who a process is and whether it still runs: a process ID is looked up only
// in the process space it was given in (the same machine, boot and process
// namespace); the host name proves nothing. Real child processes; other
// spaces are stood in for by this one with one part changed, and by children
// in process namespaces of their own.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "child_process.h"
#include "common/process_identity.h"

namespace collector {
namespace {

using testing::ChildResult;
using testing::runChild;

// `who` as recorded in this process's space with one part of it changed.
std::function<void(ProcessIdentity&)> inSpace(std::function<void(ProcessSpace&)> change) {
    return [change](ProcessIdentity& who) {
        ProcessSpace space = ProcessSpace::current();
        change(space);
        who.space = space.text();
    };
}

struct SpaceCase {
    const char* name;
    std::function<void(ProcessIdentity&)> change;
    bool checkable;  // its process ID is looked up here
};

std::vector<SpaceCase> spaceCases() {
    return {
        {"the same space", [](ProcessIdentity&) {}, true},
        {"the same space under another host name",
         [](ProcessIdentity& w) { w.host = "another-name"; }, true},
        {"another boot of this machine", inSpace([](ProcessSpace& s) { s.boot = "another-boot"; }),
         false},
        {"another process namespace (a container)",
         inSpace([](ProcessSpace& s) { s.pidNamespace = "pid:[1]"; }), false},
        {"another machine of the same host name",
         inSpace([](ProcessSpace& s) { s.machine = "0123456789abcdef0123456789abcdef"; }), false},
        {"a space not known (a record of an older build)",
         [](ProcessIdentity& w) { w.space.clear(); }, false},
    };
}

TEST(ProcessLiveness, ThisProcessIsCheckedInItsOwnSpaceOnly) {
    ASSERT_FALSE(ProcessIdentity::current().space.empty()) << "this system names no process space";
    for (const SpaceCase& c : spaceCases()) {
        ProcessIdentity me = ProcessIdentity::current();
        c.change(me);
        EXPECT_EQ(processLiveness(me), c.checkable ? Liveness::Alive : Liveness::Unknown) << c.name;
        // Its ID given to a process started later: not this one.
        me.start += 1;
        EXPECT_EQ(processLiveness(me), c.checkable ? Liveness::Gone : Liveness::Unknown) << c.name;
    }
}

TEST(ProcessSpace, OneTextPerSpaceAndNoneWithoutItsBoot) {
    const ProcessSpace here = ProcessSpace::current();
    ASSERT_FALSE(here.text().empty());
    EXPECT_EQ(ProcessIdentity::current().space, here.text());
    // Each part tells spaces apart.
    for (auto change : {+[](ProcessSpace& s) { s.machine += "x"; },
                        +[](ProcessSpace& s) { s.boot += "x"; },
                        +[](ProcessSpace& s) { s.pidNamespace += "x"; }}) {
        ProcessSpace other = here;
        change(other);
        EXPECT_NE(other.text(), here.text());
    }
    ProcessSpace unknown = here;
    unknown.boot.clear();
    EXPECT_EQ(unknown.text(), "");

    // Another process here finds the same space.
    const ChildResult child = runChild(PROCESS_SPACE_CHILD_PATH, {});
    ASSERT_EQ(child.exitCode, 0) << child.err;
    std::istringstream lines(child.out);
    std::string machine, boot, pidNamespace, text;
    std::getline(lines, machine);
    std::getline(lines, boot);
    std::getline(lines, pidNamespace);
    std::getline(lines, text);
    EXPECT_EQ(machine, here.machine);
    EXPECT_EQ(boot, here.boot);
    EXPECT_EQ(pidNamespace, here.pidNamespace);
    EXPECT_EQ(text, here.text());
}

#ifndef _WIN32

std::string firstWord(const std::string& path) {
    std::ifstream in(path);
    std::string word;
    in >> word;
    return word;
}

// Field 22 of /proc/PID/stat: the start mark the identity keeps.
std::int64_t startMarkOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream fields(line.substr(line.rfind(')') + 1));
    std::string field;
    for (int n = 3; n <= 22 && (fields >> field); ++n) {
    }
    return std::stoll(field);
}

TEST(ProcessLiveness, AChildIsAliveThenGoneInItsSpaceAndUnknownFromAnyOther) {
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(gate[1]);
        char c;
        (void)!read(gate[0], &c, 1);  // until the test closes its end
        _exit(0);
    }
    ASSERT_GT(child, 0);
    close(gate[0]);
    ProcessIdentity recorded = ProcessIdentity::current();
    recorded.pid = child;
    recorded.start = startMarkOf(child);

    for (const SpaceCase& c : spaceCases()) {
        ProcessIdentity who = recorded;
        c.change(who);
        EXPECT_EQ(processLiveness(who), c.checkable ? Liveness::Alive : Liveness::Unknown)
            << c.name;
    }
    close(gate[1]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Gone here; from another space its ID proves nothing either way (the
    // failure this guards against: a machine of the same host name taken for
    // this one, its worker's ID missing here, its hold freed at once).
    for (const SpaceCase& c : spaceCases()) {
        ProcessIdentity who = recorded;
        c.change(who);
        EXPECT_EQ(processLiveness(who), c.checkable ? Liveness::Gone : Liveness::Unknown)
            << c.name;
    }
}

TEST(ProcessSpace, IsTheMachineIdTheBootIdAndTheProcessNamespace) {
    const ProcessSpace here = ProcessSpace::current();
    std::string machine = firstWord("/etc/machine-id");
    if (machine.empty()) machine = firstWord("/var/lib/dbus/machine-id");
    EXPECT_EQ(here.machine, machine);
    EXPECT_EQ(here.boot, firstWord("/proc/sys/kernel/random/boot_id"));
    char link[256];
    const ssize_t n = readlink("/proc/self/ns/pid", link, sizeof link);
    ASSERT_GT(n, 0);
    EXPECT_EQ(here.pidNamespace, std::string(link, static_cast<std::size_t>(n)));
}

TEST(ProcessSpace, AProcessNamespaceOfItsOwnIsAnotherSpaceAndAProcOfAnotherNoneAtAll) {
    if (const std::string why = testing::ownPidNamespaceUnavailable(); !why.empty())
        GTEST_SKIP() << why;
    const ProcessSpace here = ProcessSpace::current();
    auto parts = [](const ChildResult& r) {
        std::vector<std::string> out;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) out.push_back(line);
        out.resize(5);
        return out;
    };

    // Its own namespace with its own /proc, as a container: the same machine
    // and boot, another namespace, where it is process 1.
    const ChildResult own = testing::runInOwnPidNamespace(PROCESS_SPACE_CHILD_PATH, {});
    ASSERT_EQ(own.exitCode, 0) << own.err;
    const auto inOwn = parts(own);
    EXPECT_EQ(inOwn[0], here.machine);
    EXPECT_EQ(inOwn[1], here.boot);
    EXPECT_NE(inOwn[2], here.pidNamespace);
    EXPECT_FALSE(inOwn[2].empty());
    EXPECT_EQ(inOwn[3], here.machine + "/" + here.boot + "/" + inOwn[2]);
    EXPECT_EQ(inOwn[4], "1");

    // Its own namespace under this namespace's /proc: /proc would look its
    // process IDs up among this namespace's, so it names no space.
    const ChildResult foreign =
        testing::runInOwnPidNamespace(PROCESS_SPACE_CHILD_PATH, {}, {}, false);
    ASSERT_EQ(foreign.exitCode, 0) << foreign.err;
    const auto inForeign = parts(foreign);
    EXPECT_EQ(inForeign[1], "");
    EXPECT_EQ(inForeign[3], "");
    EXPECT_EQ(inForeign[4], "1");
}

#else

TEST(ProcessSpace, IsTheMachineGuidAndTheBootTime) {
    const ProcessSpace here = ProcessSpace::current();
    EXPECT_EQ(here.machine.size(), 36u) << here.machine;  // a GUID without its braces
    ASSERT_FALSE(here.boot.empty());
    EXPECT_EQ(here.boot.find_first_not_of("0123456789"), std::string::npos) << here.boot;
    EXPECT_EQ(here.pidNamespace, "");
}

#endif

}  // namespace
}  // namespace collector
