// The trace manager: configuration, device, registration, and the writing of trace lines and hex
// dumps under one lock (manager lock, then device lock).
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "esl/esl_context.h"
#include "esl/esl_debug.h"
#include "esl/esl_format.h"
#include "esl/esl_ini.h"
#include "esl/esl_memory.h"
#include "win32/time.h"

// Reads trace settings from an ini file, matches them to groups by name and writes the groups'
// entries to one shared device. Settings read before their group exists wait in m_pending;
// registration takes them out and applies them. A trace takes the manager lock, checks that the
// device is enabled and open, then writes prefix and text under the device lock. The private
// helpers that touch the device or the lists take no manager lock themselves and rely on their
// callers for it. Once create has finished, m_device is expected to be non-null.
std::atomic<Debug_Manager*> Debug_Manager::s_instance{nullptr};

namespace {

constexpr std::uint32_t kNamesBuffer = 10240;
constexpr std::uint32_t kSectionBuffer = 512;
constexpr char kManagerSection[] = "Debug_Manager";

// The manager is built in place in this static storage, so destroy runs its destructor explicitly
// and never deletes it.
alignas(Debug_Manager) unsigned char g_manager_storage[sizeof(Debug_Manager)];
// This and the next switch live outside the manager, so they can be set before create, which
// consults both.
std::atomic<ESL_Debug_Device_Factory> g_device_factory{nullptr};
std::atomic<bool> g_read_config{true};

class Lock_Guard {
 public:
  explicit Lock_Guard(CRITICAL_SECTION* lock) : m_lock(lock) { EnterCriticalSection(m_lock); }
  ~Lock_Guard() { LeaveCriticalSection(m_lock); }
  Lock_Guard(const Lock_Guard&) = delete;
  Lock_Guard& operator=(const Lock_Guard&) = delete;

 private:
  CRITICAL_SECTION* m_lock;
};

// A switch is on when its value, trimmed at both ends, is exactly "1".
bool switch_on(const ESL_String_List& entries, const char* key) {
  ESL_String value = entries.get_value(key);
  value.trim();
  // "1 " counts as on; "01" and "true" count as off.
  return value.compare("1") == 0;
}

// Reads the section of that name from the start of the file into a list.
void read_section_entries(std::FILE* file, const char* name, ESL_String_List& entries) {
  char buffer[kSectionBuffer];
  // The same open file is searched once per section, so each search has to start at the top again.
  std::rewind(file);
  const std::uint32_t used = FILE_stream::read_section(file, name, buffer, sizeof buffer);
  entries.parse(buffer, used + 1);
}

ESL_Debug_Values values_from(const ESL_String_List& entries) {
  ESL_Debug_Values values{false, 0, 0};
  values.enabled = switch_on(entries, "enabled");
  ESL_String level = entries.get_value("max_level");
  level.trim();
  // A leading sign and digits, 0 without them; out-of-range numbers saturate.
  const long number = std::strtol(level.chars(), nullptr, 10);
  // Where long is wider than int, 3000000000 passes strtol unchanged and becomes INT_MAX here;
  // where the widths are equal, strtol has already saturated.
  values.max_level = number > INT_MAX ? INT_MAX : (number < INT_MIN ? INT_MIN : static_cast<int>(number));
  struct Flag {
    const char* key;
    std::uint32_t bit;
  } static const flags[] = {{"print_tid", ESL_DEBUG_PRINT_TID},       {"print_tname", ESL_DEBUG_PRINT_TNAME},
                            {"print_gname", ESL_DEBUG_PRINT_GNAME},   {"print_ms_time", ESL_DEBUG_PRINT_MS_TIME},
                            {"print_time", ESL_DEBUG_PRINT_TIME},     {"print_level", ESL_DEBUG_PRINT_LEVEL}};
  for (const Flag& flag : flags)
    if (switch_on(entries, flag.key)) values.flags |= flag.bit;
  return values;
}

// Appends one element to the prefix, cut to what still fits (at most 98 characters in all).
void append_prefix(char* prefix, std::size_t& used, const char* format, ...) {
  constexpr std::size_t kLimit = 98;
  if (used >= kLimit) return;
  va_list args;
  va_start(args, format);
  // The size includes the terminator: with 90 characters used, 9 bytes are offered, so at most 8
  // more characters fit and the total stops at 98.
  esl_vsnprintf(prefix + used, kLimit + 1 - used, format, args);
  va_end(args);
  // Counts what was really stored, so a cut element cannot push the position beyond the limit.
  used += std::strlen(prefix + used);
}

// Writes one trace entry under the device's own lock, which is let go also when writing throws.
template <typename Write>
void write_locked(ESL_Debug_Device* device, Write write) {
  device->lock();
  try {
    write();
  } catch (...) {
    // The exception travels on after the unlock, and the caller's Lock_Guard then frees the
    // manager lock.
    device->unlock();
    throw;
  }
  device->unlock();
}

}  // namespace

