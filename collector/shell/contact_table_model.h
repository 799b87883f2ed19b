#pragma once
// The rows of one task view: the task's ContactRecords (GBK) in arrival
// order. Seventeen columns: the twelve fields, one untitled column that is
// never written, then the lead columns of the row's company (跟进人, 状态,
// 下次跟进, 备注's first line) from the program's LeadBook. Lives on the UI
// thread only.
//
// A row is kept packed, its twelve texts in one string with their end
// offsets: half the memory of twelve separate strings, which matters for a
// view of 100,000 rows.

#include <QAbstractTableModel>
#include <QString>
#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <string_view>
#include <vector>

#include "common/contact_record.h"
#include "lead_book.h"

namespace collector {

class StoredRows;

class ContactTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    static constexpr int kLeadColumn = 13;  // the first lead column
    static constexpr int kColumnCount = 17;

    explicit ContactTableModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

    // Appends rows at the end in one insertion.
    void appendRows(std::vector<ContactRecord> rows);
    // Replaces every row (the reload of a stored table).
    void setRows(std::vector<ContactRecord> rows);
    // Replaces every row with `keyword`'s stored rows, packed as the store
    // reads them (no copy of all rows in between). Returns how many.
    std::size_t reload(StoredRows& store, const std::string& keyword);

    // Rows by their member's 1-based queue position, as the task and other
    // workers write them: a row whose position is shown is replaced in place
    // (nothing changes when it is the same), any other goes between the rows
    // before and after it in queue order. The rows are kept in queue order.
    struct PlacedRow {
        std::size_t position = 0;
        ContactRecord record;
        bool failed = false;
        QString reason;
    };
    void placeRows(std::vector<PlacedRow> rows);
    // Replaces every row with `rows` (in queue order, each with its position).
    void setPlacedRows(std::vector<PlacedRow> rows);
    // The queue position (1-based) of row `row`.
    std::size_t positionOf(std::size_t row) const {
        return row < positions_.size() ? positions_[row] : 0;
    }
    void setRowFailed(std::size_t row, bool failed, const QString& reason = {});
    bool rowFailed(std::size_t row) const { return failed_.count(row) != 0; }
    QString failedReason(std::size_t row) const;
    std::size_t failedRowCount() const { return failed_.size(); }
    // A row the task's last refresh added: shown bold, `tip` as its tooltip
    // (a failed row's own look and tip come first). Cleared all at once.
    void setRowNew(std::size_t row, const QString& tip);
    void clearNewRows();
    bool rowNew(std::size_t row) const { return new_.count(row) != 0; }

    // The leads shown in the lead columns (null: none). The book must
    // outlive the model; its changes are shown as changes of the rows.
    void setLeadBook(LeadBook* book);
    LeadBook* leadBook() const { return leads_; }
    // Lead column `column` (LeadBook::Column) of row `row`, UTF-8.
    std::string_view leadText(std::size_t row, int column) const;
    // The lead of row `row`'s company, null when none is kept.
    const Lead* lead(std::size_t row) const;
    // The same with its note's first line (looked up once per row until the
    // rows or the leads change).
    const LeadBook::Entry* leadEntry(std::size_t row) const;

    // One field (GBK) of row `row`, column `column` (0 to 11).
    std::string_view field(std::size_t row, std::size_t column) const;
    ContactRecord record(std::size_t row) const;
    // The twelve fields of row `row` one after the other, and where each
    // ends in that text (for searching a row without copying it).
    std::string_view rowText(std::size_t row) const;
    const std::array<std::uint32_t, kContactFieldCount>& fieldEnds(std::size_t row) const;
    // A copy of every row, in order.
    std::vector<ContactRecord> records() const;

    // The alignment of column `column` (centred for 移动电话 and 地址).
    static Qt::Alignment columnAlignment(int column);
    // The column widths of a task view.
    static int columnWidth(int column);

private:
    struct PackedRow {
        std::string text;  // the twelve fields one after the other
        std::array<std::uint32_t, kContactFieldCount> ends;
    };
    static PackedRow pack(ContactRecord&& record);
    static void packCopy(const ContactRecord& record, PackedRow& into);
    // dataChanged for each run of neighbouring rows among `changed`.
    void emitRowsChanged(std::vector<std::size_t> changed);

    std::vector<PackedRow> rows_;
    // The queue position of each row, ascending (rows of members not worked
    // yet are missing, so a row's position may be more than its number).
    std::vector<std::uint32_t> positions_;
    // Few rows fail: their reasons are kept apart, by row.
    std::unordered_map<std::size_t, QString> failed_;
    std::unordered_map<std::size_t, QString> new_;  // rows of the last refresh
    LeadBook* leads_ = nullptr;
    // Each row's lead entry, for the book's generation `leadCacheOf_`.
    mutable std::vector<const LeadBook::Entry*> leadCache_;
    mutable std::uint64_t leadCacheOf_ = 0;
    mutable bool leadCacheValid_ = false;
    void rowsTouched() { leadCacheValid_ = false; }
};

// A GBK text as a QString (ASCII is taken as it is, without a conversion).
QString fromGbk(std::string_view gbkText);
// A QString as GBK bytes; `exact` is false when a character has no GBK code
// (it is then left out of the result).
std::string toGbk(const QString& text, bool* exact = nullptr);

}  // namespace collector
