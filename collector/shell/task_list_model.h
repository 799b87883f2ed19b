#pragma once
// The task list (超级列表框1): one row per scraping run, in the order the
// runs start: 任务名称, 任务总量, 完成数量.

#include <QAbstractTableModel>
#include <QString>
#include <vector>

namespace collector {

class TaskListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit TaskListModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

    // Appends a row for a run that starts with `total` members; 完成数量 stays
    // empty until the first member is done. Returns the row index.
    int appendTask(const QString& name, std::size_t total);
    void setDone(int row, std::size_t done);

    QString cellText(int row, int column) const;

private:
    struct Row {
        QString name;
        QString total;
        QString done;
    };
    std::vector<Row> rows_;
};

}  // namespace collector
