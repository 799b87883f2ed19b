/*
 * Ties three window actions to the store. The settings command opens a dialog whose 保存 calls
 * switchTo, which may open and adopt another store. The import command copies keywords from a
 * local SQLite file into the team's store on a background job. The operation-log command shows the
 * team's log. storeChanged rebuilds the title and enables import and log only on a team store; it
 * runs at construction and after every switch. During an import, the worker posts progress and the
 * final outcomes back to this object by queued calls. The progress window, the summary and
 * outcomes_ are therefore handled on the UI thread.
 */
#include "store_commands.h"

#include <QAction>
#include <QFileDialog>
#include <QFileInfo>
#include <QProgressDialog>
#include <QPushButton>
#include <QTabWidget>
#include <memory>

#include "contact_table_model.h"
#include "main_window.h"
#include "message_box.h"
#include "off_thread.h"
#include "operation_log_window.h"
#include "program_state.h"
#include "read_only_store.h"
#include "shell_texts.h"
#include "status_texts_bar.h"
#include "store/password_keeper.h"
#include "store/sqlite/import_source.h"
#include "store/sqlite/sqlite_store.h"
#include "store/store_choice.h"
#include "store_settings_window.h"
#include "store_texts.h"
#include "task_list_model.h"
#include "task_tabs.h"

