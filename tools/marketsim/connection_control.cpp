/*
 * Tells whether a simulated client has hung up while its answer is held back, and can cut that
 * connection on purpose. connectionSocket finds the socket among the process's open descriptors by
 * the port pair, cutConnection shuts it in both directions, and clientStillThere polls it for a
 * hang-up. ignoreBrokenPipes makes a write to a closed peer fail with an error instead of ending
 * the process. On other platforms no socket is ever found, cutting does nothing, and the client
 * counts as present after the wait.
 */
#include "connection_control.h"

#include <chrono>
#include <thread>

#if defined(__unix__) || defined(__APPLE__)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#endif

namespace collector::marketsim {

#if defined(__unix__) || defined(__APPLE__)

namespace {

// Families other than IPv4 and IPv6 give -1, which never equals the positive ports the caller
// compares against.
int portOf(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
    return -1;
}

}  // namespace

// Ports of zero or below are refused up front. Descriptor numbers are tried one by one; anything
// that is not a connected socket fails getpeername and is skipped, and the first descriptor whose
// ports match is returned.
int connectionSocket(int peerPort, int localPort) {
    if (peerPort <= 0 || localPort <= 0) return -1;
    const long openMax = sysconf(_SC_OPEN_MAX);
    // If sysconf fails it returns -1, and the clamp then gives 1024; a very large limit is capped
    // at 16384 descriptors to try.
    const int limit = static_cast<int>(std::clamp(openMax, 1024L, 16384L));
    for (int fd = 0; fd < limit; ++fd) {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
        if (portOf(peer) != peerPort) continue;
        sockaddr_storage local{};
        len = sizeof local;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
        // The client's own end (in-process tests) has the ports the other way round.
        if (portOf(local) == localPort) return fd;
    }
    return -1;
}

void cutConnection(int socket) {
    if (socket >= 0) shutdown(socket, SHUT_RDWR);
}

// Without a socket there is nothing to poll, so this only waits and reports the client as present.
bool clientStillThere(int socket, int waitMs) {
    if (socket < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
        return true;
    }
    pollfd p{socket, POLLIN, 0};
    const int r = poll(&p, 1, waitMs);
    if (r <= 0) return true;  // nothing happened: still waiting for its answer
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return false;
    char c;
    // MSG_PEEK leaves the byte queued, so the server's own reader still gets the request data.
    const ssize_t n = recv(socket, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return false;  // closed by the client
    // A would-block or an interrupted call is not a hang-up and falls through to the "still there"
    // answer.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    // More request bytes (a pipelined request): not a hang-up; don't spin on them.
    std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
    return true;
}

void ignoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

#else

int connectionSocket(int, int) { return -1; }
void cutConnection(int) {}
bool clientStillThere(int, int waitMs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
    return true;
}
void ignoreBrokenPipes() {}

#endif

}  // namespace collector::marketsim
