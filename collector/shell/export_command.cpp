/*
 * Runs the export commands. On the UI thread, ExportCommand copies each task view's records and
 * failed flags (taskRows) and takes a snapshot of the LeadBook (leadTable). Unless the user asked
 * to keep them, it drops suppressed rows, then startJob opens an ExportWindow and runs a writer
 * through a BackgroundJob. The writer reports progress and its result back to this object through
 * queued invokeMethod calls, so onProgress and onDone touch widgets only on the UI thread. The
 * commands and entry points check running(), so only one export runs at a time.
 */
#include "export_command.h"

#include "store/store.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QProgressBar>
#include <QTabWidget>
#include <QTableView>
#include <memory>
#include <numeric>

#include "contact_filter_model.h"
#include "contact_table_model.h"
#include "main_window.h"
#include "lead_book.h"
#include "message_box.h"
#include "program_state.h"
#include "shell_texts.h"
#include "export/csv_export.h"
#include "export/workbook_export.h"
#include "task_tabs.h"
#include "window_geometry.h"

namespace collector {

// The progress bar starts at 0 to 100, but startJob replaces the maximum with the row count. The
// note label stays hidden until setNote gives it text.
ExportWindow::ExportWindow(QWidget* owner) : QDialog(owner) {
    setObjectName(QStringLiteral("导出窗口"));
    setWindowTitle(texts::exportWindowTitle());
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);
    setFixedSize(clientSizeFor(QSize(461, 98)));
    setModal(false);
    bar_ = new QProgressBar(this);
    bar_->setObjectName(QStringLiteral("进度条1"));
    bar_->setGeometry(16, 16, 424, 32);
    bar_->setRange(0, 100);
    bar_->setValue(0);
    bar_->setTextVisible(false);
    note_ = new QLabel(this);
    note_->setObjectName(QStringLiteral("导出说明"));
    note_->setGeometry(16, 50, 424, 18);
    note_->setTextFormat(Qt::PlainText);
    note_->hide();
    centreOnScreen(this);
}

void ExportWindow::setNote(const QString& text) {
    note_->setText(text);
    note_->setVisible(!text.isEmpty());
}

// A .csv or .xlsx extension wins, whatever its case, and only a name with neither falls back to
// the filter: "a.CSV" with the workbook filter gives Csv, "report" with the CSV filter gives Csv,
// and any other filter gives Workbook.
ExportFormat exportFormatFor(const QString& path, const QString& nameFilter) {
    if (path.endsWith(QStringLiteral(".csv"), Qt::CaseInsensitive)) return ExportFormat::Csv;
    if (path.endsWith(QStringLiteral(".xlsx"), Qt::CaseInsensitive)) return ExportFormat::Workbook;
    return nameFilter == texts::exportFilterCsv() ? ExportFormat::Csv : ExportFormat::Workbook;
}

