// The service control manager. Clients connect to the daemon's socket; each connection has a
// thread that serves its requests and owns the handles it opened. Each service process has a
// monitor thread that reads its status reports and sees it end. One lock guards the state.
#include "manager.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "handles.h"
#include "launch.h"
#include "logon/logon.h"
#include "registry/registry.h"
#include "service_db.h"
#include "wire.h"
#include "win32/codepage.h"
#include "win32/errors.h"
#include "win32/identity.h"
#include "win32/root.h"
#include "win32/strings.h"
#include "win32/sync.h"
#include "win32/unix_socket.h"

namespace veltraned {

namespace {

using Clock = std::chrono::steady_clock;
using scm::wire::Reader;
using scm::wire::Writer;

// The service the daemon provides itself: the endpoint mapper and activation broker of COM.
constexpr const char16_t* kRpcss = u"RPCSS";

// Makes the key under which a service is kept in services_ and in handles. Only ASCII a to z
// change, so "RpcSs" becomes "RPCSS" and other letters stay as they are. A name has to pass
// through here before it is compared with a key.
std::u16string Fold(const std::u16string& s) {
  std::u16string out = s;
  for (auto& c : out)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  return out;
}

// What the daemon knows of a service beyond its stored configuration. An entry comes into being
// with the first services_[key] and starts out stopped, with no process. It goes away in
// RemoveIfDone, so a reference to it must not be used after that call.
struct Runtime {
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
  // 0 while no process exists. It is cleared in Exited, after the process was waited for, so a
  // nonzero pid with state STOPPED does not count as stopped.
  pid_t pid = 0;
  int channel = -1;
  // Set when the daemon asks for the stop; Exited then does not treat the end of the process as a
  // failure.
  bool stop_requested = false;
  bool reported_stopped = false;  // the process said STOPPED; the state shows it once the process ended
  std::vector<std::u16string> args;  // of the last start, used again by a restart
  // Failures in a row, which choose the failure action; back to 0 when the last one is longer ago
  // than the reset period.
  unsigned failures = 0;
  Clock::time_point last_failure{};
  std::uint64_t generation = 0;  // of the current process; timers of an older one do nothing
  int handles = 0;               // open client handles
};

// An open handle of a client. The rights are settled when it is opened, and later requests test
// only access, not the caller's identity again.
struct Handle {
  bool manager = true;
  std::u16string key;  // folded service name
  DWORD access = 0;
};

struct Connection {
  // -1 once Serve has finished; AcceptLoop takes that as the sign that the thread can be joined.
  int fd = -1;
  uid_t peer_uid = 0;
  gid_t peer_gid = 0;
  pid_t peer_pid = 0;
  // The ids mean something only within this connection, so a client cannot use a handle that
  // another one opened.
  std::map<std::uint32_t, Handle> handles;
  std::uint32_t next = 1;
};

// A delayed action on one process of a service. When it comes due, TimerLoop compares generation
// with the service's current one and does nothing if they differ.
struct Timer {
  Clock::time_point when;
  enum Kind { Restart, Kill } kind;
  std::u16string key;
  std::uint64_t generation;
};

class ServiceManager final : public Component {
 public:
  explicit ServiceManager(const Options& o) : options_(o) {}
  const char* Name() const override { return "service control manager"; }
  bool Start() override;
  void Stop() override;

 private:
  void AcceptLoop();
  void Serve(std::shared_ptr<Connection> conn);
  void TimerLoop();
  void Monitor(std::u16string key, std::uint64_t generation, int channel, pid_t pid);

  // Requests (lock held). Each returns a Win32 error and writes the reply's body.
  DWORD OpenManager(Connection& c, Reader& r, Writer& out);
  DWORD OpenService(Connection& c, Reader& r, Writer& out);
  // The requests that take the lock may release it for a while. After such a gap, what was read
  // before it has to be read again.
  DWORD CreateService(Connection& c, Reader& r, Writer& out, std::unique_lock<std::mutex>& lock);
  DWORD CloseHandle(Connection& c, std::uint32_t id);
  DWORD Delete(Connection& c, Reader& r);
  DWORD QueryStatus(Connection& c, Reader& r, Writer& out);
  DWORD QueryConfig(Connection& c, Reader& r, Writer& out);
  DWORD QueryConfig2(Connection& c, Reader& r, Writer& out);
  DWORD ChangeConfig(Connection& c, Reader& r, std::unique_lock<std::mutex>& lock);
  DWORD ChangeConfig2(Connection& c, Reader& r);
  DWORD StartRequest(Connection& c, Reader& r, std::unique_lock<std::mutex>& lock);
  DWORD Control(Connection& c, Reader& r, Writer& out);
  DWORD Enum(Connection& c, Reader& r, Writer& out);
  DWORD Lock(Connection& c, Reader& r, Writer& out);
  DWORD Unlock(Connection& c, Reader& r);

  // Starts a service and, first, its dependencies (waiting until each runs).
  DWORD StartService(const std::u16string& key, const std::vector<std::u16string>& args,
                     std::unique_lock<std::mutex>& lock, std::set<std::u16string>& starting);
  void Exited(const std::u16string& key, std::uint64_t generation);
  void RemoveIfDone(const std::u16string& key);
  DWORD CheckAccount(const std::u16string& account, const std::u16string* password);
  bool ReadConfig(const std::u16string& key, ServiceConfig* out);
  void WriteStatus(const std::u16string& key, Writer& out);
  // Reads the handle id from the request and returns null unless it names an open handle of the
  // wanted kind. The pointer leads into the connection's map and ends with the handle.
  Handle* FindHandle(Connection& c, Reader& r, bool manager);
  bool Identity(Connection& c, Reader& r, uid_t* uid);
  void Schedule(Timer t);

