#include "task_event_relay.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>

#include <cerrno>
#endif

#include <QTimer>
#include <algorithm>
#include <limits>

#include "collect/status_texts.h"
#include "contact_table_model.h"
#include "shell_texts.h"
#include "store/shared_task.h"
#include "status_texts_bar.h"
#include "task_list_model.h"

namespace collector {

TaskEventRelay::TaskEventRelay(std::string keyword, TaskClaims* store,
                               ContactTableModel* model, TaskListModel& taskList,
                               StatusTextsBar& statusBar, std::vector<MemberState> members,
                               QObject* parent)
    : QObject(parent),
      keyword_(std::move(keyword)),
      store_(store),
      model_(model),
      taskList_(&taskList),
      statusBar_(&statusBar),
      states_(std::move(members)) {
    if (store_) {
        writer_ = std::make_unique<RowWriter>();
        batch_ = std::make_unique<StateBatch>(*store_, *writer_);
    }
    for (MemberState s : states_) {
        if (s == MemberState::Failed) ++failedCount_;
        if (s == MemberState::Pending) ++pendingCount_;
    }
}

TaskEventRelay::~TaskEventRelay() {
    // What is still queued is written before the batch goes.
    writer_.reset();
}

void TaskEventRelay::setClaims(std::shared_ptr<MemberClaims> claims) {
    std::lock_guard lock(ownMutex_);
    claims_ = std::move(claims);
}

void TaskEventRelay::flushWrites() {
    if (writer_) writer_->drain();
}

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

QString fromUtf8(const std::string& s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

}  // namespace

void TaskEventRelay::status(int part, const std::string& gbkText) {
    lowerThisThreadsPriority();
    // The ticket keeps the order of status texts across tasks (see drain).
    push(makeReport(Kind::Status, part, static_cast<std::size_t>(StatusTextsBar::issueTicket()),
                    gbkText, {}));
}

void TaskEventRelay::harvested(const std::vector<std::string>& queue) {
    // Stored at once: members are claimed only from a stored queue.
    if (batch_) batch_->add(StateWrite::queueOf(keyword_, queue), {});
    push(makeReport(Kind::Harvested, 0, queue.size(), {}, {}));
}

void TaskEventRelay::queueExtended(std::size_t before, const std::vector<std::string>& added) {
    // A refresh's new members go after the kept ones, before any of their rows.
    if (batch_) batch_->add(StateWrite::extend(keyword_, before, added), {});
    push(makeReport(Kind::Extended, 0, before + added.size(), {}, {}));
}

void TaskEventRelay::refreshFailed(const std::string& error) {
    // The task stays as it was before the refresh; only the hold goes.
    flushWrites();
    if (store_) store_->release(keyword_);
    push(makeReport(Kind::RefreshFailed, 0, 0, error, {}));
}

void TaskEventRelay::searchFailed(const std::string& error) {
    if (batch_) {
        batch_->add(StateWrite::searchFailed(keyword_, error), {});
        flushWrites();
        store_->release(keyword_);  // the run ends here
    }
    Report r = makeReport(Kind::SearchFailed, 0, 0, error, {});
    r.ticket = StatusTextsBar::issueTicket();
    push(std::move(r));
}

void TaskEventRelay::started(std::size_t total) {
    Report r = makeReport(Kind::Started, 0, total, {}, {});
    r.ticket = StatusTextsBar::issueTicket();
    push(std::move(r));
}

void TaskEventRelay::memberTries(std::size_t, std::size_t tries) { tries_ = tries; }

void TaskEventRelay::storeMember(std::size_t i, const ContactRecord& record, MemberState state,
                                 const std::string& error) {
    lowerThisThreadsPriority();
    const bool failed = state == MemberState::Failed;
    Report row = makeReport(Kind::Row, 0, i, failed ? error : std::string(), record, failed);
    if (!batch_) {
        push(std::move(row));
        ++failed_;
        return;
    }
    {
        std::lock_guard lock(mutex_);
        ++writing_;
    }
    // The row is shown once its write is settled, with the rest of its batch.
    batch_->add(StateWrite::member(keyword_, i, record, state, tries_, error),
                [this, i, row = std::move(row)](WriteOutcome outcome) mutable {
                    if (outcome == WriteOutcome::Failed) {
                        // Still this run's claim: the claim loop hands it out
                        // once more (its row is replaced in place then).
                        std::shared_ptr<MemberClaims> claims;
                        {
                            std::lock_guard lock(ownMutex_);
                            claims = claims_;
                        }
                        if (claims) claims->writeFailed(i);
                    }
                    push(std::move(row));
                    ++(outcome == WriteOutcome::Stored ? stored_ : failed_);
                    std::lock_guard lock(mutex_);
                    --writing_;
                });
}

void TaskEventRelay::recordCollected(std::size_t i, const ContactRecord& record) {
    storeMember(i, record, MemberState::Collected, {});
}

void TaskEventRelay::memberFailed(std::size_t i, const ContactRecord& record,
                                  const std::string& error) {
    storeMember(i, record, MemberState::Failed, error);
}

void TaskEventRelay::finished(std::size_t total) {
    // Every row is stored: other programs may take the task.
    flushWrites();
    if (store_) store_->release(keyword_);
    Report r = makeReport(Kind::Finished, 0, total, {}, {});
    // A shared task ends when every worker's members are written: the end
    // shows the team's counts.
    if (store_ && shared_) r.team = store_->status(keyword_);
    r.ticket = StatusTextsBar::issueTicket();
    push(std::move(r));
}

bool TaskEventRelay::idle() const {
    std::lock_guard lock(mutex_);
    return queue_.empty() && !drainPosted_ && writing_ == 0;
}

void TaskEventRelay::joined(std::vector<MemberState> states) {
    shared_ = true;
    Report r = makeReport(Kind::Joined, 0, states.size(), {}, {});
    r.states = std::move(states);
    push(std::move(r));
}

void TaskEventRelay::noteOwnMembers(const std::vector<std::size_t>& positions) {
    std::lock_guard lock(ownMutex_);
    for (std::size_t p : positions) {
        if (p == 0) continue;
        if (p > own_.size()) own_.resize(p, false);
        own_[p - 1] = true;
    }
}

void TaskEventRelay::noteOwnsAll() {
    std::lock_guard lock(ownMutex_);
    ownsAll_ = true;
}

bool TaskEventRelay::ownsMember(std::size_t position) const {
    std::lock_guard lock(ownMutex_);
    return ownsAll_ || (position >= 1 && position <= own_.size() && own_[position - 1]);
}

void TaskEventRelay::noteWrittenElsewhere(std::size_t position, bool failed) {
    if (position == 0 || position > states_.size()) return;
    const MemberState now = failed ? MemberState::Failed : MemberState::Collected;
    if (states_[position - 1] == now) return;
    countMember(position, failed);
    if (taskList_) showCounts();
}

int TaskEventRelay::taskListRow() const { return taskList_ ? taskList_->rowOf(keyword_) : -1; }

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

void TaskEventRelay::countMember(std::size_t i, bool failed) {
    if (i == 0) return;
    if (i > states_.size()) {
        pendingCount_ += i - states_.size();
        states_.resize(i, MemberState::Pending);
    }
    MemberState& s = states_[i - 1];
    if (s == MemberState::Failed) --failedCount_;
    if (s == MemberState::Pending) --pendingCount_;
    s = failed ? MemberState::Failed : MemberState::Collected;
    if (failed) ++failedCount_;
}

void TaskEventRelay::showCounts() {
    const int row = taskList_->rowOf(keyword_);
    if (row < 0) return;
    taskList_->setDone(row, states_.size() - pendingCount_);
    taskList_->setFailed(row, failedCount_);
    if (refreshBase_) {
        // 新增 counts a refresh's new rows as they arrive.
        const std::size_t added = static_cast<std::size_t>(
            std::count_if(states_.begin() + static_cast<std::ptrdiff_t>(
                                                std::min(*refreshBase_, states_.size())),
                          states_.end(), [](MemberState m) { return m != MemberState::Pending; }));
        if (added != addedShown_) {
            addedShown_ = added;
            taskList_->setAdded(row, added);
        }
    }
}

void TaskEventRelay::drain() {
    if (!taskList_ || !statusBar_) return;
    std::vector<Report> reports;
    {
        std::lock_guard lock(mutex_);
        reports.swap(queue_);
        drainPosted_ = false;
    }
    std::vector<ContactTableModel::PlacedRow> rows;
    // Within one turn only the last text of a part can ever be seen: the
    // earlier ones are replaced before the window repaints.
    struct Write {
        const Report* report = nullptr;  // an engine text (GBK)
        QString text;                    // or one of the window's own
        std::uint64_t ticket = 0;
        bool set = false;
    } last[2];
    auto write = [&](int part, QString text, std::uint64_t ticket) {
        last[part] = {nullptr, std::move(text), ticket, true};
    };
    bool finishedNow = false;
    auto flushRows = [&] {
        if (rows.empty()) return;
        if (model_) model_->placeRows(std::move(rows));
        rows.clear();
        showCounts();
    };
    for (Report& r : reports) {
        switch (r.kind) {
        case Kind::Row: {
            countMember(r.number, r.failed);
            // Each row in its queue place: workers sharing the keyword
            // write its members in any order.
            rows.push_back({r.number, std::move(r.record), r.failed, fromUtf8(r.text)});
            break;
        }
        case Kind::Joined:
            // Another worker's task: its members as the store keeps them.
            states_ = std::move(r.states);
            failedCount_ = static_cast<std::size_t>(
                std::count(states_.begin(), states_.end(), MemberState::Failed));
            pendingCount_ = static_cast<std::size_t>(
                std::count(states_.begin(), states_.end(), MemberState::Pending));
            break;
        case Kind::Status:
            if (r.part == 0 || r.part == 1) last[r.part] = {&r, {}, r.number, true};
            if (r.part == 1 && r.text == status_text::scrapeFinished(states_.size()))
                finishTextTicket_ = r.number;
            break;
        case Kind::Harvested:
            states_.assign(r.number, MemberState::Pending);
            failedCount_ = 0;
            pendingCount_ = r.number;
            break;
        case Kind::Extended:
            // A refresh: the members after the kept ones are its new ones.
            refreshBase_ = states_.size();
            addedShown_ = 0;
            if (r.number > states_.size()) {
                pendingCount_ += r.number - states_.size();
                states_.resize(r.number, MemberState::Pending);
            }
            break;
        case Kind::RefreshFailed: {
            flushRows();
            searchFailedShown_ = true;
            const int row = taskList_->ensureTask(keyword_);
            taskList_->setState(row, texts::stateRefreshFailed());
            break;
        }
        case Kind::SearchFailed: {
            flushRows();
            searchFailedShown_ = true;
            const int row = taskList_->ensureTask(keyword_);
            taskList_->setTotal(row, 0);
            taskList_->setState(row, texts::stateSearchFailed());
            // "状态：加载完成" came before it: the page never loaded.
            write(0, texts::statusSearchFailed(), r.ticket);
            break;
        }
        case Kind::Started: {
            flushRows();
            const int row = taskList_->ensureTask(keyword_);
            taskList_->setTotal(row, states_.empty() ? r.number : states_.size());
            taskList_->setState(row, texts::stateCollecting());
            if (!states_.empty()) showCounts();
            // The search page is loaded, and the members are being collected.
            statusBar_->setCollecting(keyword_, true);
            write(0, texts::statusCollecting(), r.ticket);
            break;
        }
        case Kind::Finished: {
            flushRows();
            finishShown_ = true;
            finishedNow = true;
            const int row = taskList_->rowOf(keyword_);
            if (r.team.exists && r.team.tracked) {
                // Shared with other workers: the team's counts, as stored.
                taskList_->setTotal(row, r.team.queued);
                taskList_->setDone(row, r.team.collected + r.team.failed);
                taskList_->setFailed(row, r.team.failed);
                taskList_->setState(row, r.team.complete() ? texts::stateComplete()
                                                           : texts::stateUnfinished());
            } else {
                taskList_->setState(row, failedCount_ > 0 || pendingCount_ > 0
                                             ? texts::stateUnfinished()
                                             : texts::stateComplete());
            }
            // The run is over: 状态：加载完成 is true again, unless another
            // task still collects.
            statusBar_->setCollecting(keyword_, false);
            write(0,
                  statusBar_->othersCollecting(keyword_) ? texts::statusCollecting()
                                                         : fromGbk(status_text::harvestFinished()),
                  r.ticket);
            break;
        }
        }
    }
    flushRows();
    for (int part = 0; part < 2; ++part) {
        const Write& w = last[part];
        if (!w.set) continue;
        statusBar_->setPartText(part, w.report ? fromGbk(w.report->text) : w.text, w.ticket,
                                keyword_);
    }
    // "n位用户信息分析完成可以导出" says every member is there to export; with
    // failed members it counts them instead (in its place: a newer text of
    // another task is not replaced).
    if (finishedNow && failedCount_ > 0 && finishTextTicket_ != 0)
        statusBar_->setPartText(1, texts::finishedWithFailuresText(states_.size(), failedCount_),
                                finishTextTicket_, keyword_);
}

}  // namespace collector
