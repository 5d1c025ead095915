// Client connections: XRPC_Client_Connection is what the generated client stubs call through;
// XRPC_TCP_Client_Connection performs a call over a record-marked stream; XRPC_LX_TCP_Client_Connection
// is the complete connection (socket, adapter, call) that the KX link uses.
#pragma once

#include <cstdint>
#include <memory>

#include "xrpc/xdr.h"
#include "xrpc/xrpc_interface.h"

class XRPC_Client_Connection : public XRPC_Interface {
 public:
  // Flags bit 0: one-way (no reply is read). Every failure is thrown.
  virtual void call(uint32_t call_id, uint32_t hash, void* result, XDR_Routine result_routine, void* argument,
                    XDR_Routine argument_routine, uint32_t flags) = 0;
};

constexpr uint32_t XRPC_CALL_ONEWAY = 1;
