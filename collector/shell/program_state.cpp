#include "program_state.h"

#include "lead_book.h"

#include "collect/task_runner.h"

#include "store/hold_heartbeat.h"
#include "store/open_store.h"
#include "store/sqlite/task_database.h"
#include "store/keyword_identity.h"
#include "task_event_relay.h"

namespace collector {

CollectionTask::CollectionTask() = default;

CollectionTask::~CollectionTask() {
    // The runner calls into the relay from its thread: end it first.
    runner.reset();
    events.reset();
}

ProgramState::ProgramState(std::string runDirectory)
    : runDirectory_(std::move(runDirectory)), passwords_(platformPasswordKeeper(runDirectory_)) {}

ProgramState::~ProgramState() {
    watch_.reset();
    stopAllTasks();
    tasks.clear();
    heartbeat_.reset();
    shareHostPacing(nullptr);  // the store goes with the window
}

bool ProgramState::prepareTemporaryDatabase() {
    stopAllTasks();
    stopStoreServices();
    store_.reset();
    storeError_.clear();
    target_ = configuredStoreTarget();
    store_ = openTarget(target_, storeError_);
    databaseUsable_ = store_ != nullptr;
    startStoreServices();
    return databaseUsable_;
}

StoreTarget ProgramState::configuredStoreTarget() const {
    if (auto fromEnvironment = environmentStoreTarget()) return *fromEnvironment;
    return choiceTarget(readStoreChoice(settingsFile()), databaseFile(), *passwords_, {});
}

std::string ProgramState::databaseFile() const { return databasePath(runDirectory_); }
std::string ProgramState::settingsFile() const { return storeSettingsPath(runDirectory_); }
std::string ProgramState::passwordFile() const { return storePasswordFilePath(runDirectory_); }

std::unique_ptr<Store> ProgramState::openTarget(const StoreTarget& target, std::string& why) const {
    if (!target.problem.empty()) {
        why = target.problem;
        return nullptr;
    }
    return openStore(target.location, databaseFile(), why, target.schema);
}

void ProgramState::adoptStore(std::unique_ptr<Store> store, StoreTarget target) {
    stopAllTasks();  // nothing runs; gives up this window's holds in the old store
    stopStoreServices();
    store_ = std::move(store);
    target_ = std::move(target);
    storeError_.clear();
    databaseUsable_ = store_ != nullptr;
    storedTableNames.clear();
    startStoreServices();
}

bool ProgramState::anyTaskRunning() const {
    for (const auto& t : tasks)
        if (t->running()) return true;
    return false;
}

void ProgramState::startStoreServices() {
    if (!databaseUsable_) return;
    // On a team's server the workers pace their requests to each host together.
    if (target_.server) shareHostPacing(store_.get());
    // The tasks this window holds stay its own while it works on them (a
    // viewer's login holds none, and may not write the leases).
    if (store_->access() != StoreAccess::Viewer)
        heartbeat_ = std::make_unique<HoldHeartbeat>(*store_);
    // The team's leads, then every change of them.
    leadMark_ = -1;
    if (LeadStore* leads = store_->leads(); leads && leadBook) {
        LeadsSince all = leads->leadsSince(0);
        leadBook->reset(std::move(all.leads), leads->me());
        leadMark_ = all.mark;
    }
    // The open pages follow what other workers write.
    if (watchSink_) watch_ = std::make_unique<StoreWatch>(*store_, watchSink_);
    if (watch_ && leadMark_ >= 0) watch_->watchLeads(leadMark_);
}

void ProgramState::stopStoreServices() {
    watch_.reset();  // it reads the store
    heartbeat_.reset();
    shareHostPacing(nullptr);  // not through a store about to close
}

void ProgramState::setWatchSink(StoreWatch::Sink sink) {
    watch_.reset();
    watchSink_ = std::move(sink);
    if (databaseUsable_ && watchSink_) {
        watch_ = std::make_unique<StoreWatch>(*store_, watchSink_);
        // The pages open already follow their keywords from now on.
        for (const auto& t : tasks)
            if (t->model) watch_->watch(t->keyword, store_->changeMark(t->keyword));
        if (leadMark_ >= 0) watch_->watchLeads(leadMark_);
    }
}

void ProgramState::watchPage(const std::string& keyword, const ChangeMark& mark) {
    if (watch_) watch_->watch(keyword, mark);
}

void ProgramState::countSoon() {
    if (watch_) watch_->countSoon();
}

std::string ProgramState::storeUnreachable() const {
    return watch_ ? watch_->unreachable() : std::string();
}

void ProgramState::loadStoredTableNames() {
    storedTableNames.clear();
    if (databaseUsable_) storedTableNames = store_->keywords();
}

bool CollectionTask::running() const { return runner && !runner->finished(); }

CollectionTask* ProgramState::findTask(const std::string& keyword, int* number) {
    for (std::size_t k = 0; k < tasks.size(); ++k) {
        // LED and led are one table in the file: one task.
        if (sameKeyword(tasks[k]->keyword, keyword)) {
            if (number) *number = static_cast<int>(k) + 1;
            return tasks[k].get();
        }
    }
    return nullptr;
}

CollectionTask* ProgramState::taskOfView(const QTableView* view) {
    if (!view) return nullptr;
    for (auto& t : tasks)
        if (t->listView == view) return t.get();
    return nullptr;
}

void ProgramState::removeTask(const CollectionTask* task) {
    if (watch_ && task) watch_->unwatch(task->keyword);
    std::erase_if(tasks, [task](const auto& t) { return t.get() == task; });
}

void ProgramState::stopAllTasks() {
    for (auto& t : tasks)
        if (t->runner) t->runner->requestStop();
    for (auto& t : tasks)
        if (t->runner) t->runner->join();
    // A stopped run's last writes are made while its claims are still held.
    for (auto& t : tasks)
        if (t->events) t->events->flushWrites();
    // Nothing runs any more: other programs may take the tasks at once (a
    // viewer's login took none).
    if (databaseUsable_ && store_->access() != StoreAccess::Viewer) store_->releaseAll();
}

}  // namespace collector
