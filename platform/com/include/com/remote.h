// Calls between processes. Each process that hands an interface pointer to another
// listens on a Unix-domain socket under the platform root; the pointer crosses as an
// ObjectReference and the receiver gets a proxy (one per object and interface in a
// process, with the object's identity kept). Calls are synchronous and served on a
// pool of threads, so a process can be called back while it waits; there is no call
// time-out. References a peer holds are released when its connection ends.
//
// Failures of the transport: a server that cannot be reached gives
// HRESULT_RPC_S_SERVER_UNAVAILABLE (0x800706BA), a connection lost while a call is
// out HRESULT_RPC_S_CALL_FAILED (0x800706BE), a call that cannot be sent on a
// connection that has ended HRESULT_RPC_S_CALL_FAILED_DNE (0x800706BF).
//
// Classes that no class object of this process serves are activated through the
// installed activator; without one, activation gives REGDB_E_CLASSNOTREG.
#pragma once

#include <string>

#include "com/combase.h"

namespace com {

struct ObjectReference {
  std::string endpoint;  // the owning process's listening socket
  GUID objectId;         // random, unique for each exported object
  IID iid;               // the interface the reference stands for
};

// Returns a class object (asked for riid) of a class served elsewhere.
using ClassActivator = HRESULT (*)(REFCLSID rclsid, DWORD dwClsContext, REFIID riid, void** ppv);

// Installs (or, with null, removes) the activator; it is consulted only for
// CLSCTX_LOCAL_SERVER and CLSCTX_REMOTE_SERVER requests.
void SetClassActivator(ClassActivator activator);

// This process's endpoint; it starts listening on first use.
HRESULT LocalEndpoint(std::string* endpoint);

// Exports pUnk's interface riid and keeps it reachable until RevokeObjectReference
// (or the end of the process), whoever else holds or drops references.
HRESULT ExportObjectReference(IUnknown* pUnk, REFIID riid, ObjectReference* ref);
HRESULT RevokeObjectReference(const ObjectReference& ref);
// A proxy (or, for an object of this process, the object itself) for riid.
HRESULT ImportObjectReference(const ObjectReference& ref, REFIID riid, void** ppv);

// Text form for handing a reference over outside COM: "<objectId> <iid> <endpoint>".
std::string FormatObjectReference(const ObjectReference& ref);
bool ParseObjectReference(const std::string& text, ObjectReference* ref);

// True when p is a proxy for an object of another process.
bool IsProxy(IUnknown* p);

}  // namespace com
