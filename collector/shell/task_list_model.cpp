#include "task_list_model.h"

#include "shell_texts.h"

namespace collector {

TaskListModel::TaskListModel(QObject* parent) : QAbstractTableModel(parent) {}

int TaskListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int TaskListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 3; }

QVariant TaskListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || role != Qt::DisplayRole) return {};
    return cellText(index.row(), index.column());
}

QVariant TaskListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section > 2)
        return {};
    return texts::taskListColumnTitles().at(section);
}

int TaskListModel::appendTask(const QString& name, std::size_t total) {
    const int row = static_cast<int>(rows_.size());
    beginInsertRows({}, row, row);
    rows_.push_back({name, QString::number(total), QString()});
    endInsertRows();
    return row;
}

void TaskListModel::setDone(int row, std::size_t done) {
    if (row < 0 || row >= static_cast<int>(rows_.size())) return;
    rows_[static_cast<std::size_t>(row)].done = QString::number(done);
    const QModelIndex cell = index(row, 2);
    emit dataChanged(cell, cell, {Qt::DisplayRole});
}

QString TaskListModel::cellText(int row, int column) const {
    if (row < 0 || row >= static_cast<int>(rows_.size())) return {};
    const Row& r = rows_[static_cast<std::size_t>(row)];
    switch (column) {
    case 0: return r.name;
    case 1: return r.total;
    case 2: return r.done;
    default: return {};
    }
}

}  // namespace collector
