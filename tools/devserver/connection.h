// What devserver does to a request's TCP connection beside httplib: reset it, end it after an
// answer given without reading the body, or wait for the client to leave.
//
// The caveat, once for all of them: httplib does not hand out a request's socket, so the socket
// is found among the process's descriptors by its two ports (ConnectionSocket), and closed
// underneath httplib by putting /dev/null on its descriptor number, so httplib's own later reads,
// writes and close stay harmless. This is test-server machinery, never product code.
#pragma once

#include <httplib.h>

#include <chrono>

namespace devserver {

// The descriptor of the request's TCP connection, found by its two ports; -1 when none.
int ConnectionSocket(const httplib::Request& request);

// Aborts the request's TCP connection with a reset (SO_LINGER 0), after what was already written
// has left.
void ResetConnection(const httplib::Request& request);

// Ends the connection after an answer that was given without reading the request's body: the
// answer is followed by a FIN, then whatever the client still sends is read and dropped (until
// it closes, 2 s of silence or 10 s in all). Closing with unread bytes would reset the
// connection, and a client still sending would lose the answer before reading it.
void EndConnection(const httplib::Request& request);

// Returns once the client closed the request's connection or `limit` passed.
void WaitForClientToLeave(const httplib::Request& request, std::chrono::seconds limit);

}  // namespace devserver
