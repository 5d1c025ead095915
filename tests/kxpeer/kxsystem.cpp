// The KX unit's answers run on one thread of its own, in the order the service's calls came.
#include "kxsystem.h"

#include <chrono>
#include <sstream>

namespace kxpeer {
namespace {

// Used both to store the file in the peer and to name it in the voice data calls, so the service
// is told a path that the peer can serve.
constexpr const char* kVoicePath = "/kx/voice/message.wav";

// The words "key=value" of a call's detail, and the words without "=" (list entries).
struct Detail {
  std::map<std::string, std::string> values;
  std::vector<std::string> entries;
  // "user=alice 5:1:2:1" gives values["user"] = "alice" and one entry "5:1:2:1". The split is at
  // the first '=', so a value may contain more of them; a repeated key keeps its last value.
  explicit Detail(const std::string& text) {
    std::istringstream in(text);
    for (std::string w; in >> w;) {
      size_t at = w.find('=');
      if (at == std::string::npos)
        entries.push_back(w);
      else
        values[w.substr(0, at)] = w.substr(at + 1);
    }
  }
  // The fallback is only for a missing key.
  long number(const std::string& key, long fallback = -1) const {
    auto it = values.find(key);
    return it == values.end() ? fallback : std::stol(it->second);
  }
  std::string text(const std::string& key) const {
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
  }
};

}  // namespace

// The thread starts last, when the file, the block size and the members that run() uses are in
// place.
Kx_Unit::Kx_Unit(std::string name, std::vector<uint8_t> voice_file) : m_name(std::move(name)) {
  m_peer.add_file(kVoicePath, voice_file);
  m_peer.set_block_size(64 * 1024);
  m_thread = std::thread(&Kx_Unit::run, this);
}

// The lock is released before the join, since run() needs it to see m_stop. An idle thread notices
// within about 200 ms. The join must come before the members go, because the thread uses the peer
// and the locks.
Kx_Unit::~Kx_Unit() {
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_stop = true;
  }
  m_thread.join();
}

// For a known name this replaces the domain and the mails but keeps the availability and the
// counters. Nothing is sent; register_users() does that.
void Kx_Unit::add_user(const std::string& name, const std::string& domain, const std::vector<Voice_Mail>& mails) {
  std::lock_guard<std::mutex> g(m_lock);
  Kx_User& u = m_users[name];
  u.name = name;
  u.domain = domain;
  u.mails = mails;
}

// Clears the last answer before sending: done afterwards, it could wipe out a quick reply. m_send
// is released before the wait, because the unit's thread may need it for a list before it gets to
// the greeting's answer.
int Kx_Unit::greet(uint16_t port, const std::string& login, const std::string& domain, const std::string& password,
                   int timeout_ms) {
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_unit = -1;
    m_greeting_status = -1;
  }
  {
    std::lock_guard<std::mutex> s(m_send);
    if (!m_peer.connect(port) || !m_peer.send_greeting(m_name, login, domain, password)) return -1;
  }
  std::unique_lock<std::mutex> g(m_lock);
  // The wait gives up m_lock, so handle() can store the status; run() then notifies.
  if (!m_changed.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return m_greeting_status >= 0; })) return -1;
  // Status 0 with unit 7 returns 7; a positive status returns -1 at once.
  return m_greeting_status == 0 ? m_unit.load() : -1;
}

// Copies the names under m_lock and sends without it, so answers can be handled while later users
// are still being registered. m_lock and m_send are nowhere held together, which rules out a
// deadlock between them. False before an accepted greeting, or at the first failed send; the users
// before that one have been sent.
bool Kx_Unit::register_users() {
  std::vector<std::pair<std::string, std::string>> names;
  int unit;
  {
    std::lock_guard<std::mutex> g(m_lock);
    unit = m_unit;
    for (const auto& [name, u] : m_users) names.emplace_back(name, u.domain);
  }
  if (unit < 0) return false;
  std::lock_guard<std::mutex> s(m_send);
  for (const auto& [name, domain] : names)
    if (!m_peer.send_register(static_cast<uint16_t>(unit), name, domain)) return false;
  return true;
}

// Mails, counters and unit id stay, so available_users() counts only the answers that come after
// this.
void Kx_Unit::forget_availability() {
  std::lock_guard<std::mutex> g(m_lock);
  for (auto& [name, u] : m_users) u.available = false;
}

// Returns copies in name order, which the caller may read without the lock.
std::vector<Kx_User> Kx_Unit::users() {
  std::lock_guard<std::mutex> g(m_lock);
  std::vector<Kx_User> out;
  for (const auto& [name, u] : m_users) out.push_back(u);
  return out;
}

// Takes m_lock, as the other counting methods do, so none of them may be called in a wait_for()
// predicate, which already holds it; use users_locked() there.
size_t Kx_Unit::available_users() {
  std::lock_guard<std::mutex> g(m_lock);
  size_t n = 0;
  for (const auto& [name, u] : m_users) n += u.available ? 1 : 0;
  return n;
}

size_t Kx_Unit::requested_mails() {
  std::lock_guard<std::mutex> g(m_lock);
  size_t n = 0;
  // Counts mails, not requests: one mail asked for three times adds 1.
  for (const auto& [name, u] : m_users)
    for (const Voice_Mail& m : u.mails) n += m.data_requests > 0 ? 1 : 0;
  return n;
}

