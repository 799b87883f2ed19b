#pragma once
// The updater program: reads up.ini, downloads the new collector with a
// progress display, puts it in place of the old one and ends; or refuses the
// update, says why and starts the old collector again.

#include <QObject>

#include <atomic>
#include <memory>
#include <stop_token>
#include <string>

#include "common/handoff_file.h"
#include "up/download_task.h"
#include "up/downloader.h"
#include "up/replace_program.h"

namespace collector::up {

class UpdaterWindow;

class Updater : public QObject {
    Q_OBJECT
public:
    // `runDirectory`: the folder of up (up.ini lies in it). `publicKey`:
    // base64 of the update signing key. The own version and the download
    // limits come from settings().
    Updater(std::string runDirectory, std::string publicKey);
    ~Updater() override;

    // Creates the window and runs readHandOffFile, then startDownload.
    void start();

    bool hasEnded() const { return ended_; }
    UpdaterWindow* window() const { return window_.get(); }
    const handoff::HandOffValues& values() const { return values_; }
    double totalSize() const { return totalSize_.load(); }

    // The stages of an update. Closing the window stops it up to Verifying;
    // from Committing on (the first file operation) the window stays until
    // the replacement has finished.
    enum class Phase { Idle, Downloading, Verifying, Committing, Finished, Closed };
    Phase phase() const { return phase_.load(); }

    // The operations of up.
    bool readHandOffFile();  // false when it ended the program
    void startDownload();
    int onTransferEvent(TransferEvent& event);  // on the task's thread
    void showProgress();                        // every tick of 时钟
    void openManualDownloadPage();

signals:
    // up ends with this exit code (always 0).
    void ended(int exitCode);

private:
    ReplaceRequest request() const;
    void refuse(ReplaceOutcome why, bool startOld);
    void finishReplacement(const ReplaceResult& result);
    bool mayClose();
    void onWindowClosing();
    void end();

    std::string runDirectory_;
    std::string publicKey_;
    std::string handOffPath_;
    handoff::HandOffValues values_;
    std::string sourceAddress_;  // the update address without its blanks
    std::string localFile_;
    std::atomic<double> totalSize_{0};  // written on the task's thread, read on the UI thread
    std::atomic<Phase> phase_{Phase::Idle};
    std::stop_source replaceStop_;  // ends the checks of a replacement when up is closed
    bool ended_ = false;
    std::unique_ptr<UpdaterWindow> window_;
    Downloader downloader_;  // declared last: stopped before anything else goes
};

// A message box as both programs show them: no owner, an OK button (GBK
// texts). The text also goes to the standard error output.
void showMessage(const std::string& gbkText, const std::string& gbkCaption);

// The text 标签1 shows while the new program is being put in place.
QString installingText();

}  // namespace collector::up
