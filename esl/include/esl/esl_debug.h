// Trace groups and the trace manager. A group is a named channel with a switch, a level threshold
// and prefix elements; the one process-wide Debug_Manager owns the output device, serialises all
// trace output and reads the trace configuration once when it is created: the file named like the
// program's full path with ".ini" appended. Its section "[Debug_Manager]" selects and switches on
// the device ("enabled", "log_device": "os_debug", "stdout", "stderr" or a file path,
// "global_time"); every other section holds the settings of the group of that name ("enabled",
// "max_level", "print_tid", "print_tname", "print_gname", "print_ms_time", "print_time",
// "print_level") and waits until that group registers. Without a file nothing is written.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "esl/esl_debug_device.h"
#include "esl/esl_ptr_array.h"
#include "esl/esl_string.h"
#include "esl/esl_string_list.h"
#include "win32/sync.h"

// Prefix flags of a group.
enum : std::uint32_t {
  ESL_DEBUG_PRINT_TID = 1,
  ESL_DEBUG_PRINT_MS_TIME = 2,
  ESL_DEBUG_PRINT_LEVEL = 8,
  ESL_DEBUG_PRINT_TNAME = 16,
  ESL_DEBUG_PRINT_GNAME = 32,
  ESL_DEBUG_PRINT_TIME = 64,
};

// The values a configuration section gives a group, copied as one block.
struct ESL_Debug_Values {
  bool enabled;
  int max_level;
  std::uint32_t flags;
};

class ESL_Debug_Group {
 public:
  // name is not copied: it must outlive the group. Registers with the manager when one exists;
  // a group made without a manager writes nothing.
  ESL_Debug_Group(const char* name, bool enabled, int max_level, std::uint32_t flags);
  ~ESL_Debug_Group();
  ESL_Debug_Group(const ESL_Debug_Group&) = delete;
  ESL_Debug_Group& operator=(const ESL_Debug_Group&) = delete;

  // Writes when the group is enabled and level <= max_level. No line break is added.
  void trace(int level, const char* format, ...);
  void vtrace(int level, const char* format, va_list args);
  // Without the level test.
  void trace_always(const char* format, ...);
  void vtrace_always(const char* format, va_list args);
  // The title, then one line per 16 bytes: offset, hex bytes, printable characters.
  void dump(int level, const void* data, std::uint32_t length, const char* format, ...);
  void dump_always(const void* data, std::uint32_t length, const char* format, ...);
  void vdump(int level, const void* data, std::uint32_t length, const char* format, va_list args);
  void vdump_always(const void* data, std::uint32_t length, const char* format, va_list args);

  bool wants(int level) const {
    return m_enabled.load(std::memory_order_relaxed) && level <= m_max_level.load(std::memory_order_relaxed);
  }
  const char* name() const { return m_name; }
  ESL_Debug_Values values() const;
  void set_values(const ESL_Debug_Values& values);

 private:
  const char* m_name;
  std::atomic<bool> m_enabled;
  std::atomic<int> m_max_level;
  std::atomic<std::uint32_t> m_flags;
  bool m_registered = false;
};

// The settings of one configuration section, waiting for their group.
struct ESL_Debug_Group_Settings {
  ESL_String name;
  ESL_Debug_Values values{false, 0, 0};
  bool found = false;  // the section was found and had at least one key line
};

class Debug_Manager {
 public:
  // Library start: constructs the manager and reads the configuration (path NULL: the program's
  // path with ".ini" appended).
  static void create(const char* config_path = nullptr);
  // First step of library stop.
  static void shutdown_device();
  // Library stop: the device and pending settings are deleted; groups are not.
  static void destroy();
  // NULL before create and after destroy.
  static Debug_Manager* instance() { return s_instance.load(std::memory_order_acquire); }

  void register_group(ESL_Debug_Group* group);
  void unregister_group(ESL_Debug_Group* group);
  void vtrace(const ESL_Debug_Group* group, int level, const char* format, va_list args);
  void hex_dump(const ESL_Debug_Group* group, int level, const void* data, std::uint32_t length,
                const char* format, va_list args);

  // Rereads the configuration (path NULL: the default name) and applies it to registered groups.
  void reload_config(const char* config_path);
  // Values of the registered group of that name, else of its pending settings.
  bool get_settings(const char* name, ESL_Debug_Values* values);
  // Stores values in the registered group or pending settings of that name; when neither exists
  // and create is set, adds pending settings.
  bool set_settings(const char* name, const ESL_Debug_Values& values, bool create);
  // Names of all pending settings, then of all registered groups.
  void list_names(ESL_String_List& names);
  // Writes the configuration in the file format it is read from.
  void write_config(std::FILE* file);
  const char* device_name() const { return m_device_name.chars(); }

  static void set_device_factory(ESL_Debug_Device_Factory factory);
  static void set_read_config(bool read);
  static bool is_standard_device_name(const char* name);

 private:
  Debug_Manager();
  ~Debug_Manager();

  void load_config(const char* config_path);
  ESL_Debug_Device* create_device(const char* name);
  bool ensure_device();
  void print_prefix(const ESL_Debug_Group* group, int level);
  void delete_pending();
  ESL_Debug_Group_Settings* take_pending(const char* name);

  CRITICAL_SECTION m_lock;
  ESL_Debug_Device* m_device = nullptr;
  ESL_String m_device_name;
  bool m_global_time = false;
  DWORD m_start_tick;
  ESL_Ptr_Array m_pending{16};
  ESL_Ptr_Array m_groups{16};

  static std::atomic<Debug_Manager*> s_instance;
};
