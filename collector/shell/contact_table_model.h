#pragma once
// The rows of one task view: the task's ContactRecords (GBK) in arrival
// order. Thirteen columns: the twelve fields, then one untitled column that
// is never written. Lives on the UI thread only.

#include <QAbstractTableModel>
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

    const std::vector<ContactRecord>& rows() const { return rows_; }

    // The alignment of column `column` (centred for 移动电话 and 地址).
    static Qt::Alignment columnAlignment(int column);
    // The column widths of a task view.
    static int columnWidth(int column);

private:
    std::vector<ContactRecord> rows_;
};

// A GBK text as a QString (ASCII is taken as it is, without a conversion).
QString fromGbk(const std::string& gbkText);
// A QString as GBK bytes; `exact` is false when a character has no GBK code
// (it is then left out of the result).
std::string toGbk(const QString& text, bool* exact = nullptr);

}  // namespace collector
