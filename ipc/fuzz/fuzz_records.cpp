// Feeds the input to the server's dispatcher as the bytes of one connection: record marking, the
// header checks and every server stub of the KX module, until the stream ends or fails.
#include <cstdint>
#include <cstdlib>

#include "bounded_allocations.h"
#include "esl/esl_exception.h"
#include "esl/esl_memory.h"
#include "ipc/IPC_File_Transfer_io.h"
#include "ipc/IPC_MSExchange.h"
#include "memory_transport.h"
#include "xrpc/xrpc_server.h"

namespace {

class Quiet_Servant : public IPC_MSExchange::VMAsClient {
 public:
  void release() override { delete this; }
  void sendGreeting(IPC_MSExchange::KX_Unit*) override {}
  void registerUser(IPC_MSExchange::KX_DomainUser*) override {}
  void updateVoiceMailInfo(IPC_MSExchange::KX_UserMailInfo*) override {}
  void noMoreVoiceMails(IPC_MSExchange::KX_User*) override {}
  void sendVoiceData(IPC_MSExchange::KX_VoiceData*) override {}
  void userUnavailable(IPC_MSExchange::KX_UnavailableUser*) override {}
  void ping(IPC_MSExchange::KX_Unit*) override {}
};

}  // namespace

XRPC_Interface* CreateVMAsClientServant() { return new Quiet_Servant; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  limit_allocations(size);
  Memory_Transport transport;
  transport.input.assign(data, data + size);
  transport.max_read = size % 7 + 1;  // short reads too
  XRPC_TCP_Stream stream(&transport);
  XRPC_Server_Dispatcher dispatcher(&IPC_MSExchange_Module);
  dispatcher.add_module(&IPC_File_Transfer_io_Module);
  try {
    for (int i = 0; i < 1000; ++i) dispatcher.handle_request(&stream);
  } catch (const ESL_Exception&) {
  }
  return 0;
}
