// Scope holders for memory that MAPI hands out, each kind given back through its own function:
// row sets through FreeProws, address lists through FreePadrlist, every other block through
// MAPIFreeBuffer. Used by every step of the connector that receives MAPI memory.
#pragma once

#include <memory>
#include <utility>

#include "mapi/memory.h"
#include "mapi/types.h"
#include "mapi/util.h"

// Holds one pointer (null when empty) and gives it back with Free. Not copyable; a move hands
// the pointer over and leaves the source empty. bAttach enables Attach.
template <class T, void (*Free)(T*), bool bAttach>
class CMapiHolder {
 public:
  CMapiHolder() = default;
  ~CMapiHolder() { FreeHeld(); }
  CMapiHolder(const CMapiHolder&) = delete;
  CMapiHolder& operator=(const CMapiHolder&) = delete;
  CMapiHolder(CMapiHolder&& other) noexcept : m_p(std::exchange(other.m_p, nullptr)) {}
  CMapiHolder& operator=(CMapiHolder&& other) noexcept {
    if (this != std::addressof(other)) {
      FreeHeld();
      m_p = std::exchange(other.m_p, nullptr);
    }
    return *this;
  }

  // For an out-parameter: gives back what is held first, so one holder serves several calls.
  T** operator&() {
    FreeHeld();
    return &m_p;
  }
  // Takes ownership of a new pointer; the held one is given back first. Never attach the held one.
  void Attach(T* p)
    requires bAttach
  {
    FreeHeld();
    m_p = p;
  }

  // Hands the pointer over; the holder is empty afterwards.
  T* Detach() { return std::exchange(m_p, nullptr); }
  T* get() const { return m_p; }
  operator T*() const { return m_p; }
  T* operator->() const { return m_p; }

 private:
  void FreeHeld() {
    if (m_p) Free(std::exchange(m_p, nullptr));
  }
  T* m_p = nullptr;
};

template <class T>
void FreeMapiBlock(T* p) {
  MAPIFreeBuffer(const_cast<void*>(static_cast<const void*>(p)));
}

// Rows of a MAPI table: every row's property array and the set.
using RowSetPtr = CMapiHolder<SRowSet, &FreeProws, false>;
// A block from MAPIAllocateBuffer, typed by use; freed together with the blocks linked to it.
template <class T = void>
using MapiBufferPtr = CMapiHolder<T, &FreeMapiBlock<T>, true>;
// A recipient list: every entry's property array and the list.
using AdrListPtr = CMapiHolder<ADRLIST, &FreePadrlist, true>;
