#pragma once
// Starts an HTTP server of the simulator on 127.0.0.1: the port reused at
// once after a stop, a deep listen queue, and a thread that serves.

#include <memory>
#include <thread>

namespace httplib {
class Server;
}

namespace collector::marketsim {

// Binds `server` (its routes set) to 127.0.0.1:`wantedPort` (0: any free
// port) with a listen queue of `backlog`, starts `listener` serving and
// waits until it does. Returns the port, or 0 when the server could not
// bind or serve (then nothing is left running).
int listenOnLoopback(httplib::Server& server, int wantedPort, int backlog, std::thread& listener);
// The same for a server kept by its owner: `port` set, or false and the
// server let go.
bool serveOnLoopback(std::unique_ptr<httplib::Server>& server, int wantedPort, int backlog,
                     std::thread& listener, int& port);

}  // namespace collector::marketsim
