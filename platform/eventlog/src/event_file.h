// The event file of one log: a ring of checked records behind two alternating header copies.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "eventlog/eventlog.h"

namespace eventlog {

inline constexpr std::uint32_t kDefaultLogSize = 1u << 20;
inline constexpr std::uint32_t kMinLogSize = 64u << 10;
inline constexpr std::uint32_t kMaxLogSize = 256u << 20;
inline constexpr std::size_t kFileHeaderSize = 128;  // two header copies of 64 bytes

// Appends the event under the file's exclusive lock, dropping the oldest records as needed; the
// record number is given here. file_size is asked only when the file is made, and clamped to
// the limits above. false with *error set.
bool AppendEvent(const std::string& path, const std::function<std::uint32_t()>& file_size, EventRecord* event,
                 DWORD* error);

// Reads every record under the file's shared lock; a missing file has none.
bool ReadEventFile(const std::string& path, std::vector<EventRecord>* events, DWORD* error);

// A record's bytes (its number and all) and back: exposed for the fuzz target.
std::vector<std::uint8_t> EncodeRecord(const EventRecord& event);
bool DecodeRecord(const std::uint8_t* data, std::size_t size, EventRecord* event);

}  // namespace eventlog
