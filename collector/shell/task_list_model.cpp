/*
 * Holds one row of preformatted cell texts per task and serves them to views. Every setter does
 * nothing for a row out of range or an unchanged value, and otherwise writes the cell and emits
 * dataChanged. Rows are found by a linear search on the GBK keyword, and ensureTask reuses an
 * existing row, so a keyword gets one row. A row number taken before removeTask may point at
 * another task afterwards, because the rows below the removed one move up.
 */
#include "task_list_model.h"

#include <QBrush>
#include <QColor>

#include "contact_table_model.h"
#include "shell_texts.h"

namespace collector {

TaskListModel::TaskListModel(QObject* parent) : QAbstractTableModel(parent) {}

int TaskListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int TaskListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kColumnCount;
}

QVariant TaskListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    if (role == Qt::DisplayRole) return cellText(index.row(), index.column());
    // Only the workers column has a tooltip; an empty tip gives no tooltip at all rather than an
    // empty one.
    if (role == Qt::ToolTipRole && index.column() == kWorkers && index.row() >= 0 &&
        index.row() < static_cast<int>(rows_.size())) {
        const QString& tip = rows_[static_cast<std::size_t>(index.row())].workersTip;
        return tip.isEmpty() ? QVariant() : QVariant(tip);
    }
    // A task with failed members stands out in its state and count.
    if (role == Qt::ForegroundRole && index.column() >= kState) {
        // The failed count is read back as text: empty (never set) and "0" keep the default
        // colour, while "3" turns every column from kState on dark red.
        const QString failed = cellText(index.row(), kFailed);
        if (!failed.isEmpty() && failed != QStringLiteral("0"))
            return QBrush(QColor(176, 0, 0));
    }
    return {};
}

QVariant TaskListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
        section >= kColumnCount)
        return {};
    return texts::taskListColumnTitles().at(section);
}

int TaskListModel::ensureTask(const std::string& keyword) {
    const int existing = rowOf(keyword);
    if (existing >= 0) return existing;
    const int row = static_cast<int>(rows_.size());
    beginInsertRows({}, row, row);
    // The name shows the keyword converted from GBK; every other cell starts empty, so a new task
    // shows no total until setTotal.
    rows_.push_back({keyword, fromGbk(keyword), {}, {}, {}, {}, {}, {}, {}});
    endInsertRows();
    return row;
}

int TaskListModel::rowOf(const std::string& keyword) const {
    for (std::size_t r = 0; r < rows_.size(); ++r)
        if (rows_[r].keyword == keyword) return static_cast<int>(r);
    return -1;
}

std::string TaskListModel::keywordAt(int row) const {
    if (row < 0 || row >= static_cast<int>(rows_.size())) return {};
    return rows_[static_cast<std::size_t>(row)].keyword;
}

void TaskListModel::removeTask(const std::string& keyword) {
    const int row = rowOf(keyword);
    if (row < 0) return;
    beginRemoveRows({}, row, row);
    rows_.erase(rows_.begin() + row);
    endRemoveRows();
}

void TaskListModel::changed(int row, int column) {
    const QModelIndex first = index(row, column);
    // For kState the range runs on to kFailed (columns 3 and 4), and ForegroundRole is named,
    // since the colour of these cells depends on the failed count.
    const QModelIndex last = column >= kState ? index(row, kFailed) : first;
    emit dataChanged(first, last, {Qt::DisplayRole, Qt::ForegroundRole});
}

void TaskListModel::setCell(int row, QString Row::*cell, QString text, int column) {
    if (row < 0 || row >= static_cast<int>(rows_.size())) return;
    // `cell` is a pointer to a member, so one body serves every text field; setTotal passes
    // &Row::total together with kTotal.
    QString& now = rows_[static_cast<std::size_t>(row)].*cell;
    if (now == text) return;
    now = std::move(text);
    changed(row, column);
}

void TaskListModel::setTotal(int row, std::size_t total) {
    setCell(row, &Row::total, QString::number(total), kTotal);
}

void TaskListModel::setDone(int row, std::size_t done) {
    setCell(row, &Row::done, QString::number(done), kDone);
}

void TaskListModel::setState(int row, const QString& state) { setCell(row, &Row::state, state, kState); }

void TaskListModel::setFailed(int row, std::size_t failed) {
    setCell(row, &Row::failed, QString::number(failed), kFailed);
}

void TaskListModel::setAdded(int row, std::size_t added) {
    setCell(row, &Row::added, QString::number(added), kAdded);
}

void TaskListModel::setWorkers(int row, const QStringList& workers) {
    if (row < 0 || row >= static_cast<int>(rows_.size())) return;
    Row& r = rows_[static_cast<std::size_t>(row)];
    // No workers gives an empty cell rather than "0", which is what hasWorkers tests; three
    // workers show "3" with a tooltip of three lines.
    const QString count = workers.isEmpty() ? QString() : QString::number(workers.size());
    const QString tip = workers.join(QLatin1Char('\n'));
    // Both texts are compared, because the tip can change while the count stays the same; that is
    // also why ToolTipRole is named in the signal.
    if (r.workers == count && r.workersTip == tip) return;
    r.workers = count;
    r.workersTip = tip;
    const QModelIndex cell = index(row, kWorkers);
    emit dataChanged(cell, cell, {Qt::DisplayRole, Qt::ToolTipRole});
}

bool TaskListModel::hasWorkers(int row) const {
    return row >= 0 && row < static_cast<int>(rows_.size()) &&
           !rows_[static_cast<std::size_t>(row)].workers.isEmpty();
}

// Rows out of range and unknown columns give an empty string, which data() then returns as the
// display text.
QString TaskListModel::cellText(int row, int column) const {
    if (row < 0 || row >= static_cast<int>(rows_.size())) return {};
    const Row& r = rows_[static_cast<std::size_t>(row)];
    switch (column) {
    case kName: return r.name;
    case kTotal: return r.total;
    case kDone: return r.done;
    case kState: return r.state;
    case kFailed: return r.failed;
    case kAdded: return r.added;
    case kWorkers: return r.workers;
    default: return {};
    }
}

}  // namespace collector
