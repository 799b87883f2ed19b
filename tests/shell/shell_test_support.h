#pragma once
// Helpers of the desktop-program tests: the application object, a run
// directory with its program state and main window, an answerer for message
// boxes, and waiting for the event loop.

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/main_window.h"
#include "shell/program_state.h"
#include "shell/search_window.h"
#include "temp_dir.h"

class QApplication;
class QTimer;

namespace collector::testing {

// The one QApplication of the test program (offscreen under CTest).
QApplication& qtApp();

// Processes events until `done` holds. No time limit: a task that never
// ends shows up as a hanging test, not as a guess at a speed.
void waitUntil(const std::function<bool()>& done);

// Answers every message box that comes up while it lives: notes its title,
// text and icon, then presses OK (or Yes; No when `yes` is false).
class MessageBoxAnswerer {
public:
    struct Seen {
        QString title;
        QString text;
        int icon;
        QStringList buttons;  // the texts of its buttons
        QString details;      // what its 详细信息 button shows
    };
    explicit MessageBoxAnswerer(bool yes = true);
    ~MessageBoxAnswerer();
    std::vector<Seen> seen;

private:
    std::unique_ptr<QTimer> timer_;
};

// A run directory (with its date folder), the program state on it and the
// main window, created as the program creates them.
struct Program {
    explicit Program(bool createDateFolder = true);
    ~Program();
    TempDir dir;
    std::unique_ptr<ProgramState> state;
    std::unique_ptr<MainWindow> window;
    std::string databaseFile() const;
};

// Runs `open`, which brings up a modal window or a popup and runs its loop;
// from inside that loop `act` runs once on the widget `find` returns, polled
// since on Windows such a window may come up only after its loop started.
// True when `act` ran.
bool actWhenUp(const std::function<void()>& open, const std::function<QWidget*()>& find,
               const std::function<void(QWidget&)>& act);

// Opens the search window through the toolbar (客服信息) and runs `drive` on
// it while it is up; the window is closed afterwards if `drive` left it open.
void withSearchWindow(MainWindow& window, const std::function<void(collector::SearchWindow&)>& drive);

// Types `keyword` into 编辑框1 (replacing its text) and submits it by a
// released Enter key or by a click on 确定提交.
enum class SubmitBy { EnterKey, SubmitButton };
void typeAndSubmit(collector::SearchWindow& window, const QString& keyword, SubmitBy how);

// Submits each keyword in one opening of the search window.
void submitKeywords(MainWindow& window, const std::vector<QString>& keywords);

// True when every task's run has ended and its reports reached the UI.
bool allTasksDone(const ProgramState& state);

// Rows of table `table` read straight from the file with SQLite, as UTF-8,
// in rowid order; and PRAGMA integrity_check's answer.
std::vector<std::vector<std::string>> tableRowsUtf8(const std::string& file, const std::string& tableUtf8);
std::string integrityCheck(const std::string& file);

QString qs(const std::string& gbk);       // GBK -> QString
std::string gbkOf(const char* utf8);      // UTF-8 literal -> GBK

}  // namespace collector::testing
