// qvctl's commands.
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <istream>
#include <ostream>

#include "com/combase.h"
#include "com/ptr.h"
#include "eventlog/message.h"
#include "quvira.h"
#include "qvadmin.h"
#include "qvctl/qvctl.h"
#include "registry/registry.h"
#include "win32/codepage.h"
#include "win32/strings.h"

namespace {

// Turns a command line into calls on the administrator's COM interfaces and prints what they
// return. Run takes off a leading -u, checks the command's name, and then goes one of two ways:
// four set-up commands go to Session::Install without a log-on, the others log on first and then
// use the session's lookups. Faults travel as exceptions, UsageError for bad input and Failed for
// a failed call, and RunQvctl turns them into text and an exit code. Session holds the connection
// and the streams that the steps share.
const char kUsage[] =
    "Usage: qvctl [-u ACCOUNT] COMMAND [ARGUMENTS]\n"
    "  The password of ACCOUNT (default: the administrator account) is read from the terminal,\n"
    "  or as the first line of standard input.\n"
    "Commands:\n"
    "  list                                  instances with state, port, start type and account\n"
    "  version                               version of the mailbox program\n"
    "  create PORT [auto|manual] [ACCOUNT]   a new instance (under the log-on account, or ACCOUNT,\n"
    "                                        whose password is read next)\n"
    "  start INSTANCE | stop INSTANCE        start or stop an instance (no waiting)\n"
    "  configure INSTANCE [port=N] [start=auto|manual] [log=0|1] [password]\n"
    "                                        change settings; \"password\" reads a new one\n"
    "  remove INSTANCE                       remove an instance with its profiles\n"
    "  profiles INSTANCE                     the instance's profiles\n"
    "  profile-create INSTANCE PROFILE SERVER MAILBOX\n"
    "  profile-set INSTANCE PROFILE [server=S] [mailbox=M]\n"
    "  profile-remove INSTANCE PROFILE\n"
    "  registrations                         which instances are registered with the administrator\n"
    "  upgrade FILE                          upload FILE as the new mailbox program; the running\n"
    "                                        instances are stopped and started again on it\n"
    "  change-admin ACCOUNT MAILBOX          move the instance to the administrator account ACCOUNT\n"
    "                                        (password read) with MAILBOX, and make ACCOUNT the\n"
    "                                        AdminAccount; needs administrator rights, no log-on\n"
    "  check-account ACCOUNT                 test ACCOUNT's password (read); administrator rights\n"
    "  counts                                the number of instances and of running ones\n"
    "  remove-all                            remove every instance; administrator rights, no log-on\n"
    "INSTANCE is the instance's service name (quvira followed by its account's letters and digits).\n";

// Thrown for input that cannot be used. RunQvctl prints the text, then the usage, and returns 2;
// an empty text prints the usage alone.
struct UsageError {
  std::string text;
};

// W and U convert between the UTF-8 of the command line and the UTF-16 of COM and the registry. U
// makes an empty string of a null pointer.
std::u16string W(const std::string& s) { return win32::FromUtf8(s); }
std::string U(const WCHAR* s) { return s ? win32::ToUtf8(s) : std::string(); }
std::string U(const com::Bstr& b) { return U(b.Get()); }

// "0x80070005 Access is denied." and, when the call left one, the administrator's own text.
std::string Describe(HRESULT hr) {
  char code[16];
  snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
  std::string text = code;
  LPWSTR p = nullptr;
  // The function allocates the buffer and stores its address through the pointer argument, hence
  // the cast and the LocalFree below. Inserts are ignored because none are passed. The width mask
  // turns line breaks into spaces, which leaves the trailing ones trimmed here.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                               FORMAT_MESSAGE_MAX_WIDTH_MASK,
                           nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<LPWSTR>(&p), 0, nullptr);
  if (n && p) {
    std::string sys = win32::ToUtf8(std::u16string(p, n));
    while (!sys.empty() && sys.back() == ' ') sys.pop_back();
    text += " " + sys;
  }
  if (p) LocalFree(p);
  com::ComPtr<IErrorInfo> info;
  // GetErrorInfo takes the thread's error object away, so the text can be had once per failure,
  // and it has to be asked for before another COM call replaces it.
  if (FAILED(hr) && GetErrorInfo(0, &info) == S_OK && info) {
    com::Bstr d;
    info->GetDescription(&d);
    if (d.Get() && *d.Get()) text += "\n  " + U(d);
  }
  return text;
}

