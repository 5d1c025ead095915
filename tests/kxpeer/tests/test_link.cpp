// The KX test peer program greets our server, is answered over the connection that the service
// opens back to its announced endpoint, and serves a voice file that our client reads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "esl/esl_context.h"
#include "piped_program.h"
#include "ipc/IPC_File_Transfer_io.h"
#include "ipc/IPC_MSExchange.h"
#include "xrpc/xrpc_client.h"
#include "xrpc/xrpc_server.h"

namespace {

using namespace IPC_MSExchange;
using namespace IPC_File_Transfer_io;

// What the servant did on behalf of the unit.
struct Link_State {
  // Guards everything below, which the servant writes and the test reads.
  std::mutex lock;
  std::condition_variable changed;
  // Both connections are opened by the greeting and outlive that call, as the voice data arrives
  // in a later one.
  std::unique_ptr<XRPC_LX_TCP_Client_Connection> server_connection;
  std::unique_ptr<XRPC_LX_TCP_Client_Connection> file_connection;
  std::vector<uint8_t> file;
  // Set when reading has ended, even early; whether the file is whole shows only in its content.
  bool file_read = false;
};

// One object for the servant and the test, made on first use; the servant itself holds no data.
Link_State& state() {
  static Link_State s;
  return s;
}

class Link_Servant : public VMAsClient {
 public:
  // The object deletes itself, so it must come from new.
  void release() override { delete this; }
  void sendGreeting(KX_Unit* unit) override {
    std::lock_guard<std::mutex> g(state().lock);
    // endpoints[0] is the peer's VMAsServer endpoint and endpoints[1] its IFileRW one, the order
    // of the greeting.
    state().server_connection = std::make_unique<XRPC_LX_TCP_Client_Connection>(unit->endpoints[0], 0, 0, -1);
    state().file_connection = std::make_unique<XRPC_LX_TCP_Client_Connection>(unit->endpoints[1], 0, 0, -1);
    VMAsServer_client_stub stub(state().server_connection.get());
    // Unit 7 and status 0 are what the test later expects in the peer's list of calls.
    KX_GreetingResponse answer{7, 0};
    stub.respondToGreeting(&answer);
  }
  // Needs a greeting before it, which opens file_connection. The lock is held for the whole
  // transfer, so the test cannot see a half-read file.
  void sendVoiceData(KX_VoiceData* data) override {
    std::lock_guard<std::mutex> g(state().lock);
    IFileRW_client_stub rw(state().file_connection.get());
    // The path is duplicated because XDR_Free below releases it, while the original belongs to the
    // incoming call.
    t_open arg{true, true, {0, xdr_strdup(data->file_path)}};
    XRPC_Arg<t_open_result> opened(XDR_t_open_result);
    rw.open(&opened.value, &arg);
    XDR_Free(&arg, XDR_t_open);
    XRPC_Arg<t_length> length(XDR_t_length);
    rw.get_length(&length.value, &opened.value.file);
    while (state().file.size() < static_cast<size_t>(length.value.length)) {
      XRPC_Arg<t_recv_block> block(XDR_t_recv_block);
      rw.recv_block(&block.value, &opened.value.file);
      // A refused or empty block adds nothing, so without this exit the loop could go on forever.
      if (!block.value.ok || block.value.data.len == 0) break;
      state().file.insert(state().file.end(), block.value.data.val, block.value.data.val + block.value.data.len);
    }
    rw.close(&opened.value.file);
    state().file_read = true;
    state().changed.notify_all();
  }
  void registerUser(KX_DomainUser*) override {}
  void updateVoiceMailInfo(KX_UserMailInfo*) override {}
  void noMoreVoiceMails(KX_User*) override {}
  void userUnavailable(KX_UnavailableUser*) override {}
  void ping(KX_Unit*) override {}
};

// The peer program with its standard input and output on pipes; told to quit at the end.
class Peer_Program : public testsupport::PipedProgram {
 public:
  Peer_Program() : PipedProgram(KXPEER_PROGRAM) {}
  // Sent here because the base class, which holds the pipes, is still whole at this point.
  ~Peer_Program() { Command("quit"); }
};

}  // namespace

// Stands outside the unnamed namespace so that other units can link to it.
XRPC_Interface* CreateVMAsClientServant() { return new Link_Servant; }

TEST(KxPeerLink, PeerExchangesAGreetingAndAFileWithOurServerAndClient) {
  {
    // The servant's record starts empty, also when the test is repeated in one process.
    std::lock_guard<std::mutex> g(state().lock);
    state().file.clear();
    state().file_read = false;
  }
  esl_init();
  {
    // Port 0 leaves the choice to the system; server.port() gives the result. The inner block ends
    // the peer and then the server before esl_fini().
    XRPC_TCP_Server server(0, &IPC_MSExchange_Module, nullptr);
    Peer_Program peer;
    // This line must be taken first, or it would be read as the answer to the first command.
    ASSERT_EQ(peer.Line().rfind("endpoints ", 0), 0u);

    std::string path = ::testing::TempDir() + "kxpeer_voice.wav";
    std::vector<uint8_t> content(5000);
    // The pattern repeats every 256 bytes, which does not divide the block size of 700, so a lost
    // or swapped block shows up in the comparison.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 11);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // peer reads it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(content.data()),
                                                 static_cast<std::streamsize>(content.size()));
    EXPECT_EQ(peer.Command("file /vm/1.wav " + path), "ok");
    EXPECT_EQ(peer.Command("blocksize 700"), "ok");
    EXPECT_EQ(peer.Command("connect " + std::to_string(server.port())), "ok");
    EXPECT_EQ(peer.Command("greet KX1 admin CORP secret"), "ok");
    // "greet" returns once the call is sent; the answer comes later on another connection.
    EXPECT_EQ(peer.Command("wait 1 10000"), "ok");
    // The id is module 0x7F, interface 2, the one-way bit 0x100 and member 2.
    EXPECT_EQ(peer.Command("calls"), "call respondToGreeting xid=1 call_id=0x7f020102 hash=0xf776ec93 unit=7 status=0");
    // Command() took only the first line, so the closing "ok" is still to be read.
    EXPECT_EQ(peer.Line(), "ok");

    EXPECT_EQ(peer.Command("voicedata 7 alice 9 0 /vm/1.wav subject text 1000"), "ok");
    {
      std::unique_lock<std::mutex> g(state().lock);
      // The predicate is checked before waiting, so a transfer that has already ended is not
      // missed.
      ASSERT_TRUE(state().changed.wait_for(g, std::chrono::seconds(10), [] { return state().file_read; }));
      EXPECT_EQ(state().file, content);
    }
    // Only new calls are printed, so open comes first; its id has no one-way bit, as it returns a
    // result. Only the start of the line is compared.
    EXPECT_EQ(peer.Command("calls").rfind("call open xid=1 call_id=0x3030001", 0), 0u);
    std::remove(path.c_str());
    // state() is static and would keep the connections past esl_fini(), so they are closed here.
    state().server_connection.reset();
    state().file_connection.reset();
  }
  esl_fini();
}
