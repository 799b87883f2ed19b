#include "temp_dir.h"

#include <stdlib.h>

#include <cstdio>
#include <random>

#include <stdexcept>
#include <system_error>

namespace collector::testing {

TempDir::TempDir() {
#ifdef _WIN32
    // No mkdtemp: a random name, created only when it did not exist.
    std::random_device seed;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[40];
        std::snprintf(name, sizeof name, "collector-test-%08x", static_cast<unsigned>(seed()));
        std::filesystem::path p = std::filesystem::temp_directory_path() / name;
        std::error_code ec;
        if (std::filesystem::create_directory(p, ec)) {
            path_ = p;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
#else
    std::string pattern = (std::filesystem::temp_directory_path() / "collector-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
#endif
}

TempDir::~TempDir() {
    std::error_code ec;
    // Restore write permission first, in case a test made a folder read-only.
    for (auto& e : std::filesystem::recursive_directory_iterator(path_, ec))
        std::filesystem::permissions(e.path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

}  // namespace collector::testing
