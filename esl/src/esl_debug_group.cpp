// Trace groups: the enabled and level test is made without a lock; everything else goes through
// the manager.
#include "esl/esl_debug.h"

// Gives each trace source its own switch, level limit and prefix flags, and passes what gets
// through to the manager. A group registers itself on construction, when settings waiting under
// its name replace the constructor's values; without a manager it stays unregistered and keeps
// them. The levelled calls test wants first, the always calls skip that test, and both do nothing
// when no manager exists.
ESL_Debug_Group::ESL_Debug_Group(const char* name, bool enabled, int max_level, std::uint32_t flags)
    : m_name(name), m_enabled(enabled), m_max_level(max_level), m_flags(flags) {
  Debug_Manager* manager = Debug_Manager::instance();
  if (manager != nullptr) {
    manager->register_group(this);
    m_registered = true;
  }
}

ESL_Debug_Group::~ESL_Debug_Group() {
  Debug_Manager* manager = Debug_Manager::instance();
  // The manager keeps a bare pointer to the group, so it has to be withdrawn before the group's
  // memory goes.
  if (m_registered && manager != nullptr) manager->unregister_group(this);
}

ESL_Debug_Values ESL_Debug_Group::values() const {
  return ESL_Debug_Values{m_enabled.load(std::memory_order_relaxed), m_max_level.load(std::memory_order_relaxed),
                          m_flags.load(std::memory_order_relaxed)};
}

void ESL_Debug_Group::set_values(const ESL_Debug_Values& values) {
  // Three separate relaxed stores: a thread tracing at the same moment may see the new switch with
  // the old level.
  m_enabled.store(values.enabled, std::memory_order_relaxed);
  m_max_level.store(values.max_level, std::memory_order_relaxed);
  m_flags.store(values.flags, std::memory_order_relaxed);
}

void ESL_Debug_Group::vtrace_always(const char* format, va_list args) {
  Debug_Manager* manager = Debug_Manager::instance();
  // Level 0 is only what the prefix shows when the group prints levels; nothing is compared with
  // it here.
  if (manager != nullptr) manager->vtrace(this, 0, format, args);
}

void ESL_Debug_Group::vtrace(int level, const char* format, va_list args) {
  if (!wants(level)) return;
  Debug_Manager* manager = Debug_Manager::instance();
  if (manager != nullptr) manager->vtrace(this, level, format, args);
}

void ESL_Debug_Group::trace(int level, const char* format, ...) {
  // Tested before the argument list is opened, so a suppressed trace formats nothing; vtrace tests
  // again because it can be called directly.
  if (!wants(level)) return;
  va_list args;
  va_start(args, format);
  vtrace(level, format, args);
  va_end(args);
}

void ESL_Debug_Group::trace_always(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vtrace_always(format, args);
  va_end(args);
}

void ESL_Debug_Group::vdump_always(const void* data, std::uint32_t length, const char* format, va_list args) {
  Debug_Manager* manager = Debug_Manager::instance();
  if (manager != nullptr) manager->hex_dump(this, 0, data, length, format, args);
}

void ESL_Debug_Group::vdump(int level, const void* data, std::uint32_t length, const char* format, va_list args) {
  if (!wants(level)) return;
  Debug_Manager* manager = Debug_Manager::instance();
  if (manager != nullptr) manager->hex_dump(this, level, data, length, format, args);
}

void ESL_Debug_Group::dump(int level, const void* data, std::uint32_t length, const char* format, ...) {
  if (!wants(level)) return;
  va_list args;
  va_start(args, format);
  vdump(level, data, length, format, args);
  va_end(args);
}

void ESL_Debug_Group::dump_always(const void* data, std::uint32_t length, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vdump_always(data, length, format, args);
  va_end(args);
}
