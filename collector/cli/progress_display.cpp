/*
 * Keeps one Task per keyword under `mutex_` and reports each change either as plain lines, when
 * `err_` is not a terminal, or by redrawing every bar in place. Each public method locks, updates
 * its task, then calls `redrawLocked`: state changes force a redraw, while `advanced` asks for a
 * throttled one. `message` and `resuming` first erase the drawn bars so their line lands above
 * them, and the bars are then repainted below. A slot is the index `addTask` returns; tasks are
 * only appended, so slots stay valid.
 */
#include "progress_display.h"

namespace collector::cli {

ProgressDisplay::ProgressDisplay(std::FILE* err, bool terminal) : err_(err), terminal_(terminal) {}

std::size_t ProgressDisplay::addTask(const std::string& keywordUtf8) {
    std::lock_guard lock(mutex_);
    Task task;
    task.keyword = keywordUtf8;
    tasks_.push_back(std::move(task));
    redrawLocked(true);
    return tasks_.size() - 1;
}

void ProgressDisplay::harvesting(std::size_t slot) {
    std::lock_guard lock(mutex_);
    if (!terminal_) std::fprintf(err_, "%s: searching\n", tasks_[slot].keyword.c_str());
    redrawLocked(true);
}

void ProgressDisplay::resuming(std::size_t slot, std::size_t pending, std::size_t failed) {
    std::lock_guard lock(mutex_);
    Task& t = tasks_[slot];
    t.resumed = true;
    t.harvested = true;
    std::string what;
    // With pending 3 and failed 2 this gives "collecting 3 pending members and retrying 2 failed
    // members"; with failed alone it starts "retrying".
    if (pending) what = "collecting " + std::to_string(pending) + " pending members";
    if (failed)
        what += (what.empty() ? "retrying " : " and retrying ") + std::to_string(failed) +
                " failed members";
    // A worker that joined a keyword: its members come as it claims them.
    if (what.empty()) what = "sharing its members with the other workers";
    // Moves the cursor up over the bars and clears to the end of the screen, so the status line
    // takes their place; zeroing `drawnLines_` keeps the redraw below from moving up again.
    if (terminal_ && drawnLines_) {
        std::fprintf(err_, "\x1b[%zuA\x1b[J", drawnLines_);
        drawnLines_ = 0;
    }
    std::fprintf(err_, "%s: %s\n", t.keyword.c_str(), what.c_str());
    redrawLocked(true);
}

void ProgressDisplay::started(std::size_t slot, std::size_t total) {
    std::lock_guard lock(mutex_);
    Task& t = tasks_[slot];
    t.total = total;
    t.harvested = true;
    // A resumed task already printed its line in `resuming`, so the count of members found is not
    // repeated.
    if (!terminal_ && !t.resumed)
        std::fprintf(err_, "%s: %zu members found\n", t.keyword.c_str(), total);
    redrawLocked(true);
}

void ProgressDisplay::advanced(std::size_t slot, std::size_t done) {
    std::lock_guard lock(mutex_);
    Task& t = tasks_[slot];
    t.done = done;
    if (!terminal_) {
        // A plain line at every tenth of the way.
        const std::size_t milestone = t.total ? done * 10 / t.total : 10;
        if (milestone > t.lastMilestone && done < t.total) {
            t.lastMilestone = milestone;
            std::fprintf(err_, "%s: %zu/%zu\n", t.keyword.c_str(), done, t.total);
        }
        return;
    }
    // Unforced, so bar updates come at most once per 100 ms however often members complete.
    redrawLocked(false);
}

void ProgressDisplay::finished(std::size_t slot, const std::string& note) {
    std::lock_guard lock(mutex_);
    Task& t = tasks_[slot];
    t.finished = true;
    t.note = note;
    // Plain output ends with the note when one is given, else with "done/total done".
    if (!terminal_)
        std::fprintf(err_, "%s: %s\n", t.keyword.c_str(),
                     note.empty() ? (std::to_string(t.done) + "/" + std::to_string(t.total) +
                                     " done").c_str()
                                  : note.c_str());
    redrawLocked(true);
}

void ProgressDisplay::message(const std::string& line) {
    std::lock_guard lock(mutex_);
    if (terminal_ && drawnLines_) {
        std::fprintf(err_, "\x1b[%zuA\x1b[J", drawnLines_);
        drawnLines_ = 0;
    }
    std::fprintf(err_, "%s\n", line.c_str());
    redrawLocked(true);
}

void ProgressDisplay::flush() {
    std::lock_guard lock(mutex_);
    redrawLocked(true);
    std::fflush(err_);
}

namespace {

// Terminal columns taken by UTF-8 text: East Asian characters (three-byte
// sequences from U+1100 on, four-byte ones) take two, the rest one.
std::size_t displayWidth(const std::string& utf8) {
    std::size_t width = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            width += 1;
            i += 1;
        } else if (c < 0xE0) {
            width += 1;
            i += 2;
        } else if (c < 0xF0) {
            // A 0xE0 lead byte followed by a byte below 0xA0 counts one column; every other
            // three-byte sequence counts two.
            width += (c == 0xE0 && static_cast<unsigned char>(utf8[i + 1]) < 0xA0) ? 1 : 2;
            i += 3;
        } else {
            width += 2;
            i += 4;
        }
    }
    return width;
}

}  // namespace

std::string ProgressDisplay::barLine(const Task& t) const {
    constexpr std::size_t kWidth = 30;
    constexpr std::size_t kNameColumns = 16;
    std::string line = t.keyword;
    const std::size_t columns = displayWidth(line);
    // Names are padded to 16 display columns so the bars line up; longer names are not cut.
    if (columns < kNameColumns) line.append(kNameColumns - columns, ' ');
    if (!t.harvested) return line + " searching...";
    // With done 12 and total 40 this gives 12*30/40 = 9 '#' and 21 '.'; a total of 0 shows a full
    // bar.
    const std::size_t filled = t.total ? t.done * kWidth / t.total : kWidth;
    line += " [" + std::string(filled, '#') + std::string(kWidth - filled, '.') + "] ";
    line += std::to_string(t.done) + "/" + std::to_string(t.total);
    if (!t.note.empty()) line += " " + t.note;
    return line;
}

void ProgressDisplay::redrawLocked(bool force) {
    if (!terminal_) return;
    const auto now = std::chrono::steady_clock::now();
    // Throttle: an unforced redraw within 100 ms of the last one is dropped.
    if (!force && now - lastDraw_ < std::chrono::milliseconds(100)) return;
    lastDraw_ = now;
    // Moves up over the previous drawing and rewrites each line after clearing it, so bars
    // overwrite themselves in place; the new line count is kept for the next redraw.
    if (drawnLines_) std::fprintf(err_, "\x1b[%zuA", drawnLines_);
    for (const Task& t : tasks_) std::fprintf(err_, "\x1b[2K%s\n", barLine(t).c_str());
    drawnLines_ = tasks_.size();
    std::fflush(err_);
}

}  // namespace collector::cli
