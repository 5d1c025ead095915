// The activation broker: announcements per connection (a process's classes go when
// its connection ends), activations that start the server of a class and wait for
// its announcement, and the registry entries that say how a server is started.
#include "com/broker.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "activation.h"
#include "com/combase.h"
#include "registry/registry.h"
#include "scm/winsvc.h"
#include "win32/codepage.h"
#include "win32/root.h"
#include "win32/unix_socket.h"

namespace com {

namespace {

// Orders GUIDs by their raw bytes, not by field value. The set of running launches only needs a
// consistent order to test membership.
struct GuidLess {
  bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }
};

// The connection descriptor serves as identity: withdrawal, cleanup and the liveness check in Find
// all go by it. The owner is the uid the socket reported, not something the client sent.
struct Announcement {
  DWORD cookie;
  CLSID clsid;
  std::string reference;
  uid_t owner;
  int connection;
};

std::u16string GuidText(const GUID& g) {
  OLECHAR buf[40];
  StringFromGUID2(g, buf, 40);
  return buf;
}

// Reads a string value under HKEY_CLASSES_ROOT; a null name reads the key's default value. On any
// failure *out keeps what it held.
bool ReadText(const std::u16string& key, const char16_t* name, std::u16string* out) {
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
  std::vector<char16_t> buf(2048, 0);
  // The size is in bytes and leaves the last element out: 2047 characters, so 4094 bytes. A longer
  // value makes the query fail rather than come back cut.
  DWORD type = 0, size = static_cast<DWORD>((buf.size() - 1) * sizeof(char16_t));
  LSTATUS rc = RegQueryValueExW(h, name, nullptr, &type, reinterpret_cast<LPBYTE>(buf.data()), &size);
  RegCloseKey(h);
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
  // The stored size may or may not count a terminator, so trailing nulls are stripped to give the
  // same text either way. REG_EXPAND_SZ text is returned unexpanded.
  out->assign(buf.data(), size / sizeof(char16_t));
  while (!out->empty() && out->back() == 0) out->pop_back();
  return true;
}

bool KeyExists(const std::u16string& key) {
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
  RegCloseKey(h);
  return true;
}

// Words of a command line; double quotes group words with spaces.
std::vector<std::string> SplitCommandLine(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  // any records that a word has begun even if it has no characters, so a "" b gives three words,
  // the second empty. An unclosed quote runs to the end of the line.
  bool quoted = false, any = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (any) out.push_back(cur);
      cur.clear();
      any = false;
    } else {
      cur += c;
      any = true;
    }
  }
  if (any) out.push_back(cur);
  return out;
}

// Starts a server program as the activating caller, never with the broker's own rights.
pid_t Spawn(const std::vector<std::string>& words, uid_t uid, gid_t gid) {
  if (words.empty()) return -1;
  std::vector<std::string> args = words;
  args.push_back("-Embedding");
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  // found stays null when the uid has no account entry; the child then drops its supplementary
  // groups instead of loading the account's.
  getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
  pid_t pid = fork();
  // The parent leaves here with the child's pid, or -1 when fork failed. Everything below runs in
  // the child and ends in execv or _exit, which skips the exit handlers inherited from the broker.
  if (pid != 0) return pid;
  int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 1);
  }
  // Groups go first, then the gid, then the uid: once the uid is given up, the process may no
  // longer change its groups. A failed step ends the child before the program runs.
  if (geteuid() == 0 && uid != 0) {
    if ((found ? initgroups(pw.pw_name, gid) : setgroups(0, nullptr)) != 0) _exit(126);
    if (setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) _exit(126);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // execv does not search PATH, so the first word must be the program's path. A failure here is
  // not seen by Launch; Activate notices it as a child that ended.
  execv(argv[0], argv.data());
  _exit(127);
}

}  // namespace

