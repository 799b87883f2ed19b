#pragma once
// A termination request (SIGTERM at logout, SIGINT, SIGHUP) closes up's
// window the way its close box does: a download stops, a replacement under
// way is finished first, an open message ends.

class QWidget;

namespace collector::up {

// Installs the handlers; `window` must live as long as the event loop runs.
// Does nothing on platforms without these signals.
void closeOnTerminationSignals(QWidget& window);

}  // namespace collector::up
