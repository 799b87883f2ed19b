#pragma once
// What every export reports: success or the reason it failed,
// cancellation, and how many cells were changed on the way; and how it tells
// its progress.

#include <cstddef>
#include <functional>
#include <string>

#include "export/export_cells.h"

namespace collector {

struct ExportResult {
    bool ok = false;
    std::string error;       // why it failed (UTF-8); empty when ok
    bool cancelled = false;  // the progress callback asked to stop
    CellChanges changes;     // cells written differently from the stored value
};

// Told how many rows are written so far: 0 before the first row, then as rows
// go out (at most about a thousand calls per export), finally the total.
// Return false to cancel. Called on the writing thread.
using ExportProgress = std::function<bool(std::size_t done)>;

// Counts the rows of one export (over all its sheets) for the callback.
class RowCounter {
public:
    RowCounter(const ExportProgress& progress, std::size_t total)
        : progress_(progress), total_(total), step_(total / 1000 + 1) {}
    // Before the first row; false when cancelled.
    bool start() { return tell(); }
    // One more row written; false when cancelled.
    bool advance() {
        ++done_;
        if (done_ % step_ == 0 || done_ == total_) tell();
        return !cancelled_;
    }
    bool cancelled() const { return cancelled_; }

private:
    bool tell() {
        if (progress_ && !cancelled_) cancelled_ = !progress_(done_);
        return !cancelled_;
    }
    const ExportProgress& progress_;
    std::size_t total_;
    std::size_t step_;
    std::size_t done_ = 0;
    bool cancelled_ = false;
};

inline ExportResult exportFailure(std::string why, bool cancelled = false) {
    ExportResult r;
    r.error = std::move(why);
    r.cancelled = cancelled;
    return r;
}

}  // namespace collector
