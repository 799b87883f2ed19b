/*
 * Brings the store watch's rounds into the window. The watch sink posts each round to this object
 * on the UI thread, and apply() then routes the updates. Lead updates go to the LeadBook and
 * written rows to the task's model. Counted updates go to showWorkers, which updates the task list
 * row. A timer puts the store's reachability into the status bar every kReachabilityMs.
 * othersWorking_ remembers the keywords shown as collected by others, so their row goes back to
 * the store's counts once, when the others finish. stop() ends both the timer and the sink.
 */
#include "live_rows.h"

#include <QTimer>

#include "collect/task_runner.h"
#include "contact_table_model.h"
#include "lead_book.h"
#include "program_state.h"
#include "shell_texts.h"
#include "status_texts_bar.h"
#include "task_event_relay.h"
#include "task_list_model.h"

namespace collector {

LiveRows::LiveRows(ProgramState& state, TaskListModel& taskList, StatusTextsBar& statusBar,
                   QObject* parent)
    : QObject(parent), state_(state), taskList_(taskList), statusBar_(statusBar) {
    // Queued to this object: a round still on its way when it goes is dropped.
    state_.setWatchSink([this](std::vector<StoreWatch::Update> updates) {
        QMetaObject::invokeMethod(
            this, [this, u = std::move(updates)]() mutable { apply(std::move(u)); },
            Qt::QueuedConnection);
    });
    reachability_ = new QTimer(this);
    reachability_->setInterval(kReachabilityMs);
    connect(reachability_, &QTimer::timeout, this, &LiveRows::showReachability);
    reachability_->start();
}

LiveRows::~LiveRows() { stop(); }

void LiveRows::stop() {
    reachability_->stop();
    // An empty sink means later rounds are not delivered here.
    state_.setWatchSink({});
}

void LiveRows::showReachability() {
    const std::string why = state_.storeUnreachable();
    statusBar_.setStoreUnreachable(
        QString::fromUtf8(why.data(), static_cast<qsizetype>(why.size())));
}

void LiveRows::apply(std::vector<StoreWatch::Update> updates) {
    for (StoreWatch::Update& u : updates) {
        // An update with leads is treated as a lead update only: its rows and workers are not
        // looked at.
        if (!u.leads.empty()) {
            if (state_.leadBook) state_.leadBook->apply(u.leads);
            continue;
        }
        CollectionTask* task = state_.findTask(u.keyword);
        if (!task) continue;
        if (!u.rows.empty() && task->model) {
            std::vector<ContactTableModel::PlacedRow> rows;
            rows.reserve(u.rows.size());
            // The running task's own members come through its relay, in
            // their order with its status texts.
            TaskEventRelay* own =
                task->events && (task->running() || !task->events->idle()) ? task->events.get()
                                                                           : nullptr;
            for (WrittenRow& r : u.rows) {
                if (own && own->ownsMember(r.position)) continue;
                // The run's own counts take the others' members as worked.
                if (task->events) task->events->noteWrittenElsewhere(r.position, r.failed);
                rows.push_back({r.position, std::move(r.record), r.failed,
                                QString::fromUtf8(r.error.data(),
                                                  static_cast<qsizetype>(r.error.size()))});
            }
            task->model->placeRows(std::move(rows));
        }
        if (u.counted) showWorkers(*task, u);
    }
}

void LiveRows::showWorkers(CollectionTask& task, const StoreWatch::Update& u) {
    if (!state_.databaseUsable()) return;
    const ProcessIdentity& me = state_.store().self();
    bool others = false;
    QStringList lines;
    for (const KeywordWorker& w : u.workers) {
        // Any worker other than this process makes the keyword count as collected by others.
        if (!(w.who == me)) others = true;
        lines << texts::workerLine(QString::fromStdString(w.who.host),
                                   static_cast<long long>(w.who.pid), w.who == me, w.holder,
                                   w.claimed);
    }
    int row = taskList_.rowOf(task.keyword);
    const bool tracked = u.status.exists && u.status.tracked;
    if (others) {
        // Others collect it: the team's counts, and who works on it.
        row = taskList_.ensureTask(task.keyword);
        taskList_.setWorkers(row, lines);
        if (tracked) {
            taskList_.setTotal(row, u.status.queued);
            // Done is collected plus failed, e.g. 40 collected and 3 failed show 43.
            taskList_.setDone(row, u.status.collected + u.status.failed);
            taskList_.setFailed(row, u.status.failed);
        }
        taskList_.setState(row, texts::stateCollecting());
        othersWorking_.insert(task.keyword);
        return;
    }
    // Nothing to restore when the keyword has no row or was not shown with others; the erase also
    // makes this restore happen only once.
    if (row < 0 || othersWorking_.erase(task.keyword) == 0) return;
    // The others are done (or gone): the row says what the store holds,
    // unless this window's own run still goes on.
    taskList_.setWorkers(row, {});
    if (task.running() || !tracked) return;
    taskList_.setTotal(row, u.status.queued);
    taskList_.setDone(row, u.status.collected + u.status.failed);
    taskList_.setFailed(row, u.status.failed);
    // Complete first, then a failed search, otherwise unfinished.
    taskList_.setState(row, u.status.complete()                        ? texts::stateComplete()
                            : u.status.search == SearchState::Failed ? texts::stateSearchFailed()
                                                                     : texts::stateUnfinished());
}

}  // namespace collector
