#pragma once
// A termination request (SIGTERM at logout, SIGINT from a terminal, SIGHUP;
// on Windows the end of the session at log-off or shut-down) closes a
// program's window through the event loop, so the program ends the way its
// close box ends it.

#include <functional>

class QObject;

namespace collector {

// Installs the handlers, once per process. `closeWindow` closes the window
// and tells whether it closed; when it did, every event loop ends (an open
// message box's too). One that refuses (work that must finish first) is asked
// again at the next request, or, at the end of a Windows session, until it
// closes. `context`, when given, must outlive every call of `closeWindow`:
// the handlers stop with it. Install before the window may show a message.
void closeOnTerminationSignals(std::function<bool()> closeWindow, QObject* context = nullptr);

}  // namespace collector