// Shared by the broker object, the acceptor and the connection threads through a shared_ptr. The
// lock guards the lists, the counters and the stopping flag.
struct ActivationBroker::State {
  std::mutex lock;
  // Signalled on an announcement, a finished launch, a closed connection and a stop; Activate and
  // Stop wait on it.
  std::condition_variable cv;
  bool stopping = false;
  int listenFd = -1;
  std::string path;
  std::thread acceptor;
  std::set<int> connections;
  int serving = 0;  // connections whose thread still runs
  std::vector<Announcement> announcements;
  std::set<CLSID, GuidLess> launching;
  std::vector<pid_t> children;  // programs started, reaped as they end
  DWORD nextCookie = 1;
  DWORD timeoutMs = 120000;

  // The newest announcement of clsid the caller may use: its own or root's, from a
  // process whose connection has not ended (its end may not have been read yet).
  const Announcement* Find(const CLSID& clsid, uid_t caller) const {
    // New entries are appended, so walking backwards meets the newest first. The returned pointer
    // points into the vector and holds only while the lock is held and the list is unchanged.
    for (auto it = announcements.rbegin(); it != announcements.rend(); ++it) {
      if (!(it->clsid == clsid) || (it->owner != 0 && it->owner != caller)) continue;
      pollfd p{it->connection, POLLRDHUP, 0};
      if (poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) continue;
      return &*it;
    }
    return nullptr;
  }

  void Serve(int fd, ucred peer);
  HRESULT Activate(const CLSID& clsid, const ucred& peer, std::string* reference);
  HRESULT Launch(const CLSID& clsid, const ucred& peer, pid_t* child, std::u16string* service);
};

// Runs without the lock. *child is set only for a LocalServer32 program; a service leaves it
// alone, so Activate has no process to watch and relies on the announcement or the timeout.
HRESULT ActivationBroker::State::Launch(const CLSID& clsid, const ucred& peer, pid_t* child, std::u16string* service) {
  std::u16string key = u"CLSID\\" + GuidText(clsid);
  if (!KeyExists(key)) return REGDB_E_CLASSNOTREG;
  std::u16string appid, localService, parameters, program;
  if (ReadText(key, u"AppID", &appid) && ReadText(u"AppID\\" + appid, u"LocalService", &localService) &&
      !localService.empty()) {
    // The service is started on the broker's own authority, as the class asks.
    ReadText(u"AppID\\" + appid, u"ServiceParameters", &parameters);
    // Splitting by byte cannot cut a character, as UTF-8 never uses the codes of space, tab or
    // quote inside a longer sequence.
    std::vector<std::string> words = SplitCommandLine(win32::ToUtf8(parameters));
    std::vector<std::u16string> wide;
    for (auto& w : words) wide.push_back(win32::FromUtf8(w));
    std::vector<LPCWSTR> argv;
    // wide must be complete before pointers are taken, because its growth could move the strings.
    for (auto& w : wide) argv.push_back(w.c_str());
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!scm) return CO_E_SERVER_EXEC_FAILURE;
    SC_HANDLE svc = OpenServiceW(scm, localService.c_str(), SERVICE_START | SERVICE_QUERY_STATUS);
    BOOL started = svc && StartServiceW(svc, static_cast<DWORD>(argv.size()), argv.empty() ? nullptr : argv.data());
    // Read before the handles are closed, since closing them could replace the error. It covers a
    // failed open as well as a failed start.
    DWORD error = started ? 0 : GetLastError();
    if (svc) CloseServiceHandle(svc);
    CloseServiceHandle(scm);
    if (!started && error != ERROR_SERVICE_ALREADY_RUNNING) return CO_E_SERVER_EXEC_FAILURE;
    *service = localService;
    return S_OK;
  }
  if (!ReadText(key + u"\\LocalServer32", nullptr, &program) || program.empty()) return REGDB_E_CLASSNOTREG;
  pid_t pid = Spawn(SplitCommandLine(win32::ToUtf8(program)), peer.uid, peer.gid);
  if (pid < 0) return CO_E_SERVER_EXEC_FAILURE;
  *child = pid;
  return S_OK;
}

