// Closes a kernel-object handle at scope end; the tests of the base layer hold their handles in it.
#pragma once

#include "win32/sync.h"

struct Handle {
  HANDLE h = nullptr;
  explicit Handle(HANDLE v) : h(v) {}
  ~Handle() {
    if (h) CloseHandle(h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  operator HANDLE() const { return h; }
};
