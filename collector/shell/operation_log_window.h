#pragma once
// The window 操作记录: the team's log of deletes, emptyings and re-collects
// of keywords (who, on which computer, when, which keyword, how many rows
// went), newest first, read only.

#include <QDialog>
#include <vector>

#include "store/task_types.h"

class QLabel;
class QTableWidget;

namespace collector {

class OperationLogWindow : public QDialog {
    Q_OBJECT
public:
    // `log` oldest first, as Store::operationLog() gives it.
    explicit OperationLogWindow(const std::vector<OperationRecord>& log, QWidget* parent = nullptr);

    QTableWidget* table() const { return table_; }
    // Said when the log is empty.
    QLabel* emptyNote() const { return empty_; }

private:
    QTableWidget* table_;
    QLabel* empty_;
};

}  // namespace collector
