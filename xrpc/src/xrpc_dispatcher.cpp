// The server's dispatcher: the checks of a request in their order (header, module, interface,
// hash of a type 2 call, member, servant), the stub, and the replies.
#include <cstdint>

#include "xrpc/xrpc_error.h"
#include "xrpc/xrpc_server.h"
#include "xrpc/xrpc_tcp_stream.h"

// A null module leaves the table empty, so modules can be added one by one afterwards, as the
// connection thread does.
XRPC_Server_Dispatcher::XRPC_Server_Dispatcher(const XRPC_Module_Desc* module) {
  if (module != nullptr) add_module(module);
}

// The dispatcher owns the servants its factories made and releases each one here. An exception is
// caught per servant, because one leaving a destructor would end the process and the remaining
// servants would go unreleased.
XRPC_Server_Dispatcher::~XRPC_Server_Dispatcher() {
  for (auto& entry : m_modules)
    for (XRPC_Interface* servant : entry.servants)
      if (servant != nullptr) {
        try {
          servant->release();
        } catch (...) {
          xrpc_trace(0, "SrvDisp.0x%x, exception in servant release\n", address());
        }
      }
}

unsigned XRPC_Server_Dispatcher::address() const { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)); }

// The table is indexed by module number: adding number 5 to an empty table makes six entries, and
// the gaps keep a null desc, which handle_request answers with INVALID_MODULE. Only the pointer is
// stored, so the description must outlive the dispatcher.
void XRPC_Server_Dispatcher::add_module(const XRPC_Module_Desc* module) {
  if (m_modules.size() < size_t{module->module_number} + 1) m_modules.resize(size_t{module->module_number} + 1);
  Module_Entry& entry = m_modules[module->module_number];
  entry.desc = module;
  entry.servants.assign(module->interface_count, nullptr);
}

void XRPC_Server_Dispatcher::read_args(void* argument, XDR_Routine routine) {
  m_stream->set_mode(XDR_Stream::XDR_DECODE);
  routine(m_stream, argument);
}

void XRPC_Server_Dispatcher::reply(void* result, XDR_Routine routine) { send_reply(SUCCESS, result, routine); }

void XRPC_Server_Dispatcher::send_reply(int32_t status, void* result, XDR_Routine routine) {
  // Set before anything is encoded, so a reply that fails halfway still counts as sent and
  // handle_request does not add a second one.
  m_reply_sent = true;
  // A one-way call gets no reply at all, whatever its member.
  if (xrpc_call_oneway(m_header.call_id)) return;
  m_stream->set_mode(XDR_Stream::XDR_ENCODE);
  // A reply carries its status in the call_id field; the hash and tick are not written for this
  // type.
  xrpc_header header{m_header.xid, XRPC_REPLY, static_cast<uint32_t>(status), 0, 0};
  try {
    xrpc_header_routine(m_stream, &header);
    routine(m_stream, result);
  } catch (const XRPC_XDR_Error&) {
    // A result that cannot be encoded must not go out as a partial reply, so the record is given
    // up before the error goes on to the caller.
    if (auto* tcp = dynamic_cast<XRPC_TCP_Stream*>(m_stream)) tcp->abandon_record();
    throw;
  }
  m_stream->end_record();
}

