#pragma once
// A termination request (SIGTERM at logout, SIGINT from a terminal, SIGHUP;
// on Windows the end of the session at log-off or shut-down) closes the main
// window through the event loop, so the program ends the way its close box
// ends it: tasks stopped and joined, database intact, exit code 0.

class QWidget;

namespace collector {

// Installs the handlers; `window` must live as long as the event loop runs.
void closeOnTerminationSignals(QWidget& window);

}  // namespace collector