namespace {

// The save dialog of both commands: the same on every desktop, and one the
// tests can answer. The default extension follows the chosen filter.
QString askForFile(QWidget* owner, const QString& title, const QStringList& filters,
                   QString* chosenFilter, bool* withLeads = nullptr, bool* withSuppressed = nullptr) {
    QFileDialog dialog(owner, title);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilters(filters);
    dialog.setDefaultSuffix(QStringLiteral("xlsx"));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    // Switching the default suffix means a name typed without an extension gets the chosen
    // filter's extension, which exportFormatFor then reads.
    QObject::connect(&dialog, &QFileDialog::filterSelected, &dialog, [&dialog](const QString& f) {
        dialog.setDefaultSuffix(f == texts::exportFilterCsv() ? QStringLiteral("csv")
                                                              : QStringLiteral("xlsx"));
    });
    // The leads' choices, under the dialog's own controls.
    QCheckBox* leads = nullptr;
    QCheckBox* suppressed = nullptr;
    // The two check boxes are added only when the dialog's layout is a QGridLayout and both
    // out-pointers are given. They go in new rows below the existing ones, and a column span of -1
    // stretches them to the grid's last column.
    if (auto* grid = qobject_cast<QGridLayout*>(dialog.layout()); grid && withLeads && withSuppressed) {
        leads = new QCheckBox(QStringLiteral("包含跟进信息"), &dialog);
        leads->setObjectName(QStringLiteral("包含跟进信息"));
        leads->setChecked(*withLeads);
        suppressed = new QCheckBox(QStringLiteral("包含勿扰和已是客户"), &dialog);
        suppressed->setObjectName(QStringLiteral("包含勿扰和已是客户"));
        suppressed->setChecked(*withSuppressed);
        const int row = grid->rowCount();
        grid->addWidget(leads, row, 0, 1, -1);
        grid->addWidget(suppressed, row + 1, 0, 1, -1);
    }
    // On cancel, or when no file was selected, an empty path is returned and the two choices and
    // the filter are left as they were; callers treat the empty path as "do nothing".
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    if (leads) *withLeads = leads->isChecked();
    if (suppressed) *withSuppressed = suppressed->isChecked();
    if (chosenFilter) *chosenFilter = dialog.selectedNameFilter();
    return dialog.selectedFiles().constFirst();
}

// The writers receive the target path as UTF-8 bytes in a std::string, which the job lambdas
// capture by value.
std::string utf8Of(const QString& text) { return text.toUtf8().toStdString(); }

}  // namespace

ExportCommand::ExportCommand(ProgramState& state, QTabWidget& tabs, QWidget* mainWindow)
    : QObject(mainWindow), state_(state), tabs_(tabs), mainWindow_(mainWindow) {}

ExportCommand::~ExportCommand() { cancelAndWait(); }

// When abandon() reports nothing to stop, the window is left alone. Otherwise the window is
// closed, and onDone later ignores the abandoned job's queued result.
void ExportCommand::cancelAndWait() {
    if (!job_.abandon()) return;
    if (window_) window_->close();
}

// `view` counts from 1 and equals the tab index, because page 0 is never a task page. Views past
// the task list take their keyword from the tab title, converted to GBK: with 2 tasks, view 3 uses
// tab 3's text.
KeywordRows ExportCommand::taskRows(std::size_t view, bool asShown) const {
    KeywordRows in;
    in.keyword = view <= state_.tasks.size() ? state_.tasks[view - 1]->keyword
                                             : toGbk(tabs_.tabText(static_cast<int>(view)));
    QTableView* taskView = state_.taskViews[view - 1];
    ContactTableModel* model = TaskTabs::modelOf(taskView);
    if (!model) return in;
    const ContactFilterModel* shown = TaskTabs::filterOf(taskView);
    std::vector<std::size_t> rows;
    // The model indices of the shown rows are gathered first so that the failed flags below can be
    // looked up by model row. With shown rows {5, 2}, in.rows[0] is record 5 and in.failed[0] is
    // rowFailed(5).
    if (asShown && shown) {
        rows.reserve(shown->shownTaskRows().size());
        for (int r : shown->shownTaskRows()) rows.push_back(static_cast<std::size_t>(r));
        in.rows.reserve(rows.size());
        for (std::size_t r : rows) in.rows.push_back(model->record(r));
    } else {
        in.rows = model->records();
    }
    // Every export of the window takes its rows from here; failed rows
    // are marked as the view shows them.
    if (model->failedRowCount() > 0) {
        // When no row failed, `failed` stays empty.
        in.failed.resize(in.rows.size());
        for (std::size_t i = 0; i < in.rows.size(); ++i)
            in.failed[i] = model->rowFailed(asShown && shown ? rows[i] : i);
    }
    return in;
}

// The checks come before the dialog, so a busy export or a non-task page never opens it. The
// filter the user picked is read back to choose the format.
void ExportCommand::exportTaskToExcel() {
    if (running()) {
        showInfo(texts::exportRunningText());
        return;
    }
    const int page = tabs_.currentIndex();
    if (page <= 0 || page > static_cast<int>(state_.taskViews.size())) {
        showInfo(texts::exportNeedsTaskPageText());
        return;
    }
    QString filter;
    const QString path =
        askForFile(mainWindow_, texts::exportDialogTitle(),
                   {texts::exportFilterWorkbook(), texts::exportFilterCsv()}, &filter, &withLeads_,
                   &withSuppressed_);
    if (path.isEmpty()) return;
    startExport(page, path, exportFormatFor(path, filter));
}

