// XRPC calls over loopback against libtirpc's in the same run: one-way calls (the voice-mail-info
// call with a list of one) against libtirpc's batched one-way calls, and round trips of the
// file-read call (IFileRW recv_block, 32-byte block) against rpcgen's client and server for the
// same call (bench_tirpc_calls.cpp, apart because libtirpc's RPC headers and ours name the same
// statuses). Each pair runs in alternation; the ratio is libtirpc's time over ours (above 1 means
// ours is faster). Two more rows set both against the bare TCP traffic of the same records
// (bench_socket_floor.cpp): one send per one-way record, one blocking round trip per call.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "bench_socket_floor.h"
#include "bench_tirpc_calls.h"
#include "crew.h"
#include "paired.h"
#include "esl/esl_context.h"
#include "ipc/IPC_File_Transfer_io.h"
#include "ipc/IPC_MSExchange.h"
#include "xrpc/xdr_buffer_stream.h"
#include "xrpc/xrpc_client.h"
#include "xrpc/xrpc_error.h"
#include "xrpc/xrpc_header.h"
#include "xrpc/xrpc_server.h"

namespace {

using namespace IPC_MSExchange;
using IPC_File_Transfer_io::t_file;
using IPC_File_Transfer_io::t_recv_block;

t_ip_endpoint loopback(uint16_t port) {
  t_ip_endpoint to{};
  to.address.family = 4;
  to.address.address.ipv4 = 0x7F000001;
  to.port = port;
  return to;
}

// The calls' argument: the voice-mail info of one user with one entry.
struct One_Entry_Info {
  KX_UserMailInfo info{};
  One_Entry_Info() {
    info.user = {3, xdr_strdup("alice")};
    info.vm_info.len = 1;
    info.vm_info.val =
        static_cast<KX_UserMailInfo_vm_info_entry*>(xdr_malloc(sizeof(KX_UserMailInfo_vm_info_entry)));
    info.vm_info.val[0] = {7, 14, 1, false};
  }
  ~One_Entry_Info() { XDR_Free(&info, XDR_KX_UserMailInfo); }
  One_Entry_Info(const One_Entry_Info&) = delete;
  One_Entry_Info& operator=(const One_Entry_Info&) = delete;
};

// One-way calls over loopback (the voice-mail-info call, a list of one), counted when the server
// has handled them: from one thread, and from k_callers threads sharing the connection.
constexpr int k_callers = 4;
constexpr int k_per_round = 64;
std::atomic<uint64_t> g_handled{0};

class Counting_Servant : public VMAsClient {
 public:
  void release() override { delete this; }
  void sendGreeting(KX_Unit*) override {}
  void registerUser(KX_DomainUser*) override {}
  void updateVoiceMailInfo(KX_UserMailInfo*) override { g_handled.fetch_add(1, std::memory_order_relaxed); }
  void noMoreVoiceMails(KX_User*) override {}
  void sendVoiceData(KX_VoiceData*) override {}
  void userUnavailable(KX_UnavailableUser*) override {}
  void ping(KX_Unit*) override {}
};

void BM_OneWayCalls_ours(benchmark::State& s) {
  XRPC_TCP_Server server(0, &IPC_MSExchange_Module, nullptr);
  XRPC_LX_TCP_Client_Connection connection(loopback(server.port()), 0, 0, -1);
  VMAsClient_client_stub stub(&connection);
  One_Entry_Info one;
  KX_UserMailInfo& info = one.info;
  uint64_t start = g_handled.load();
  uint64_t sent = 0;
  for (auto _ : s) {
    stub.updateVoiceMailInfo(&info);
    ++sent;
  }
  while (g_handled.load(std::memory_order_relaxed) < start + sent) std::this_thread::yield();
  s.SetItemsProcessed(static_cast<int64_t>(sent));
}
void BM_OneWayCalls_tirpc(benchmark::State& s) { tirpc_one_way_calls(s, 1, 1); }

// The same calls from several threads on one connection: each iteration is k_per_round calls of
// each thread, the extra threads calling in step with the benchmark's own.
void BM_OneWayCallsShared_ours(benchmark::State& s) {
  XRPC_TCP_Server server(0, &IPC_MSExchange_Module, nullptr);
  XRPC_LX_TCP_Client_Connection connection(loopback(server.port()), 0, 0, -1);
  VMAsClient_client_stub stub(&connection);
  One_Entry_Info one;
  KX_UserMailInfo& info = one.info;
  const uint64_t start = g_handled.load();
  Crew crew(k_callers - 1, k_per_round, [&] { stub.updateVoiceMailInfo(&info); });
  for (auto _ : s) crew.round();
  const uint64_t sent = crew.jobs();
  crew.stop();
  while (g_handled.load(std::memory_order_relaxed) < start + sent) std::this_thread::yield();
  s.SetItemsProcessed(static_cast<int64_t>(sent));
}
void BM_OneWayCallsShared_tirpc(benchmark::State& s) { tirpc_one_way_calls(s, k_callers, k_per_round); }

// Two-way calls: a servant of IFileRW answers every recv_block with a block of k_block bytes.
constexpr size_t k_block = 32;

class Block_Servant : public IPC_File_Transfer_io::IFileRW {
 public:
  void release() override { delete this; }
  void open(IPC_File_Transfer_io::t_open_result*, IPC_File_Transfer_io::t_open*) override {}
  bool close(t_file*) override { return true; }
  void open_async(IPC_File_Transfer_io::t_open_async*) override {}
  void close_async(IPC_File_Transfer_io::t_close_async*) override {}
  void recv_block(t_recv_block* result, t_file*) override {
    result->ok = true;
    result->data.len = k_block;
    result->data.val = static_cast<uint8_t*>(xdr_malloc(k_block));
    std::memset(result->data.val, 0x5A, k_block);
  }
  void recv_block_size(t_recv_block*, IPC_File_Transfer_io::t_file_size*) override {}
  bool send_block(IPC_File_Transfer_io::t_send_block*) override { return true; }
  void get_length(IPC_File_Transfer_io::t_length*, t_file*) override {}
};

// The service's own table of the file-transfer module serves no IFileRW (the KX system does);
// this one serves recv_block with the generated stub's steps.
void stub_recv_block(XRPC_Server_Connection* connection, XRPC_Interface* servant) {
  XRPC_Arg<t_file> arg(IPC_File_Transfer_io::XDR_t_file);
  connection->read_args(&arg.value, IPC_File_Transfer_io::XDR_t_file);
  XRPC_Arg<t_recv_block> result(IPC_File_Transfer_io::XDR_t_recv_block);
  static_cast<IPC_File_Transfer_io::IFileRW*>(servant)->recv_block(&result.value, &arg.value);
  connection->reply(&result.value, IPC_File_Transfer_io::XDR_t_recv_block);
}

XRPC_Interface* make_block_servant(XRPC_Server_Dispatcher*) { return new Block_Servant; }

const XRPC_Member_Desc k_file_rw_members[] = {
    {nullptr, 0, nullptr}, {nullptr, 0, nullptr}, {nullptr, 0, nullptr},
    {nullptr, 0, nullptr}, {nullptr, 0, nullptr}, {stub_recv_block, 1, "recv_block"},
};
const XRPC_Interface_Desc k_file_rw_interfaces[] = {
    {0, nullptr, nullptr, 0, nullptr},
    {0, nullptr, nullptr, 0, nullptr},
    {0, nullptr, nullptr, 0, nullptr},
    {6, make_block_servant, k_file_rw_members, IPC_File_Transfer_io::IFileRW_hash, "IFileRW"},
};
const XRPC_Module_Desc k_file_rw_module = {3, 4, k_file_rw_interfaces, "IPC_File_Transfer_io"};

void BM_FileReads_ours(benchmark::State& s) {
  XRPC_TCP_Server server(0, &k_file_rw_module, nullptr);
  XRPC_LX_TCP_Client_Connection connection(loopback(server.port()), 0, 0, -1);
  IPC_File_Transfer_io::IFileRW_client_stub stub(&connection);
  t_file file{4, 1};
  for (auto _ : s) {
    t_recv_block result{};
    stub.recv_block(&result, &file);
    if (result.data.len != k_block) {
      s.SkipWithError("file read failed");
      break;
    }
    XDR_Free(&result, IPC_File_Transfer_io::XDR_t_recv_block);
  }
  s.SetItemsProcessed(static_cast<int64_t>(s.iterations()));
}
void BM_FileReads_tirpc(benchmark::State& s) { tirpc_file_reads(s, k_block); }

// Bytes on the wire of a record: its data behind one record mark.
size_t record_size(void* argument, XDR_Routine routine) {
  XDR_Buffer_Stream encoded;
  encoded.set_mode(XDR_Stream::XDR_ENCODE);
  xrpc_header header{1, XRPC_CALL_HASH, 0, 0, 0};
  xrpc_header_routine(&encoded, &header);
  routine(&encoded, argument);
  return 4 + encoded.size();
}

void BM_OneWayFloor(benchmark::State& s) {
  One_Entry_Info one;
  const size_t record = record_size(&one.info, XDR_KX_UserMailInfo);
  floor_one_way_sends(s, record);
}

void BM_RoundTripFloor(benchmark::State& s) {
  t_file file{4, 1};
  const size_t request = record_size(&file, IPC_File_Transfer_io::XDR_t_file);
  t_recv_block block{};
  Block_Servant().recv_block(&block, &file);  // the reply the servant sends
  const size_t reply = record_size(&block, IPC_File_Transfer_io::XDR_t_recv_block);
  XDR_Free(&block, IPC_File_Transfer_io::XDR_t_recv_block);
  floor_round_trips(s, request, reply);
}

BENCHMARK(BM_OneWayCalls_ours)->UseRealTime();
BENCHMARK(BM_OneWayCalls_tirpc)->UseRealTime();
BENCHMARK(BM_OneWayCallsShared_ours)->UseRealTime();
BENCHMARK(BM_OneWayCallsShared_tirpc)->UseRealTime();
BENCHMARK(BM_FileReads_ours)->UseRealTime();
BENCHMARK(BM_FileReads_tirpc)->UseRealTime();
BENCHMARK(BM_OneWayFloor)->UseRealTime();
BENCHMARK(BM_RoundTripFloor)->UseRealTime();

}  // namespace

