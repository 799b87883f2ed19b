#include "export_command.h"

#include <QFileDialog>
#include <QProgressBar>
#include <QTabWidget>
#include <QTableView>

#include "contact_table_model.h"
#include "main_window.h"
#include "message_box.h"
#include "program_state.h"
#include "shell_texts.h"
#include "store/workbook_export.h"
#include "task_tabs.h"
#include "window_geometry.h"

namespace collector {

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
    centreOnScreen(this);
}

ExportCommand::ExportCommand(ProgramState& state, QTabWidget& tabs, QWidget* mainWindow)
    : QObject(mainWindow), state_(state), tabs_(tabs), mainWindow_(mainWindow) {}

ExportCommand::~ExportCommand() { cancelAndWait(); }

void ExportCommand::cancelAndWait() {
    if (!worker_.joinable()) return;
    cancel_ = true;
    abandoned_ = true;
    worker_.join();
    if (window_) window_->close();
}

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
    QFileDialog dialog(mainWindow_, texts::exportDialogTitle());
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilter(QStringLiteral("*.xlsx"));
    dialog.setDefaultSuffix(QStringLiteral("xlsx"));
    // The same dialog on every desktop, and one the tests can answer.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
    startExport(page, dialog.selectedFiles().constFirst());
}

void ExportCommand::startExport(int page, const QString& path) {
    if (running()) return;
    ContactTableModel* model =
        TaskTabs::modelOf(state_.taskViews[static_cast<std::size_t>(page - 1)]);
    // The rows as they are now: rows that arrive later are not written.
    std::vector<ContactRecord> rows = model ? model->records() : std::vector<ContactRecord>{};
    window_ = new ExportWindow(mainWindow_);
    window_->setAttribute(Qt::WA_DeleteOnClose);
    window_->progressBar()->setMaximum(static_cast<int>(rows.size()));
    window_->show();

    cancel_ = false;
    abandoned_ = false;
    const std::string pathUtf8 = path.toUtf8().toStdString();
    worker_ = std::thread([this, pathUtf8, rows = std::move(rows)] {
        const ExportResult result = writeTaskWorkbook(pathUtf8, rows, [this](std::size_t done) {
            QMetaObject::invokeMethod(this, [this, done] { onProgress(done); },
                                      Qt::QueuedConnection);
            return !cancel_.load();
        });
        const bool ok = result.ok;
        const QString error = QString::fromUtf8(result.error.data(),
                                                static_cast<qsizetype>(result.error.size()));
        QMetaObject::invokeMethod(this, [this, ok, error] { onDone(ok, error); },
                                  Qt::QueuedConnection);
    });
}

void ExportCommand::onProgress(std::size_t done) {
    if (window_) window_->progressBar()->setValue(static_cast<int>(done));
}

void ExportCommand::onDone(bool ok, const QString& error) {
    if (abandoned_) return;
    if (worker_.joinable()) worker_.join();
    if (window_) window_->close();
    showInfo(ok ? texts::exportSucceededText() : texts::exportFailedText(error));
    emit finished(ok, error);
}

void MainWindow::exportTaskToExcel() { exporter_->exportTaskToExcel(); }

}  // namespace collector