void ExportCommand::exportAllTasks() {
    if (running()) {
        showInfo(texts::exportRunningText());
        return;
    }
    // A team's store has the team's keywords to export, pages open or not.
    const bool team = state_.databaseUsable() && state_.store().shared();
    if (state_.taskViews.empty() && !team) {
        showInfo(texts::exportNoTasksText());
        return;
    }
    // Only the workbook filter is offered, so no chosen filter is needed.
    const QString path = askForFile(mainWindow_, texts::exportAllDialogTitle(),
                                    {texts::exportFilterWorkbook()}, nullptr, &withLeads_, &withSuppressed_);
    if (path.isEmpty()) return;
    startMergedExport(path);
}

void ExportCommand::startExport(int page, const QString& path) {
    // With the workbook filter as fallback, this overload writes CSV only when the path ends in
    // .csv.
    startExport(page, path, exportFormatFor(path, texts::exportFilterWorkbook()));
}

void ExportCommand::startExport(int page, const QString& path, ExportFormat format) {
    // Unlike the two commands, a busy export or a page out of range returns silently here, with no
    // message.
    if (running() || page <= 0 || page > static_cast<int>(state_.taskViews.size())) return;
    // The rows as they are now: rows that arrive later are not written.
    // With a filter on, what the view shows, as it shows them.
    const ContactFilterModel* shown =
        TaskTabs::filterOf(state_.taskViews[static_cast<std::size_t>(page - 1)]);
    // A filter that exists but is not active still exports every row in queue order.
    const bool asShown = shown && shown->filterActive();
    // The rows sit behind a shared_ptr so that the job lambda, which runs on another thread,
    // shares them instead of depending on this stack frame.
    auto in = std::make_shared<KeywordRows>(taskRows(static_cast<std::size_t>(page), asShown));
    // The view hides 勿扰 and 已是客户 unless its status choice shows them;
    // the export keeps them only when asked.
    const auto leads = leadTable();
    if (leads && !withSuppressed_) dropSuppressed(*in, *leads);
    const std::string target = utf8Of(path);
    // Without a lead table there are no lead columns, even when the user asked for them; the table
    // is still used above for dropping suppressed rows.
    const bool withLeads = withLeads_ && leads;
    startJob(
        in->rows.size(),
        [in, target, format, leads, withLeads](const ExportProgress& progress) {
            const LeadTable* columns = withLeads ? leads.get() : nullptr;
            return format == ExportFormat::Csv
                       ? writeTaskCsv(target, in->rows, in->failed, progress, columns)
                       : writeTaskWorkbook(target, in->rows, in->failed, progress, columns);
        },
        asShown ? texts::exportShownRowsNote(in->rows.size()) : QString());
}

