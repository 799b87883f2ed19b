#include "task_event_relay.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>

#include <cerrno>
#endif

#include <QTimer>

#include "contact_table_model.h"
#include "status_texts_bar.h"
#include "store/task_database.h"
#include "task_list_model.h"

namespace collector {

TaskEventRelay::TaskEventRelay(std::string keyword, TaskDatabase* database,
                               ContactTableModel* model, TaskListModel& taskList,
                               StatusTextsBar& statusBar, QObject* parent)
    : QObject(parent),
      keyword_(std::move(keyword)),
      database_(database),
      model_(model),
      taskList_(&taskList),
      statusBar_(&statusBar) {}

namespace {

// Collection threads yield to the UI thread: on their first report they lower
// their own scheduling priority a little, so the window stays responsive
// while ten of them stream rows.
void lowerThisThreadsPriority() {
    thread_local bool lowered = false;
    if (lowered) return;
    lowered = true;
#ifdef _WIN32
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
#else
    // On Linux the nice value is per thread; 0 names the calling thread.
    errno = 0;
    const int current = getpriority(PRIO_PROCESS, 0);
    if (errno == 0) setpriority(PRIO_PROCESS, 0, current + 5);
#endif
}

}  // namespace

void TaskEventRelay::status(int part, const std::string& gbkText) {
    lowerThisThreadsPriority();
    // The ticket keeps the order of status texts across tasks (see drain).
    push({Kind::Status, part, static_cast<std::size_t>(StatusTextsBar::issueTicket()), gbkText, {}});
}

void TaskEventRelay::started(std::size_t total) { push({Kind::Started, 0, total, {}, {}}); }

void TaskEventRelay::recordCollected(std::size_t i, const ContactRecord& record) {
    lowerThisThreadsPriority();
    const bool stored = database_ && database_->insertContactRow(keyword_, record);
    {
        std::lock_guard lock(mutex_);
        ++(stored ? stored_ : failed_);
    }
    push({Kind::Row, 0, i, {}, record});
}

void TaskEventRelay::memberFailed(std::size_t i, const ContactRecord& record, const std::string&) {
    // A failed member still has its row, in queue order.
    recordCollected(i, record);
}

void TaskEventRelay::finished(std::size_t total) { push({Kind::Finished, 0, total, {}, {}}); }

std::size_t TaskEventRelay::storedRows() const {
    std::lock_guard lock(mutex_);
    return stored_;
}

std::size_t TaskEventRelay::failedInserts() const {
    std::lock_guard lock(mutex_);
    return failed_;
}

void TaskEventRelay::push(Report report) {
    bool post = false;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(report));
        if (!drainPosted_) drainPosted_ = post = true;
    }
    // Queued calls are delivered on this object's (the UI) thread. The drain
    // runs a moment later, so that everything arriving meanwhile goes into
    // the window in one insertion and one repaint.
    if (post)
        QMetaObject::invokeMethod(
            this, [this] { QTimer::singleShot(kDrainDelayMs, this, &TaskEventRelay::drain); },
            Qt::QueuedConnection);
}

void TaskEventRelay::drain() {
    if (!taskList_ || !statusBar_) return;
    std::vector<Report> reports;
    {
        std::lock_guard lock(mutex_);
        reports.swap(queue_);
        drainPosted_ = false;
    }
    std::vector<ContactRecord> rows;
    std::size_t lastDone = 0;
    // Within one turn only the last text of a part can ever be seen: the
    // earlier ones are replaced before the window repaints.
    const Report* lastStatus[2] = {nullptr, nullptr};
    auto flushRows = [&] {
        if (rows.empty()) return;
        if (model_) model_->appendRows(std::move(rows));
        rows.clear();
        taskList_->setDone(taskListRow_, lastDone);
    };
    for (Report& r : reports) {
        switch (r.kind) {
        case Kind::Row:
            rows.push_back(std::move(r.record));
            lastDone = r.number;
            break;
        case Kind::Status:
            if (r.part == 0 || r.part == 1) lastStatus[r.part] = &r;
            break;
        case Kind::Started:
            flushRows();
            taskListRow_ = taskList_->appendTask(fromGbk(keyword_), r.number);
            break;
        case Kind::Finished:
            flushRows();
            finishShown_ = true;
            break;
        }
    }
    flushRows();
    for (int part = 0; part < 2; ++part)
        if (const Report* r = lastStatus[part])
            statusBar_->setPartText(part, fromGbk(r->text), r->number);
}

}  // namespace collector