namespace collector {
namespace {

// The explicit size converts the whole string, even one with embedded zero bytes.
QString fromUtf8(const std::string& s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

std::string utf8Of(const QString& s) { return s.toUtf8().toStdString(); }

}  // namespace

StoreCommands::StoreCommands(MainWindow& window)
    : QObject(&window), window_(window), state_(window.state()) {
    settings_ = new QAction(texts::storeSettingsCommand(), &window);
    settings_->setObjectName(QStringLiteral("数据库设置"));
    settings_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    // Ctrl+, works anywhere in the main window. Adding the action to the window at 283 keeps the
    // shortcut active even when the action is in no menu.
    settings_->setShortcutContext(Qt::WindowShortcut);
    settings_->setShortcutVisibleInContextMenu(true);
    connect(settings_, &QAction::triggered, this, &StoreCommands::openSettings);
    window.addAction(settings_);
    import_ = new QAction(texts::importCommand(), &window);
    import_->setObjectName(QStringLiteral("导入本地文件"));
    connect(import_, &QAction::triggered, this, &StoreCommands::importLocalFile);
    log_ = new QAction(texts::operationLogCommand(), &window);
    log_->setObjectName(QStringLiteral("操作记录"));
    connect(log_, &QAction::triggered, this, &StoreCommands::showOperationLog);
    // Sets the title and the enabled states for the store that is already open.
    storeChanged();
}

StoreCommands::~StoreCommands() { cancelAndWait(); }

void StoreCommands::storeChanged() {
    const StoreTarget& target = state_.storeTarget();
    QString shown = fromUtf8(target.shown);
    if (target.server && unencryptedToAnotherMachine(target.location))
        shown += texts::unencryptedTitleMark();
    // databaseUsable is tested first, so store() is not asked about read-only access when no store
    // is usable. The title can carry both marks.
    if (state_.databaseUsable() &&
        (state_.store().readOnly() || state_.store().access() == StoreAccess::Viewer))
        shown += texts::readOnlyTitleMark();
    window_.setWindowTitle(texts::mainWindowTitleWithStore(shown));
    // Only the command states change here. Both handlers test onTeamStore again when triggered.
    import_->setEnabled(state_.onTeamStore());
    log_->setEnabled(state_.onTeamStore());
}

void StoreCommands::showOperationLog() {
    if (!state_.onTeamStore()) {
        showInfo(texts::operationLogNeedsTeamStoreText());
        return;
    }
    Store& store = state_.store();
    // runOffUiThread hands back the lambda's result, here the whole log.
    const std::vector<OperationRecord> log =
        runOffUiThread([&store] { return store.operationLog(); });
    // An empty log and a server that did not answer look alike: asked apart.
    if (log.empty()) {
        // Only an empty log leads to asking the store whether it is unreachable. A non-empty log
        // is shown without that check. The raw reason goes in as the message's detail.
        if (const std::string why = store.unreachable(); !why.empty()) {
            showInfo(texts::operationLogUnreadableText(texts::connectionProblemText(why)),
                     fromUtf8(why));
            return;
        }
    }
    // exec() makes the log window modal. activateWindow then gives focus back to the main window.
    OperationLogWindow window(log, &window_);
    window.exec();
    window_.activateWindow();
}

void StoreCommands::openSettings() {
    // The callback sends 保存 to switchTo. Its bool tells the dialog whether to close.
    StoreSettingsWindow settings(
        state_, [this](const StoreSettingsRequest& r) { return switchTo(r); }, &window_);
    settings.exec();
    window_.activateWindow();
}

bool StoreCommands::switchTo(const StoreSettingsRequest& request) {
    // A store named by the environment cannot be switched. This refusal shows no message.
    if (state_.storeTarget().fromEnvironment) return false;
    // Refused while any task or an import is running, so no worker is left holding the old store.
    if (state_.anyTaskRunning() || importRunning()) {
        showInfo(texts::switchWhileRunningText());
        return false;
    }
    const StoreChoice& choice = request.choice;
    const bool team = choice.kind == StoreChoice::Kind::Team;
    // The password this choice connects with: the one typed now, else the
    // one kept (unless it is no longer to be kept).
    StoreChoice now = choice;
    now.rememberPassword = false;  // this session connects with the password itself
    PasswordKeeper& keeper = state_.passwordKeeper();
    // This first target is built without a password ({}). It only serves the comparison with the
    // current store below. A team target is rebuilt at 367 once the password is known.
    StoreTarget target = choiceTarget(now, state_.databaseFile(), keeper, {});
    // The store open now, asked for again: it stays open (a password typed
    // anew is checked first, so a wrong one is not kept).
    const StoreTarget& current = state_.storeTarget();
    // "Same" compares the server flag, shown name, schema and location protection, not the
    // password. So the same login with a newly typed password still counts as the same store.
    const bool same = state_.databaseUsable() && current.server == target.server &&
                      current.shown == target.shown && current.schema == target.schema &&
                      locationProtection(current.location) == locationProtection(target.location);
    std::string password = request.typedPassword;
    // The password is taken from these sources in order: typed now; kept by the keeper when
    // remembering is asked; the one in the current session's location when the store is the same
    // server.
    if (password.empty() && choice.rememberPassword)
        password = keeper.kept(choice.server).value_or(std::string());
    if (password.empty() && choice.rememberPassword && same && current.server) {
        // The password this session connected with, to be kept now.
        TeamServer ignored;
        std::optional<std::string> sessionPassword;
        std::string unused;
        // Only the password from the current location is used; the parsed server and other output
        // are discarded.
        if (readServerLocation(current.location, ignored, sessionPassword, unused) && sessionPassword)
            password = *sessionPassword;
    }
    if (team) target = choiceTarget(now, state_.databaseFile(), keeper, password);

    // The probe is skipped only for the same store with nothing typed. Any result other than
    // Reached returns before settings, keeper or store change.
    if (team && !(same && request.typedPassword.empty())) {
        // Plain words for what went wrong, before anything is changed.
        const std::string location = target.location;
        const pg::ServerProbe probe = runOffUiThread([location] { return checkServer(location); });
        if (probe.result != pg::ProbeResult::Reached) {
            // Host "h" with port 5432 gives "h:5432" for the message.
            const QString where = fromUtf8(choice.server.host) + QStringLiteral(":") +
                                  QString::number(choice.server.port);
            showInfo(texts::switchFailedText(texts::probeText(
                         probe, where, fromUtf8(choice.server.database),
                         fromUtf8(choice.server.user))),
                     fromUtf8(probe.detail));
            return false;
        }
    }
    std::unique_ptr<Store> store;
    // For the same store nothing is opened. store stays null and the adopt step at 410 is skipped.
    if (!same) {
        std::string why;
        // openTarget fills why on failure. A server's reason is put into connection wording with
        // the raw text as detail; a local file's reason is shown as it is.
        store = runOffUiThread([&] { return state_.openTarget(target, why); });
        if (!store) {
            showInfo(texts::switchFailedText(target.server ? texts::connectionProblemText(why)
                                                           : fromUtf8(why)),
                     target.server ? fromUtf8(why) : QString());
            return false;
        }
    }

    // Kept: the choice, and the password only when asked to (never in the
    // settings file). A password kept for the login chosen before goes once
    // another one is chosen.
    const TeamServer before = readStoreChoice(state_.settingsFile()).server;
    const bool sameLogin = before.host == choice.server.host && before.port == choice.server.port &&
                           before.database == choice.server.database &&
                           before.user == choice.server.user;
    std::string why;
    bool kept = writeStoreChoice(state_.settingsFile(), choice, why);
    // Each step runs only if the previous ones succeeded, so why holds the first failure. The old
    // login's password is forgotten only when host, port, database or user changed.
    if (kept && !sameLogin) kept = keeper.forget(before, why);
    // With remembering on but no password found, the keeper is left as it is.
    if (kept && choice.rememberPassword && team && !password.empty())
        kept = keeper.keep(choice.server, password, why);
    else if (kept && !choice.rememberPassword)
        kept = keeper.forget(choice.server, why);

    // Only a newly opened store causes pages to close and the store to be replaced. Unfinished
    // tasks are then reported, and the read-only state is explained.
    if (!same) {
        closeTaskPages();
        state_.adoptStore(std::move(store), std::move(target));
        window_.reportUnfinishedTasks();
        explainReadOnlyStore(state_);
    }
    storeChanged();
    // A failure to save the settings is reported, but the switch already happened, so true is
    // still returned.
    if (!kept) showInfo(texts::settingsNotSavedText(fromUtf8(why)));
    return true;
}

void StoreCommands::closeTaskPages() {
    TaskTabs& tabs = *window_.tabs();
    // Pages are removed from the last to the first, so the numbers of the pages still to go do not
    // shift. Index 0 is left and selected.
    for (int page = static_cast<int>(state_.taskViews.size()); page >= 1; --page)
        tabs.removeTaskPage(page);
    tabs.tabControl()->setCurrentIndex(0);
    TaskListModel& list = *window_.taskListModel();
    // The loop is bounded by the starting row count as well, so it ends even if a removal leaves a
    // row.
    for (int n = list.rowCount(); n > 0 && list.rowCount() > 0; --n)
        list.removeTask(list.keywordAt(list.rowCount() - 1));
    state_.tasks.clear();  // none runs: their threads have ended
    StatusTextsBar& bar = *window_.statusBar();
    // These writes take fresh tickets, so a late text from a closed task cannot overwrite them.
    bar.setPartText(0, texts::statusAtStart());
    bar.setPartText(1, QString());
    bar.setRowCountText(QString());
}

void StoreCommands::importLocalFile() {
    if (!state_.onTeamStore()) {
        showInfo(texts::importNeedsTeamStoreText());
        return;
    }
    if (refuseOnReadOnlyStore(state_, texts::importCommandName())) return;
    // The dialog opens in the database file's folder and preselects that file when it exists.
    const QString beside = fromUtf8(state_.databaseFile());
    QFileDialog dialog(&window_, texts::importDialogTitle(), QFileInfo(beside).absolutePath());
    dialog.setObjectName(QStringLiteral("导入文件对话框"));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    // The filter text holds several filters separated by ";;".
    dialog.setNameFilters(texts::importFileFilter().split(QStringLiteral(";;")));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    if (QFileInfo(beside).isFile()) dialog.selectFile(beside);
    // Cancelling or selecting nothing ends the command quietly.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
    importFile(dialog.selectedFiles().constFirst());
}

void StoreCommands::importFile(const QString& path) {
    // A second import while one runs is ignored without a message.
    if (importRunning()) return;
    if (!state_.onTeamStore()) {
        showInfo(texts::importNeedsTeamStoreText());
        return;
    }
    if (refuseOnReadOnlyStore(state_, texts::importCommandName())) return;
    if (!QFileInfo(path).isFile()) {
        showInfo(texts::importNoFileText(path));
        return;
    }
    ImportSource::Problem problem;
    std::string why;
    // On failure, problem tells a file that is not a database apart from one that could not be
    // opened.
    std::shared_ptr<ImportSource> opened = ImportSource::open(utf8Of(path), problem, why);
    if (!opened) {
        showInfo(problem == ImportSource::Problem::NotADatabase
                     ? texts::importNotADatabaseText(path)
                     : texts::importOpenFailedText(path, fromUtf8(why)));
        return;
    }
    // The copy lives as long as the worker reads it.
    std::shared_ptr<SqliteStore> source(opened, &opened->store());
    // The keywords are counted from source. source shares ownership with opened while pointing at
    // the store inside it, so the worker's copy of source keeps the file open. With zero keywords,
    // no progress window is created.
    const std::size_t total = importableKeywords(*source).size();
    if (total == 0) {
        showInfo(texts::importNothingText(path));
        return;
    }
    // The range is 0..total. For example, total 12 starts at "0 of 12" with an empty keyword.
    auto* progress = new QProgressDialog(texts::importProgressText(0, total, {}), texts::cancelCaption(),
                                         0, static_cast<int>(total), &window_);
    progress->setObjectName(QStringLiteral("导入进度"));
    progress->setWindowTitle(texts::importProgressTitle());
    progress->setWindowModality(Qt::ApplicationModal);
    progress->setMinimumDuration(0);
    // With auto-close and auto-reset off, reaching the maximum neither hides nor resets the
    // window. It goes away only in onImportDone or cancelAndWait.
    progress->setAutoClose(false);
    progress->setAutoReset(false);
    progress->setMinimumWidth(420);
    // Cancelling stops between keywords: the window stays until then.
    disconnect(progress, &QProgressDialog::canceled, progress, &QProgressDialog::cancel);
    // Cancel asks the job to stop, changes the label and disables the button, so a second press
    // does nothing. progress_ is a QPointer and is null once the window is gone.
    connect(progress, &QProgressDialog::canceled, this, [this] {
        job_.cancel();
        if (progress_) {
            progress_->setLabelText(texts::importStoppingText());
            if (auto* button = progress_->findChild<QPushButton*>()) button->setEnabled(false);
        }
    });
    progress_ = progress;
    progress->setValue(0);
    progress->show();

    // Cleared before the start, so lastImport does not offer the previous run's outcomes while
    // this one runs.
    outcomes_.clear();
    Store& target = state_.store();
    // source is captured by value and keeps the file alive. target is the store open now, taken by
    // reference; switchTo refuses while importRunning, so it is not replaced under the worker.
    job_.start([this, source, &target, total] {
        std::vector<ImportOutcome> outcomes = importKeywords(
            *source, target,
            [this](const ImportOutcome& o, std::size_t done, std::size_t all) {
                // This callback runs on the worker thread. The keyword is converted there, and the
                // update is queued to this object's thread.
                const QString name = fromGbk(o.keyword);
                QMetaObject::invokeMethod(
                    this, [this, done, all, name] { onImportProgress(done, all, name); },
                    Qt::QueuedConnection);
            },
            [this] { return job_.cancelled(); });
        QMetaObject::invokeMethod(
            this,
            [this, outcomes = std::move(outcomes), total]() mutable {
                onImportDone(std::move(outcomes), total);
            },
            Qt::QueuedConnection);
    });
}

void StoreCommands::onImportProgress(std::size_t done, std::size_t total, const QString& keyword) {
    // After Cancel, late progress is ignored, so the stopping text stays; it is also ignored when
    // the window is gone.
    if (!progress_ || job_.cancelled()) return;
    progress_->setValue(static_cast<int>(done));
    progress_->setLabelText(texts::importProgressText(done, total, keyword));
}

void StoreCommands::onImportDone(std::vector<ImportOutcome> outcomes, std::size_t total) {
    // The worker is joined before its results are used. Its last act was posting this call.
    job_.join();
    if (progress_) {
        progress_->close();
        // The window was created with new, so it is deleted here; progress_ then becomes null.
        progress_->deleteLater();
    }
    outcomes_ = std::move(outcomes);
    // After cancelAndWait the outcomes are still stored, but no summary appears and importFinished
    // is not emitted.
    if (job_.abandoned()) return;
    qulonglong copied = 0;
    QStringList existing, failed;
    for (const ImportOutcome& o : outcomes_) {
        const QString name = fromGbk(o.keyword);
        switch (o.kind) {
        case ImportOutcome::Copied: ++copied; break;
        case ImportOutcome::Exists: existing << name; break;
        case ImportOutcome::Unreadable:
            failed << texts::importFailedEntry(name, texts::importUnreadableReason(fromUtf8(o.why)));
            break;
        case ImportOutcome::BeingCollected:
            failed << texts::importFailedEntry(name, texts::importBeingCollectedReason());
            break;
        case ImportOutcome::NotCreated:
            failed << texts::importFailedEntry(name, texts::importNotCreatedReason());
            break;
        case ImportOutcome::NotWhole:
            failed << texts::importFailedEntry(name, texts::importNotWholeReason());
            break;
        }
    }
    // Fewer outcomes than keywords means the run stopped early. Total 10 with 4 outcomes is
    // reported as stopped with 6 not done.
    const bool stopped = outcomes_.size() < total;
    showInfo(texts::importSummaryText(copied, existing, failed, stopped, total - outcomes_.size()));
    window_.activateWindow();
    emit importFinished();
}

void StoreCommands::cancelAndWait() {
    // When abandon reports nothing to abandon, the progress window is left alone.
    if (!job_.abandon()) return;
    if (progress_) progress_->close();
}

}  // namespace collector
