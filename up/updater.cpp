#include "up/updater.h"

#include <QDesktopServices>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <filesystem>
#include <system_error>

#include "common/gbk_text.h"
#include "common/platform.h"
#include "up/progress.h"
#include "up/updater_window.h"

namespace collector::up {
namespace {

QString fromGbk(const std::string& s) { return QString::fromStdString(gbk::toUtf8(s)); }

}  // namespace

void showMessage(const std::string& gbkText, const std::string& gbkCaption) {
    QMessageBox box(QMessageBox::NoIcon, fromGbk(gbkCaption), fromGbk(gbkText), QMessageBox::Ok);
    box.exec();
}

Updater::Updater(std::string runDirectory, std::string publicKey)
    : runDirectory_(std::move(runDirectory)),
      publicKey_(std::move(publicKey)),
      handOffPath_(handoff::handOffPathFromUpdater(runDirectory_)) {}

Updater::~Updater() { downloader_.stop(); }

void Updater::start() {
    window_ = std::make_unique<UpdaterWindow>();
    connect(window_->clock(), &QTimer::timeout, this, &Updater::showProgress);
    connect(window_->manualLink(), &LinkLabel::pressed, this, &Updater::openManualDownloadPage);
    connect(window_.get(), &UpdaterWindow::closing, this, &Updater::onWindowClosing);
    window_->clock()->start();
    if (!readHandOffFile()) return;
    window_->show();
    startDownload();
}

bool Updater::readHandOffFile() {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(platform::toPath(handOffPath_), ec)) {
        showMessage(gbk::fromUtf8("未发现配置文件，请检查。\r\n主程序是否运行过？\r\n"
                                  "霁隼采集器文件是否完整"),
                    gbk::fromUtf8("霁隼采友情集提示"));
        end();
        return false;
    }
    if (handoff::readMark(handOffPath_) != handoff::kMarkRequested) {
        end();  // nothing requested: a silent end
        return false;
    }
    values_ = handoff::readHandOffFile(handOffPath_);
    window_->notesBox()->setPlainText(fromGbk(values_.releaseNotes));
    return true;
}

void Updater::startDownload() {
    // The version and the program name become file names.
    if (!handoff::isSafeVersion(values_.version) || !handoff::isPlainFileName(values_.programName)) {
        ReplaceRequest refused;
        refused.values = values_;
        finishReplacement(replaceProgram(refused));  // UnsafeName, touches nothing
        return;
    }
    localFile_ = temporaryDownloadPath(values_);
    std::error_code ec;
    std::filesystem::remove(platform::toPath(localFile_), ec);  // a leftover of an earlier, stopped run

    DownloadTaskSettings s;
    s.modeFlags = kModeDownload;
    s.sourceAddress = trimUpdateAddress(values_.updateAddress);
    s.localFile = localFile_;
    s.stopWaitMs = 1000;
    s.connections = 5;
    s.connectTimeoutMs = 5000;
    s.sendTimeoutMs = 5000;
    s.receiveTimeoutMs = 10000;
    s.receiveBlockBytes = 10240;
    s.eventCallback = [this](TransferEvent& e) { return onTransferEvent(e); };
    QThread::msleep(200);
    downloader_.addTask(s);  // a task that cannot be added leaves the window at 0 %
}

int Updater::onTransferEvent(TransferEvent& e) {
    switch (e.type) {
        case SizeKnown:
            totalSize_.store(static_cast<double>(e.value1));
            break;
        case TaskEnded: {
            if (e.task->stopped()) break;  // up is closing
            replacing_ = true;
            QMetaObject::invokeMethod(
                window_->okButton(), [b = window_->okButton()] { b->setEnabled(true); },
                Qt::QueuedConnection);
            ReplaceRequest r;
            r.values = values_;
            r.handOffPath = handOffPath_;
            r.downloadedFile = e.task->localFile();
            r.downloadComplete = e.task->complete();
            r.announcedSize = e.task->size();
            r.bytesReceived = e.task->bytesReceived();
            r.publicKey = publicKey_;
            const ReplaceResult result = replaceProgram(r);
            QMetaObject::invokeMethod(
                this, [this, result] { finishReplacement(result); }, Qt::QueuedConnection);
            break;
        }
        default:
            break;  // FileExists: 0 lets the downloader pick another name
    }
    return 0;
}

void Updater::finishReplacement(const ReplaceResult& result) {
    if (!result.message.empty()) showMessage(result.message, messageCaption());
    end();
}

void Updater::showProgress() {
    const int n = progressPercent(downloader_.bytesDone(), totalSize_.load());
    QProgressBar* bar = window_->progressBar();
    bar->setValue(std::clamp(n, bar->minimum(), bar->maximum()));
    window_->progressLabel()->setText(QString::fromUtf8("已经下载") +
                                      QString::number(bar->value()) +
                                      QString::fromUtf8("% 我没偷懒的！"));
}

void Updater::openManualDownloadPage() {
    // Only a web address goes to the desktop's browser.
    const QUrl url(fromGbk(values_.manualDownloadAddress), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (url.isValid() && (scheme == QLatin1String("http") || scheme == QLatin1String("https")))
        QDesktopServices::openUrl(url);
}

void Updater::onWindowClosing() {
    if (ended_) return;
    downloader_.stop();
    if (!replacing_ && !localFile_.empty()) {
        std::error_code ec;
        std::filesystem::remove(platform::toPath(localFile_), ec);
    }
    end();
}

void Updater::end() {
    if (ended_) return;
    ended_ = true;
    if (window_) window_->clock()->stop();
    emit ended(0);
}

}  // namespace collector::up
