// Shared by the server and client tests: the support library started for the whole program, a
// servant of VMAsClient that records what it receives, and a test module whose members reply.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "esl/esl_context.h"
#include "ipc/IPC_MSExchange.h"
#include "xrpc/xrpc_server.h"

class Esl_Environment : public ::testing::Environment {
 public:
  void SetUp() override { esl_init(); }
  void TearDown() override { esl_fini(); }
};

// What the VMAsClient servants of all connections have seen.
struct Servant_Log {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> calls;
  int made = 0;
  int released = 0;
  t_ip_endpoint last_peer{};
  uint32_t last_transport = 0;

  void add(const std::string& call) {
    std::lock_guard<std::mutex> g(lock);
    calls.push_back(call);
    changed.notify_all();
  }
  template <class Pred>
  bool wait(Pred pred, int ms = 10000) {
    std::unique_lock<std::mutex> g(lock);
    return changed.wait_for(g, std::chrono::milliseconds(ms), pred);
  }
  void reset() {
    std::lock_guard<std::mutex> g(lock);
    calls.clear();
    made = released = 0;
  }
};

Servant_Log& servant_log();

class Recording_Servant : public IPC_MSExchange::VMAsClient {
 public:
  Recording_Servant();
  void release() override;
  void sendGreeting(IPC_MSExchange::KX_Unit* pArg) override;
  void registerUser(IPC_MSExchange::KX_DomainUser* pArg) override;
  void updateVoiceMailInfo(IPC_MSExchange::KX_UserMailInfo* pArg) override;
  void noMoreVoiceMails(IPC_MSExchange::KX_User* pArg) override;
  void sendVoiceData(IPC_MSExchange::KX_VoiceData* pArg) override;
  void userUnavailable(IPC_MSExchange::KX_UnavailableUser* pArg) override;
  void ping(IPC_MSExchange::KX_Unit* pArg) override;
};

// Module 9, interface 1 (hash 0x1234): member 1 echoes an unsigned int plus one, member 2 takes
// a string of at most 4 characters and replies true.
constexpr uint32_t TEST_MODULE = 9;
constexpr uint32_t TEST_HASH = 0x1234;
extern const XRPC_Module_Desc Test_Module;