// Handles one request. A refused call is answered with a status and returns normally, so the
// connection loop goes on to the next record; an exception leaves that loop and ends the
// connection.
void XRPC_Server_Dispatcher::handle_request(XDR_Stream* stream) {
  stream->begin_record();
  stream->set_mode(XDR_Stream::XDR_DECODE);
  m_header = xrpc_header{};
  xrpc_header_full(stream, &m_header);
  // The header routine has already thrown on unknown types; this check also turns away XRPC_REPLY,
  // which decodes correctly but is no request.
  if (m_header.type != XRPC_CALL && m_header.type != XRPC_CALL_HASH && m_header.type != XRPC_CALL_HASH_TICK) {
    xrpc_trace(0, "SrvDisp.0x%x, invalid packet type %d\n", address(), static_cast<int>(m_header.type));
    throw XRPC_Error("invalid XRPC packet type");
  }

  // The member is a reference to m_stream itself, so the pointer is cleared on every way out,
  // exceptions included, and never outlasts the request.
  struct Forget {
    XDR_Stream*& stream;
    ~Forget() { stream = nullptr; }
  } forget{m_stream};
  m_stream = stream;

  const uint32_t call_id = m_header.call_id;
  const uint32_t module = xrpc_call_module(call_id);
  const uint32_t interface = xrpc_call_interface(call_id);
  const uint32_t member = xrpc_call_member(call_id);
  const bool oneway = xrpc_call_oneway(call_id);

  if (module >= m_modules.size() || m_modules[module].desc == nullptr) {
    xrpc_trace(0, "SrvDisp.0x%x invalid module %d, call_id = 0x%x\n", address(), static_cast<int>(module), call_id);
    send_reply(INVALID_MODULE, nullptr, XDR_void);
    return;
  }
  Module_Entry& entry = m_modules[module];
  const XRPC_Module_Desc& mod = *entry.desc;
  // An interface number within range but without members counts as absent.
  if (interface >= mod.interface_count || mod.interfaces[interface].member_count == 0) {
    xrpc_trace(0, "SrvDisp.0x%x invalid interface %d, call_id = 0x%x (%s)\n", address(), static_cast<int>(interface),
               call_id, mod.name);
    send_reply(INVALID_INTERFACE, nullptr, XDR_void);
    return;
  }
  const XRPC_Interface_Desc& itf = mod.interfaces[interface];
  // Only XRPC_CALL_HASH is compared: XRPC_CALL brings no hash, and that of XRPC_CALL_HASH_TICK is
  // read but not checked.
  if (m_header.type == XRPC_CALL_HASH && m_header.hash != itf.hash) {
    xrpc_trace(0, "SrvDisp.0x%x invalid hash 0x%x, expected 0x%x, call_id = 0x%x (%s::%s)\n", address(), m_header.hash,
               itf.hash, call_id, mod.name, itf.name);
    send_reply(INVALID_HASH, nullptr, XDR_void);
    return;
  }
  if (member >= itf.member_count || itf.members[member].stub == nullptr) {
    xrpc_trace(0, "SrvDisp.0x%x invalid member %d, call_id = 0x%x (%s::%s)\n", address(), static_cast<int>(member),
               call_id, mod.name, itf.name);
    send_reply(INVALID_MEMBER, nullptr, XDR_void);
    return;
  }
  // A reference to the table slot, so a servant made on the first call is kept and serves later
  // calls on this dispatcher.
  XRPC_Interface*& servant = entry.servants[interface];
  if (servant == nullptr) servant = itf.factory != nullptr ? itf.factory(this) : nullptr;
  if (servant == nullptr) {
    xrpc_trace(0, "SrvDisp.0x%x empty servant for interface %d, call_id = 0x%x (%s)\n", address(),
               static_cast<int>(interface), call_id, mod.name);
    throw XRPC_Communication_Error();
  }
  m_reply_sent = false;
  try {
    itf.members[member].stub(this, servant);
  } catch (const XRPC_XDR_Error& e) {
    xrpc_trace(0, "SrvDisp.0x%x xdr error '%s' in stub, call_id = 0x%x (%s::%s::%s)\n", address(), e.message.c_str(),
               call_id, mod.name, itf.name, itf.members[member].name);
    // Once a reply was begun, a second one would break the one-reply-per-call rule, so the error
    // goes up instead. Before that, the arguments are to blame and the caller gets GARBAGE_ARG.
    if (m_reply_sent) throw;
    if (!oneway) send_reply(GARBAGE_ARG, nullptr, XDR_void);
  }
}
