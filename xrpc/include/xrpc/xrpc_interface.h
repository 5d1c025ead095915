// The root of the RPC layer's polymorphic classes: interfaces, servants, client stubs, byte
// transports and client connections. A holder calls release when it lets go of the object.
#pragma once

class XRPC_Interface {
 public:
  XRPC_Interface() = default;
  XRPC_Interface(const XRPC_Interface&) = delete;
  XRPC_Interface& operator=(const XRPC_Interface&) = delete;
  virtual void release() = 0;
  virtual ~XRPC_Interface() = default;
};
