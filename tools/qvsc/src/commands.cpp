// The commands of qvsc over the client calls of the service control manager.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "eventlog/eventlog.h"
#include "qvsc/qvsc.h"
#include "scm/winsvc.h"
#include "win32/codepage.h"
#include "win32/errors.h"

namespace qvsc {

namespace {

// A null string becomes an empty one, so an unset configuration field prints as a blank value.
std::string U(const char16_t* s) { return s ? win32::ToUtf8(s) : std::string(); }
std::u16string W(const std::string& s) { return win32::FromUtf8(s); }

// unique_ptr calls this only for a non-null handle, so a failed open closes nothing. Commands
// declare the manager handle before the service handle, and destruction in reverse order closes
// the service first.
struct Closer {
  void operator()(SC_HANDLE h) const { CloseServiceHandle(h); }
};
using Handle = std::unique_ptr<SC_HANDLE__, Closer>;

// What one command needs. An empty machine means the local manager; out and err belong to the
// caller of RunCommand and are only appended to.
struct Context {
  std::u16string machine;
  std::vector<std::string> args;  // after the command's name
  std::string* out;
  std::string* err;
};

const char* ErrorText(DWORD e) {
  switch (e) {
    case ERROR_ACCESS_DENIED: return "access is denied";
    case ERROR_SERVICE_DOES_NOT_EXIST: return "the service does not exist";
    case ERROR_SERVICE_ALREADY_RUNNING: return "the service is already running";
    case ERROR_SERVICE_NOT_ACTIVE: return "the service has not been started";
    case ERROR_SERVICE_CANNOT_ACCEPT_CTRL: return "the service cannot accept control messages now";
    case ERROR_INVALID_SERVICE_CONTROL: return "the service does not accept that control";
    case ERROR_DEPENDENT_SERVICES_RUNNING: return "services that depend on it are running";
    case ERROR_SERVICE_DATABASE_LOCKED: return "the service database is locked";
    case ERROR_SERVICE_DEPENDENCY_FAIL: return "a dependency failed to start";
    case ERROR_SERVICE_LOGON_FAILED: return "the service's account could not log on";
    case ERROR_SERVICE_DISABLED: return "the service is disabled";
    case ERROR_SERVICE_MARKED_FOR_DELETE: return "the service is marked for deletion";
    case ERROR_FILE_NOT_FOUND: return "the service's program was not found";
    case RPC_S_SERVER_UNAVAILABLE: return "the service control manager is not available";
    default: return "failed";
  }
}

// Call this straight after the failed call: the error code is read first, before the string
// building or another call can replace it. The caller's handles close only after this has
// returned, so closing them cannot disturb the code either. A missing service gives "[SC]
// OpenService FAILED 1060: the service does not exist" and exit code 1.
int Failed(Context& c, const std::string& what) {
  DWORD e = GetLastError();
  *c.err += "[SC] " + what + " FAILED " + std::to_string(e) + ": " + ErrorText(e) + "\n";
  return 1;
}

const char* StateName(DWORD s) {
  // The empty entry at 0 lets the state number serve as the index: 4 gives RUNNING. Numbers
  // outside 1 to 7 never reach the array.
  static const char* const names[] = {"",        "STOPPED",          "START_PENDING", "STOP_PENDING",
                                      "RUNNING", "CONTINUE_PENDING", "PAUSE_PENDING", "PAUSED"};
  return s >= 1 && s <= 7 ? names[s] : "UNKNOWN";
}

const char* StartName(DWORD s) {
  switch (s) {
    case SERVICE_AUTO_START: return "AUTO_START";
    case SERVICE_DEMAND_START: return "DEMAND_START";
    case SERVICE_DISABLED: return "DISABLED";
    default: return "OTHER";
  }
}

std::string Status(const std::string& name, const SERVICE_STATUS_PROCESS& st) {
  std::string s = "SERVICE_NAME: " + name + "\n";
  s += "        STATE              : " + std::to_string(st.dwCurrentState) + "  " + StateName(st.dwCurrentState) + "\n";
  s += "        WIN32_EXIT_CODE    : " + std::to_string(st.dwWin32ExitCode) + "\n";
  s += "        PID                : " + std::to_string(st.dwProcessId) + "\n";
  return s;
}

Handle Manager(Context& c, DWORD access) {
  return Handle(OpenSCManagerW(c.machine.empty() ? nullptr : c.machine.c_str(), nullptr, access));
}

// Serves both "query" and "list". The command table allows "list" no argument, so it always takes
// the enumeration below, while "query NAME" takes the single-service branch.
int Query(Context& c) {
  Handle scm = Manager(c, GENERIC_READ);
  if (!scm) return Failed(c, "OpenSCManager");
  if (c.args.size() == 1) {
    Handle svc(OpenServiceW(scm.get(), W(c.args[0]).c_str(), SERVICE_QUERY_STATUS));
    if (!svc) return Failed(c, "OpenService");
    SERVICE_STATUS_PROCESS st{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(svc.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&st), sizeof st, &needed))
      return Failed(c, "QueryServiceStatusEx");
    *c.out += Status(c.args[0], st);
    return 0;
  }
  // Every service, the size first.
  DWORD needed = 0, count = 0;
  std::vector<BYTE> buf;
  // The first pass has an empty buffer and is expected to fail with ERROR_MORE_DATA, which sets
  // needed to the bytes still missing. The buffer grows by that much and the enumeration starts
  // again from the beginning, as no resume handle is passed. If services are added between two
  // passes, the loop simply goes round once more; any other error ends the command.
  while (!EnumServicesStatusW(scm.get(), SERVICE_WIN32, SERVICE_STATE_ALL,
                              reinterpret_cast<LPENUM_SERVICE_STATUSW>(buf.data()), static_cast<DWORD>(buf.size()),
                              &needed, &count, nullptr)) {
    if (GetLastError() != ERROR_MORE_DATA) return Failed(c, "EnumServicesStatus");
    buf.resize(buf.size() + needed);
  }
  // The names in the entries point into buf, so buf must stay alive and unresized while the list
  // is printed.
  auto* list = reinterpret_cast<LPENUM_SERVICE_STATUSW>(buf.data());
  for (DWORD i = 0; i < count; ++i) {
    *c.out += U(list[i].lpServiceName) + "\t" + StateName(list[i].ServiceStatus.dwCurrentState) + "\t" +
              U(list[i].lpDisplayName) + "\n";
  }
  return 0;
}

int Start(Context& c) {
  Handle scm = Manager(c, GENERIC_READ | GENERIC_EXECUTE);
  if (!scm) return Failed(c, "OpenSCManager");
  Handle svc(OpenServiceW(scm.get(), W(c.args[0]).c_str(), SERVICE_START | SERVICE_QUERY_STATUS));
  if (!svc) return Failed(c, "OpenService");
  std::vector<std::u16string> args;
  for (size_t i = 1; i < c.args.size(); ++i) args.push_back(W(c.args[i]));
  // The pointers are collected only once args is complete: a push_back that reallocates would move
  // the strings and leave earlier pointers dangling.
  std::vector<LPCWSTR> argv;
  for (auto& a : args) argv.push_back(a.c_str());
  if (!StartServiceW(svc.get(), static_cast<DWORD>(argv.size()), argv.empty() ? nullptr : argv.data()))
    return Failed(c, "StartService");
  SERVICE_STATUS_PROCESS st{};
  DWORD needed = 0;
  // The service has been started by now, so a failing status query only drops the printout and the
  // exit code stays 0. The state shown can still be START_PENDING.
  if (QueryServiceStatusEx(svc.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&st), sizeof st, &needed))
    *c.out += Status(c.args[0], st);
  return 0;
}