// A failed call on its way to RunQvctl. The text is made at the throw and not in the handler,
// because releasing interfaces while the stack unwinds could disturb the thread's error object.
class Failed {
 public:
  Failed(const std::string& what, HRESULT hr) : text(what + ": " + Describe(hr)) {}
  std::string text;
};

// Success codes other than S_OK pass too, so a caller to whom S_FALSE or a positive code matters
// looks at hr itself.
void Check(const std::string& what, HRESULT hr) {
  if (FAILED(hr)) throw Failed(what, hr);
}

// The password: from a terminal without echo, else the first line of standard input.
std::u16string ReadPassword(std::istream& in, std::ostream& err, const std::string& prompt) {
  std::string line;
  // Echo is touched only when the stream is std::cin itself and that is a terminal; a pipe or
  // another stream passed by the caller is simply read.
  if (&in == &std::cin && isatty(STDIN_FILENO)) {
    err << prompt << std::flush;
    termios old{};
    tcgetattr(STDIN_FILENO, &old);
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    std::getline(in, line);
    tcsetattr(STDIN_FILENO, TCSANOW, &old);
    // The user's Enter was not echoed either, so the line is ended here.
    err << "\n";
  } else {
    std::getline(in, line);
  }
  // Input with CR LF line ends would otherwise add the CR to the password.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::u16string password = W(line);
  // Unlike memset, this is not optimised away though line is not read again. The returned copy is
  // the caller's to wipe.
  explicit_bzero(line.data(), line.size());
  return password;
}

// The log-on account used without -u. It is empty when the key or the value is missing or the
// value is no string, and LogOn then asks for -u.
std::string DefaultAccount() {
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\TARVIX\\Veltrane", 0, KEY_READ, &h) != ERROR_SUCCESS) return {};
  WCHAR buf[261] = {};
  // Two bytes less than the buffer, so at most 260 of its 261 characters are filled and the last
  // stays zero. A value stored without its terminator still ends there.
  DWORD cb = sizeof buf - 2, type = 0;
  LONG e = RegQueryValueExW(h, u"AdminAccount", nullptr, &type, reinterpret_cast<LPBYTE>(buf), &cb);
  RegCloseKey(h);
  return e == ERROR_SUCCESS && type == REG_SZ ? U(buf) : std::string();
}

const char* StateName(tagVL_SERVICE_STATUS s) {
  switch (s) {
    case VL_SERVICE_NOT_EXISTS: return "gone";
    case VL_SERVICE_CONTINUE_PENDING: return "continuing";
    case VL_SERVICE_PAUSE_PENDING: return "pausing";
    case VL_SERVICE_PAUSED: return "paused";
    case VL_SERVICE_RUNNING: return "running";
    case VL_SERVICE_START_PENDING: return "starting";
    case VL_SERVICE_STOP_PENDING: return "stopping";
    case VL_SERVICE_STOPPED: return "stopped";
  }
  return "?";
}

// The service name of an instance, from its account as the administrator makes it.
std::string ServiceName(IqServiceAdmin* p) {
  com::Bstr user;
  p->get_User(&user);
  // Only ASCII letters and digits are added and their case is kept: CORP\ann gives quviraCORPann.
  std::string name = "quvira";
  for (char c : U(user))
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) name += c;
  return name;
}

