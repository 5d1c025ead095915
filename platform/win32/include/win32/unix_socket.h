// A client connection to a local (Unix-domain) stream socket, for the platform's own daemons and
// brokers. Not part of the Win32 interface.
#pragma once

#include <string>

namespace win32 {
// A connected socket (close-on-exec) to the socket file at path; -1 when the path is too long
// for a socket address or nothing accepts there.
int ConnectUnixSocket(const std::string& path);
}  // namespace win32
