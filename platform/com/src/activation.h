// The activation broker's protocol, shared by its clients (every COM process) and
// the broker itself: frames of a 4-byte length and a body, one request and one
// reply at a time.
//   announce:  kind, class id, reference text   -> HRESULT, cookie
//   withdraw:  kind, cookie                     -> HRESULT
//   activate:  kind, class id                   -> HRESULT, reference text
#pragma once

#include <string>
#include <vector>

#include "com/remote.h"
#include "wire.h"

namespace com::rpc {

enum BrokerRequest : std::uint8_t {
  kBrokerAnnounce = 1,
  kBrokerWithdraw = 2,
  kBrokerActivate = 3,
};

std::string BrokerSocketPath();
bool SendFrame(int fd, const wire::Writer& w);
bool RecvFrame(int fd, std::vector<std::uint8_t>* body, std::size_t max);

// Exports the class object and announces it; S_FALSE when no broker runs.
HRESULT BrokerAnnounce(REFCLSID clsid, IUnknown* factory, DWORD* cookie, ObjectReference* ref);
void BrokerWithdraw(DWORD cookie);
// A class object of a class served by another process, started when not running.
HRESULT BrokerActivate(REFCLSID clsid, REFIID riid, void** ppv);

}  // namespace com::rpc