// Fetches the members of a collection, counted from 0, as interface I. A member that cannot be
// fetched or lacks that interface is left out, so the result may be shorter than the count.
template <class I>
std::vector<com::ComPtr<I>> Items(IqObjectCollection* c) {
  std::vector<com::ComPtr<I>> out;
  LONG n = 0;
  c->get_Count(&n);
  for (LONG i = 0; i < n; ++i) {
    com::ComPtr<IDispatch> d;
    com::ComPtr<I> item;
    if (SUCCEEDED(c->get_Item(i, &d)) && d &&
        SUCCEEDED(d->QueryInterface(com::uuidof<I>(), reinterpret_cast<void**>(&item))))
      out.push_back(item);
  }
  return out;
}

// COM's way of saying that an optional argument was left out. Callers start from this value and
// overwrite it when the user gives the setting.
VARIANT Missing() {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ERROR;
  v.scode = DISP_E_PARAMNOTFOUND;
  return v;
}

// Declared ahead because Session::Install uses it before its definition.
void Need(const std::vector<std::string>& a, size_t min, size_t max);

// One command's connection and streams. The streams are references, so a Session must not outlive
// the RunQvctl call. m_admin is empty until LogOn or Install has connected, and the other methods
// use it without a test.
class Session {
 public:
  Session(std::istream& in, std::ostream& out, std::ostream& err) : m_in(in), m_out(out), m_err(err) {}

  void LogOn(const std::string& account) {
    // Connecting comes first, so nobody types a password for an administrator that cannot be
    // reached.
    Check("connecting to the administrator",
          CoCreateInstance(CLSID_qvAdmin, nullptr, CLSCTX_LOCAL_SERVER, IID_IqAdmin, reinterpret_cast<void**>(&m_admin)));
    if (account.empty()) throw UsageError{"no account: give -u ACCOUNT (AdminAccount is not set)"};
    std::u16string password = ReadPassword(m_in, m_err, "Password for " + account + ": ");
    com::Bstr user(W(account).c_str()), pw(password.c_str());
    // The size counts UTF-16 units of two bytes each, hence the factor 2.
    explicit_bzero(password.data(), password.size() * 2);
    HRESULT hr = m_admin->Login(user.Get(), pw.Get());
    // The result is kept and the password wiped before Check, which may throw and would skip the
    // wipe.
    explicit_bzero(pw.Get(), pw.Length() * 2);
    Check("log-on", hr);
  }

  std::vector<com::ComPtr<IqServiceAdmin>> Instances() {
    com::ComPtr<IqObjectCollection> c;
    Check("listing the instances", m_admin->get_Services(&c));
    return Items<IqServiceAdmin>(c.Get());
  }

  // Finds an instance by the name made from its account, ignoring case. An unknown name counts as
  // a usage error, so the exit code is 2 and not 1.
  com::ComPtr<IqServiceAdmin> Instance(const std::string& name) {
    for (auto& p : Instances())
      if (lstrcmpiW(W(ServiceName(p.Get())).c_str(), W(name).c_str()) == 0) return p;
    throw UsageError{"no instance " + name};
  }

  com::ComPtr<IqProfileAdmin> Profile(IqServiceAdmin* instance, const std::string& name) {
    com::ComPtr<IqObjectCollection> c;
    Check("listing the profiles", instance->get_Profiles(&c));
    for (auto& p : Items<IqProfileAdmin>(c.Get())) {
      com::Bstr n;
      p->get_Name(&n);
      if (lstrcmpiW(n.Get(), W(name).c_str()) == 0) return p;
    }
    throw UsageError{"no profile " + name};
  }

  void List() {
    for (auto& p : Instances()) {
      // The results of the getters below are not checked, so these starting values are what is
      // printed if one leaves its variable alone.
      tagVL_SERVICE_STATUS st = VL_SERVICE_NOT_EXISTS;
      LONG port = 0, profiles = 0;
      VARIANT_BOOL automatic = VARIANT_FALSE;
      com::Bstr user;
      p->get_Status(&st);
      p->get_Port(&port);
      p->get_StartType(&automatic);
      p->get_ProfilesCount(&profiles);
      p->get_User(&user);
      m_out << ServiceName(p.Get()) << "  " << StateName(st) << "  port " << port << "  "
            << (automatic ? "auto" : "manual") << "  " << U(user) << "  profiles " << profiles << "\n";
    }
  }