// ---- life cycle

void Debug_Manager::create(const char* config_path) {
  if (instance() != nullptr) return;
  Debug_Manager* manager = new (g_manager_storage) Debug_Manager();
  s_instance.store(manager, std::memory_order_release);
  if (g_read_config.load(std::memory_order_acquire)) {
    // The instance is already published, so the lock keeps other threads out while the device and
    // the pending settings are being filled in.
    Lock_Guard guard(&manager->m_lock);
    manager->load_config(config_path);
  }
  // Needed when reading the configuration is switched off; load_config never leaves the device
  // null.
  if (manager->m_device == nullptr) manager->m_device = manager->create_device("os_debug");
}

void Debug_Manager::shutdown_device() {
  Debug_Manager* manager = instance();
  if (manager == nullptr) return;
  Lock_Guard guard(&manager->m_lock);
  // The device object itself stays until destroy, so later calls still find a valid pointer.
  if (manager->m_device != nullptr) manager->m_device->shutdown();
}

void Debug_Manager::destroy() {
  // The exchange gives the pointer to one caller only, so the destructor runs once, and groups
  // that look for the manager afterwards find none.
  Debug_Manager* manager = s_instance.exchange(nullptr, std::memory_order_acq_rel);
  if (manager != nullptr) manager->~Debug_Manager();
}

Debug_Manager::Debug_Manager() : m_start_tick(GetTickCount()) { InitializeCriticalSection(&m_lock); }

Debug_Manager::~Debug_Manager() {
  delete m_device;
  m_device = nullptr;
  // The groups belong to their creators, so only the list is freed; the pending settings belong to
  // the manager and are deleted one by one before their list goes.
  m_groups.free_storage();
  delete_pending();
  m_pending.free_storage();
  m_device_name.clear();
  DeleteCriticalSection(&m_lock);
}

void Debug_Manager::delete_pending() {
  for (std::uint32_t i = 0; i < m_pending.count(); ++i) delete static_cast<ESL_Debug_Group_Settings*>(m_pending[i]);
  m_pending.clear();
}

// ---- configuration

void Debug_Manager::load_config(const char* config_path) {
  ESL_String path;
  if (config_path != nullptr) {
    path.assign(config_path);
  } else {
    // A program at /opt/app/server reads /opt/app/server.ini by default.
    path = esl_executable_path() + ".ini";
  }
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> holder(std::fopen(path.chars(), "r"), std::fclose);
  std::FILE* file = holder.get();
  // A file that cannot be opened is no error: no settings become pending and the default device is
  // made at the end.
  if (file != nullptr) {
    ESL_String_List names;
    {
      // From the library's heap, so that exhaustion throws ESL_Out_Of_Memory like every other.
      const std::unique_ptr<char, void (*)(void*)> buffer(static_cast<char*>(esl_malloc(kNamesBuffer)), esl_free);
      const std::uint32_t used = FILE_stream::read_section_names(file, buffer.get(), kNamesBuffer);
      names.parse(buffer.get(), used + 1);
    }
    for (std::uint32_t i = 0; i < names.count(); ++i) {
      const char* name = names.text_at(i);
      ESL_String_List entries;
      read_section_entries(file, name, entries);
      if (std::strcmp(name, kManagerSection) == 0) {
        // The first manager section with entries decides; once a device exists, later ones are
        // skipped. This is also why reload_config nulls m_device before loading.
        if (m_device != nullptr || entries.count() == 0) continue;
        m_global_time = switch_on(entries, "global_time");
        ESL_String device_name = entries.get_value("log_device");
        m_device = create_device(device_name.chars());
        m_device->set_enabled(switch_on(entries, "enabled"));
        continue;
      }
      if (entries.count() == 0) continue;
      std::unique_ptr<ESL_Debug_Group_Settings> settings(new ESL_Debug_Group_Settings);
      settings->name.assign(name);
      settings->values = values_from(entries);
      settings->found = true;
      // The list takes ownership only after push_back has succeeded; if it throws, the unique_ptr
      // still frees the settings.
      m_pending.push_back(settings.get());
      settings.release();
    }
  }
  if (m_device == nullptr) m_device = create_device("os_debug");
}

