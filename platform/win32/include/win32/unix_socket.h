// Local (Unix-domain) stream sockets for the platform's own daemons and brokers: the listening
// socket and its connections, the client's connection, and whole-buffer sends and receives on
// stream sockets. Not part of the Win32 interface.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace win32 {
// A connected socket (close-on-exec) to the socket file at path (the connect is made again after
// a signal); -1 when the path is too long for a socket address or nothing accepts there.
int ConnectUnixSocket(const std::string& path);
// A listening socket (close-on-exec) at path, in place of any stale socket file there; the file
// then gets mode (the socket's users are checked per request, not by the file). -1 when the path
// is too long for a socket address or the socket cannot be bound or listen.
int ListenUnixSocket(const std::string& path, mode_t mode, int backlog);
// The next connection (close-on-exec) on a listening socket: again after a signal or a
// connection that went before it was taken, and after a pause of 100 ms while descriptors or
// memory run short. -1 when the socket fails, as once it is shut down.
int AcceptUnixConnection(int listen_fd);
// Sends all n bytes (again after a signal; never raises SIGPIPE); false when the connection fails.
bool SendAll(int fd, const void* data, std::size_t n);
// Receives exactly n bytes (again after a signal); false when the connection fails or the peer
// ends it first.
bool RecvAll(int fd, void* data, std::size_t n);
}  // namespace win32