  void Profiles(const std::string& instance) {
    com::ComPtr<IqObjectCollection> c;
    // The pointer that Instance returns lives until the end of this statement, which is long
    // enough for the call made through it.
    Check("listing the profiles", Instance(instance)->get_Profiles(&c));
    for (auto& p : Items<IqProfileAdmin>(c.Get())) {
      com::Bstr n, s, m;
      p->get_Name(&n);
      p->get_ExchangeServer(&s);
      p->get_Mailbox(&m);
      m_out << U(n) << "  server " << U(s) << "  mailbox " << U(m) << "\n";
    }
  }

  // Uploads the file through the administrator and commits it.
  void Upgrade(const std::string& file) {
    // The file is opened before the administrator is asked for anything, so a wrong path starts no
    // upgrade.
    FILE* f = fopen(file.c_str(), "rb");
    if (!f) throw UsageError{"cannot read " + file};
    // Closes the file on every way out, the exceptions thrown by Check included.
    struct Closer {
      FILE* f;
      ~Closer() { fclose(f); }
    } closer{f};
    com::ComPtr<IUnknown> unknown;
    Check("upgrade", m_admin->UpgradeBinary(&unknown));
    com::ComPtr<IStream> stream;
    Check("upgrade", unknown->QueryInterface(IID_IStream, reinterpret_cast<void**>(&stream)));
    // The file goes up in pieces of at most 256 KB, so 600 KB take three writes of 256, 256 and 88
    // KB.
    std::vector<char> buf(256 * 1024);
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) {
      ULONG written = 0;
      HRESULT hr = stream->Write(buf.data(), static_cast<ULONG>(n), &written);
      Check("uploading", hr);
      // A write that took fewer bytes may still report success; it is treated as a failure, since
      // going on would leave a gap in the program.
      if (hr != S_OK || written != n) throw Failed("uploading", HRESULT_FROM_WIN32(ERROR_WRITE_FAULT));
    }
    // fread returns 0 at the end of the file and on an error alike. The two are told apart before
    // Commit, so a file read halfway is not put in place.
    if (ferror(f)) throw UsageError{"cannot read " + file};
    Check("replacing the mailbox program", stream->Commit(0));
    com::Bstr v;
    Check("version", m_admin->get_BinaryVersion(&v));
    m_out << "upgraded to " << U(v) << "\n";
  }

  // Runs a command that needs no log-on. It makes its own connection and asks that object for the
  // set-up interface, so LogOn is not called before it.
  int Install(const std::string& cmd, const std::vector<std::string>& a) {
    Check("connecting to the administrator",
          CoCreateInstance(CLSID_qvAdmin, nullptr, CLSCTX_LOCAL_SERVER, IID_IqAdmin, reinterpret_cast<void**>(&m_admin)));
    com::ComPtr<IqQuviraInstall> install;
    Check("the set-up interface", m_admin->QueryInterface(IID_IqQuviraInstall, reinterpret_cast<void**>(&install)));
    if (cmd == "counts") {
      Need(a, 0, 0);
      LONG services = 0, running = 0;
      Check("counts", install->GetServiceCounts(&services, &running));
      m_out << services << " instances, " << running << " running\n";
    } else if (cmd == "remove-all") {
      Need(a, 0, 0);
      Check("remove-all", install->RemoveAll());
      m_out << "every instance removed\n";
    } else if (cmd == "check-account") {
      Need(a, 1, 1);
      // CORP\ann is split into the domain CORP and the user ann; a name without a backslash goes
      // with the domain ".".
      std::string domain = ".", user = a[0];
      if (size_t slash = user.find('\\'); slash != std::string::npos) {
        domain = user.substr(0, slash);
        user = user.substr(slash + 1);
      }
      std::u16string pw = ReadPassword(m_in, m_err, "Password for " + a[0] + ": ");
      com::Bstr d(W(domain).c_str()), u(W(user).c_str()), p(pw.c_str());
      explicit_bzero(pw.data(), pw.size() * 2);
      HRESULT hr = install->CheckAccount(d.Get(), u.Get(), p.Get());
      explicit_bzero(p.Get(), p.Length() * 2);
      // A failed logon comes back as the Win32 code itself.
      if (hr > 0 && hr < 0x10000) hr = HRESULT_FROM_WIN32(static_cast<DWORD>(hr));
      // Check lets positive codes pass as success, so without the conversion above a refused
      // password, 1326, would be reported as accepted. It is now 0x8007052E.
      Check("check-account", hr);
      m_out << "account " << a[0] << ": password accepted\n";
    } else {
      // Only change-admin is left here, because Run sends just four names. A fifth one sent
      // without a branch of its own would be run as change-admin.
      Need(a, 2, 2);
      std::u16string pw = ReadPassword(m_in, m_err, "Password for " + a[0] + ": ");
      com::Bstr acc(W(a[0]).c_str()), p(pw.c_str()), box(W(a[1]).c_str());
      explicit_bzero(pw.data(), pw.size() * 2);
      HRESULT hr = install->ChangeAdmin(acc.Get(), p.Get(), box.Get());
      explicit_bzero(p.Get(), p.Length() * 2);
      // A refused change ends here, before the registry is touched, so AdminAccount keeps its old
      // value.
      Check("change-admin", hr);
      // ChangeAdmin leaves the product's AdminAccount to the set-up: written here as it does.
      HKEY h = nullptr;
      LONG e = RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\TARVIX\\Veltrane", 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                               &h, nullptr);
      // The size stored below is in bytes and includes the terminating zero: CORP\ann has 8
      // characters and takes 18 bytes.
      std::u16string value = W(a[0]);
      if (e == ERROR_SUCCESS)
        e = RegSetValueExW(h, u"AdminAccount", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
      if (h) RegCloseKey(h);
      // ERROR_SUCCESS becomes S_OK, so one Check serves both outcomes. When this fails, the
      // administrator's own change has already been made.
      Check("setting AdminAccount", HRESULT_FROM_WIN32(static_cast<DWORD>(e)));
      m_out << "administrator account changed to " << a[0] << "\n";
    }
    return 0;
  }

  com::ComPtr<IqAdmin> m_admin;
  std::istream& m_in;
  std::ostream& m_out;
  std::ostream& m_err;
};

