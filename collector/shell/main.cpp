// The collector desktop program.

#include <QApplication>

#include "common/http_get.h"
#include "common/platform.h"
#include "main_window.h"
#include "program_state.h"
#include "qt_translations.h"
#include "common/qt/termination_signals.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    collector::installQtTranslations(app);
    collector::HttpGlobal http;
    // Released last: the window's views are gone by then and every task's
    // thread has been joined.
    collector::ProgramState state(collector::platform::runDirectory());
    int code = 0;
    {
        collector::MainWindow window(state);
        collector::closeOnTerminationSignals(
            [&window] {
                // Also ends a modal window's loop (the search window, a message box).
                window.close();
                return true;
            },
            &window);
        window.show();
        // Takes the keyboard as a window manager would give it (and does
        // where there is none).
        window.activateWindow();
        window.onMainWindowCreated();
        // A termination request during a start-up message box closes the
        // window before the loop would start: then there is nothing to run.
        if (!window.ending() && !window.closed()) code = app.exec();
    }
    state.stopAllTasks();
    return code;
}