XRPC_Interface* CreateVMAsClientServant() { return new Counting_Servant; }

int main(int argc, char** argv) {
  using qvbench::Goal;
  esl_init();
  const int status = qvbench::Main(
      argc, argv,
      {{"one-way calls over loopback, voice-mail info of 1 entry", "BM_OneWayCalls_ours/real_time",
        "BM_OneWayCalls_tirpc/real_time", Goal::kSpeed, 1.0},
       {"one-way calls over loopback, 4 threads on one connection", "BM_OneWayCallsShared_ours/real_time",
        "BM_OneWayCallsShared_tirpc/real_time", Goal::kSpeed, 1.0},
       {"two-way calls over loopback, file read of 32 bytes", "BM_FileReads_ours/real_time",
        "BM_FileReads_tirpc/real_time", Goal::kSpeed, 1.5},
       {"one-way calls, ours vs one bare TCP send per record", "BM_OneWayCalls_ours/real_time",
        "BM_OneWayFloor/real_time", Goal::kSpeed, 0.0},
       {"one-way calls, libtirpc batched vs one bare TCP send per record", "BM_OneWayCalls_tirpc/real_time",
        "BM_OneWayFloor/real_time", Goal::kSpeed, 0.0},
       {"two-way calls, ours vs a bare TCP round trip", "BM_FileReads_ours/real_time",
        "BM_RoundTripFloor/real_time", Goal::kSpeed, 0.0},
       {"two-way calls, libtirpc vs a bare TCP round trip", "BM_FileReads_tirpc/real_time",
        "BM_RoundTripFloor/real_time", Goal::kSpeed, 0.0}});
  esl_fini();
  return status;
}