size_t Kx_Unit::calls_seen() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_handled;
}

size_t Kx_Unit::count(const std::string& member) {
  std::lock_guard<std::mutex> g(m_lock);
  auto it = m_counts.find(member);
  return it == m_counts.end() ? 0 : it->second;
}

// next is the number of calls already taken, so each is handled once and in order. The wait ends
// with the first new call or after 200 ms; its result is not needed, as a time-out just gives an
// empty list and another look at m_stop.
void Kx_Unit::run() {
  size_t next = 0;
  for (;;) {
    {
      std::lock_guard<std::mutex> g(m_lock);
      if (m_stop) return;
    }
    m_peer.wait_calls(next + 1, 200);
    for (const Received_Call& call : m_peer.calls_since(next)) {
      ++next;
      // Called without m_lock, which handle() takes itself. Counting comes after it, so whoever
      // sees a call counted also sees its effects.
      handle(call);
      std::lock_guard<std::mutex> g(m_lock);
      ++m_handled;
      ++m_counts[call.member];
      m_changed.notify_all();
    }
    std::lock_guard<std::mutex> g(m_lock);
    m_changed.notify_all();  // predicates on time-independent state are checked again
  }
}

// Takes a copy of the user, so m_lock is not needed. m_send is held from the first part to the end
// mark, which keeps voice data calls from going out in between. 250 mails go as 100, 100 and 50; a
// list with none left sends only the end mark.
bool Kx_Unit::send_list(const Kx_User& user) {
  std::vector<Mail_Entry> entries;
  for (const Voice_Mail& m : user.mails)
    if (m.state != VMS_DELETED) entries.push_back(Mail_Entry{m.mail_id, m.sequence, m.state, m.user_data});
  std::lock_guard<std::mutex> s(m_send);
  const auto unit = static_cast<uint16_t>(m_unit);
  // A KX unit sends long lists in parts.
  for (size_t at = 0; at < entries.size(); at += 100) {
    std::vector<Mail_Entry> part(entries.begin() + static_cast<long>(at),
                                 entries.begin() + static_cast<long>(std::min(entries.size(), at + 100)));
    if (!m_peer.send_mail_info(unit, user.name, part)) return false;
  }
  return m_peer.send_no_more(unit, user.name);
}

void Kx_Unit::handle(const Received_Call& call) {
  const Detail d(call.detail);
  if (call.member == "respondToGreeting") {
    std::lock_guard<std::mutex> g(m_lock);
    // Without a unit the id is -1, and without a status the greeting counts as refused.
    m_unit = static_cast<int>(d.number("unit"));
    m_greeting_status = static_cast<int>(d.number("status", 1));
    return;
  }
  const std::string name = d.text("user");
  if (call.member == "userRegistered") {
    Kx_User copy;
    {
      std::lock_guard<std::mutex> g(m_lock);
      auto it = m_users.find(name);
      if (it == m_users.end()) return;
      it->second.available = true;
      ++it->second.registered_answers;
      ++it->second.lists_sent;
      // The copy lets the list go out after m_lock is released, so a slow send does not hold up
      // the other methods.
      copy = it->second;
    }
    // Its list goes whenever the user is (again) available: the service starts from it.
    send_list(copy);
  } else if (call.member == "userUnavailable") {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_users.find(name);
    if (it == m_users.end()) return;
    it->second.available = false;
    ++it->second.unavailable_answers;
    it->second.last_reason = static_cast<int>(d.number("reason"));
  } else if (call.member == "requestVoiceData") {
    const auto mail = static_cast<uint32_t>(d.number("mail", 0));
    bool known = false;
    {
      std::lock_guard<std::mutex> g(m_lock);
      auto it = m_users.find(name);
      if (it == m_users.end()) return;
      for (Voice_Mail& m : it->second.mails)
        if (m.mail_id == mail && m.state != VMS_DELETED) {
          ++m.data_requests;
          known = true;
        }
    }
    if (!known) return;
    std::lock_guard<std::mutex> s(m_send);
    // Subject, text and time are derived from the mail id, so they can be predicted: mail 950
    // gives extension 100 + 50 = 150 and time 1700000950.
    m_peer.send_voice_data(static_cast<uint16_t>(m_unit), name, mail, 0, kVoicePath,
                           "Voice mail " + std::to_string(mail), "From extension " + std::to_string(100 + mail % 900),
                           1700000000u + mail);
  } else if (call.member == "updateVoiceMailInfo") {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_users.find(name);
    if (it == m_users.end()) return;
    for (const std::string& e : d.entries) {
      unsigned id = 0, seq = 0, data = 0;
      int state = 0;
      // A malformed entry is passed over and the rest still count. The sequence is read but not
      // compared.
      if (std::sscanf(e.c_str(), "%u:%u:%d:%u", &id, &seq, &state, &data) != 4) continue;
      for (Voice_Mail& m : it->second.mails) {
        if (m.mail_id != id) continue;
        // State 0 reports only the user data flag: "5:1:0:1" sets it and leaves the state alone.
        // With another state the flag can be raised but not cleared: "5:1:2:0" marks the mail read
        // and keeps the flag.
        if (state == VMS_UNDEFINED) {
          m.user_data = data != 0;
        } else {
          m.state = state;
          if (data) m.user_data = true;
        }
      }
    }
  }
}

}  // namespace kxpeer
