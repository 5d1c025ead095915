// The link's reference count.
#include "host/kxsocket.h"

#include "host/tracelog.h"

// A link starts with one reference; the Release that drops the count to zero deletes it, and the
// destructor runs Stop.
CKxSocket::CKxSocket() : m_bGreeted(false), m_nRefCount(1) { g_TraceLog.Write(2, u"CKxSocket::CKxSocket"); }

CKxSocket::~CKxSocket() { Stop(); }

LONG CKxSocket::Release() {
  LONG n = InterlockedDecrement(&m_nRefCount);
  if (n == 0) delete this;
  return n;
}

std::u16string CKxSocket::GetName() { return u"CKxSocket"; }