ESL_Debug_Device* Debug_Manager::create_device(const char* name) {
  ESL_Debug_Device* device = nullptr;
  const ESL_Debug_Device_Factory factory = g_device_factory.load(std::memory_order_acquire);
  // An installed factory is asked first for every name, the standard ones included; returning null
  // leaves the choice to the built-in devices.
  if (factory != nullptr) device = factory(name);
  if (device == nullptr) {
    if (std::strcmp(name, "os_debug") == 0) device = new ESL_OS_Debug_Device();
    else if (std::strcmp(name, "stdout") == 0) device = new ESL_File_Debug_Device(stdout);
    else if (std::strcmp(name, "stderr") == 0) device = new ESL_File_Debug_Device(stderr);
    else device = new ESL_File_Debug_Device(name);
  }
  // Remembered so that ensure_device can make the same device again and write_config can save the
  // name.
  m_device_name.assign(name);
  return device;
}

void Debug_Manager::reload_config(const char* config_path) {
  Lock_Guard guard(&m_lock);
  // Settings still waiting are dropped, including those added through set_settings, so only the
  // newly read file counts.
  delete_pending();
  // The old device goes before the new one is made, so a log file is closed before the same path
  // is opened again.
  delete m_device;
  m_device = nullptr;
  load_config(config_path);
  for (std::uint32_t i = 0; i < m_groups.count(); ++i) {
    ESL_Debug_Group* group = static_cast<ESL_Debug_Group*>(m_groups[i]);
    if (group == nullptr) continue;
    ESL_Debug_Group_Settings* settings = take_pending(group->name());
    // A group without a section in the file keeps its present values; sections without a group
    // stay pending.
    if (settings != nullptr) {
      group->set_values(settings->values);
      delete settings;
    }
  }
}

// ---- groups

ESL_Debug_Group_Settings* Debug_Manager::take_pending(const char* name) {
  for (std::uint32_t i = 0; i < m_pending.count(); ++i) {
    ESL_Debug_Group_Settings* settings = static_cast<ESL_Debug_Group_Settings*>(m_pending[i]);
    if (settings != nullptr && settings->name.compare(name) == 0) {
      // The slot is emptied without deleting, because ownership passes to the caller, which
      // deletes the settings after applying them. Settings are thus handed out once: a later group
      // of the same name does not get them again.
      m_pending[i] = nullptr;
      m_pending.compact();
      return settings;
    }
  }
  return nullptr;
}

void Debug_Manager::register_group(ESL_Debug_Group* group) {
  Lock_Guard guard(&m_lock);
  ESL_Debug_Group_Settings* settings = take_pending(group->name());
  if (settings != nullptr) {
    group->set_values(settings->values);
    delete settings;
  }
  m_groups.push_back(group);
}

void Debug_Manager::unregister_group(ESL_Debug_Group* group) {
  // Waits for any trace or reload in progress, so the manager is not using its list entry for the
  // group while it is withdrawn.
  Lock_Guard guard(&m_lock);
  m_groups.clear_item(group);
}

bool Debug_Manager::get_settings(const char* name, ESL_Debug_Values* values) {
  Lock_Guard guard(&m_lock);
  // A registered group is looked up before the pending settings, since its live values are the
  // ones in effect. When neither is found, *values is left untouched.
  for (std::uint32_t i = 0; i < m_groups.count(); ++i) {
    const ESL_Debug_Group* group = static_cast<const ESL_Debug_Group*>(m_groups[i]);
    if (group != nullptr && std::strcmp(group->name(), name) == 0) {
      *values = group->values();
      return true;
    }
  }
  for (std::uint32_t i = 0; i < m_pending.count(); ++i) {
    const ESL_Debug_Group_Settings* settings = static_cast<const ESL_Debug_Group_Settings*>(m_pending[i]);
    if (settings != nullptr && settings->name.compare(name) == 0) {
      *values = settings->values;
      return true;
    }
  }
  return false;
}

