// Test helper: prints the process space it finds itself in, one part a line
// (machine, boot, process namespace), then its space as the stores record it
// and its process ID.

#include <cstdio>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "common/process_identity.h"

int main() {
    using namespace collector;
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);  // lines end in LF, as on Linux
#endif
    const ProcessSpace space = ProcessSpace::current();
    std::printf("%s\n%s\n%s\n%s\n%lld\n", space.machine.c_str(), space.boot.c_str(),
                space.pidNamespace.c_str(), ProcessIdentity::current().space.c_str(),
                static_cast<long long>(ProcessIdentity::current().pid));
    return 0;
}