int Stop(Context& c) {
  Handle scm = Manager(c, GENERIC_READ | GENERIC_EXECUTE);
  if (!scm) return Failed(c, "OpenSCManager");
  Handle svc(OpenServiceW(scm.get(), W(c.args[0]).c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS));
  if (!svc) return Failed(c, "OpenService");
  SERVICE_STATUS st{};
  if (!ControlService(svc.get(), SERVICE_CONTROL_STOP, &st)) return Failed(c, "ControlService");
  SERVICE_STATUS_PROCESS sp{};
  // SERVICE_STATUS has the same fields in the same order as the start of SERVICE_STATUS_PROCESS,
  // so copying it over the front lets Status print it. The process id lies beyond the copied part
  // and stays 0.
  std::memcpy(&sp, &st, sizeof st);
  *c.out += Status(c.args[0], sp);
  return 0;
}

int Config(Context& c) {
  Handle scm = Manager(c, GENERIC_READ);
  if (!scm) return Failed(c, "OpenSCManager");
  Handle svc(OpenServiceW(scm.get(), W(c.args[0]).c_str(), SERVICE_QUERY_CONFIG));
  if (!svc) return Failed(c, "OpenService");
  DWORD needed = 0;
  // Asks for the size only; this call is meant to fail and set needed. Should it fail for another
  // reason, needed stays 0, and the second call fails too and reports the error.
  QueryServiceConfigW(svc.get(), nullptr, 0, &needed);
  std::vector<BYTE> buf(needed);
  auto* qc = reinterpret_cast<LPQUERY_SERVICE_CONFIGW>(buf.data());
  if (!QueryServiceConfigW(svc.get(), qc, needed, &needed)) return Failed(c, "QueryServiceConfig");
  std::string& o = *c.out;
  o += "SERVICE_NAME: " + c.args[0] + "\n";
  o += "        TYPE               : " + std::to_string(qc->dwServiceType) + "\n";
  o += "        START_TYPE         : " + std::to_string(qc->dwStartType) + "  " + StartName(qc->dwStartType) + "\n";
  o += "        ERROR_CONTROL      : " + std::to_string(qc->dwErrorControl) + "\n";
  o += "        BINARY_PATH_NAME   : " + U(qc->lpBinaryPathName) + "\n";
  o += "        DEPENDENCIES       :";
  // The dependencies are names that each end in a null, with an empty name closing the list. Each
  // step skips a name and its null: after "RPCSS" it moves 6 characters on and stops if it finds
  // another null there.
  for (LPCWSTR d = qc->lpDependencies; d && *d; d += std::u16string(d).size() + 1) o += " " + U(d);
  o += "\n";
  o += "        SERVICE_START_NAME : " + U(qc->lpServiceStartName) + "\n";
  o += "        DISPLAY_NAME       : " + U(qc->lpDisplayName) + "\n";
  // The description and the failure actions are optional: when the size query or the read fails,
  // the line is left out and the command still succeeds. Refilling buf invalidates qc, whose
  // strings point into it, so every field of qc has to be printed before this point.
  if (!QueryServiceConfig2W(svc.get(), SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &needed) &&
      GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    buf.assign(needed, 0);
    if (QueryServiceConfig2W(svc.get(), SERVICE_CONFIG_DESCRIPTION, buf.data(), needed, &needed))
      o += "        DESCRIPTION        : " + U(reinterpret_cast<LPSERVICE_DESCRIPTIONW>(buf.data())->lpDescription) + "\n";
  }
  if (!QueryServiceConfig2W(svc.get(), SERVICE_CONFIG_FAILURE_ACTIONS, nullptr, 0, &needed) &&
      GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    buf.assign(needed, 0);
    if (QueryServiceConfig2W(svc.get(), SERVICE_CONFIG_FAILURE_ACTIONS, buf.data(), needed, &needed)) {
      auto* fa = reinterpret_cast<LPSERVICE_FAILURE_ACTIONSW>(buf.data());
      o += "        FAILURE_ACTIONS    :";
      for (DWORD i = 0; i < fa->cActions; ++i) {
        static const char* const kinds[] = {"none", "restart", "reboot", "run"};
        // The type is checked before it is used as an index, and an unknown one prints as "?".
        // Type 1 with a delay of 5000 gives " restart/5000ms".
        int t = fa->lpsaActions[i].Type;
        o += std::string(" ") + (t >= 0 && t <= 3 ? kinds[t] : "?") + "/" + std::to_string(fa->lpsaActions[i].Delay) + "ms";
      }
      o += "\n";
    }
  }
  return 0;
}

