#pragma once
// A termination request (SIGTERM at logout, SIGINT from a terminal, SIGHUP)
// closes the main window through the event loop, so the program ends the way
// its close box ends it: tasks stopped and joined, database intact, exit
// code 0.

class QWidget;

namespace collector {

// Installs the handlers; `window` must live as long as the event loop runs.
// Does nothing on platforms without these signals.
void closeOnTerminationSignals(QWidget& window);

}  // namespace collector
