// Module tables (generated, one set per protocol module), what a server stub talks to, and the
// argument holder that the stubs keep on their stack.
#pragma once

#include <cstdint>
#include <cstring>

#include "xrpc/xdr.h"
#include "xrpc/xrpc_interface.h"

class XRPC_Server_Dispatcher;

// What a server stub reads its arguments from and replies through.
class XRPC_Server_Connection {
 public:
  virtual void read_args(void* argument, XDR_Routine routine) = 0;
  virtual void reply(void* result, XDR_Routine routine) = 0;
  virtual ~XRPC_Server_Connection() = default;
};

using XRPC_Server_Stub = void (*)(XRPC_Server_Connection* connection, XRPC_Interface* servant);
using XRPC_Servant_Factory = XRPC_Interface* (*)(XRPC_Server_Dispatcher* dispatcher);

// Indexed by member number; entry 0 and gaps have no stub.
struct XRPC_Member_Desc {
  XRPC_Server_Stub stub;
  uint32_t flags;
  const char* name;
};

// Indexed by interface number; entry 0 and gaps have member count 0.
struct XRPC_Interface_Desc {
  uint32_t member_count;  // entry 0 included
  XRPC_Servant_Factory factory;
  const XRPC_Member_Desc* members;
  uint32_t hash;
  const char* name;
};

struct XRPC_Module_Desc {
  uint32_t module_number;
  uint32_t interface_count;  // entry 0 included
  const XRPC_Interface_Desc* interfaces;
  const char* name;
};

// A wire value owned by a stub: zero-filled, released by the type's free mode when it still owns
// its value, also when an exception passes.
template <class T>
struct XRPC_Arg {
  explicit XRPC_Arg(XDR_Routine routine) : m_routine(routine) { std::memset(static_cast<void*>(&value), 0, sizeof value); }
  ~XRPC_Arg() {
    if (owns) XDR_Free(&value, m_routine);
  }
  XRPC_Arg(const XRPC_Arg&) = delete;
  XRPC_Arg& operator=(const XRPC_Arg&) = delete;

  T value;
  bool owns = true;

 private:
  XDR_Routine m_routine;
};
