#include "loopback_listener.h"

#include <httplib.h>
#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <chrono>

namespace collector::marketsim {

int listenOnLoopback(httplib::Server& server, int wantedPort, int backlog, std::thread& listener) {
    int listenSocket = -1;
    // SO_REUSEADDR lets a restarted server bind a port still in TIME_WAIT; only the first socket
    // the hook sees is kept as the one to listen on.
    server.set_socket_options([&listenSocket](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
        if (listenSocket < 0) listenSocket = static_cast<int>(sock);
    });
    int port = wantedPort;
    if (wantedPort == 0) {
        port = server.bind_to_any_port("127.0.0.1");
        if (port <= 0) return 0;
    } else if (!server.bind_to_port("127.0.0.1", wantedPort)) {
        return 0;
    }
    // The library listens with a backlog of 5; ten tasks connecting at once
    // would see dropped SYNs and one-second stalls.
    if (listenSocket >= 0) ::listen(listenSocket, backlog);
    listener = std::thread([s = &server] { s->listen_after_bind(); });
    // Polls 5000 times at 1 ms, about five seconds, for the thread to be serving; on timeout the
    // server is stopped and the thread joined.
    for (int i = 0; i < 5000 && !server.is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!server.is_running()) {
        server.stop();
        listener.join();
        return 0;
    }
    return port;
}

bool serveOnLoopback(std::unique_ptr<httplib::Server>& server, int wantedPort, int backlog,
                     std::thread& listener, int& port) {
    port = listenOnLoopback(*server, wantedPort, backlog, listener);
    if (port == 0) server.reset();
    return port != 0;
}

}  // namespace collector::marketsim
