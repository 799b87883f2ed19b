/*
 * Waits for notifications on a libpq session of its own. The constructor LISTENs at once, and
 * wait() reconnects and listens again whenever listening_ is false. wait() drains what has already
 * arrived, then blocks on the socket for up to the timeout and drains again. Payloads are freed
 * unread. true means something may have changed; false means the timeout passed quietly.
 */
#include "store/postgres/pg_listener.h"

#include <libpq-fe.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#endif

#include <thread>

#include "store/postgres/pg_connection.h"
#include "store/postgres/pg_schema.h"

namespace collector::pg {

PgListener::PgListener(const std::string& location, std::string channel)
    : connection_(std::make_unique<PgConnection>(location,
                                                 PgReconnectPolicy{1, std::chrono::milliseconds(0),
                                                                   std::chrono::milliseconds(0), 5})),
      channel_(std::move(channel)) {
    // A failed LISTEN is not thrown: listening_ stays false and the next wait() tries again.
    listen();
}

PgListener::~PgListener() = default;

bool PgListener::listen() {
    try {
        if (!connection_->connected()) connection_->connect();
        connection_->exec("LISTEN " + quotedIdentifier(channel_));
        listening_ = true;
    } catch (const PgError&) {
        listening_ = false;
        // Dropping the session makes the next listen() start from a fresh connect.
        connection_->disconnect();
    }
    return listening_;
}

bool PgListener::wait(std::chrono::milliseconds timeout) {
    if (!listening_ && !listen()) {
        // The server cannot be reached: the caller polls after a while.
        std::this_thread::sleep_for(timeout);
        return true;
    }
    PGconn* conn = connection_->raw();
    auto drained = [&] {
        bool any = false;
        while (PGnotify* n = PQnotifies(conn)) {
            any = true;
            PQfreemem(n);
        }
        return any;
    };
    // Pulls what the socket already holds into libpq, so queued notifications reach PQnotifies; 0
    // means the session broke.
    if (PQconsumeInput(conn) == 0) {
        listening_ = false;
        connection_->disconnect();
        return true;  // notifications may have been lost with the session
    }
    if (drained()) return true;
    const int socket = PQsocket(conn);
    if (socket < 0) {
        listening_ = false;
        return true;
    }
#ifdef _WIN32
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(static_cast<SOCKET>(socket), &readable);
    timeval tv{static_cast<long>(timeout.count() / 1000),
               static_cast<long>((timeout.count() % 1000) * 1000)};
    const int ready = select(0, &readable, nullptr, nullptr, &tv);
#else
    pollfd p{socket, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(timeout.count()));
#endif
    // A timeout (0) or a wait error (negative) returns false: no change seen.
    if (ready <= 0) return false;
    if (PQconsumeInput(conn) == 0) {
        listening_ = false;
        connection_->disconnect();
        return true;
    }
    return drained();
}

}  // namespace collector::pg