bool Debug_Manager::set_settings(const char* name, const ESL_Debug_Values& values, bool create) {
  Lock_Guard guard(&m_lock);
  for (std::uint32_t i = 0; i < m_groups.count(); ++i) {
    ESL_Debug_Group* group = static_cast<ESL_Debug_Group*>(m_groups[i]);
    if (group != nullptr && std::strcmp(group->name(), name) == 0) {
      group->set_values(values);
      return true;
    }
  }
  for (std::uint32_t i = 0; i < m_pending.count(); ++i) {
    ESL_Debug_Group_Settings* settings = static_cast<ESL_Debug_Group_Settings*>(m_pending[i]);
    if (settings != nullptr && settings->name.compare(name) == 0) {
      settings->values = values;
      return true;
    }
  }
  // With create set, an unknown name is no failure: the values wait as pending settings and take
  // effect when a group of that name registers.
  if (!create) return false;
  ESL_Debug_Group_Settings* settings = new ESL_Debug_Group_Settings;
  settings->name.assign(name);
  settings->values = values;
  settings->found = true;
  try {
    m_pending.push_back(settings);
  } catch (...) {
    delete settings;
    throw;
  }
  return true;
}

void Debug_Manager::list_names(ESL_String_List& names) {
  Lock_Guard guard(&m_lock);
  names.clear();
  for (std::uint32_t i = 0; i < m_pending.count(); ++i) {
    const ESL_Debug_Group_Settings* settings = static_cast<const ESL_Debug_Group_Settings*>(m_pending[i]);
    if (settings != nullptr) names.add(settings->name);
  }
  for (std::uint32_t i = 0; i < m_groups.count(); ++i) {
    const ESL_Debug_Group* group = static_cast<const ESL_Debug_Group*>(m_groups[i]);
    if (group != nullptr) names.add(group->name());
  }
}

void Debug_Manager::write_config(std::FILE* file) {
  Lock_Guard guard(&m_lock);
  // Written in the form load_config reads, with switches as 1 or 0 to suit switch_on. The group
  // keys below must match those in values_from, so a new flag has to be added in both places.
  esl_fprintf(file, "[Debug_Manager]\nenabled = %d\nlog_device = %s\nglobal_time = %d\n\n",
              m_device->is_enabled() ? 1 : 0, m_device_name.chars(), m_global_time ? 1 : 0);
  auto write_group = [file](const char* name, const ESL_Debug_Values& v) {
    auto on = [&v](std::uint32_t bit) { return (v.flags & bit) != 0 ? 1 : 0; };
    esl_fprintf(file,
                "[%s]\nenabled = %d\nmax_level = %d\nprint_tid = %d\nprint_tname = %d\nprint_gname = %d\n"
                "print_ms_time = %d\nprint_time = %d\nprint_level = %d\n\n",
                name, v.enabled ? 1 : 0, v.max_level, on(ESL_DEBUG_PRINT_TID), on(ESL_DEBUG_PRINT_TNAME),
                on(ESL_DEBUG_PRINT_GNAME), on(ESL_DEBUG_PRINT_MS_TIME), on(ESL_DEBUG_PRINT_TIME),
                on(ESL_DEBUG_PRINT_LEVEL));
  };
  for (std::uint32_t i = 0; i < m_pending.count(); ++i) {
    const ESL_Debug_Group_Settings* settings = static_cast<const ESL_Debug_Group_Settings*>(m_pending[i]);
    if (settings != nullptr) write_group(settings->name.chars(), settings->values);
  }
  for (std::uint32_t i = 0; i < m_groups.count(); ++i) {
    const ESL_Debug_Group* group = static_cast<const ESL_Debug_Group*>(m_groups[i]);
    if (group != nullptr) write_group(group->name(), group->values());
  }
}

void Debug_Manager::set_device_factory(ESL_Debug_Device_Factory factory) {
  // Takes effect the next time a device is made; the current device is not replaced.
  g_device_factory.store(factory, std::memory_order_release);
}

// Only create looks at this switch; reload_config reads the file regardless.
void Debug_Manager::set_read_config(bool read) { g_read_config.store(read, std::memory_order_release); }

bool Debug_Manager::is_standard_device_name(const char* name) {
  return std::strcmp(name, "os_debug") == 0 || std::strcmp(name, "stdout") == 0 || std::strcmp(name, "stderr") == 0;
}

// ---- writing

bool Debug_Manager::ensure_device() {
  if (m_device->is_open()) return true;
  m_device->close();
  delete m_device;
  m_device = nullptr;
  // A copy, because create_device assigns its argument to m_device_name and the source should not
  // be that same string.
  const ESL_String name(m_device_name);
  m_device = create_device(name.chars());
  if (m_device->is_open()) return true;
  // Disabling the failed device makes vtrace and hex_dump return at their first test, so the open
  // is not retried for every entry.
  m_device->set_enabled(false);
  return false;
}

