// Where calls between processes attach to this layer. An interface pointer
// crosses to another process as an ObjectReference; the receiver builds a
// proxy from the interface's description (com/typedesc.h). Classes that no
// class object of this process serves are activated through the installed
// activator; without one, activation gives REGDB_E_CLASSNOTREG.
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

}  // namespace com
