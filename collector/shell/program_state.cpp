#include "program_state.h"

#include "collect/task_runner.h"
#include "task_event_relay.h"

namespace collector {

CollectionTask::CollectionTask() = default;

CollectionTask::~CollectionTask() {
    // The runner calls into the relay from its thread: end it first.
    runner.reset();
    events.reset();
}

ProgramState::ProgramState(std::string runDirectory) : runDirectory_(std::move(runDirectory)) {}

ProgramState::~ProgramState() {
    stopAllTasks();
    tasks.clear();
}

bool ProgramState::prepareTemporaryDatabase() {
    databaseUsable_ = database_.prepareTemporaryDatabase(databasePath(runDirectory_));
    return databaseUsable_;
}

void ProgramState::loadStoredTableNames() {
    storedTableNames.clear();
    if (databaseUsable_) storedTableNames = database_.loadStoredTableNames();
}

int ProgramState::newSearchCount() const {
    int n = 0;
    for (const auto& t : tasks)
        if (!t->reloaded) ++n;
    return n;
}

void ProgramState::stopAllTasks() {
    for (auto& t : tasks)
        if (t->runner) t->runner->requestStop();
    for (auto& t : tasks)
        if (t->runner) t->runner->join();
}

}  // namespace collector