void ExportCommand::startMergedExport(const QString& path) {
    if (running()) return;
    // In the team branch the row count is unknown before the store is read. The bar therefore
    // starts with a maximum of 0, which QProgressBar shows as busy, and the real total is posted
    // once the rows are read.
    if (state_.databaseUsable() && state_.store().shared()) {
        // A team's store: every keyword the team collected, read through the
        // store off the UI thread, each member once across all of them.
        Store* store = &state_.store();
        const std::string target = utf8Of(path);
        const auto leads = leadTable();
        const bool withLeads = withLeads_ && leads, withSuppressed = withSuppressed_;
        startJob(0, [this, store, target, leads, withLeads, withSuppressed](const ExportProgress& progress) {
            std::vector<KeywordRows> keywords;
            std::string why;
            // A failure to read the store ends the job with its reason, which onDone shows.
            if (!storedKeywordRows(*store, keywords, why)) return exportFailure(why);
            if (leads && !withSuppressed)
                for (KeywordRows& k : keywords) dropSuppressed(k, *leads);
            // The total is the merged order's row count plus every keyword's rows: a merged order
            // of 6 and keywords of 3 and 4 rows give 13.
            const std::size_t total = std::accumulate(
                keywords.begin(), keywords.end(), mergedRowOrder(keywords).size(),
                [](std::size_t sum, const KeywordRows& k) { return sum + k.rows.size(); });
            QMetaObject::invokeMethod(
                this,
                [this, total] {
                    // The QPointer is null if the window was closed (and deleted) before this
                    // queued call ran.
                    if (window_) window_->progressBar()->setMaximum(static_cast<int>(total));
                },
                Qt::QueuedConnection);
            return writeMergedWorkbook(target, keywords, progress, withLeads ? leads.get() : nullptr);
        });
        return;
    }
    // Outside a team store, the rows come from the open views on the UI thread, all in queue
    // order; any active view filter is ignored by the merged export.
    auto keywords = std::make_shared<std::vector<KeywordRows>>();
    const auto leads = leadTable();
    for (std::size_t v = 1; v <= state_.taskViews.size(); ++v) {
        keywords->push_back(taskRows(v));
        if (leads && !withSuppressed_) dropSuppressed(keywords->back(), *leads);
    }
    const bool withLeads = withLeads_ && leads;
    const std::size_t total =
        std::accumulate(keywords->begin(), keywords->end(), mergedRowOrder(*keywords).size(),
                        [](std::size_t sum, const KeywordRows& k) { return sum + k.rows.size(); });
    const std::string target = utf8Of(path);
    startJob(total, [keywords, target, leads, withLeads](const ExportProgress& progress) {
        return writeMergedWorkbook(target, *keywords, progress, withLeads ? leads.get() : nullptr);
    });
}

// Copies every Lead into an immutable LeadTable that the job can read off the UI thread. The
// result is null only when there is no book; an empty book still gives a table.
std::shared_ptr<const LeadTable> ExportCommand::leadTable() const {
    if (!state_.leadBook) return nullptr;
    std::vector<Lead> all;
    all.reserve(state_.leadBook->size());
    state_.leadBook->forEach([&all](const Lead& l) { all.push_back(l); });
    return std::make_shared<const LeadTable>(all);
}

void ExportCommand::startJob(std::size_t totalRows, Job job, const QString& note) {
    // WA_DeleteOnClose deletes the window when it is closed, and window_, a QPointer, then reads
    // null.
    window_ = new ExportWindow(mainWindow_);
    window_->setNote(note);
    window_->setAttribute(Qt::WA_DeleteOnClose);
    window_->progressBar()->setMaximum(static_cast<int>(totalRows));
    window_->show();

    // The progress callback posts the done count to the UI thread and returns false once the job
    // is cancelled, which tells the writer to stop. The result is posted back the same way.
    job_.start([this, job = std::move(job)] {
        const ExportResult result = job([this](std::size_t done) {
            QMetaObject::invokeMethod(this, [this, done] { onProgress(done); },
                                      Qt::QueuedConnection);
            return !job_.cancelled();
        });
        QMetaObject::invokeMethod(
            this, [this, result] { onDone(result); }, Qt::QueuedConnection);
    });
}

void ExportCommand::onProgress(std::size_t done) {
    if (window_) window_->progressBar()->setValue(static_cast<int>(done));
}

void ExportCommand::onDone(const ExportResult& result) {
    // An abandoned job's result is dropped. Otherwise the worker is joined before the window is
    // closed and the message is shown.
    if (job_.abandoned()) return;
    job_.join();
    if (window_) window_->close();
    // The writers report their error as UTF-8 bytes.
    const QString error =
        QString::fromUtf8(result.error.data(), static_cast<qsizetype>(result.error.size()));
    showInfo(result.ok ? texts::exportSucceededText(result.changes.cells, result.changes.replaced,
                                                    result.changes.cut)
                       : texts::exportFailedText(error));
    emit finished(result.ok, error);
}

// The main window's commands only forward to the exporter.
void MainWindow::exportTaskToExcel() { exporter_->exportTaskToExcel(); }
void MainWindow::exportAllTasks() { exporter_->exportAllTasks(); }

}  // namespace collector