// The first caller for a class launches it; others asking meanwhile find it in launching and wait
// for the same announcement.
HRESULT ActivationBroker::State::Activate(const CLSID& clsid, const ucred& peer, std::string* reference) {
  std::unique_lock<std::mutex> l(lock);
  if (const Announcement* a = Find(clsid, peer.uid)) {
    *reference = a->reference;
    return S_OK;
  }
  pid_t child = -1;
  std::u16string service;
  bool launcher = !launching.count(clsid);
  if (launcher) {
    launching.insert(clsid);
    // Launch may take long, and the new server's announcement needs this lock to be recorded. An
    // announcement made before the lock is retaken is found by the first pass of the loop.
    l.unlock();
    HRESULT hr = Launch(clsid, peer, &child, &service);
    l.lock();
    if (FAILED(hr)) {
      launching.erase(clsid);
      cv.notify_all();
      return hr;
    }
    if (child > 0) children.push_back(child);
  }
  // Counted from here, so the time spent in Launch is not part of the timeout.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  HRESULT hr = CO_E_SERVER_EXEC_FAILURE;
  for (;;) {
    if (const Announcement* a = Find(clsid, peer.uid)) {
      *reference = a->reference;
      hr = S_OK;
      break;
    }
    if (stopping || std::chrono::steady_clock::now() >= deadline) break;
    if (!launcher && !launching.count(clsid)) break;  // the launch this waited for failed
    if (child > 0) {
      int status = 0;
      if (waitpid(child, &status, WNOHANG) == child) {
        children.erase(std::remove(children.begin(), children.end(), child), children.end());
        break;  // ended without announcing its class
      }
    }
    // The end of a child signals nothing on cv, so the wait is cut into 50 ms steps to check for
    // it.
    cv.wait_for(l, std::chrono::milliseconds(50));
  }
  if (launcher) {
    launching.erase(clsid);
    cv.notify_all();
  }
  // Servers that have ended are reaped here; running ones stay.
  for (auto it = children.begin(); it != children.end();) {
    int status = 0;
    if (waitpid(*it, &status, WNOHANG) == *it) {
      it = children.erase(it);
    } else {
      ++it;
    }
  }
  return hr;
}

// Runs on one thread per connection, answering requests in turn. A malformed or unknown request
// ends the connection through the same cleanup as a disconnect.
void ActivationBroker::State::Serve(int fd, ucred peer) {
  std::vector<std::uint8_t> body;
  while (rpc::RecvFrame(fd, &body, 8192)) {
    wire::Reader r(body.data(), body.size());
    std::uint8_t kind = r.U8();
    wire::Writer w;
    if (kind == rpc::kBrokerAnnounce) {
      CLSID clsid = r.Guid();
      std::string reference;
      ObjectReference ref;
      // Parsed only to reject a malformed reference; the text itself is what gets stored and
      // handed out.
      if (!r.Str(&reference, 4000) || !ParseObjectReference(reference, &ref)) break;
      std::lock_guard<std::mutex> l(lock);
      DWORD cookie = nextCookie++;
      announcements.push_back({cookie, clsid, reference, peer.uid, fd});
      cv.notify_all();
      w.U32(static_cast<std::uint32_t>(S_OK));
      w.U32(cookie);
    } else if (kind == rpc::kBrokerWithdraw) {
      DWORD cookie = r.U32();
      if (!r.Ok()) break;
      std::lock_guard<std::mutex> l(lock);
      // Only the announcing connection withdraws its own.
      announcements.erase(std::remove_if(announcements.begin(), announcements.end(),
                                         [&](const Announcement& a) { return a.cookie == cookie && a.connection == fd; }),
                          announcements.end());
      w.U32(static_cast<std::uint32_t>(S_OK));
    } else if (kind == rpc::kBrokerActivate) {
      CLSID clsid = r.Guid();
      if (!r.Ok()) break;
      std::string reference;
      // Activate takes the lock itself, so none may be held here. Later requests on this
      // connection are not read until it returns.
      HRESULT hr = Activate(clsid, peer, &reference);
      w.U32(static_cast<std::uint32_t>(hr));
      w.Str(reference);
    } else {
      break;
    }
    if (!rpc::SendFrame(fd, w)) break;
  }
  // Entries must go before close, all under the lock: the system may give the same descriptor
  // number to a new connection, which would then appear to own them.
  std::lock_guard<std::mutex> l(lock);
  announcements.erase(std::remove_if(announcements.begin(), announcements.end(),
                                     [&](const Announcement& a) { return a.connection == fd; }),
                      announcements.end());
  connections.erase(fd);
  close(fd);
  --serving;
  cv.notify_all();
}

