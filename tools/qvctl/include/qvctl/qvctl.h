// qvctl, the operators' administration client: it logs on to the administrator (qvAdmin) over
// COM and lists, creates, starts, stops, configures and removes mailbox-service instances and
// their profiles, and shows which instances are registered. The password is read from the
// terminal without echo, or as the first line of standard input; never from the command line.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

// Runs one command; returns the process exit code (0 on success, 1 on a failed call, 2 on a
// usage error). The caller has entered COM's multithreaded apartment.
int RunQvctl(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);
