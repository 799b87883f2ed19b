#pragma once
// A termination request (SIGTERM at logout, SIGINT, SIGHUP; on Windows the
// end of the session) closes up's window the way its close box does: a download stops, a replacement under
// way is finished first, an open message ends.

#include <functional>

namespace collector::up {

// Installs the handlers. `closeWindow` closes up's window and tells whether
// it closed; when it did, every event loop ends (an open message's too).
// Install before the window may show a message.
void closeOnTerminationSignals(std::function<bool()> closeWindow);

}  // namespace collector::up
