// What the mailbox tool's tests share: a platform root in a fresh temporary directory, and the
// reference counting of an advise sink with the count of message-flag changes it is told of.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <string>

#include "mapi/mapi.h"
#include "win32/root.h"

namespace mailstore_test {

// Makes a directory from tmpl ("/tmp/name-XXXXXX") and points the platform root at it, for this
// process and the programs it starts; empty when no directory could be made.
inline std::string PointRootAtTempDir(const char* tmpl) {
  std::string dir = tmpl;
  if (!mkdtemp(dir.data())) return std::string();
  setenv("VELTRANE_ROOT", dir.c_str(), 1);
  win32::ResetPlatformRootForTests();
  return dir;
}

// An advise sink on the heap, gone with its last reference; it answers no interface request.
class SinkBase : public IMAPIAdviseSink {
 public:
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

 protected:
  virtual ~SinkBase() = default;

 private:
  std::atomic<ULONG> refs_{1};
};

// How many of the notifications tell of a change to a message's flags.
inline int FlagChanges(ULONG c, LPNOTIFICATION n) {
  int changes = 0;
  for (ULONG i = 0; i < c; ++i)
    if (n[i].ulEventType == fnevObjectModified && n[i].info.obj.lpPropTagArray)
      for (ULONG t = 0; t < n[i].info.obj.lpPropTagArray->cValues; ++t)
        if (n[i].info.obj.lpPropTagArray->aulPropTag[t] == PR_MESSAGE_FLAGS) ++changes;
  return changes;
}

}  // namespace mailstore_test
