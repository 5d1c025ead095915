// The system journal's native protocol: one datagram per entry, sent to the journal's socket
// when one listens (VELTRANE_JOURNAL_SOCKET, else /run/systemd/journal/socket; an empty setting
// turns the journal off). Nothing is sent, and nothing fails, where no journal runs.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace eventlog {

using JournalFields = std::vector<std::pair<std::string, std::string>>;

// Journal priorities.
inline constexpr int kJournalError = 3;
inline constexpr int kJournalWarning = 4;
inline constexpr int kJournalNotice = 5;
inline constexpr int kJournalInfo = 6;

// Field names are upper-case letters, digits and "_"; values may hold any bytes (a value with a
// line feed goes in the protocol's length-prefixed form). True when the journal took the entry.
bool SendToJournal(const JournalFields& fields);

// Whether the journal's socket is there to send to.
bool JournalListening();

// The program's name, for SYSLOG_IDENTIFIER.
std::string ProgramName();

}  // namespace eventlog