void Debug_Manager::print_prefix(const ESL_Debug_Group* group, int level) {
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const ESL_Debug_Values v = group->values();
  char prefix[100];
  prefix[0] = '\0';
  std::size_t used = 0;
  const bool tid = (v.flags & ESL_DEBUG_PRINT_TID) != 0;
  const bool tname = (v.flags & ESL_DEBUG_PRINT_TNAME) != 0;
  // The thread name printed is always empty.
  if (tid && tname) append_prefix(prefix, used, "{%s, 0x%03x} ", "", GetCurrentThreadId());
  else if (tid) append_prefix(prefix, used, "{0x%03x} ", GetCurrentThreadId());
  else if (tname) append_prefix(prefix, used, "{%s} ", "");
  if ((v.flags & ESL_DEBUG_PRINT_MS_TIME) != 0) {
    // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFF00 to 0x00000100
    // gives 512, printed as [0.512]. With m_global_time the raw counter is shown instead.
    const DWORD ticks = m_global_time ? GetTickCount() : GetTickCount() - m_start_tick;
    append_prefix(prefix, used, "[%u.%03u] ", ticks / 1000, ticks % 1000);
  } else if ((v.flags & ESL_DEBUG_PRINT_TIME) != 0) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // time() counts whole seconds, so the millisecond field is a constant 0.
    append_prefix(prefix, used, "[%s %02d %02d:%02d:%02d.%03d] ", months[local.tm_mon % 12], local.tm_mday,
                  local.tm_hour, local.tm_min, local.tm_sec, 0);
  }
  if ((v.flags & ESL_DEBUG_PRINT_LEVEL) != 0) append_prefix(prefix, used, "%d ", level);
  if ((v.flags & ESL_DEBUG_PRINT_GNAME) != 0) append_prefix(prefix, used, "[%s] ", group->name());
  // The prefix goes through "%s" so that a percent sign in a group name is not read as a format.
  // Without a prefix the device still gets a call, with empty text.
  if (used != 0) ESL_Debug_Device::printf(m_device, "%s", prefix);
  else ESL_Debug_Device::printf(m_device, "");
}

void Debug_Manager::vtrace(const ESL_Debug_Group* group, int level, const char* format, va_list args) {
  Lock_Guard guard(&m_lock);
  // The level is not tested here; the group has done that. The enabled test comes first so that a
  // disabled device is never reopened.
  if (!m_device->is_enabled() || !ensure_device()) return;
  // Prefix and text share one hold of the device lock, so they form one entry.
  write_locked(m_device, [&] {
    print_prefix(group, level);
    m_device->vprintf(format, args);
  });
}

void Debug_Manager::hex_dump(const ESL_Debug_Group* group, int level, const void* data, std::uint32_t length,
                             const char* format, va_list args) {
  static const char hex[] = "0123456789ABCDEF";
  Lock_Guard guard(&m_lock);
  if (!m_device->is_enabled() || !ensure_device()) return;
  write_locked(m_device, [&] {
    print_prefix(group, level);
    m_device->vprintf(format, args);
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    // Rows of 16 bytes: a length of 20 gives rows of 16 and 4. With length 0 only the heading is
    // written and data is not read.
    for (std::uint32_t offset = 0; offset < length; offset += 16) {
      const std::uint32_t n = length - offset < 16 ? length - offset : 16;
      char line[128];
      std::size_t used =
          static_cast<std::size_t>(esl_snprintf(line, sizeof line, "   %04X: ", static_cast<unsigned>(offset)));
      for (std::uint32_t i = 0; i < n; ++i) {
        line[used++] = hex[bytes[offset + i] >> 4];
        line[used++] = hex[bytes[offset + i] & 0xF];
        // A dash after the eighth byte marks the middle of the row.
        line[used++] = i == 7 ? '-' : ' ';
      }
      // Fills the hex part to 50 characters so that the text columns line up: 4 bytes take 12 and
      // get 38 blanks, 16 take 48 and get 2. As n is at most 16, pad never wraps below zero.
      for (std::uint32_t pad = 50 - 3 * n; pad != 0; --pad) line[used++] = ' ';
      for (std::uint32_t i = 0; i < n; ++i) {
        // Unsigned, because isprint is defined only for unsigned char values and EOF.
        const unsigned char c = bytes[offset + i];
        // Control characters such as a newline become dots, so they cannot break the row.
        line[used++] = std::isprint(c) ? static_cast<char>(c) : '.';
      }
      line[used++] = '\n';
      line[used] = '\0';
      // The text column may contain percent signs, so the row is passed as an argument and not as
      // the format.
      ESL_Debug_Device::printf(m_device, "%s", line);
    }
  });
}
