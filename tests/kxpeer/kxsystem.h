// A KX unit that answers the service on its own, as a KX system does: it greets, registers its
// users, sends a user's voice-mail list (and its end) whenever the service answers that user
// available (again), serves the voice data the service asks for from one voice file, and keeps
// the state of each voice mail as the service reports it back. Built on the test peer alone.
#pragma once

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kxpeer.h"

namespace kxpeer {

// States of a voice mail on the wire.
constexpr int VMS_UNDEFINED = 0;
constexpr int VMS_UNREAD = 1;
constexpr int VMS_READ = 2;
constexpr int VMS_DELETED = 3;

struct Voice_Mail {
  uint32_t mail_id = 0;
  uint32_t sequence = 1;
  int state = VMS_UNREAD;
  bool user_data = false;  // the service said it made a message for it ("exists")
  int data_requests = 0;   // requestVoiceData calls for it
};

struct Kx_User {
  std::string name;
  std::string domain;  // the domain user name the service resolves
  std::vector<Voice_Mail> mails;
  bool available = false;
  int lists_sent = 0;
  int registered_answers = 0;
  int unavailable_answers = 0;
  int last_reason = -1;
};

class Kx_Unit {
 public:
  // voice_file is served for every voice mail under one path.
  Kx_Unit(std::string name, std::vector<uint8_t> voice_file);
  ~Kx_Unit();
  Kx_Unit(const Kx_Unit&) = delete;
  Kx_Unit& operator=(const Kx_Unit&) = delete;

  void add_user(const std::string& name, const std::string& domain, const std::vector<Voice_Mail>& mails);
  // Connects to the service (again), greets and waits for the answer: the unit id, or -1 when the
  // greeting was refused or not answered in time.
  int greet(uint16_t port, const std::string& login, const std::string& domain, const std::string& password,
            int timeout_ms);
  // Registers every user; their lists follow each answer "registered".
  bool register_users();
  // Marks a user's users unavailable on this side, as after a lost connection: their lists go
  // again when the service answers them available.
  void forget_availability();

  std::vector<Kx_User> users();
  // Users answered available, and voice mails asked for at least once.
  size_t available_users();
  size_t requested_mails();
  // Calls of the service seen so far; a member of them, counted.
  size_t calls_seen();
  size_t count(const std::string& member);
  // Waits until pred holds (checked whenever a call was handled, and at least every 200 ms).
  template <class Pred>
  bool wait_for(Pred pred, int timeout_ms) {
    std::unique_lock<std::mutex> g(m_lock);
    return m_changed.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return pred(); });
  }
  // For wait_for's predicates: the state under the unit's lock.
  const std::map<std::string, Kx_User>& users_locked() const { return m_users; }

  Peer& peer() { return m_peer; }
  int unit_id() const { return m_unit; }

 private:
  void run();
  void handle(const Received_Call& call);
  bool send_list(const Kx_User& user);

  Peer m_peer;
  std::string m_name;
  std::mutex m_send;  // one record at a time on the connection to the service
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::map<std::string, Kx_User> m_users;
  std::map<std::string, size_t> m_counts;
  size_t m_handled = 0;
  std::atomic<int> m_unit{-1};
  int m_greeting_status = -1;
  bool m_stop = false;
  std::thread m_thread;
};

}  // namespace kxpeer