ActivationBroker::ActivationBroker() : m_state(std::make_shared<State>()) {}

ActivationBroker::~ActivationBroker() { Stop(); }

void ActivationBroker::SetStartTimeout(DWORD ms) {
  std::lock_guard<std::mutex> l(m_state->lock);
  m_state->timeoutMs = ms;
}

bool ActivationBroker::Start() {
  State& s = *m_state;
  std::string dir = win32::PlatformPath("com");
  // The umask trims the mode given to mkdir, for example 01777 to 01755 under 022, so chmod sets
  // it again. A directory that already exists keeps its mode.
  if (mkdir(dir.c_str(), 01777) == 0) chmod(dir.c_str(), 01777);
  s.path = rpc::BrokerSocketPath();
  // Every local account announces and activates; what each may use is checked per call.
  int fd = win32::ListenUnixSocket(s.path, 0666, 64);
  if (fd < 0) return false;
  s.listenFd = fd;
  std::shared_ptr<State> state = m_state;
  s.acceptor = std::thread([state, fd] {
    for (;;) {
      int c = win32::AcceptUnixConnection(fd);
      if (c < 0) return;
      ucred peer{};
      socklen_t len = sizeof peer;
      // Checking stopping and adding the connection under one lock means Stop either finds the
      // connection in the set or the acceptor sees the flag and closes it.
      std::lock_guard<std::mutex> l(state->lock);
      if (state->stopping || getsockopt(c, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
        close(c);
        if (state->stopping) return;
        continue;
      }
      state->connections.insert(c);
      // Counted before the thread starts, so Stop cannot read zero while one is about to run. The
      // threads are detached, and this count stands in for joining them.
      ++state->serving;
      std::thread([state, c, peer] { state->Serve(c, peer); }).detach();
    }
  });
  return true;
}

// Does nothing when Start did not succeed or Stop has already run, as listenFd is then -1.
void ActivationBroker::Stop() {
  State& s = *m_state;
  {
    std::lock_guard<std::mutex> l(s.lock);
    if (s.listenFd < 0) return;
    s.stopping = true;
    // shutdown wakes the blocked accept while keeping the descriptor number reserved; it is closed
    // only after the acceptor has been joined.
    shutdown(s.listenFd, SHUT_RDWR);
    for (int c : s.connections) shutdown(c, SHUT_RDWR);
    s.cv.notify_all();
  }
  // Joined without the lock, which the acceptor may need to finish with a connection it has just
  // accepted.
  if (s.acceptor.joinable()) s.acceptor.join();
  std::unique_lock<std::mutex> l(s.lock);
  s.cv.wait(l, [&] { return s.serving == 0; });
  close(s.listenFd);
  s.listenFd = -1;
  unlink(s.path.c_str());
  s.announcements.clear();
  // Collects servers that have already ended; those still running are neither waited for nor
  // killed.
  for (pid_t p : s.children) waitpid(p, nullptr, WNOHANG);
}

}  // namespace com
