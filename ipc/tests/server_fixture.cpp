// The recording servant, its factory for the generated module table, and the test module.
#include "server_fixture.h"

#include "xrpc/xrpc_error.h"

// Starts the support library for the test program and supplies the servants that the dispatcher
// creates for incoming connections. Recording_Servant turns each call into one line of text in the
// shared Servant_Log, where tests wait for it; the test module instead sends replies. The log is
// shared by all connections, so its fields are changed under its lock.
static ::testing::Environment* const g_esl_environment = ::testing::AddGlobalTestEnvironment(new Esl_Environment);

// A local static is built on first use, safely across threads, and so does not depend on the order
// of static initialisation.
Servant_Log& servant_log() {
  static Servant_Log log;
  return log;
}

// The factory that the generated VMAsClient entry calls for each new connection.
XRPC_Interface* CreateVMAsClientServant() { return new Recording_Servant; }

Recording_Servant::Recording_Servant() {
  std::lock_guard<std::mutex> g(servant_log().lock);
  ++servant_log().made;
}

// Counts the release before deleting, so a waiting test can compare released with made. The
// servant must come from new and must not be touched afterwards.
void Recording_Servant::release() {
  {
    std::lock_guard<std::mutex> g(servant_log().lock);
    ++servant_log().released;
    servant_log().changed.notify_all();
  }
  delete this;
}

namespace {
// Building a std::string from a null pointer is undefined, so null gets a visible text of its own.
std::string text(const char* s) { return s == nullptr ? "(null)" : s; }
std::string user(const IPC_MSExchange::KX_User& u) { return std::to_string(u.unit_id) + ":" + text(u.name); }
}  // namespace

void Recording_Servant::sendGreeting(IPC_MSExchange::KX_Unit* a) {
  t_xrpc_upcall_context* context = xrpc_current_upcall_context();
  {
    // This scope must end before add is called: add locks the same non-recursive mutex and would
    // deadlock.
    std::lock_guard<std::mutex> g(servant_log().lock);
    servant_log().last_peer = *context->peer;
    servant_log().last_transport = context->transport;
  }
  servant_log().add("sendGreeting " + text(a->name) + " " + std::to_string(a->endpoints[0].port) + " " +
                    std::to_string(a->endpoints[1].port) + " " + text(a->adminLogin) + " " + text(a->adminDomain));
}
void Recording_Servant::registerUser(IPC_MSExchange::KX_DomainUser* a) {
  servant_log().add("registerUser " + user(a->user) + " " + text(a->domain_name));
}
void Recording_Servant::updateVoiceMailInfo(IPC_MSExchange::KX_UserMailInfo* a) {
  servant_log().add("updateVoiceMailInfo " + user(a->user) + " " + std::to_string(a->vm_info.len));
}
void Recording_Servant::noMoreVoiceMails(IPC_MSExchange::KX_User* a) { servant_log().add("noMoreVoiceMails " + user(*a)); }
void Recording_Servant::sendVoiceData(IPC_MSExchange::KX_VoiceData* a) {
  servant_log().add("sendVoiceData " + user(a->user) + " " + text(a->file_path));
}
void Recording_Servant::userUnavailable(IPC_MSExchange::KX_UnavailableUser* a) {
  servant_log().add("userUnavailable " + user(a->user) + " " + std::to_string(a->reason));
}
void Recording_Servant::ping(IPC_MSExchange::KX_Unit* a) { servant_log().add("ping " + text(a->name)); }

namespace {

class Test_Servant : public XRPC_Interface {
 public:
  void release() override { delete this; }
};

void xdr_u32(XDR_Stream* s, void* v) { XDR_u_int(s, static_cast<uint32_t*>(v)); }
void xdr_bool_value(XDR_Stream* s, void* v) { XDR_bool(s, static_cast<bool*>(v)); }
void xdr_short_text(XDR_Stream* s, void* v) { XDR_string(s, static_cast<char**>(v), 4); }

// Replies with the argument plus one, so 41 gives 42; the largest unsigned value wraps to 0.
void echo_stub(XRPC_Server_Connection* c, XRPC_Interface*) {
  uint32_t v = 0;
  c->read_args(&v, xdr_u32);
  ++v;
  c->reply(&v, xdr_u32);
}

void short_text_stub(XRPC_Server_Connection* c, XRPC_Interface*) {
  XRPC_Arg<char*> text(xdr_short_text);
  c->read_args(&text.value, xdr_short_text);
  bool ok = true;
  c->reply(&ok, xdr_bool_value);
}

XRPC_Interface* make_test_servant(XRPC_Server_Dispatcher*) { return new Test_Servant; }

// Members are numbered from 1, so entry 0 is a blank that keeps echo at index 1 and short_text at
// index 2.
const XRPC_Member_Desc test_members[] = {{nullptr, 0, nullptr}, {echo_stub, 1, "echo"}, {short_text_stub, 1, "short_text"}};
// Interface 0 is blank for the same reason. The 3 is the length of test_members with its blank
// entry and must change along with that table.
const XRPC_Interface_Desc test_interfaces[] = {{0, nullptr, nullptr, 0, nullptr},
                                               {3, make_test_servant, test_members, TEST_HASH, "ITest"}};

}  // namespace

const XRPC_Module_Desc Test_Module = {TEST_MODULE, 2, test_interfaces, "Test_Module"};
