// Stands in for another program of the hand-off in tests: appends one line
// "started <argument count>" to "started.txt" in its own folder and ends.
#include <fstream>

#include "common/platform.h"

int main(int argc, char**) {
    std::ofstream out(collector::platform::toPath(collector::platform::runDirectory() + "/started.txt"),
                      std::ios::app | std::ios::binary);
    out << "started " << (argc - 1) << "\n";
    return 0;
}
