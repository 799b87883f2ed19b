#pragma once
// Progress of the running tasks on standard error: on a terminal one bar per
// task, redrawn in place; otherwise plain lines at the milestones.

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace collector::cli {

class ProgressDisplay {
public:
    ProgressDisplay(std::FILE* err, bool terminal);

    // Returns the task's slot.
    std::size_t addTask(const std::string& keywordUtf8);
    void harvesting(std::size_t slot);
    // A resumed task with its kept queue: what it works on instead of a search.
    void resuming(std::size_t slot, std::size_t pending, std::size_t failed);
    void started(std::size_t slot, std::size_t total);
    void advanced(std::size_t slot, std::size_t done);
    void finished(std::size_t slot, const std::string& note = {});
    void message(const std::string& line);  // a line of its own, above the bars
    void flush();                           // final redraw

private:
    struct Task {
        std::string keyword;
        std::size_t total = 0;
        std::size_t done = 0;
        bool harvested = false;
        bool resumed = false;
        bool finished = false;
        std::string note;
        std::size_t lastMilestone = 0;
    };
    void redrawLocked(bool force);
    std::string barLine(const Task& t) const;

    std::FILE* err_;
    bool terminal_;
    std::mutex mutex_;
    std::vector<Task> tasks_;
    std::size_t drawnLines_ = 0;
    std::chrono::steady_clock::time_point lastDraw_{};
};

}  // namespace collector::cli
