// The XRPC header routines and status names.
#include "xrpc/xrpc_header.h"

#include "xrpc/xrpc_error.h"

namespace {

// One routine serves both directions, as the stream's mode decides whether a field is read or
// written. The type goes first because it selects the fields that follow: a reply has three units,
// 12 bytes, and a call with a hash has four, 16 bytes.
void header_routine(XDR_Stream* xdrs, xrpc_header* header, bool with_tick) {
  XDR_u_int(xdrs, &header->xid);
  XDR_u_int(xdrs, &header->type);
  switch (header->type) {
    case XRPC_CALL:
      XDR_u_int(xdrs, &header->call_id);
      break;
    case XRPC_REPLY:
      XDR_u_int(xdrs, &header->call_id);
      break;
    case XRPC_CALL_HASH:
      XDR_u_int(xdrs, &header->call_id);
      XDR_u_int(xdrs, &header->hash);
      break;
    case XRPC_CALL_HASH_TICK:
      XDR_u_int(xdrs, &header->call_id);
      XDR_u_int(xdrs, &header->hash);
      // Without with_tick the tick stays in the stream when decoding, ahead of the arguments.
      if (with_tick) XDR_u_int(xdrs, &header->tick);
      break;
    default:
      // Freeing accepts any type, as the header holds nothing to release.
      if (!xdrs->freeing()) throw_invalid_union("xrpc_header", static_cast<int32_t>(header->type));
  }
}

}  // namespace

void xrpc_header_routine(XDR_Stream* xdrs, xrpc_header* header) { header_routine(xdrs, header, false); }

// The dispatcher reads requests with this one, so that a tick is consumed before the arguments.
void xrpc_header_full(XDR_Stream* xdrs, xrpc_header* header) { header_routine(xdrs, header, true); }

const char* reply_status_name(int32_t status) {
  switch (status) {
    case SUCCESS: return "SUCCESS";
    case INVALID_MODULE: return "INVALID_MODULE";
    case INVALID_INTERFACE: return "INVALID_INTERFACE";
    case INVALID_MEMBER: return "INVALID_MEMBER";
    case INVALID_HASH: return "INVALID_HASH";
    case GARBAGE_ARG: return "GARBAGE_ARG";
    default: return "<Unknown:reply_status>";
  }
}
