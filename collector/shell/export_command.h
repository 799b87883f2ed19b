#pragma once
// The command 导出: writes the rows of the task whose page is selected to an
// .xlsx workbook the user names, off the UI thread, while the export window
// "EXECL导出。。。。" shows the progress. The file is written to a temporary
// name and renamed at the end, so a failed export leaves any older file of
// that name as it was; a failure is reported as one, with its reason.

#include <QDialog>
#include <QPointer>
#include <QString>
#include <atomic>
#include <thread>
#include <vector>

#include "common/contact_record.h"

class QProgressBar;
class QTabWidget;

namespace collector {

class ProgramState;

// The export window: 进度条1 and nothing else. Not modal.
class ExportWindow : public QDialog {
    Q_OBJECT
public:
    explicit ExportWindow(QWidget* owner);
    QProgressBar* progressBar() const { return bar_; }

private:
    QProgressBar* bar_;
};

class ExportCommand : public QObject {
    Q_OBJECT
public:
    ExportCommand(ProgramState& state, QTabWidget& tabs, QWidget* mainWindow);
    ~ExportCommand() override;  // cancels a running export and waits for it

    // The toolbar command: checks, asks for the file name, starts writing.
    void exportTaskToExcel();
    // Writes the task view of page `page` to `pathUtf8` (after the dialog).
    void startExport(int page, const QString& path);

    bool running() const { return worker_.joinable(); }
    ExportWindow* exportWindow() const { return window_; }
    // Stops a running export (the old file stays) and waits for it.
    void cancelAndWait();

signals:
    // After the closing message has been dismissed.
    void finished(bool ok, const QString& error);

private:
    void onProgress(std::size_t done);
    void onDone(bool ok, const QString& error);

    ProgramState& state_;
    QTabWidget& tabs_;
    QWidget* mainWindow_;
    QPointer<ExportWindow> window_;
    std::thread worker_;
    std::atomic<bool> cancel_{false};
    bool abandoned_ = false;  // given up at exit: no closing message
};

}  // namespace collector