int Delete(Context& c) {
  Handle scm = Manager(c, SC_MANAGER_CONNECT);
  if (!scm) return Failed(c, "OpenSCManager");
  Handle svc(OpenServiceW(scm.get(), W(c.args[0]).c_str(), DELETE));
  if (!svc) return Failed(c, "OpenService");
  if (!DeleteService(svc.get())) return Failed(c, "DeleteService");
  *c.out += "[SC] DeleteService SUCCESS\n";
  return 0;
}

// The events of a log (default Application), oldest first; a number keeps only the newest ones.
int Events(Context& c) {
  // ReadEvents takes no machine name, so a named server is refused here instead of showing local
  // events as if they were its own. 1722 is the number of RPC_S_SERVER_UNAVAILABLE.
  if (!c.machine.empty()) {
    *c.err += "[SC] OpenEventLog FAILED 1722: only this machine's event log can be read\n";
    return 1;
  }
  std::string log = "Application";
  // The largest size_t stands for no limit.
  size_t count = static_cast<size_t>(-1);
  for (const std::string& a : c.args) {
    // The arguments may come in either order, and a later one of the same kind replaces the
    // earlier. Only one to nine digits count as a number, so stoul cannot overflow even a 32-bit
    // long; a longer run of digits is taken as a log name.
    if (!a.empty() && a.find_first_not_of("0123456789") == std::string::npos && a.size() < 10) count = std::stoul(a);
    else log = a;
  }
  std::vector<eventlog::EventRecord> events;
  if (!eventlog::ReadEvents(W(log), &events)) return Failed(c, "ReadEventLog");
  // With 3 events and a count of 1 this starts at index 2. The comparison keeps the unsigned
  // subtraction from wrapping when the count exceeds the number of events.
  size_t first = count < events.size() ? events.size() - count : 0;
  for (size_t i = first; i < events.size(); ++i) *c.out += eventlog::DescribeEvent(events[i]);
  return 0;
}

