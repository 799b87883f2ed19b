#pragma once
// The keywords a store holds and their rows, read whole or since a mark of
// the writes, and a way to wait for other writers.
// One of the store's roles (store.h): callers take the role they use.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "common/contact_record.h"
#include "store/row_sink.h"
#include "store/task_types.h"

namespace collector {

// Waits for writes of other connections to a store (its own connection:
// the file's second one, the server's LISTEN session), on one thread.
class ChangeWaiter {
public:
    virtual ~ChangeWaiter() = default;
    // Returns when something may have been written since the last call
    // (true), or after `timeout` (false). Spurious wake-ups are allowed.
    virtual bool wait(std::chrono::milliseconds timeout) = 0;
};

class StoredRows {
public:
    virtual ~StoredRows() = default;

    // The stored keywords in the order they were made.
    virtual std::vector<std::string> keywords() = 0;
    // The name `keyword` is stored under: the stored keyword it means (ASCII
    // letter case folded), else the keyword itself.
    virtual std::string storedName(const std::string& keyword) = 0;
    // The keyword's rows in queue order; empty when it is not stored.
    virtual std::vector<ContactRecord> rows(const std::string& keyword) = 0;
    // The same rows handed to `sink` one by one (see RowSink); returns how
    // many. A store that reads them one by one anyway keeps no copy of all.
    virtual std::size_t readRows(const std::string& keyword, RowSink& sink);

    // The rows of `keyword` written (by any worker) after `mark`, in queue
    // order, with the mark to ask from next time; every row from a default
    // mark. Rows come again when written again, so a reader placing them by
    // position never doubles one.
    virtual RowsSince rowsSince(const std::string& keyword, const ChangeMark& mark) = 0;
    // The mark of `keyword`'s writes now, without reading rows: taken before
    // a page is filled with rows(), so nothing written meanwhile is missed.
    virtual ChangeMark changeMark(const std::string& keyword) = 0;
    // Something to wait on for other workers' writes; null when the store
    // cannot tell (then poll rowsSince).
    virtual std::unique_ptr<ChangeWaiter> changeWaiter() { return nullptr; }
};

}  // namespace collector