  const Options options_;
  std::mutex mu_;
  // Waited on by StartService for a dependency and by Stop for the processes and monitor threads;
  // whoever changes such a state has to notify.
  std::condition_variable cv_;  // any change of a service's state
  bool stopping_ = false;
  int listen_fd_ = -1;
  std::thread accept_thread_, timer_thread_;
  std::list<std::pair<std::thread, std::shared_ptr<Connection>>> clients_;
  // Monitor threads are detached and use this object, so Stop must see 0 here before the object
  // may go.
  int monitors_ = 0;  // monitor threads still running
  // By folded name. Also holds an entry for RPCSS, whose pid is the daemon's own.
  std::map<std::u16string, Runtime> services_;
  std::vector<Timer> timers_;
  std::condition_variable timer_cv_;
  // The connection that holds the service database lock, or null. Serve clears it when that
  // connection ends, so it does not outlive its Connection.
  Connection* lock_owner_ = nullptr;
  std::uint32_t lock_id_ = 0, next_lock_ = 1;
};

// ---- Start and stop of the component ----

bool ServiceManager::Start() {
  // Anyone may connect; every request is checked against the caller's identity.
  listen_fd_ = win32::ListenUnixSocket(scm::detail::ManagerSocketPath(), 0666, 64);
  // On failure no thread has been started yet; Stop can still be called, since it tests the
  // descriptor and each thread first.
  if (listen_fd_ < 0) return false;
  Runtime& rpcss = services_[Fold(kRpcss)];
  rpcss.status = {SERVICE_WIN32_SHARE_PROCESS, SERVICE_RUNNING, 0, 0, 0, 0, 0};
  // With the daemon's own pid RPCSS counts as running, and Stop has to leave out this pid so that
  // it neither waits for nor kills itself.
  rpcss.pid = getpid();
  // The timers must run before the first service starts, since a service started below may fail or
  // report its stop while this function still waits for a dependency.
  timer_thread_ = std::thread([this] { TimerLoop(); });
  // The services set to start automatically, each after its dependencies.
  {
    std::unique_lock<std::mutex> lock(mu_);
    for (auto& name : ServiceNames()) {
      ServiceConfig c;
      if (!ReadService(name, &c) || c.start != SERVICE_AUTO_START || c.marked_for_delete) continue;
      std::set<std::u16string> starting;
      auto it = services_.find(Fold(c.name));
      // An earlier service in the list may already have started this one as its dependency.
      if (it != services_.end() && it->second.status.dwCurrentState != SERVICE_STOPPED) continue;
      // The result is not looked at: a service that cannot start does not keep the others or the
      // daemon from starting.
      StartService(Fold(c.name), {}, lock, starting);
    }
  }
  // Clients that connect during the automatic start wait in the socket's backlog and are served
  // from here on.
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void ServiceManager::Stop() {
  {
    std::unique_lock<std::mutex> lock(mu_);
    // From here on a service that ends is not a failure, so Exited runs no failure action for it.
    stopping_ = true;
    // Every running service is asked to stop, and killed when it has not ended in time.
    for (auto& [key, rt] : services_) {
      if (!rt.pid || rt.pid == getpid()) continue;
      rt.stop_requested = true;
      // The stop goes out whatever controls the service said it accepts; one that does not act on
      // it is killed at the deadline.
      if (rt.channel >= 0) scm::wire::SendFrame(rt.channel, Writer().U32(scm::wire::kChanControl).U32(SERVICE_CONTROL_STOP).bytes());
    }
    auto deadline = Clock::now() + std::chrono::milliseconds(options_.stop_timeout_ms);
    auto running = [&] {
      for (auto& [key, rt] : services_)
        if (rt.pid && rt.pid != getpid()) return true;
      return false;
    };
    // Waiting releases the lock, which the monitor threads need to record that their processes
    // ended. One deadline covers all services together: with the default it is 30 seconds in all,
    // not for each.
    cv_.wait_until(lock, deadline, [&] { return !running(); });
    for (auto& [key, rt] : services_)
      if (rt.pid && rt.pid != getpid()) kill(rt.pid, SIGKILL);
    // After SIGKILL the channels close, the monitors reap their processes and count themselves
    // out.
    cv_.wait(lock, [&] { return monitors_ == 0; });
  }
  timer_cv_.notify_all();
  // Shutting the socket down wakes the accept thread. It is joined before the clients are
  // collected, so that no new one can be added after the swap.
  if (listen_fd_ >= 0) shutdown(listen_fd_, SHUT_RDWR);
  if (accept_thread_.joinable()) accept_thread_.join();
  if (timer_thread_.joinable()) timer_thread_.join();
  std::list<std::pair<std::thread, std::shared_ptr<Connection>>> clients;
  {
    std::lock_guard<std::mutex> g(mu_);
    clients.swap(clients_);
    // Ends the blocking read of each Serve thread. The joins come after the lock is released,
    // because Serve takes the lock once more to close its handles.
    for (auto& [t, c] : clients) shutdown(c->fd, SHUT_RDWR);
  }
  cv_.notify_all();
  for (auto& [t, c] : clients) t.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  unlink(scm::detail::ManagerSocketPath().c_str());
}

void ServiceManager::AcceptLoop() {
  for (;;) {
    // Waits out a shortage of descriptors: callers that used them up do not end the service.
    int fd = win32::AcceptUnixConnection(listen_fd_);
    if (fd < 0) return;
    auto conn = std::make_shared<Connection>();
    conn->fd = fd;
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel supplies the peer's uid, gid and pid as of the connect, so they do not rest on
    // anything the client sends. A connection without them is closed.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      close(fd);
      continue;
    }
    conn->peer_uid = cred.uid;
    conn->peer_gid = cred.gid;
    conn->peer_pid = cred.pid;
    std::lock_guard<std::mutex> g(mu_);
    if (stopping_) {
      close(fd);
      return;
    }
    // Threads of connections that ended are joined here, so the list stays short.
    for (auto it = clients_.begin(); it != clients_.end();) {
      // Serve sets fd to -1 under the lock as its last step, so the join cannot wait on a thread
      // that still needs the lock held here.
      if (it->second->fd < 0) {
        it->first.join();
        it = clients_.erase(it);
      } else {
        ++it;
      }
    }
    // The thread and the list share the Connection, so it stays alive until Serve has returned and
    // the entry is erased.
    clients_.emplace_back(std::thread([this, conn] { Serve(conn); }), conn);
  }
}

// Answers one request at a time per connection: read a frame, handle it under the lock, reply. The
// reply is the error code followed by what the handler wrote. Some handlers write a body and still
// return an error, as Control does with the status.
void ServiceManager::Serve(std::shared_ptr<Connection> conn) {
  std::string body;
  while (scm::wire::RecvFrame(conn->fd, &body)) {
    Reader r(body);
    Writer out;
    std::uint32_t op = 0;
    // Stays as the answer when the frame is too short for an operation number or the number is
    // unknown; the connection goes on.
    DWORD error = ERROR_INVALID_PARAMETER;
    std::unique_lock<std::mutex> lock(mu_);
    if (r.U32(&op)) {
      switch (op) {
        case scm::wire::kOpenManager: error = OpenManager(*conn, r, out); break;
        case scm::wire::kOpenService: error = OpenService(*conn, r, out); break;
        case scm::wire::kCreateService: error = CreateService(*conn, r, out, lock); break;
        case scm::wire::kClose: {
          std::uint32_t id = 0;
          error = r.U32(&id) ? CloseHandle(*conn, id) : ERROR_INVALID_HANDLE;
          break;
        }
        case scm::wire::kDelete: error = Delete(*conn, r); break;
        case scm::wire::kQueryStatus: error = QueryStatus(*conn, r, out); break;
        case scm::wire::kQueryConfig: error = QueryConfig(*conn, r, out); break;
        case scm::wire::kQueryConfig2: error = QueryConfig2(*conn, r, out); break;
        case scm::wire::kChangeConfig: error = ChangeConfig(*conn, r, lock); break;
        case scm::wire::kChangeConfig2: error = ChangeConfig2(*conn, r); break;
        case scm::wire::kStart: error = StartRequest(*conn, r, lock); break;
        case scm::wire::kControl: error = Control(*conn, r, out); break;
        case scm::wire::kEnum: error = Enum(*conn, r, out); break;
        case scm::wire::kLock: error = Lock(*conn, r, out); break;
        case scm::wire::kUnlock: error = Unlock(*conn, r); break;
        default: break;
      }
    }
    // The reply is sent without the lock, so a client that reads slowly holds up only its own
    // thread.
    lock.unlock();
    std::string reply = Writer().U32(error).bytes() + out.bytes();
    if (!scm::wire::SendFrame(conn->fd, reply)) break;
  }
  // The connection's handles close with it, and its lock is released.
  std::lock_guard<std::mutex> g(mu_);
  std::vector<std::uint32_t> ids;
  // CloseHandle erases from the map, so the ids are copied first instead of closing while
  // iterating.
  for (auto& [id, h] : conn->handles) ids.push_back(id);
  for (auto id : ids) CloseHandle(*conn, id);
  if (lock_owner_ == conn.get()) lock_owner_ = nullptr;
  close(conn->fd);
  conn->fd = -1;
}

// ---- Handles and identities ----

// The identity the rights are checked for: the peer's, or the one a root peer asserts (a server
// acting for the caller it impersonates). Nobody else may assert one.
bool ServiceManager::Identity(Connection& c, Reader& r, uid_t* uid) {
  std::uint32_t asserted = 0, u = 0, g = 0, p = 0;
  // All four numbers are read even when no identity is asserted, because they are part of the
  // request either way; of the asserted ones only the uid is used.
  if (!r.U32(&asserted) || !r.U32(&u) || !r.U32(&g) || !r.U32(&p)) return false;
  *uid = asserted && c.peer_uid == 0 ? static_cast<uid_t>(u) : c.peer_uid;
  return true;
}

Handle* ServiceManager::FindHandle(Connection& c, Reader& r, bool manager) {
  std::uint32_t id = 0;
  if (!r.U32(&id)) return nullptr;
  auto it = c.handles.find(id);
  // A service handle given where a manager handle is needed is refused like an unknown one, and
  // the other way round.
  if (it == c.handles.end() || it->second.manager != manager) return nullptr;
  return &it->second;
}

bool ServiceManager::ReadConfig(const std::u16string& key, ServiceConfig* out) {
  // RPCSS has no stored configuration to read; its values are made up here, with the daemon's own
  // program as the path. Because this goes through ReadConfig, creating a service of that name in
  // any case finds it already existing.
  if (key == Fold(kRpcss)) {
    *out = ServiceConfig{};
    out->name = kRpcss;
    out->type = SERVICE_WIN32_SHARE_PROCESS;
    out->start = SERVICE_AUTO_START;
    char self[4096] = {};
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    out->image_path = win32::FromUtf8(std::string(self, n > 0 ? static_cast<size_t>(n) : 0));
    out->account = u"LocalSystem";
    out->display_name = u"Remote Procedure Call (RPC)";
    return true;
  }
  return ReadService(key, out);
}

DWORD ServiceManager::OpenManager(Connection& c, Reader& r, Writer& out) {
  std::uint32_t access = 0;
  uid_t uid = 0;
  if (!r.U32(&access) || !Identity(c, r, &uid)) return ERROR_INVALID_PARAMETER;
  Handle h;
  // Grant settles the rights the handle will carry from the wish and from what the uid may have;
  // if it refuses, no handle is made.
  if (!scm::detail::Grant(scm::detail::MapManagerAccess(access), scm::detail::ManagerRightsFor(uid), &h.access))
    return ERROR_ACCESS_DENIED;
  std::uint32_t id = c.next++;
  c.handles[id] = h;
  out.U32(id);
  return 0;
}

DWORD ServiceManager::OpenService(Connection& c, Reader& r, Writer& out) {
  Handle* m = FindHandle(c, r, true);
  std::u16string name;
  std::uint32_t access = 0;
  uid_t uid = 0;
  if (!m) return ERROR_INVALID_HANDLE;
  if (!r.Str(&name) || !r.U32(&access) || !Identity(c, r, &uid)) return ERROR_INVALID_PARAMETER;
  ServiceConfig config;
  if (!ReadConfig(Fold(name), &config)) return ERROR_SERVICE_DOES_NOT_EXIST;
  Handle h;
  h.manager = false;
  // The key comes from the configured name, not from the spelling the client sent.
  h.key = Fold(config.name);
  if (!scm::detail::Grant(scm::detail::MapServiceAccess(access), scm::detail::ServiceRightsFor(uid), &h.access))
    return ERROR_ACCESS_DENIED;
  std::uint32_t id = c.next++;
  c.handles[id] = h;
  // This count keeps a service marked for deletion in place until CloseHandle has taken it back to
  // 0.
  services_[h.key].handles++;
  out.U32(id).U32(h.access).Str(config.name);
  return 0;
}

DWORD ServiceManager::CloseHandle(Connection& c, std::uint32_t id) {
  auto it = c.handles.find(id);
  if (it == c.handles.end()) return ERROR_INVALID_HANDLE;
  // Copied, since the key is still needed after the entry is erased.
  Handle h = it->second;
  c.handles.erase(it);
  if (!h.manager) {
    auto s = services_.find(h.key);
    if (s != services_.end() && s->second.handles > 0) s->second.handles--;
    RemoveIfDone(h.key);
  }
  return 0;
}

// A service marked for deletion goes once it is stopped and no handle is open on it.
void ServiceManager::RemoveIfDone(const std::u16string& key) {
  auto s = services_.find(key);
  // A service without a Runtime entry has neither handles nor a process, so it passes this test.
  if (s != services_.end() && (s->second.handles > 0 || s->second.pid)) return;
  ServiceConfig config;
  if (!ReadService(key, &config) || !config.marked_for_delete) return;
  RemoveService(config.name);
  if (s != services_.end()) services_.erase(s);
  cv_.notify_all();
}

// ---- Configuration ----

DWORD ServiceManager::CheckAccount(const std::u16string& account, const std::u16string* password) {
  // The system account has no password to check; LogonUserW is asked only for the others.
  if (IsLocalSystem(account)) return 0;
  std::u16string domain, user;
  SplitAccount(account, &domain, &user);
  std::u16string pw = password ? *password : std::u16string();
  HANDLE token = nullptr;
  // The logon serves as a check only: the token is closed at once, and the later start looks the
  // account up by name without a password. A missing password is tried as an empty one.
  if (!LogonUserW(user.c_str(), domain.c_str(), pw.c_str(), LOGON32_LOGON_SERVICE, LOGON32_PROVIDER_DEFAULT, &token))
    return GetLastError();
  ::CloseHandle(token);
  return 0;
}

DWORD ServiceManager::CreateService(Connection& c, Reader& r, Writer& out, std::unique_lock<std::mutex>& lock) {
  Handle* m = FindHandle(c, r, true);
  if (!m) return ERROR_INVALID_HANDLE;
  if (!(m->access & SC_MANAGER_CREATE_SERVICE)) return ERROR_ACCESS_DENIED;
  ServiceConfig config;
  std::u16string display, group, account, password;
  bool has_display = false, has_group = false, has_account = false, has_password = false;
  std::uint32_t access = 0;
  uid_t uid = 0;
  if (!r.Str(&config.name) || !r.OptStr(&has_display, &display) || !r.U32(&access) || !r.U32(&config.type) ||
      !r.U32(&config.start) || !r.U32(&config.error_control) || !r.Str(&config.image_path) ||
      !r.OptStr(&has_group, &group) || !r.List(&config.dependencies) || !r.OptStr(&has_account, &account) ||
      !r.OptStr(&has_password, &password) || !Identity(c, r, &uid))
    return ERROR_INVALID_PARAMETER;
  const std::u16string& name = config.name;
  // A backslash or slash in a name is refused, as is a name above 256 characters or an empty one.
  if (name.empty() || name.size() > 256 || name.find_first_of(u"/\\") != std::u16string::npos)
    return ERROR_INVALID_NAME;
  // The interactive flag may be added to either kind: type 0x110 leaves 0x10,
  // SERVICE_WIN32_OWN_PROCESS, and passes. Driver types do not.
  DWORD kind = config.type & ~static_cast<DWORD>(SERVICE_INTERACTIVE_PROCESS);
  if ((kind != SERVICE_WIN32_OWN_PROCESS && kind != SERVICE_WIN32_SHARE_PROCESS) ||
      config.start < SERVICE_AUTO_START || config.start > SERVICE_DISABLED ||
      config.error_control > SERVICE_ERROR_CRITICAL || config.image_path.empty())
    return ERROR_INVALID_PARAMETER;
  ServiceConfig existing;
  if (ReadConfig(Fold(name), &existing)) return existing.marked_for_delete ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS;
  config.display_name = has_display && !display.empty() ? display : name;
  for (auto& other : ServiceNames()) {
    ServiceConfig o;
    // A display name may equal neither another service's display name nor its service name. When
    // none is given, the service's own name is used and goes through the same test.
    if (ReadService(other, &o) && (win32::EqualsNoCase(o.display_name, config.display_name) ||
                                   win32::EqualsNoCase(o.name, config.display_name)))
      return ERROR_DUPLICATE_SERVICE_NAME;
  }
  config.group = group;
  // A missing account and every spelling of the system account are stored as the one name
  // "LocalSystem".
  config.account = has_account && !IsLocalSystem(account) ? account : u"LocalSystem";
  // The account is checked now, with the password, which is not kept. The logon may take a while
  // (a wrong password is answered late), so the manager serves others meanwhile.
  lock.unlock();
  DWORD checked = CheckAccount(config.account, has_password ? &password : nullptr);
  std::fill(password.begin(), password.end(), u'\0');
  lock.lock();
  if (checked) return checked;
  // Another client may have created the same name while the lock was released, so the test from
  // above is made again.
  if (ReadConfig(Fold(name), &existing)) return existing.marked_for_delete ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS;
  Handle h;
  h.manager = false;
  h.key = Fold(name);
  // The rights are settled before the service is written, so a refusal leaves nothing behind in
  // the database.
  if (!scm::detail::Grant(access, scm::detail::ServiceRightsFor(uid), &h.access)) return ERROR_ACCESS_DENIED;
  if (DWORD e = WriteService(config)) return e;
  std::uint32_t id = c.next++;
  c.handles[id] = h;
  Runtime& rt = services_[h.key];
  rt.status.dwServiceType = config.type;
  rt.handles++;
  out.U32(id).U32(h.access).Str(name);
  return 0;
}

DWORD ServiceManager::Delete(Connection& c, Reader& r) {
  Handle* h = FindHandle(c, r, false);
  if (!h) return ERROR_INVALID_HANDLE;
  if (!(h->access & DELETE)) return ERROR_ACCESS_DENIED;
  if (h->key == Fold(kRpcss)) return ERROR_ACCESS_DENIED;
  ServiceConfig config;
  if (!ReadService(h->key, &config)) return ERROR_SERVICE_DOES_NOT_EXIST;
  if (config.marked_for_delete) return ERROR_SERVICE_MARKED_FOR_DELETE;
  // The mark is stored with the configuration. From then on the service can be neither started nor
  // changed, and a new one of the same name is refused until it is gone.
  config.marked_for_delete = true;
  if (DWORD e = WriteService(config)) return e;
  // The handle used for this request still counts, so the removal itself comes when the last
  // handle closes or, if later, when the process ends.
  RemoveIfDone(h->key);
  return 0;
}

DWORD ServiceManager::QueryConfig(Connection& c, Reader& r, Writer& out) {
  Handle* h = FindHandle(c, r, false);
  if (!h) return ERROR_INVALID_HANDLE;
  if (!(h->access & SERVICE_QUERY_CONFIG)) return ERROR_ACCESS_DENIED;
  ServiceConfig config;
  if (!ReadConfig(h->key, &config)) return ERROR_SERVICE_DOES_NOT_EXIST;
  out.U32(config.type)
      .U32(config.start)
      .U32(config.error_control)
      .Str(config.image_path)
      .Str(config.group)
      .List(config.dependencies)
      .Str(config.account)
      .Str(config.display_name);
  return 0;
}

DWORD ServiceManager::QueryConfig2(Connection& c, Reader& r, Writer& out) {
  Handle* h = FindHandle(c, r, false);
  std::uint32_t level = 0;
  if (!h) return ERROR_INVALID_HANDLE;
  if (!r.U32(&level)) return ERROR_INVALID_PARAMETER;
  if (!(h->access & SERVICE_QUERY_CONFIG)) return ERROR_ACCESS_DENIED;
  ServiceConfig config;
  if (!ReadConfig(h->key, &config)) return ERROR_SERVICE_DOES_NOT_EXIST;
  if (level == SERVICE_CONFIG_DESCRIPTION) {
    // A null tells the client that there is no description, which is not the same as an empty one.
    out.OptStr(config.has_description ? config.description.c_str() : nullptr);
    return 0;
  }
  out.U32(config.reset_period)
      .OptStr(config.has_reboot_msg ? config.reboot_msg.c_str() : nullptr)
      .OptStr(config.has_command ? config.command.c_str() : nullptr)
      .U32(static_cast<std::uint32_t>(config.actions.size()));
  for (auto& a : config.actions) out.U32(static_cast<std::uint32_t>(a.Type)).U32(a.Delay);
  return 0;
}

DWORD ServiceManager::ChangeConfig(Connection& c, Reader& r, std::unique_lock<std::mutex>& lock) {
  Handle* h = FindHandle(c, r, false);
  if (!h) return ERROR_INVALID_HANDLE;
  std::uint32_t type = 0, start = 0, errctl = 0, has_deps = 0;
  std::u16string path, group, account, password, display;
  bool has_path = false, has_group = false, has_account = false, has_password = false, has_display = false;
  std::vector<std::u16string> deps;
  if (!r.U32(&type) || !r.U32(&start) || !r.U32(&errctl) || !r.OptStr(&has_path, &path) ||
      !r.OptStr(&has_group, &group) || !r.U32(&has_deps) || !r.List(&deps) || !r.OptStr(&has_account, &account) ||
      !r.OptStr(&has_password, &password) || !r.OptStr(&has_display, &display))
    return ERROR_INVALID_PARAMETER;
  // RPCSS is refused whatever the handle's rights, since it has no stored configuration to change.
  if (!(h->access & SERVICE_CHANGE_CONFIG) || h->key == Fold(kRpcss)) return ERROR_ACCESS_DENIED;
  // A copy, because the key is used again after the lock was released.
  const std::u16string key = h->key;
  // The changes, applied to the service as it stands.
  auto apply = [&](ServiceConfig& config) -> DWORD {
    // The lambda changes only the copy it is given. An error halfway through therefore leaves the
    // stored configuration as it was; only WriteService at the end saves anything.
    if (config.marked_for_delete) return ERROR_SERVICE_MARKED_FOR_DELETE;
    // SERVICE_NO_CHANGE in a number, or an absent string, leaves that field alone.
    if (type != SERVICE_NO_CHANGE) {
      DWORD kind = type & ~static_cast<DWORD>(SERVICE_INTERACTIVE_PROCESS);
      if (kind != SERVICE_WIN32_OWN_PROCESS && kind != SERVICE_WIN32_SHARE_PROCESS) return ERROR_INVALID_PARAMETER;
      config.type = type;
    }
    if (start != SERVICE_NO_CHANGE) {
      if (start < SERVICE_AUTO_START || start > SERVICE_DISABLED) return ERROR_INVALID_PARAMETER;
      config.start = start;
    }
    if (errctl != SERVICE_NO_CHANGE) {
      if (errctl > SERVICE_ERROR_CRITICAL) return ERROR_INVALID_PARAMETER;
      config.error_control = errctl;
    }
    if (has_path) {
      if (path.empty()) return ERROR_INVALID_PARAMETER;
      config.image_path = path;
    }
    if (has_group) config.group = group;
    if (has_deps) config.dependencies = deps;
    if (has_display && !display.empty()) {
      for (auto& other : ServiceNames()) {
        ServiceConfig o;
        // The service itself is left out of the search, so it may keep its display name or take
        // its own service name as one.
        if (ReadService(other, &o) && !win32::EqualsNoCase(o.name, config.name) &&
            (win32::EqualsNoCase(o.display_name, display) || win32::EqualsNoCase(o.name, display)))
          return ERROR_DUPLICATE_SERVICE_NAME;
      }
      config.display_name = display;
    }
    if (has_account) config.account = IsLocalSystem(account) ? u"LocalSystem" : account;
    return 0;
  };
  ServiceConfig config;
  if (!ReadService(key, &config)) return ERROR_SERVICE_DOES_NOT_EXIST;
  if (DWORD e = apply(config)) return e;
  // A new account or password is checked now, while others are served; the password is not kept.
  if (has_account || has_password) {
    // With only a password given, this is the account already configured, so the password is
    // checked against that one.
    std::u16string checked_account = config.account;
    lock.unlock();
    DWORD e = CheckAccount(checked_account, has_password ? &password : nullptr);
    std::fill(password.begin(), password.end(), u'\0');
    lock.lock();
    if (e) return e;
    // Reads the service afresh and applies the changes again. Saving the copy from before the gap
    // would undo what another client changed during the logon, or bring back a service deleted
    // meanwhile.
    if (!ReadService(key, &config)) return ERROR_SERVICE_DOES_NOT_EXIST;
    if (DWORD e2 = apply(config)) return e2;
  }
  return WriteService(config);
}

DWORD ServiceManager::ChangeConfig2(Connection& c, Reader& r) {
  Handle* h = FindHandle(c, r, false);
  std::uint32_t level = 0;
  if (!h) return ERROR_INVALID_HANDLE;
  if (!r.U32(&level)) return ERROR_INVALID_PARAMETER;
  if (!(h->access & SERVICE_CHANGE_CONFIG) || h->key == Fold(kRpcss)) return ERROR_ACCESS_DENIED;
  ServiceConfig config;
  if (!ReadService(h->key, &config)) return ERROR_SERVICE_DOES_NOT_EXIST;
  if (config.marked_for_delete) return ERROR_SERVICE_MARKED_FOR_DELETE;
  if (level == SERVICE_CONFIG_DESCRIPTION) {
    bool present = false;
    std::u16string text;
    if (!r.OptStr(&present, &text)) return ERROR_INVALID_PARAMETER;
    if (present) {
      // An absent text changes nothing, while an empty one removes the description. The reboot
      // message and the command below follow the same rule.
      config.has_description = !text.empty();
      config.description = text;
    }
  } else if (level == SERVICE_CONFIG_FAILURE_ACTIONS) {
    std::uint32_t reset = 0, has_actions = 0, n = 0;
    bool has_reboot = false, has_command = false;
    std::u16string reboot, command;
    // At most 64 actions are taken, which bounds the loop that follows whatever count the client
    // sends.
    if (!r.U32(&reset) || !r.OptStr(&has_reboot, &reboot) || !r.OptStr(&has_command, &command) ||
        !r.U32(&has_actions) || !r.U32(&n) || n > 64)
      return ERROR_INVALID_PARAMETER;
    std::vector<SC_ACTION> actions;
    for (std::uint32_t i = 0; i < n; ++i) {
      std::uint32_t t = 0, d = 0;
      if (!r.U32(&t) || !r.U32(&d) || t > SC_ACTION_RUN_COMMAND) return ERROR_INVALID_PARAMETER;
      actions.push_back({static_cast<int>(t), d});
    }
    // The actions and the reset period change together. A list sent with no entries clears the
    // actions, after which a failure has no consequence.
    if (has_actions) {
      config.actions = actions;
      config.reset_period = reset;
    }
    if (has_reboot) {
      config.has_reboot_msg = !reboot.empty();
      config.reboot_msg = reboot;
    }
    if (has_command) {
      config.has_command = !command.empty();
      config.command = command;
    }
  } else {
    return ERROR_INVALID_LEVEL;
  }
  return WriteService(config);
}

// ---- Status, start, controls ----

void ServiceManager::WriteStatus(const std::u16string& key, Writer& out) {
  Runtime& rt = services_[key];
  const SERVICE_STATUS& s = rt.status;
  // Nine numbers in a fixed order: the status, then the pid and the flag for running in a system
  // process. QueryStatus, Control and Enum all send them this way.
  out.U32(s.dwServiceType)
      .U32(s.dwCurrentState)
      .U32(s.dwControlsAccepted)
      .U32(s.dwWin32ExitCode)
      .U32(s.dwServiceSpecificExitCode)
      .U32(s.dwCheckPoint)
      .U32(s.dwWaitHint)
      .U32(static_cast<std::uint32_t>(rt.pid))
      .U32(key == Fold(kRpcss) ? SERVICE_RUNS_IN_SYSTEM_PROCESS : 0);
}

DWORD ServiceManager::QueryStatus(Connection& c, Reader& r, Writer& out) {
  Handle* h = FindHandle(c, r, false);
  if (!h) return ERROR_INVALID_HANDLE;
  if (!(h->access & SERVICE_QUERY_STATUS)) return ERROR_ACCESS_DENIED;
  ServiceConfig config;
  if (!ReadConfig(h->key, &config)) return ERROR_SERVICE_DOES_NOT_EXIST;
  // A fresh Runtime has a default type and a running process reports its own, so the configured
  // type is put in before the status is sent.
  services_[h->key].status.dwServiceType = config.type;
  WriteStatus(h->key, out);
  return 0;
}

DWORD ServiceManager::StartRequest(Connection& c, Reader& r, std::unique_lock<std::mutex>& lock) {
  Handle* h = FindHandle(c, r, false);
  std::vector<std::u16string> args;
  if (!h) return ERROR_INVALID_HANDLE;
  if (!r.List(&args)) return ERROR_INVALID_PARAMETER;
  if (!(h->access & SERVICE_START)) return ERROR_ACCESS_DENIED;
  // The database lock keeps only start requests of other connections out; its owner may still
  // start services.
  if (lock_owner_ && lock_owner_ != &c) return ERROR_SERVICE_DATABASE_LOCKED;
  std::set<std::u16string> starting;
  std::u16string key = h->key;  // the handle may go while the lock is released
  return StartService(key, args, lock, starting);
}

// Starts the dependencies by calling itself, waits for each to run, then launches the process. It
// returns once the process exists, in state START_PENDING, not once it runs. The caller holds the
// lock, and waiting for a dependency releases it.
DWORD ServiceManager::StartService(const std::u16string& key, const std::vector<std::u16string>& args,
                                   std::unique_lock<std::mutex>& lock, std::set<std::u16string>& starting) {
  ServiceConfig config;
  if (!ReadConfig(key, &config)) return ERROR_SERVICE_DOES_NOT_EXIST;
  if (key == Fold(kRpcss)) return ERROR_SERVICE_ALREADY_RUNNING;
  if (config.marked_for_delete) return ERROR_SERVICE_MARKED_FOR_DELETE;
  if (config.start == SERVICE_DISABLED) return ERROR_SERVICE_DISABLED;
  // Both are tested, because a Runtime may show one state while a process is still there to be
  // waited for.
  if (services_[key].status.dwCurrentState != SERVICE_STOPPED || services_[key].pid)
    return ERROR_SERVICE_ALREADY_RUNNING;
  if (!starting.insert(key).second) return ERROR_CIRCULAR_DEPENDENCY;
  // Dependencies first: each must come to run, or this one is not started.
  const std::vector<std::u16string> dependencies = config.dependencies;
  // Runs over a copy of the list, because config is read again inside the loop.
  for (auto& dep : dependencies) {
    std::u16string dkey = Fold(dep);
    if (starting.count(dkey)) return ERROR_CIRCULAR_DEPENDENCY;
    ServiceConfig dconfig;
    if (!ReadConfig(dkey, &dconfig)) return ERROR_SERVICE_DEPENDENCY_FAIL;
    Runtime& drt = services_[dkey];
    if (drt.status.dwCurrentState == SERVICE_STOPPED && !drt.pid) {
      DWORD e = StartService(dkey, {}, lock, starting);
      if (e == ERROR_CIRCULAR_DEPENDENCY) return e;
      // Already running is fine: it only means that the dependency was started by someone else.
      if (e && e != ERROR_SERVICE_ALREADY_RUNNING) return ERROR_SERVICE_DEPENDENCY_FAIL;
    }
    auto deadline = Clock::now() + std::chrono::seconds(120);
    // The wait ends when the dependency runs, has fully stopped, or the daemon stops; only the
    // first lets the start go on. Each dependency gets its own 120 seconds.
    bool ok = cv_.wait_until(lock, deadline, [&] {
      const Runtime& d = services_[dkey];
      return stopping_ || d.status.dwCurrentState == SERVICE_RUNNING ||
             (d.status.dwCurrentState == SERVICE_STOPPED && !d.pid);
    });
    if (!ok || stopping_ || services_[dkey].status.dwCurrentState != SERVICE_RUNNING)
      return ERROR_SERVICE_DEPENDENCY_FAIL;
    // The service may have changed while the lock was released.
    if (!ReadConfig(key, &config) || config.marked_for_delete) return ERROR_SERVICE_DEPENDENCY_FAIL;
    if (services_[key].status.dwCurrentState != SERVICE_STOPPED || services_[key].pid)
      return ERROR_SERVICE_ALREADY_RUNNING;
  }
  Account account;
  if (DWORD e = ResolveAccount(config.account, &account)) return e;
  // The account's own registry store (its HKEY_CURRENT_USER) exists before its first start.
  if (!account.system && registry::CreateUserStore(account.uid) != ERROR_SUCCESS) return ERROR_SERVICE_LOGON_FAILED;
  std::vector<std::string> argv = SplitCommandLine(config.image_path);
  Launched launched;
  // Launch returns only after the exec has succeeded or failed, so a missing program is reported
  // to the caller and leaves the service's state unchanged.
  if (DWORD e = Launch(argv, account, &launched)) return e;
  Runtime& rt = services_[key];
  rt.pid = launched.pid;
  rt.channel = launched.channel;
  rt.stop_requested = false;
  rt.reported_stopped = false;
  rt.args = args;
  // Must change before the monitor starts, which is given the new number; timers set for an
  // earlier process then no longer fit.
  rt.generation++;
  rt.status = {config.type, SERVICE_START_PENDING, 0, 0, 0, 0, 2000};
  // The arguments of the main function: the service's name first, never on the command line.
  std::vector<std::u16string> main_args{config.name};
  main_args.insert(main_args.end(), args.begin(), args.end());
  // The first frame on the channel, sent before the lock is released, so the arguments precede any
  // control. With args {"x"}, service "Foo" gets "Foo", "x".
  scm::wire::SendFrame(rt.channel, Writer().U32(scm::wire::kChanArgs).List(main_args).bytes());
  // Counted before the thread exists, so Stop cannot see 0 while a monitor is about to begin.
  ++monitors_;
  std::thread(&ServiceManager::Monitor, this, key, rt.generation, rt.channel, rt.pid).detach();
  cv_.notify_all();
  return 0;
}

// Follows one process from its start to its end. The key, channel and pid are copies, so reading
// and waiting need no lock; it is taken only to store a report and at the end.
void ServiceManager::Monitor(std::u16string key, std::uint64_t generation, int channel, pid_t pid) {
  std::string body;
  while (scm::wire::RecvFrame(channel, &body)) {
    Reader r(body);
    std::uint32_t type = 0;
    SERVICE_STATUS st{};
    if (!r.U32(&type) || type != scm::wire::kChanStatus) continue;
    // The order of these fields is the order in which the numbers stand in the frame.
    DWORD* f[] = {&st.dwServiceType, &st.dwCurrentState, &st.dwControlsAccepted, &st.dwWin32ExitCode,
                  &st.dwServiceSpecificExitCode, &st.dwCheckPoint, &st.dwWaitHint};
    bool ok = true;
    for (DWORD* v : f) ok = ok && r.U32(v);
    // A short frame or an unknown state is passed over, and the status stays as last reported.
    if (!ok || st.dwCurrentState < SERVICE_STOPPED || st.dwCurrentState > SERVICE_PAUSED) continue;
    std::lock_guard<std::mutex> g(mu_);
    Runtime& rt = services_[key];
    if (rt.generation != generation) continue;
    rt.status = st;
    if (st.dwCurrentState == SERVICE_STOPPED) {
      // Stopped once the process has ended too, which it must do within the stop time-out.
      rt.status.dwCurrentState = SERVICE_STOP_PENDING;
      // Only the first such report sets the time limit; repeated ones do not add timers.
      if (!rt.reported_stopped)
        Schedule({Clock::now() + std::chrono::milliseconds(options_.stop_timeout_ms), Timer::Kill, key, generation});
      rt.reported_stopped = true;
    }
    cv_.notify_all();
  }
  // The channel ends with the process (or when it closes it): wait for the process itself.
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::lock_guard<std::mutex> g(mu_);
  Exited(key, generation);
  --monitors_;
  cv_.notify_all();
}

// The process ended. Without a STOPPED report it failed, and the failure actions run, unless a
// stop had been asked for.
void ServiceManager::Exited(const std::u16string& key, std::uint64_t generation) {
  // Called with the lock held, once the process has been waited for.
  Runtime& rt = services_[key];
  if (rt.generation != generation) return;
  close(rt.channel);
  rt.channel = -1;
  rt.pid = 0;
  bool reported_stop = rt.reported_stopped;
  rt.reported_stopped = false;
  rt.status.dwCurrentState = SERVICE_STOPPED;
  rt.status.dwControlsAccepted = 0;
  rt.status.dwCheckPoint = 0;
  rt.status.dwWaitHint = 0;
  // After a proper report the exit code the service gave stays in place.
  if (!reported_stop) rt.status.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
  bool failed = !reported_stop && !rt.stop_requested && !stopping_;
  if (!reported_stop)
    std::fprintf(stderr, "veltraned: service %s ended without reporting that it stopped%s\n",
                 win32::ToUtf8(key).c_str(), failed ? "" : " (after a stop request)");
  rt.stop_requested = false;
  cv_.notify_all();
  ServiceConfig config;
  if (failed && ReadService(key, &config) && !config.marked_for_delete && !config.actions.empty()) {
    auto now = Clock::now();
    // With a reset period of 60, a failure 90 seconds after the last one sets the count to 0 and
    // then to 1, so the first action applies again. INFINITE means that the count is never reset.
    if (rt.failures && config.reset_period != INFINITE &&
        now - rt.last_failure > std::chrono::seconds(config.reset_period))
      rt.failures = 0;
    rt.failures++;
    rt.last_failure = now;
    // The last action repeats. With 3 actions, failure 1 takes index 0, failure 3 index 2, and
    // failure 5 index 2 again.
    const SC_ACTION& a = config.actions[std::min<size_t>(rt.failures, config.actions.size()) - 1];
    if (a.Type == SC_ACTION_RESTART) {
      if (a.Delay == 0) {
        // Monitor already holds the lock. StartService needs a unique_lock it can release while
        // waiting, so the held lock is adopted here and given back afterwards with release, which
        // does not unlock it.
        std::unique_lock<std::mutex> held(mu_, std::adopt_lock);
        std::set<std::u16string> starting;
        StartService(key, rt.args, held, starting);
        held.release();
      } else {
        Schedule({now + std::chrono::milliseconds(a.Delay), Timer::Restart, key, rt.generation});
      }
    }
  }
  // Has to come last, since it may erase the entry that rt refers to.
  RemoveIfDone(key);
}

void ServiceManager::Schedule(Timer t) {
  // The lock must be held. The notify makes TimerLoop work out again which timer is next, as the
  // new one may come before the one it waits for.
  timers_.push_back(std::move(t));
  timer_cv_.notify_all();
}

void ServiceManager::TimerLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    auto next = Clock::time_point::max();
    for (auto& t : timers_) next = std::min(next, t.when);
    // With no timers there is no time to wait for, only a notify from Schedule or Stop.
    if (next == Clock::time_point::max())
      timer_cv_.wait(lock);
    else
      timer_cv_.wait_until(lock, next);
    if (stopping_) break;
    auto now = Clock::now();
    // The due timers are moved out first: StartService can release the lock, and others may then
    // add to timers_ while it would be iterated.
    std::vector<Timer> due;
    for (auto it = timers_.begin(); it != timers_.end();) {
      if (it->when <= now) {
        due.push_back(*it);
        it = timers_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& t : due) {
      Runtime& rt = services_[t.key];
      if (t.kind == Timer::Kill) {
        // A service that has not ended in time after a stop request is ended by force.
        if (rt.generation == t.generation && rt.pid) {
          std::fprintf(stderr, "veltraned: service %s did not end in time after a stop; killed\n",
                       win32::ToUtf8(t.key).c_str());
          kill(rt.pid, SIGKILL);
        }
      } else if (rt.generation == t.generation && !rt.pid && rt.status.dwCurrentState == SERVICE_STOPPED) {
        std::set<std::u16string> starting;
        StartService(t.key, rt.args, lock, starting);
      }
    }
  }
}

DWORD ServiceManager::Control(Connection& c, Reader& r, Writer& out) {
  Handle* h = FindHandle(c, r, false);
  std::uint32_t control = 0;
  if (!h) return ERROR_INVALID_HANDLE;
  if (!r.U32(&control)) return ERROR_INVALID_PARAMETER;
  // Each control needs its own right on the handle. Code 130 needs SERVICE_USER_DEFINED_CONTROL; a
  // code outside these groups gives 0 and is refused.
  DWORD needed = control == SERVICE_CONTROL_STOP                                         ? SERVICE_STOP
                 : control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE ? SERVICE_PAUSE_CONTINUE
                 : control == SERVICE_CONTROL_INTERROGATE                                 ? SERVICE_INTERROGATE
                 : control >= 128 && control <= 255                                       ? SERVICE_USER_DEFINED_CONTROL
                                                                                          : 0;
  if (!needed) return ERROR_INVALID_PARAMETER;
  if (!(h->access & needed)) return ERROR_ACCESS_DENIED;
  ServiceConfig config;
  if (!ReadConfig(h->key, &config)) return ERROR_SERVICE_DOES_NOT_EXIST;
  std::u16string key = h->key;
  Runtime& rt = services_[key];
  // Written before the state is tested, so the client gets the current status along with the
  // errors below. It shows the state before the control takes effect.
  WriteStatus(key, out);
  DWORD state = rt.status.dwCurrentState;
  if (state == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
  if (key == Fold(kRpcss)) return ERROR_INVALID_SERVICE_CONTROL;
  // While starting or stopping, a service gets no control at all, not even an interrogate.
  if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  DWORD accepted = rt.status.dwControlsAccepted;
  if ((control == SERVICE_CONTROL_STOP && !(accepted & SERVICE_ACCEPT_STOP)) ||
      ((control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE) &&
       !(accepted & SERVICE_ACCEPT_PAUSE_CONTINUE)))
    return ERROR_INVALID_SERVICE_CONTROL;
  if (control == SERVICE_CONTROL_STOP) {
    // A running service that depends on this one keeps it from stopping.
    for (auto& name : ServiceNames()) {
      ServiceConfig o;
      if (!ReadService(name, &o)) continue;
      auto it = services_.find(Fold(o.name));
      // A dependent that is starting, paused or stopping counts as running here; only STOPPED lets
      // the stop go ahead.
      if (it == services_.end() || it->second.status.dwCurrentState == SERVICE_STOPPED) continue;
      for (auto& d : o.dependencies)
        if (Fold(d) == key) return ERROR_DEPENDENT_SERVICES_RUNNING;
    }
    // Set before the control is sent, so that a process which ends at once on it is not taken for
    // a failed one.
    rt.stop_requested = true;
    // With the default of 30000 ms, the process is killed 30 seconds from now if it is still the
    // same one.
    Schedule({Clock::now() + std::chrono::milliseconds(options_.stop_timeout_ms), Timer::Kill, key, rt.generation});
  }
  if (rt.channel < 0 || !scm::wire::SendFrame(rt.channel, Writer().U32(scm::wire::kChanControl).U32(control).bytes()))
    return ERROR_SERVICE_NOT_ACTIVE;
  return 0;
}

DWORD ServiceManager::Enum(Connection& c, Reader& r, Writer& out) {
  Handle* m = FindHandle(c, r, true);
  std::uint32_t type = 0, state = 0;
  if (!m) return ERROR_INVALID_HANDLE;
  if (!r.U32(&type) || !r.U32(&state)) return ERROR_INVALID_PARAMETER;
  if (!(m->access & SC_MANAGER_ENUMERATE_SERVICE)) return ERROR_ACCESS_DENIED;
  std::vector<ServiceConfig> list;
  ServiceConfig rpcss;
  ReadConfig(Fold(kRpcss), &rpcss);
  // RPCSS is added by hand, and a stored service of the same name is left out below, so it is
  // listed once.
  list.push_back(rpcss);
  for (auto& name : ServiceNames()) {
    ServiceConfig config;
    if (ReadService(name, &config) && !win32::EqualsNoCase(config.name, kRpcss)) list.push_back(config);
  }
  std::sort(list.begin(), list.end(), [](const ServiceConfig& a, const ServiceConfig& b) {
    return Fold(a.name) < Fold(b.name);
  });
  std::vector<std::u16string> shown;
  for (auto& config : list) {
    // The client sends a mask of types, and a service is listed when it shares at least one bit
    // with it.
    if (!(config.type & type)) continue;
    std::u16string key = Fold(config.name);
    Runtime& rt = services_[key];
    rt.status.dwServiceType = config.type;
    bool active = rt.status.dwCurrentState != SERVICE_STOPPED;
    if ((active && (state & SERVICE_ACTIVE)) || (!active && (state & SERVICE_INACTIVE))) shown.push_back(key);
  }
  // The count goes out before the entries, so the matching services are picked in a first pass and
  // written in a second.
  out.U32(static_cast<std::uint32_t>(shown.size()));
  for (auto& config : list) {
    std::u16string key = Fold(config.name);
    if (std::find(shown.begin(), shown.end(), key) == shown.end()) continue;
    out.Str(config.name).Str(config.display_name);
    WriteStatus(key, out);
  }
  return 0;
}

DWORD ServiceManager::Lock(Connection& c, Reader& r, Writer& out) {
  Handle* m = FindHandle(c, r, true);
  if (!m) return ERROR_INVALID_HANDLE;
  // The right is checked before the lock's state is told.
  if (!(m->access & SC_MANAGER_LOCK)) return ERROR_ACCESS_DENIED;
  // Refused to the owner too: the lock does not nest.
  if (lock_owner_) return ERROR_SERVICE_DATABASE_LOCKED;
  lock_owner_ = &c;
  lock_id_ = next_lock_++;
  out.U32(lock_id_);
  return 0;
}

DWORD ServiceManager::Unlock(Connection& c, Reader& r) {
  std::uint32_t id = 0;
  // Needs both the owning connection and the number of the current lock, so the number of an
  // earlier lock cannot release a later one.
  if (!r.U32(&id) || lock_owner_ != &c || id != lock_id_) return ERROR_INVALID_SERVICE_LOCK;
  lock_owner_ = nullptr;
  return 0;
}

}  // namespace

std::unique_ptr<Component> MakeServiceManager(const Options& options) {
  return std::make_unique<ServiceManager>(options);
}

}  // namespace veltraned
