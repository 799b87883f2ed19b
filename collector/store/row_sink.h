#pragma once
// Rows handed over one at a time (Store::readRows): a reader that keeps them
// in a form of its own (the window's packed rows) gets each without a copy
// of all of them in between.

#include <cstddef>
#include <vector>

#include "common/contact_record.h"

namespace collector {

class RowSink {
public:
    virtual ~RowSink() = default;
    // The number of rows, before any of them. It comes again, with the rows
    // after it, when the store had to start over: rows given before are void.
    virtual void begin(std::size_t count) = 0;
    // Row `index` (0-based, in queue order; the rows may come in any order).
    // `record` stays the store's and is reused after the call.
    virtual void row(std::size_t index, ContactRecord& record) = 0;
};

// Keeps every row, in order (Store::rows()).
class RowCollector final : public RowSink {
public:
    void begin(std::size_t count) override {
        rows.clear();
        rows.resize(count);
    }
    void row(std::size_t index, ContactRecord& record) override {
        if (index < rows.size()) rows[index] = std::move(record);
    }
    std::vector<ContactRecord> rows;
};

}  // namespace collector
