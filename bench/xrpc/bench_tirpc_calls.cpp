// The libtirpc side of the call benchmark.
#include "bench_tirpc_calls.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "crew.h"
#include "kxp_filerw.h"
#include "kxp_wire.h"

// rpcgen's server dispatch of the program (its header does not declare it).
extern "C" void kxp_filerw_prog_1(struct svc_req* request, SVCXPRT* transport);

namespace {

constexpr u_long k_one_way_program = 0x20000777;
std::atomic<uint64_t> g_handled{0};
std::atomic<size_t> g_block{32};

// Procedure 1: a voice-mail-info list, one-way (no reply); any other: answered with nothing.
void one_way_dispatch(svc_req* request, SVCXPRT* transport) {
  if (request->rq_proc != 1) {
    svc_sendreply(transport, reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void)), nullptr);
    return;
  }
  kxp_KX_UserMailInfo info{};
  if (svc_getargs(transport, reinterpret_cast<xdrproc_t>(xdr_kxp_KX_UserMailInfo), reinterpret_cast<char*>(&info)))
    g_handled.fetch_add(1, std::memory_order_relaxed);
  svc_freeargs(transport, reinterpret_cast<xdrproc_t>(xdr_kxp_KX_UserMailInfo), reinterpret_cast<char*>(&info));
}

struct Ports {
  uint16_t one_way;
  uint16_t file_rw;
};

// Both ONC RPC servers are registered before one thread runs svc_run for the rest of the program.
const Ports& server_ports() {
  static const Ports ports = [] {
    SVCXPRT* one_way = svctcp_create(RPC_ANYSOCK, 0, 0);
    svc_register(one_way, k_one_way_program, 1, one_way_dispatch, 0);
    SVCXPRT* file_rw = svctcp_create(RPC_ANYSOCK, 0, 0);
    svc_register(file_rw, KXP_FILERW_PROG, KXP_FILERW_VERS, kxp_filerw_prog_1, 0);
    std::thread([] { svc_run(); }).detach();
    return Ports{static_cast<uint16_t>(one_way->xp_port), static_cast<uint16_t>(file_rw->xp_port)};
  }();
  return ports;
}

CLIENT* connect(uint16_t port, u_long program, u_long version) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  int socket_fd = RPC_ANYSOCK;
  return clnttcp_create(&address, program, version, &socket_fd, 0, 0);
}

}  // namespace

// The server procedure that rpcgen's dispatch calls, and the release of its result.
extern "C" bool_t kxp_recv_block_1_svc(kxp_t_file*, kxp_t_recv_block* result, struct svc_req*) {
  const size_t block = g_block.load(std::memory_order_relaxed);
  result->ok = TRUE;
  result->data.data_len = static_cast<u_int>(block);
  result->data.data_val = static_cast<char*>(std::malloc(block));
  std::memset(result->data.data_val, 0x5A, block);
  return TRUE;
}

extern "C" int kxp_filerw_prog_1_freeresult(SVCXPRT*, xdrproc_t routine, caddr_t result) {
  xdr_free(routine, result);
  return TRUE;
}

void tirpc_one_way_calls(benchmark::State& state, int callers, int per_round) {
  CLIENT* client = connect(server_ports().one_way, k_one_way_program, 1);
  if (client == nullptr) {
    state.SkipWithError("clnttcp_create failed");
    return;
  }
  kxp_vm_info_entry entry{7, 14, 1, 0};
  kxp_KX_UserMailInfo info{};
  info.user = {3, const_cast<char*>("alice")};
  info.vm_info.vm_info_len = 1;
  info.vm_info.vm_info_val = &entry;
  // Batched: a zero time-out and no result routine queue the call in the record stream and return.
  timeval zero{0, 0};
  auto call = [&] {
    clnt_call(client, 1, reinterpret_cast<xdrproc_t>(xdr_kxp_KX_UserMailInfo), reinterpret_cast<char*>(&info),
              nullptr, nullptr, zero);
  };
  uint64_t start = g_handled.load();
  uint64_t sent = 0;
  if (callers == 1 && per_round == 1) {
    for (auto _ : state) {
      call();
      ++sent;
    }
  } else {
    Crew crew(callers - 1, per_round, call);
    for (auto _ : state) crew.round();
    sent = crew.jobs();
  }
  // A two-way call sends what is queued and waits for its answer; then every call has arrived.
  timeval wait{25, 0};
  clnt_call(client, 0, reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void)), nullptr,
            reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void)), nullptr, wait);
  while (g_handled.load(std::memory_order_relaxed) < start + sent) std::this_thread::yield();
  clnt_destroy(client);
  state.SetItemsProcessed(static_cast<int64_t>(sent));
}

void tirpc_file_reads(benchmark::State& state, size_t block) {
  g_block = block;
  CLIENT* client = connect(server_ports().file_rw, KXP_FILERW_PROG, KXP_FILERW_VERS);
  if (client == nullptr) {
    state.SkipWithError("clnttcp_create failed");
    return;
  }
  kxp_t_file file{4, 1};
  for (auto _ : state) {
    kxp_t_recv_block result{};
    if (kxp_recv_block_1(&file, &result, client) != RPC_SUCCESS || result.data.data_len != block) {
      state.SkipWithError("file read failed");
      break;
    }
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_kxp_t_recv_block), reinterpret_cast<char*>(&result));
  }
  clnt_destroy(client);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