// One row of the command table. The argument limits leave out the command's name and are checked
// before run is called, so a command with a minimum of 1 can read args[0] without a check of its
// own.
struct Command {
  const char* name;
  size_t min_args, max_args;
  const char* usage;
  int (*run)(Context&);
};

// Each command is one line here.
const Command kCommands[] = {
    {"query", 0, 1, "query [NAME]            every service, or one with its process id", Query},
    {"list", 0, 0, "list                    every service: name, state, display name", Query},
    {"start", 1, 64, "start NAME [ARGS...]    start, the arguments going to the service", Start},
    {"stop", 1, 1, "stop NAME               send the stop control", Stop},
    {"qc", 1, 1, "qc NAME                 the configuration", Config},
    {"delete", 1, 1, "delete NAME             mark for deletion (gone once stopped and closed)", Delete},
    {"events", 0, 2, "events [LOG] [COUNT]    the events of a log (Application), oldest first; COUNT: the newest",
     Events},
};

int Usage(std::string* err) {
  *err += "usage: qvsc [\\\\SERVER] COMMAND ...\n";
  for (auto& c : kCommands) *err += std::string("  ") + c.usage + "\n";
  return 2;
}

}  // namespace

int RunCommand(const std::vector<std::string>& all, std::string* out, std::string* err) {
  // The arguments are copied, so the erasing below leaves the caller's vector alone. For "\\SERVER
  // query NAME" machine becomes "\\SERVER", name becomes "query" and args is left with NAME.
  Context c{{}, all, out, err};
  // rfind from position 0 can match only at the start, which makes this a prefix test. The
  // backslashes stay in the machine name.
  if (!c.args.empty() && c.args[0].rfind("\\\\", 0) == 0) {
    c.machine = W(c.args[0]);
    c.args.erase(c.args.begin());
  }
  if (c.args.empty()) return Usage(err);
  std::string name = c.args[0];
  c.args.erase(c.args.begin());
  for (auto& cmd : kCommands)
    if (name == cmd.name) {
      // A wrong number of arguments gets the same usage text and code 2 as an unknown command,
      // before any manager is contacted.
      if (c.args.size() < cmd.min_args || c.args.size() > cmd.max_args) return Usage(err);
      return cmd.run(c);
    }
  return Usage(err);
}

}  // namespace qvsc
