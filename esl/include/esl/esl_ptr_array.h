// ESL_Ptr_Array: the growable array of untyped pointers on which the library's lists rest (exit
// handlers, thread-specific values, trace groups, server connections). It never owns what its
// slots point to; a NULL slot is a hole that add fills again and compact squeezes out.
// No lock: the owner guards it.
#pragma once

#include <cstdint>

class ESL_Ptr_Array {
 public:
  // Every user in the system creates its array with a grow step of 16.
  explicit ESL_Ptr_Array(std::uint32_t grow = 16);
  ~ESL_Ptr_Array();
  ESL_Ptr_Array(const ESL_Ptr_Array&) = delete;
  ESL_Ptr_Array& operator=(const ESL_Ptr_Array&) = delete;

  // Appends; when full the capacity grows by the grow step, which then doubles up to 0x40000.
  // When the growth throws ESL_Out_Of_Memory the array keeps its old storage and count.
  void push_back(void* item);
  // Fills the first NULL slot below count, else appends.
  void add(void* item);
  // The first slot that holds item becomes NULL; count does not change.
  void clear_item(void* item);
  // Moves the non-NULL slots to the front in their order; count becomes their number.
  void compact();
  // Raises the capacity to n when n exceeds it.
  void reserve(std::uint32_t n);
  // count becomes 0; the storage stays.
  void clear() { m_count = 0; }
  // Frees the storage; the array is empty with capacity 0.
  void free_storage();

  void** items() const { return m_items; }
  std::uint32_t capacity() const { return m_capacity; }
  std::uint32_t count() const { return m_count; }
  std::uint32_t grow_step() const { return m_grow; }
  void* operator[](std::uint32_t index) const { return m_items[index]; }
  void*& operator[](std::uint32_t index) { return m_items[index]; }

 protected:
  // A new item array of m_capacity slots with the first count slots copied over.
  void reallocate();
  void set_count(std::uint32_t count) { m_count = count; }

 private:
  void** m_items = nullptr;
  std::uint32_t m_capacity = 0;
  std::uint32_t m_count = 0;
  std::uint32_t m_grow;
};
