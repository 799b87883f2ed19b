#pragma once
// The task list (超级列表框1): one row per task that has run or is left
// unfinished, in the order the rows were made: 任务名称, 任务总量, 完成数量,
// then the task's state, its number of failed members, the number of
// members its last refresh added, and the number of workers collecting it
// (this window and other programs sharing the keyword; a tooltip names them).

#include <QAbstractTableModel>
#include <QString>
#include <string>
#include <vector>

namespace collector {

class TaskListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    static constexpr int kColumnCount = 7;
    enum Column {
        kName = 0, kTotal = 1, kDone = 2, kState = 3, kFailed = 4, kAdded = 5, kWorkers = 6
    };

    explicit TaskListModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

    // The row of task `keyword` (GBK), made with an empty total when it has
    // none yet.
    int ensureTask(const std::string& keyword);
    // The row of task `keyword`, or -1.
    int rowOf(const std::string& keyword) const;
    // The task (GBK keyword) of row `row`; empty when there is none.
    std::string keywordAt(int row) const;
    void removeTask(const std::string& keyword);

    void setTotal(int row, std::size_t total);
    void setDone(int row, std::size_t done);
    void setState(int row, const QString& state);
    void setFailed(int row, std::size_t failed);
    void setAdded(int row, std::size_t added);
    // The live workers of the task: their number, and one line each
    // (host and process) for the tooltip; none: the cell is empty.
    void setWorkers(int row, const QStringList& workers);
    bool hasWorkers(int row) const;

    QString cellText(int row, int column) const;

private:
    struct Row {
        std::string keyword;
        QString name;
        QString total;
        QString done;
        QString state;
        QString failed;
        QString added;
        QString workers;
        QString workersTip;
    };
    void changed(int row, int column);
    // Sets one text cell of `row` (nothing when `row` is none or the text is
    // the same).
    void setCell(int row, QString Row::*cell, QString text, int column);
    std::vector<Row> rows_;
};

}  // namespace collector
