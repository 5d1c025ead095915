// A KX link for the tests of the host's units: it sends nothing to a KX system (every send
// operation succeeds and does nothing) and starts no connection; a test derives from it and
// records what reaches it through OnEvent.
#pragma once

#include "host/kxsocket.h"

namespace testsupport {

class KxSocketStub : public CKxSocket {
 public:
  void OnStart() override {}
  HRESULT OnGreeting(LONG) override { return S_OK; }
  HRESULT OnUserAvailable(const char*, const char*, const char*) override { return S_OK; }
  HRESULT OnUserUnavailable(const char*, LONG) override { return S_OK; }
  HRESULT OnVoiceMailInfo(const char*, LONG, LONG, LONG, const char*) override { return S_OK; }
  HRESULT OnProvideVoiceData(const char*, LONG) override { return S_OK; }
  HRESULT OnSendLogMessage(LONG, const char*) override { return S_OK; }
};

}  // namespace testsupport
