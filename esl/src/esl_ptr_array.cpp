// Growable pointer array over esl_malloc. Growth adds the grow step, which then doubles until it
// reaches 0x40000, so a long list costs a logarithmic number of copies.
#include "esl/esl_ptr_array.h"

#include <cstring>

#include "esl/esl_memory.h"

namespace {
constexpr std::uint32_t kGrowDoublingLimit = 0x40000;
}

ESL_Ptr_Array::ESL_Ptr_Array(std::uint32_t grow) : m_grow(grow != 0 ? grow : 1) {}

ESL_Ptr_Array::~ESL_Ptr_Array() { esl_free(m_items); }

void ESL_Ptr_Array::reallocate() {
  void** items = static_cast<void**>(esl_malloc(std::size_t{m_capacity} * sizeof(void*)));
  if (m_count != 0) std::memcpy(items, m_items, std::size_t{m_count} * sizeof(void*));
  esl_free(m_items);
  m_items = items;
}

void ESL_Ptr_Array::push_back(void* item) {
  if (m_count == m_capacity) {
    // Commit the new capacity and step only once the new storage exists.
    const std::uint32_t old_capacity = m_capacity;
    const std::uint32_t old_grow = m_grow;
    m_capacity = old_capacity + old_grow;
    if (m_grow < kGrowDoublingLimit) m_grow *= 2;
    try {
      reallocate();
    } catch (...) {
      m_capacity = old_capacity;
      m_grow = old_grow;
      throw;
    }
  }
  m_items[m_count++] = item;
}

void ESL_Ptr_Array::add(void* item) {
  for (std::uint32_t i = 0; i < m_count; ++i) {
    if (m_items[i] == nullptr) {
      m_items[i] = item;
      return;
    }
  }
  push_back(item);
}

void ESL_Ptr_Array::clear_item(void* item) {
  for (std::uint32_t i = 0; i < m_count; ++i) {
    if (m_items[i] == item) {
      m_items[i] = nullptr;
      return;
    }
  }
}

void ESL_Ptr_Array::compact() {
  std::uint32_t kept = 0;
  for (std::uint32_t i = 0; i < m_count; ++i)
    if (m_items[i] != nullptr) m_items[kept++] = m_items[i];
  m_count = kept;
}

void ESL_Ptr_Array::reserve(std::uint32_t n) {
  if (n <= m_capacity) return;
  const std::uint32_t old_capacity = m_capacity;
  m_capacity = n;
  try {
    reallocate();
  } catch (...) {
    m_capacity = old_capacity;
    throw;
  }
}

void ESL_Ptr_Array::free_storage() {
  esl_free(m_items);
  m_items = nullptr;
  m_capacity = 0;
  m_count = 0;
}
