#pragma once
// What other workers do, shown in the window: the rows they write go to their
// queue places in the open pages (within a round of the store watch), the
// task list's row of a keyword others collect says 采集中 with the team's
// counts and the number of live workers (工作者, a tooltip names each), and
// the status bar says when the store cannot be reached. On the UI thread;
// the watch's reads run on threads of its own.

#include <QObject>
#include <set>
#include <string>
#include <vector>

#include "store_watch.h"

class QTimer;

namespace collector {

struct CollectionTask;
class ProgramState;
class StatusTextsBar;
class TaskListModel;

class LiveRows : public QObject {
    Q_OBJECT
public:
    static constexpr int kReachabilityMs = 250;

    LiveRows(ProgramState& state, TaskListModel& taskList, StatusTextsBar& statusBar,
             QObject* parent = nullptr);
    ~LiveRows() override;  // the watch ends before this object

    // Stops the watch (the window closes).
    void stop();
    // Applies a round of the watch's updates.
    void apply(std::vector<StoreWatch::Update> updates);

private:
    void showWorkers(CollectionTask& task, const StoreWatch::Update& update);
    void showReachability();

    ProgramState& state_;
    TaskListModel& taskList_;
    StatusTextsBar& statusBar_;
    QTimer* reachability_;
    std::set<std::string> othersWorking_;  // keywords shown with other workers
};

}  // namespace collector
