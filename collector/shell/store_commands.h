#pragma once
// The commands on the store: 数据库设置… (Ctrl+,) opens the settings window
// and switches the window to the store chosen there; 导入本地文件… (only on a
// team's store) copies the keywords of a local database file into it on a
// thread of its own, with a progress window that can stop it between
// keywords, and sums up what was copied, refused and failed; 操作记录… (only
// on a team's store) shows the team's log of deletes and re-collects. The
// main window's title names the store open, and says when it is only read
// or when the connection to another computer is not encrypted.

#include <QObject>
#include <QPointer>
#include <QProgressDialog>
#include <QString>
#include <atomic>
#include <thread>
#include <vector>

#include "background_job.h"
#include "store/store_import.h"

class QAction;

namespace collector {

class MainWindow;
class ProgramState;
struct StoreSettingsRequest;

class StoreCommands : public QObject {
    Q_OBJECT
public:
    explicit StoreCommands(MainWindow& window);
    ~StoreCommands() override;  // stops an import under way and waits for it

    QAction* settingsAction() const { return settings_; }
    QAction* importAction() const { return import_; }
    QAction* operationLogAction() const { return log_; }

    // The title and the commands' states for the store open now.
    void storeChanged();

    // 数据库设置…: the settings window, modal.
    void openSettings();
    // 保存 of the settings window: refused while a task runs; otherwise the
    // new store is opened (the old one stays when it cannot be), the choice
    // kept, the task pages closed and the new store taken. True when done.
    bool switchTo(const StoreSettingsRequest& request);

    // 操作记录…: the team's log, in a window of its own (modal).
    void showOperationLog();

    // 导入本地文件…: asks for the file (the one beside the program first).
    void importLocalFile();
    // Starts importing `path` into the team's store (after the file dialog).
    void importFile(const QString& path);
    bool importRunning() const { return job_.running(); }
    QProgressDialog* importProgress() const { return progress_; }
    // The outcomes of the last import, in the file's order.
    const std::vector<ImportOutcome>& lastImport() const { return outcomes_; }
    // Stops an import under way (between keywords) and waits for it; no
    // summary is shown then.
    void cancelAndWait();

signals:
    // After the import's summary has been dismissed.
    void importFinished();

private:
    void closeTaskPages();
    void onImportProgress(std::size_t done, std::size_t total, const QString& keyword);
    void onImportDone(std::vector<ImportOutcome> outcomes, std::size_t total);

    MainWindow& window_;
    ProgramState& state_;
    QAction* settings_;
    QAction* import_;
    QAction* log_;
    QPointer<QProgressDialog> progress_;
    BackgroundJob job_;
    std::vector<ImportOutcome> outcomes_;
};

}  // namespace collector
