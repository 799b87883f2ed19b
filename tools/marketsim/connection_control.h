#pragma once
// Reaching under the HTTP server to the socket of one connection, so a fault
// can cut it off with no answer at all. The server library does not hand its
// sockets to a handler; the socket is found by its two ports.

namespace collector::marketsim {

// The server-side socket of the connection from `peerPort` to `localPort`,
// or -1 when it cannot be found (or the platform has no way to look).
int connectionSocket(int peerPort, int localPort);

// Ends both directions of the connection: the client sees it closed.
void cutConnection(int socket);

// True while the client keeps the connection open; waits up to `waitMs`
// for a sign that it went away.
bool clientStillThere(int socket, int waitMs);

// Writes to a closed connection must fail with an error, not end the process.
void ignoreBrokenPipes();

}  // namespace collector::marketsim
