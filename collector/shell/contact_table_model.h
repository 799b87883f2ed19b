#pragma once
// The rows of one task view: the task's ContactRecords (GBK) in arrival
// order. Thirteen columns: the twelve fields, then one untitled column that
// is never written. Lives on the UI thread only.
//
// A row is kept packed, its twelve texts in one string with their end
// offsets: half the memory of twelve separate strings, which matters for a
// view of 100,000 rows.

#include <QAbstractTableModel>
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/contact_record.h"

namespace collector {

class ContactTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    static constexpr int kColumnCount = 13;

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

    // One field (GBK) of row `row`, column `column` (0 to 11).
    std::string_view field(std::size_t row, std::size_t column) const;
    ContactRecord record(std::size_t row) const;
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

    std::vector<PackedRow> rows_;
};

// A GBK text as a QString (ASCII is taken as it is, without a conversion).
QString fromGbk(std::string_view gbkText);
// A QString as GBK bytes; `exact` is false when a character has no GBK code
// (it is then left out of the result).
std::string toGbk(const QString& text, bool* exact = nullptr);

}  // namespace collector
