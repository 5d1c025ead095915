// What the code that ipcgen generates from the protocol definitions (ipc/) stands on.
#pragma once

#include <cstdint>

#include "win32/types.h"
#include "xrpc/ip_endpoint.h"
#include "xrpc/xdr.h"
#include "xrpc/xrpc_client.h"
#include "xrpc/xrpc_error.h"
#include "xrpc/xrpc_interface.h"
#include "xrpc/xrpc_module.h"

// The release functions of the wire types are in the program's dynamic symbol table.
#define XRPC_EXPORT __attribute__((visibility("default")))
