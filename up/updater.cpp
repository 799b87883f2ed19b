/*
 * Drives the updater on the UI thread: start() builds the window, wires its timer, link and close
 * guard, reads up.ini and begins the download. The downloader calls onTransferEvent on its own
 * thread; at the end of the task it runs replaceProgram there and posts the result back to
 * finishReplacement. The atomic phase_ is shared by both threads, and its compare-and-swap
 * transitions decide whether closing the window cancels the update or must wait for the
 * replacement. A run finishes in end(), which emits ended(0) once.
 */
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
#include <iostream>
#include <system_error>

#include "common/gbk_text.h"
#include "common/settings.h"
#include "common/platform.h"
#include "up/progress.h"
#include "up/updater_window.h"

namespace collector::up {
namespace {

QString fromGbk(const std::string& s) { return QString::fromStdString(gbk::toUtf8(s)); }

}  // namespace

// Written to stderr first, so the text is recorded before the modal box blocks in its own event
// loop.
void showMessage(const std::string& gbkText, const std::string& gbkCaption) {
    std::cerr << "up: " << gbk::toUtf8(gbkText) << std::endl;
    QMessageBox box(QMessageBox::NoIcon, fromGbk(gbkCaption), fromGbk(gbkText), QMessageBox::Ok);
    box.exec();
}

QString installingText() { return QString::fromUtf8("正在安装新版本，请稍候……"); }

// handOffPath_ can be derived from runDirectory_ because that member is declared, and so
// initialised, before it.
Updater::Updater(std::string runDirectory, std::string publicKey)
    : runDirectory_(std::move(runDirectory)),
      publicKey_(std::move(publicKey)),
      handOffPath_(handoff::handOffPathFromUpdater(runDirectory_)) {}

// The members are destroyed after this body runs, with downloader_ first because it is declared
// last.
Updater::~Updater() {
    replaceStop_.request_stop();
    downloader_.stop();
}

void Updater::start() {
    window_ = std::make_unique<UpdaterWindow>();
    connect(window_->clock(), &QTimer::timeout, this, &Updater::showProgress);
    connect(window_->manualLink(), &LinkLabel::pressed, this, &Updater::openManualDownloadPage);
    window_->setCloseGuard([this] { return mayClose(); });
    connect(window_.get(), &UpdaterWindow::closing, this, &Updater::onWindowClosing);
    window_->clock()->start();
    // On false, up has already ended: the window is never shown and nothing is downloaded.
    if (!readHandOffFile()) return;
    window_->show();
    startDownload();
}

bool Updater::readHandOffFile() {
    std::error_code ec;
    // With the error_code overload, a path that cannot be examined counts as missing instead of
    // throwing.
    if (!std::filesystem::is_regular_file(platform::toPath(handOffPath_), ec)) {
        showMessage(gbk::fromUtf8("未发现配置文件，请检查。\r\n主程序是否运行过？\r\n"
                                  "霁隼采集器文件是否完整"),
                    gbk::fromUtf8("霁隼采友情集提示"));
        end();
        return false;
    }
    // Only the requested mark starts an update; any other, such as the "2" of a finished hand-off,
    // ends quietly.
    if (handoff::readMark(handOffPath_) != handoff::kMarkRequested) {
        end();  // nothing requested: a silent end
        return false;
    }
    values_ = handoff::readHandOffFile(handOffPath_);
    sourceAddress_ = trimUpdateAddress(values_.updateAddress);
    window_->notesBox()->setPlainText(fromGbk(values_.releaseNotes));
    return true;
}

// Holds the fields common to every request; onTransferEvent adds the download's own.
ReplaceRequest Updater::request() const {
    ReplaceRequest r;
    r.values = values_;
    r.handOffPath = handOffPath_;
    r.sourceAddress = sourceAddress_;
    r.publicKey = publicKey_;
    r.ownVersion = settings().ownVersion;
    return r;
}

// phase_ is Finished before the refusal runs, so a close during its message does not count as a
// cancelled download.
void Updater::refuse(ReplaceOutcome why, bool startOld) {
    phase_ = Phase::Finished;
    finishReplacement(refuseUpdate(request(), why, startOld));
}

void Updater::startDownload() {
    // Nothing is fetched, and no file touched, for an update that cannot be
    // installed: the run folder must be the one that holds up's folder, the
    // names must be plain file names, a key must be there to check it, and
    // the version must not have been installed before.
    if (!isUpdatersParentFolder(values_.runFolder, runDirectory_))
        return refuse(ReplaceOutcome::WrongFolder, false);
    // The old program is started again only if its name is a plain file name; a wrong folder never
    // restarts it.
    if (!namesAreSafe(values_))
        return refuse(ReplaceOutcome::UnsafeName, handoff::isPlainFileName(values_.programName));
    if (publicKey_.empty()) return refuse(ReplaceOutcome::NoKey, true);
    if (wasInstalledBefore(handOffPath_, values_.version))
        return refuse(ReplaceOutcome::AlreadyInstalled, true);

    localFile_ = temporaryDownloadPath(values_);
    std::error_code ec;
    std::filesystem::remove(platform::toPath(localFile_), ec);  // a leftover of an earlier, stopped run

    const Settings& limits = settings();
    DownloadTaskSettings s;
    s.modeFlags = kModeDownload;
    s.sourceAddress = sourceAddress_;
    s.localFile = localFile_;
    s.stopWaitMs = 1000;
    s.connections = 5;
    s.connectTimeoutMs = 5000;
    s.sendTimeoutMs = 5000;
    s.receiveTimeoutMs = 10000;
    s.receiveBlockBytes = 10240;
    s.eventCallback = [this](TransferEvent& e) { return onTransferEvent(e); };
    s.maxBytes = limits.updateMaxBytes;
    s.minAverageBytesPerSecond = limits.updateMinBytesPerSecond;
    s.averageGraceMs = static_cast<int>(limits.updateSpeedGraceMs);
    QThread::msleep(200);
    // Set before addTask, so a TaskEnded arriving on the task's thread finds Downloading and can
    // claim Verifying.
    phase_ = Phase::Downloading;
    downloader_.addTask(s);  // a task that cannot be added leaves the window at 0 %
}

int Updater::onTransferEvent(TransferEvent& e) {
    switch (e.type) {
        case SizeKnown:
            totalSize_.store(static_cast<double>(e.value1));
            break;
        case TaskEnded: {
            if (e.task->stopped()) break;  // up is closing
            Phase expected = Phase::Downloading;
            // Only the first TaskEnded goes on; if the window closed meanwhile, phase_ is Closed,
            // the exchange fails and nothing is verified.
            if (!phase_.compare_exchange_strong(expected, Phase::Verifying)) break;
            // Widgets are touched only on the UI thread, so the enabling is queued there.
            QMetaObject::invokeMethod(
                window_->okButton(), [b = window_->okButton()] { b->setEnabled(true); },
                Qt::QueuedConnection);
            ReplaceRequest r = request();
            r.downloadedFile = e.task->localFile();
            r.downloadComplete = e.task->complete();
            r.failure = e.task->failure();
            r.announcedSize = e.task->size();
            r.bytesReceived = e.task->bytesReceived();
            r.sha256 = e.task->sha256();
            // replaceProgram calls this right before its first file operation. If mayClose has
            // already set Closed, the exchange fails and the replacement ends as Cancelled, with
            // nothing touched. Once it has succeeded, mayClose keeps the window open.
            r.mayCommit = [this] {
                Phase verifying = Phase::Verifying;
                if (!phase_.compare_exchange_strong(verifying, Phase::Committing)) return false;
                QMetaObject::invokeMethod(
                    window_->progressLabel(),
                    [l = window_->progressLabel()] { l->setText(installingText()); },
                    Qt::QueuedConnection);
                return true;
            };
            // Blocks the task's thread through verification and replacement; the token lets
            // onWindowClosing cut the checks short.
            const ReplaceResult result = replaceProgram(r, replaceStop_.get_token());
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
    if (ended_) return;
    if (result.outcome == ReplaceOutcome::Cancelled) return;  // closing ends up
    phase_ = Phase::Finished;
    // The box's loop blocks until OK, and only then does end() run.
    if (!result.message.empty()) showMessage(result.message, messageCaption());
    end();
}

void Updater::showProgress() {
    if (phase_.load() == Phase::Committing) return;  // 标签1 says what happens
    // Whatever progressPercent returns is clamped into the bar's 0..100 (130 becomes 100), and the
    // label shows the clamped bar value.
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

bool Updater::mayClose() {
    // Before the first file operation closing stops the update; after it,
    // the window stays and shows the replacement until it has finished.
    Phase p = phase_.load();
    // The loop retries the spurious failures of compare_exchange_weak, which reloads p; if the
    // task's thread has moved to Committing, the loop exits and that value decides.
    while (p == Phase::Idle || p == Phase::Downloading || p == Phase::Verifying) {
        if (phase_.compare_exchange_weak(p, Phase::Closed)) return true;
    }
    if (p == Phase::Committing) {
        window_->progressLabel()->setText(installingText());
        return false;
    }
    // Finished or Closed: the window may close.
    return true;
}

void Updater::onWindowClosing() {
    if (ended_) return;
    // Only a cancelling close stops the checks and the download and deletes the temporary file.
    if (phase_.load() == Phase::Closed) {
        replaceStop_.request_stop();  // ends a signature fetch or a hash under way
        downloader_.stop();
        if (!localFile_.empty()) {
            std::error_code ec;
            std::filesystem::remove(platform::toPath(localFile_), ec);
        }
    }
    end();
}

// ended_ makes sure ended is emitted once, even when finishReplacement and the window's closing
// both reach this.
void Updater::end() {
    if (ended_) return;
    ended_ = true;
    if (window_) window_->clock()->stop();
    emit ended(0);
}

}  // namespace collector::up
