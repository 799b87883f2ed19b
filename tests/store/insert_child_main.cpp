// A child process for the crash test: opens the database given as argv[1],
// creates table argv[2] and inserts numbered rows until it is killed. After
// each INSERT that returned success it writes the row number and a newline to
// stdout in one write(), so the parent knows which rows must be in the file.

#include <unistd.h>

#include <cstdio>
#include <string>

#include "store/sqlite/task_database.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::string path = argv[1];
    const std::string table = argv[2];
    collector::TaskDatabase db;
    if (!db.prepareTemporaryDatabase(path)) {
        std::fprintf(stderr, "%s\n", db.error().c_str());
        return 1;
    }
    const auto slash = path.find_last_of('/');
    if (db.createTaskTable(path.substr(0, slash + 1), path.substr(slash + 1), table,
                           collector::taskTableColumns()) != 0)
        return 1;
    for (long i = 0;; ++i) {
        collector::ContactRecord r;
        for (std::size_t k = 0; k < collector::kContactFieldCount; ++k)
            r[k] = "row-" + std::to_string(i) + "-" + std::to_string(k);
        if (!db.insertContactRow(table, r)) return 1;
        const std::string line = std::to_string(i) + "\n";
        if (write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return 1;
    }
}
