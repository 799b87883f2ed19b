// Test helper: prints its arguments as the program reads them (UTF-8, one a
// line, each line ending in "|"), then the folder it runs from; when the
// environment names a file, writes "started" into it (for a start by path
// that waits for no output). Exits with 7 when given arguments, else 0.

#include <cstdio>
#include <cstdlib>

#include "common/platform.h"

int main(int argc, char** argv) {
    using namespace collector;
    platform::useBinaryStandardStreams();
    for (const std::string& a : platform::commandLineArguments(argc, argv))
        std::printf("%s|\n", a.c_str());
    std::printf("dir=%s\n", platform::runDirectory().c_str());
#ifdef _WIN32
    const wchar_t* wide = _wgetenv(L"ARGS_CHILD_MARKER");
    const std::string marker = wide ? platform::narrow(wide) : std::string();
#else
    const char* narrow = std::getenv("ARGS_CHILD_MARKER");
    const std::string marker = narrow ? narrow : "";
#endif
    if (!marker.empty()) {
        if (std::FILE* f = platform::openFile(marker, "wb")) {
            std::fputs("started", f);
            std::fclose(f);
        }
    }
    // 7 tells a run with arguments apart; a start without any (by path, as
    // the updater starts a program) ends well.
    return argc > 1 ? 7 : 0;
}
