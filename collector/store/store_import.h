#pragma once
// Copies the keywords of one store into another (their rows and task states),
// each keyword whole or not at all. Both sides are read and written only
// through the Store interface, so a database file goes into a team's server
// the same way as into another file. Used by collector-cli --import and by
// the window's 导入本地文件….

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace collector {

class Store;

// What became of one keyword of the source.
struct ImportOutcome {
    enum Kind {
        Copied,       // the keyword is in the target now, whole
        Unreadable,   // refused: its rows cannot be matched to its task (why says how)
        Exists,       // refused: the target has the keyword already (or another process holds it)
        BeingCollected,  // refused: a live process is collecting it into the source
        NotCreated,   // failed: the target could not make the keyword
        NotWhole,     // failed: not every write was stored; what was written went again
    };
    std::string keyword;  // GBK, as the source stores it
    Kind kind = Copied;
    std::string why;      // Unreadable: English, one line

    bool refused() const { return kind == Unreadable || kind == Exists || kind == BeingCollected; }
    bool failed() const { return kind == NotCreated || kind == NotWhole; }
};

// The source's keywords that an import copies, in its order: every keyword
// but the start table.
std::vector<std::string> importableKeywords(Store& from);

// Called after each keyword with its outcome; `done` of `total` keywords are
// through.
using ImportProgress =
    std::function<void(const ImportOutcome& outcome, std::size_t done, std::size_t total)>;

// Copies the keywords of `from` into `to`, in the source's order. Before each
// keyword `stopRequested` (when given) is asked; once it says yes the import
// ends there, between keywords, and the outcomes so far are returned. Claims
// taken in `to` are given up keyword by keyword.
std::vector<ImportOutcome> importKeywords(Store& from, Store& to, const ImportProgress& progress = {},
                                          const std::function<bool()>& stopRequested = {});

}  // namespace collector
