// A client connection to a local (Unix-domain) stream socket, for the platform's own daemons and
// brokers, and whole-buffer sends and receives on stream sockets. Not part of the Win32 interface.
#pragma once

#include <cstddef>
#include <string>

namespace win32 {
// A connected socket (close-on-exec) to the socket file at path; -1 when the path is too long
// for a socket address or nothing accepts there.
int ConnectUnixSocket(const std::string& path);
// Sends all n bytes (again after a signal; never raises SIGPIPE); false when the connection fails.
bool SendAll(int fd, const void* data, std::size_t n);
// Receives exactly n bytes (again after a signal); false when the connection fails or the peer
// ends it first.
bool RecvAll(int fd, void* data, std::size_t n);
}  // namespace win32