// Both limits are inclusive, and a holds the arguments after the command's name.
void Need(const std::vector<std::string>& a, size_t min, size_t max) {
  if (a.size() < min || a.size() > max) throw UsageError{"wrong number of arguments"};
}

int Run(const std::vector<std::string>& argsIn, std::istream& in, std::ostream& out, std::ostream& err) {
  std::vector<std::string> args = argsIn;
  std::string account;
  // The option counts only in first place and with a value after it; a lone "-u" is refused as an
  // unknown command.
  if (args.size() >= 2 && args[0] == "-u") {
    account = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty() || args[0] == "-h" || args[0] == "--help") throw UsageError{""};
  const std::string cmd = args[0];
  std::vector<std::string> a(args.begin() + 1, args.end());
  // Every command has to be listed here as well as handled below or in Install. A name with a
  // branch but no entry is refused; one with an entry but no branch would log on, do nothing and
  // return 0.
  static const char* const kCommands[] = {"list", "version", "create", "start", "stop", "configure", "remove",
                                          "profiles", "profile-create", "profile-set", "profile-remove",
                                          "registrations", "upgrade", "change-admin", "check-account",
                                          "counts", "remove-all"};
  bool known = false;
  for (const char* c : kCommands) known = known || cmd == c;
  if (!known) throw UsageError{"unknown command " + cmd};
  if (account.empty()) account = DefaultAccount();

  Session s(in, out, err);
  // The set-up's commands need administrator rights instead of a log-on.
  if (cmd == "change-admin" || cmd == "check-account" || cmd == "counts" || cmd == "remove-all")
    return s.Install(cmd, a);
  s.LogOn(account);
  if (cmd == "list") {
    Need(a, 0, 0);
    s.List();
  } else if (cmd == "version") {
    Need(a, 0, 0);
    com::Bstr v;
    Check("version", s.m_admin->get_BinaryVersion(&v));
    out << U(v) << "\n";
  } else if (cmd == "create") {
    Need(a, 1, 3);
    // std::stol throws when there is no number, and RunQvctl reports that as a usage error.
    LONG port = std::stol(a[0]);
    VARIANT_BOOL automatic = a.size() >= 2 && a[1] == "auto" ? VARIANT_TRUE : VARIANT_FALSE;
    if (a.size() >= 2 && a[1] != "auto" && a[1] != "manual") throw UsageError{"start type is auto or manual"};
    VARIANT user = Missing(), password = Missing();
    // The VARIANTs only borrow these strings, so the strings have to live until the call is over.
    // For the same reason the VARIANTs are not cleared, which would free the strings a second
    // time.
    com::Bstr bUser, bPassword;
    if (a.size() == 3) {
      bUser = com::Bstr(W(a[2]).c_str());
      std::u16string pw = ReadPassword(in, err, "Password for " + a[2] + ": ");
      bPassword = com::Bstr(pw.c_str());
      explicit_bzero(pw.data(), pw.size() * 2);
      user.vt = password.vt = VT_BSTR;
      user.bstrVal = bUser.Get();
      password.bstrVal = bPassword.Get();
    }
    com::ComPtr<IqServiceAdmin> created;
    HRESULT hr = s.m_admin->CreateNewService(port, user, password, automatic, &created);
    if (bPassword.Get()) explicit_bzero(bPassword.Get(), bPassword.Length() * 2);
    Check("create", hr);
    out << "created " << ServiceName(created.Get()) << "\n";
  } else if (cmd == "start" || cmd == "stop" || cmd == "remove") {
    Need(a, 1, 1);
    auto p = s.Instance(a[0]);
    // These calls do not wait, so "done" means that the request was accepted, not that the
    // instance has reached its new state.
    Check(cmd, cmd == "start" ? p->Start() : cmd == "stop" ? p->Stop() : p->Remove());
    out << cmd << " " << a[0] << ": done\n";
  } else if (cmd == "configure") {
    Need(a, 2, 5);
    auto p = s.Instance(a[0]);
    VARIANT port = Missing(), password = Missing(), start = Missing();
    com::Bstr bPassword;
    // -1 means that log= was not given; otherwise it holds the 0 or 1 to store.
    int log = -1;
    // All settings are read before any is applied, so an unknown one ends the command with nothing
    // changed.
    for (size_t i = 1; i < a.size(); ++i) {
      const std::string& o = a[i];
      if (o.rfind("port=", 0) == 0) {
        port.vt = VT_I4;
        port.lVal = std::stol(o.substr(5));
      } else if (o == "start=auto" || o == "start=manual") {
        start.vt = VT_BOOL;
        start.boolVal = o == "start=auto" ? VARIANT_TRUE : VARIANT_FALSE;
      } else if (o == "log=0" || o == "log=1") {
        log = o == "log=1";
      } else if (o == "password") {
        std::u16string pw = ReadPassword(in, err, "New password: ");
        bPassword = com::Bstr(pw.c_str());
        explicit_bzero(pw.data(), pw.size() * 2);
        password.vt = VT_BSTR;
        password.bstrVal = bPassword.Get();
      } else {
        throw UsageError{"unknown setting " + o};
      }
    }
    // With log= alone all three are still missing and SetOptions is not called at all.
    if (port.vt != VT_ERROR || password.vt != VT_ERROR || start.vt != VT_ERROR) {
      HRESULT hr = p->SetOptions(port, password, start);
      if (bPassword.Get()) explicit_bzero(bPassword.Get(), bPassword.Length() * 2);
      Check("configure", hr);
      // S_FALSE is a success code, so Check has let it pass: the settings were taken and only the
      // restart failed.
      if (hr == S_FALSE) out << "configured; the instance did not start again\n";
    }
    if (log >= 0) {
      // The trace log's switch is the instance's own setting, read when the instance starts.
      std::u16string key = u"Software\\TARVIX\\Veltrane\\Services\\" + W(ServiceName(p.Get()));
      HKEY h = nullptr;
      // The key is opened and not created, so an instance without one gives an error here, after
      // any other settings have already been applied.
      LONG e = RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_SET_VALUE, &h);
      DWORD v = static_cast<DWORD>(log);
      if (e == ERROR_SUCCESS) e = RegSetValueExW(h, u"LogEnabled", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4);
      if (h) RegCloseKey(h);
      Check("setting LogEnabled", HRESULT_FROM_WIN32(static_cast<DWORD>(e)));
    }
    out << "configure " << a[0] << ": done\n";
  } else if (cmd == "profiles") {
    Need(a, 1, 1);
    s.Profiles(a[0]);
  } else if (cmd == "profile-create") {
    Need(a, 4, 4);
    auto p = s.Instance(a[0]);
    com::Bstr n(W(a[1]).c_str()), sv(W(a[2]).c_str()), m(W(a[3]).c_str());
    com::ComPtr<IqProfileAdmin> profile;
    Check("profile-create", p->CreateNewProfile(n.Get(), sv.Get(), m.Get(), &profile));
    out << "profile " << a[1] << " created\n";
  } else if (cmd == "profile-set") {
    Need(a, 3, 4);
    auto profile = s.Profile(s.Instance(a[0]).Get(), a[1]);
    // A setting left as missing is passed on as not given. One with nothing after its "=" still
    // counts as given.
    VARIANT server = Missing(), mailbox = Missing();
    com::Bstr bs, bm;
    for (size_t i = 2; i < a.size(); ++i) {
      if (a[i].rfind("server=", 0) == 0) {
        bs = com::Bstr(W(a[i].substr(7)).c_str());
        server.vt = VT_BSTR;
        server.bstrVal = bs.Get();
      } else if (a[i].rfind("mailbox=", 0) == 0) {
        bm = com::Bstr(W(a[i].substr(8)).c_str());
        mailbox.vt = VT_BSTR;
        mailbox.bstrVal = bm.Get();
      } else {
        throw UsageError{"unknown setting " + a[i]};
      }
    }
    Check("profile-set", profile->SetOptions(server, mailbox));
    out << "profile " << a[1] << " changed\n";
  } else if (cmd == "profile-remove") {
    Need(a, 2, 2);
    auto profile = s.Profile(s.Instance(a[0]).Get(), a[1]);
    Check("profile-remove", profile->Remove());
    out << "profile " << a[1] << " removed\n";
  } else if (cmd == "upgrade") {
    Need(a, 1, 1);
    s.Upgrade(a[0]);
  } else if (cmd == "registrations") {
    Need(a, 0, 0);
    for (auto& p : s.Instances()) {
      com::ComPtr<IqManager> manager;
      // A failure is an answer here and not an error, so it is printed with its reason and the
      // loop goes on to the next instance.
      HRESULT hr = p->get_Manager(&manager);
      out << ServiceName(p.Get()) << "  " << (SUCCEEDED(hr) ? "registered" : "not registered (" + Describe(hr) + ")")
          << "\n";
    }
  }
  return 0;
}

}  // namespace

// The one place where exceptions become exit codes. UsageError and Failed do not derive from
// std::exception, so the last handler is for those of the library, such as std::stol's for "create
// abc", which ends with 2.
int RunQvctl(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
  try {
    return Run(args, in, out, err);
  } catch (const UsageError& e) {
    if (!e.text.empty()) err << "qvctl: " << e.text << "\n";
    err << kUsage;
    return 2;
  } catch (const Failed& f) {
    err << "qvctl: " << f.text << "\n";
    return 1;
  } catch (const std::exception& e) {
    err << "qvctl: " << e.what() << "\n" << kUsage;
    return 2;
  }
}
