#pragma once
// Where one task's reports go in collector-cli: the database (rows and task
// state together), standard output, the progress display. Rows are handed to
// the writer thread; each line is printed once its row and state are stored.
// Drain the writer before the events object goes away.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "collect/task_events.h"
#include "common/contact_record.h"
#include "store/task_types.h"

namespace collector {
class RowWriter;
class StateBatch;
}  // namespace collector

namespace collector::cli {

class LineWriter;
class ProgressDisplay;

class CliEvents : public TaskEvents {
public:
    struct Sinks {
        StateBatch* state = nullptr;      // null: rows are not stored
        RowWriter* writer = nullptr;
        LineWriter* out = nullptr;        // null: rows are not printed as they come
        ProgressDisplay* progress = nullptr;
        std::vector<ContactRecord>* keep = nullptr;  // rows kept for a workbook
        std::vector<bool>* keepFailed = nullptr;     // and whether each one failed
        // Told of each member whose write failed (not one refused), on the
        // writer's thread, with what to do for it as a row not stored (print
        // it, count it); true when the claim loop hands the member out once
        // more and takes that over.
        std::function<bool(std::size_t position, std::function<void()> notStored)> unwritten;
    };

    // `workTotal`: members this run works on (0: the whole queue).
    CliEvents(std::string keyword, std::size_t slot, Sinks sinks, std::size_t workTotal = 0);

    // The kept queue of a resumed task, so failures can name their member.
    void setQueue(std::vector<std::string> queue) { queue_ = std::move(queue); }

    void status(int, const std::string&) override {}
    void harvested(const std::vector<std::string>& queue) override;
    void queueExtended(std::size_t before, const std::vector<std::string>& added) override;
    void searchFailed(const std::string& error) override;
    void started(std::size_t total) override;
    void memberTries(std::size_t i, std::size_t tries) override;
    void recordCollected(std::size_t i, const ContactRecord& record) override;
    void memberFailed(std::size_t i, const ContactRecord& record, const std::string& error) override;
    void finished(std::size_t) override {}
    void requestRetried(const std::string& what, const std::string& error) override;
    void requestFailed(const std::string& what, const std::string& error) override;
    void waiting(std::chrono::milliseconds wait, const std::string& why) override;

    std::size_t collected() const { return collected_; }
    std::size_t failed() const { return failed_; }
    std::size_t retried() const { return retried_; }
    std::size_t unstored() const { return unstored_; }
    // Members whose writes were refused: another worker owns them now (this
    // one was away past its lease) and stores its own rows of them.
    std::size_t refused() const { return refused_; }
    // Members a refresh queued (0 for other runs).
    std::size_t added() const { return added_; }

private:
    void member(std::size_t i, const ContactRecord& record, bool failed, const std::string& error);
    // The row's line, kept rows and progress, once its write is settled.
    void show(std::size_t i, const ContactRecord& record, bool failed);

    std::string keyword_;
    std::vector<std::string> queue_;  // member IDs (GBK), task thread
    std::size_t slot_;
    Sinks sinks_;
    std::size_t workTotal_;
    std::size_t reported_ = 0;  // writer thread
    std::size_t tries_ = 0;  // of the member about to be reported (task thread)
    std::atomic<std::size_t> collected_ = 0;
    std::atomic<std::size_t> failed_ = 0;
    std::atomic<std::size_t> retried_ = 0;
    std::atomic<std::size_t> unstored_ = 0;
    std::atomic<std::size_t> refused_ = 0;
    std::atomic<std::size_t> added_ = 0;
    bool refreshing_ = false;  // task thread
};

}  // namespace collector::cli
