#pragma once
// The export commands. 导出 writes the rows of the task whose page is selected
// to an .xlsx workbook or a CSV file the user names (while a filter is on,
// the rows its view shows, in the view's order, and the export window says
// so); 导出全部… (the task
// list's context menu) writes every task to one workbook, each member once on
// its first sheet. Both run off the UI thread while the export window
// "EXECL导出。。。。" shows the progress. The file is written to a temporary
// name and renamed at the end, so a failed export leaves any older file of
// that name as it was; a failure is reported as one, with its reason, and a
// success says how many cells had to be changed.

#include <QDialog>
#include <QPointer>
#include <QString>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "background_job.h"
#include "common/contact_record.h"
#include "export/export_result.h"
#include "export/lead_columns.h"
#include "export/merged_workbook.h"

class QLabel;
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
    // A line under the bar (hidden while empty).
    void setNote(const QString& text);
    QLabel* note() const { return note_; }

private:
    QProgressBar* bar_;
    QLabel* note_;
};

enum class ExportFormat { Workbook, Csv };

// The format for a chosen file: its extension (.csv or .xlsx) when it has
// one of them, otherwise the dialog's chosen filter.
ExportFormat exportFormatFor(const QString& path, const QString& nameFilter);

class ExportCommand : public QObject {
    Q_OBJECT
public:
    ExportCommand(ProgramState& state, QTabWidget& tabs, QWidget* mainWindow);
    ~ExportCommand() override;  // cancels a running export and waits for it

    // The toolbar command 导出: checks, asks for the file name, starts writing.
    void exportTaskToExcel();
    // The command 导出全部…: every task in one workbook.
    void exportAllTasks();
    // Writes the task view of page `page` to `path` (after the dialog), as
    // CSV when the name ends in .csv, else as a workbook.
    void startExport(int page, const QString& path);
    void startExport(int page, const QString& path, ExportFormat format);
    // Writes every task view to the merged workbook `path`.
    void startMergedExport(const QString& path);

    bool running() const { return job_.running(); }
    ExportWindow* exportWindow() const { return window_; }
    // Stops a running export (the old file stays) and waits for it.
    void cancelAndWait();

signals:
    // After the closing message has been dismissed.
    void finished(bool ok, const QString& error);

private:
    using Job = std::function<ExportResult(const ExportProgress&)>;
    // The rows of task view `view` (from 1) as they are now, with their
    // states: all of them in queue order, or with `asShown` those the view
    // shows, in its order.
    KeywordRows taskRows(std::size_t view, bool asShown = false) const;
    void startJob(std::size_t totalRows, Job job, const QString& note = {});
    // The leads as the window shows them now (null without any).
    std::shared_ptr<const LeadTable> leadTable() const;
    void onProgress(std::size_t done);
    void onDone(const ExportResult& result);

    ProgramState& state_;
    QTabWidget& tabs_;
    QWidget* mainWindow_;
    QPointer<ExportWindow> window_;
    BackgroundJob job_;
    // The save dialog's 包含跟进信息 and 包含勿扰和已是客户, as last chosen.
    bool withLeads_ = false;
    bool withSuppressed_ = false;

public:
    void setLeadChoices(bool withLeads, bool withSuppressed) {
        withLeads_ = withLeads;
        withSuppressed_ = withSuppressed;
    }
};

}  // namespace collector
