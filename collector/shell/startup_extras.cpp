#include "startup_extras.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QPlainTextEdit>

#include "common/gbk_text.h"
#include "main_window.h"
#include "update/start_notice.h"
#include "update/update_check.h"

namespace collector {

namespace {

QString fromGbk(const std::string& s) { return QString::fromStdString(gbk::toUtf8(s)); }

// Paints the freshly created window first, then fetches the notice into 版本框.
void showStartNotice(MainWindow& window) {
    QCoreApplication::processEvents();
    window.noticeBox()->setPlainText(fromGbk(update::fetchStartNotice()));
}

// Hands over to the updater on a new version; the program then ends with 0.
void checkForUpdate(MainWindow& window) {
    const update::UpdateCheckResult r = update::checkForUpdate();
    switch (r.decision) {
        case update::UpdateDecision::Continue:
            if (!r.message.empty())  // said why start-up goes on without the update
                QMessageBox(QMessageBox::NoIcon, fromGbk(r.caption), fromGbk(r.message),
                            QMessageBox::Ok).exec();
            return;
        case update::UpdateDecision::UpdaterMissing: {
            QMessageBox box(QMessageBox::NoIcon, fromGbk(update::updaterMissingCaption()),
                            fromGbk(update::updaterMissingText()), QMessageBox::Ok);
            box.exec();
            break;
        }
        case update::UpdateDecision::HandedOff:
            break;
    }
    window.endProgram(0);
}

}  // namespace

void runStartNoticeAndUpdateCheck(MainWindow& window) {
    showStartNotice(window);
    if (window.closed()) return;
    checkForUpdate(window);
}

}  // namespace collector
