// The command line: administration of the store, then the owner's commands on one mailbox.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "mailstore/mailbox_tool.h"
#include "mapi/embedded_store.h"
#include "mapi/mapi.h"
#include "win32/codepage.h"

namespace mailstore {

namespace {

// Shown whenever a command line does not fit. RunCommand matches a command by its name and its
// argument count, so a change to either has to be made in both places. N is the row number that
// the list command prints, counted from 1.
const char kUsage[] =
    "usage: mailstore [--store DIR] COMMAND ...\n"
    "  add-server NAME\n"
    "  add-account --server NAME --account DOMAIN\\USER --smtp ADDRESS [--name DISPLAY] [--admin]\n"
    "  accounts\n"
    "  server-down NAME | server-up NAME\n"
    "  servers                              (each with its reachability and services)\n"
    "  service-stop SERVER SERVICE | service-start SERVER SERVICE\n"
    "                                       (SERVICE: MSExchangeSA or MSExchangeIS)\n"
    "  add-profile PROFILE SERVER MAILBOX   (a MAPI profile that logs on to MAILBOX on SERVER)\n"
    "  folders USER\n"
    "  mkfolder USER PARENT NAME            (PARENT \"\" is the top of the store)\n"
    "  move-folder USER FOLDER TO-FOLDER\n"
    "  list USER [FOLDER]                   (default Inbox)\n"
    "  show USER FOLDER N\n"
    "  save-attachment USER FOLDER N FILE [ATTACHMENT]\n"
    "  read USER FOLDER N | unread USER FOLDER N\n"
    "  move USER FOLDER N TO-FOLDER\n"
    "  trash USER FOLDER N                  (move to Deleted Items)\n"
    "  delete USER FOLDER N                 (delete outright)\n";

// The cast to unsigned makes a failure code print as its usual eight hex digits instead of as a
// negative number, so MAPI_E_NOT_FOUND comes out as 0x8004010F.
std::string HrText(HRESULT hr) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
  return buf;
}

// Accepts decimal digits only, so a sign, a space or "x1" is refused. The limit of nine digits
// keeps the value at or below 999999999, which fits in 32 bits: strtoul cannot overflow and the
// later cast to ULONG loses nothing. On failure *out is left untouched.
bool ParseNumber(const std::string& s, size_t* out) {
  if (s.empty() || s.size() > 9) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  *out = static_cast<size_t>(std::strtoul(s.c_str(), nullptr, 10));
  return true;
}

std::u16string W(const std::string& s) { return win32::FromUtf8(s); }
std::string U(const std::u16string& s) { return win32::ToUtf8(s); }

// Returns 1 so that a caller can report and leave in one statement. Status 1 means the command was
// understood but refused, whereas Usage returns 2 for a command line that makes no sense.
int Fail(std::string* err, const std::string& what, HRESULT hr) {
  *err += what + " failed: " + HrText(hr) + "\n";
  return 1;
}

// Owns one COM reference. Calls fill p through its address, and the destructor releases it on each
// way out, including the early returns; a p that was never filled is left alone.
template <class T>
struct Held {
  T* p = nullptr;
  ~Held() {
    if (p) p->Release();
  }
};

// A profile with one "MSEMS" service configured with the unresolved mailbox and server, as the
// profile administration makes it.
HRESULT AddProfile(const std::string& profile, const std::string& server, const std::string& mailbox) {
  // MAPI has to be initialized before the profile calls. A failure here returns at once, because
  // there is then nothing to balance with MAPIUninitialize.
  HRESULT hr = MAPIInitialize(nullptr);
  if (FAILED(hr)) return hr;
  // LPTSTR is a wide pointer in this build, but these calls are made without MAPI_UNICODE, so MAPI
  // reads the text as 8-bit strings. The casts only satisfy the parameter types.
  auto text = [](const std::string& s) { return reinterpret_cast<LPTSTR>(const_cast<char*>(s.c_str())); };
  // The work sits in a lambda so that its Held objects release their interfaces when it returns,
  // before MAPIUninitialize runs below. Its early returns also cannot skip that call.
  hr = [&]() -> HRESULT {
    HRESULT hr = S_OK;
    Held<IProfAdmin> admin;
    if (FAILED(hr = MAPIAdminProfiles(0, &admin.p))) return hr;
    if (FAILED(hr = admin.p->CreateProfile(text(profile), nullptr, 0, 0))) return hr;
    Held<IMsgServiceAdmin> svc;
    if (FAILED(hr = admin.p->AdminServices(text(profile), nullptr, 0, 0, &svc.p))) return hr;
    const std::string msems = "MSEMS";
    if (FAILED(hr = svc.p->CreateMsgService(text(msems), nullptr, 0, 0))) return hr;
    Held<IMAPITable> table;
    // CreateMsgService does not hand back the identity of the new service, yet ConfigureMsgService
    // needs it, so it is read from the service table. The profile was created a moment ago, which
    // is why the first row is taken.
    if (FAILED(hr = svc.p->GetMsgServiceTable(0, &table.p))) return hr;
    SizedSPropTagArray(1, cols) = {1, {PR_SERVICE_UID}};
    LPSRowSet rows = nullptr;
    if (FAILED(hr = HrQueryAllRows(table.p, reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0, &rows)))
      return hr;
    // A column that could not be read comes back with an error type in its tag, so the type is
    // checked before the value is used as binary.
    if (!rows || rows->cRows < 1 || PROP_TYPE(rows->aRow[0].lpProps[0].ulPropTag) != PT_BINARY) {
      FreeProws(rows);
      return MAPI_E_NOT_FOUND;
    }
    // The mailbox name is passed with a leading "=", so "ann" becomes "=ann". The string is a
    // named local because vals keeps a bare pointer into it until the configure call is done.
    std::string unresolved = "=" + mailbox;
    SPropValue vals[3] = {};
    vals[0].ulPropTag = PR_PROFILE_UNRESOLVED_NAME;
    vals[0].Value.lpszA = unresolved.data();
    vals[1].ulPropTag = PR_PROFILE_UNRESOLVED_SERVER;
    vals[1].Value.lpszA = const_cast<char*>(server.c_str());
    vals[2].ulPropTag = PR_PROFILE_CONNECT_FLAGS;
    vals[2].Value.l = 6;
    // The service UID points into rows, so the rows may be freed only after this call.
    hr = svc.p->ConfigureMsgService(reinterpret_cast<LPMAPIUID>(rows->aRow[0].lpProps[0].Value.bin.lpb), 0, 0, 3,
                                    vals);
    FreeProws(rows);
    return hr;
  }();
  MAPIUninitialize();
  return hr;
}

int Usage(std::string* err) {
  *err += kUsage;
  return 2;
}

}  // namespace

// Returns 0 on success, 1 when an operation fails and 2 for a usage error. Output and error text
// are appended to the strings given, which are not cleared here.
int RunCommand(const std::vector<std::string>& all, std::string* out, std::string* err) {
  std::vector<std::string> args = all;
  std::string dir;
  // The option counts only as the very first argument. It is removed together with its value, so
  // that args[0] is the command and n counts the command plus its own arguments.
  if (args.size() >= 2 && args[0] == "--store") {
    dir = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return Usage(err);
  HRESULT hr = mapi::embedded::OpenStore(dir);
  if (FAILED(hr)) return Fail(err, "opening the store", hr);
  const std::string& cmd = args[0];
  size_t n = args.size();

  if (cmd == "add-server" && n == 2) {
    hr = mapi::embedded::AddServer(W(args[1]));
    return FAILED(hr) ? Fail(err, "add-server", hr) : 0;
  }
  if (cmd == "add-account") {
    mapi::embedded::AccountInfo info;
    for (size_t i = 1; i < n; ++i) {
      const std::string& a = args[i];
      // An option that needs a value but stands last matches none of the branches below and ends
      // in the usage text, so ++i never runs past the end.
      bool has_value = i + 1 < n;
      if (a == "--admin") info.admin = true;
      else if (a == "--server" && has_value) info.server = W(args[++i]);
      else if (a == "--account" && has_value) info.account = W(args[++i]);
      else if (a == "--smtp" && has_value) info.smtp_address = W(args[++i]);
      else if (a == "--name" && has_value) info.display_name = W(args[++i]);
      else return Usage(err);
    }
    // The display name is optional, but these three are not, and their absence is a usage error
    // rather than a failure of the store.
    if (info.server.empty() || info.account.empty() || info.smtp_address.empty()) return Usage(err);
    hr = mapi::embedded::AddAccount(info);
    return FAILED(hr) ? Fail(err, "add-account", hr) : 0;
  }
  if (cmd == "accounts" && n == 1) {
    for (auto& a : mapi::embedded::ListAccounts())
      *out += U(a.account) + "\t" + U(a.smtp_address) + "\t" + U(a.display_name) + "\t" + U(a.server) +
              (a.admin ? "\tadmin" : "") + "\n";
    return 0;
  }
  if ((cmd == "server-down" || cmd == "server-up") && n == 2) {
    mapi::embedded::SetServerReachable(W(args[1]), cmd == "server-up");
    // The setter's result is judged by reading the state back: if the server does not show the
    // requested state, the command fails with MAPI_E_NOT_FOUND.
    return mapi::embedded::IsServerReachable(W(args[1])) == (cmd == "server-up") ? 0 : Fail(err, cmd, MAPI_E_NOT_FOUND);
  }

  if (cmd == "servers" && n == 1) {
    for (auto& s : mapi::embedded::ListServers()) {
      *out += U(s) + (mapi::embedded::IsServerReachable(s) ? "\treachable" : "\tunreachable");
      for (const char16_t* svc : {u"MSExchangeSA", u"MSExchangeIS"})
        *out += "\t" + U(svc) + (mapi::embedded::IsServerServiceRunning(s, svc) ? " running" : " stopped");
      *out += "\n";
    }
    return 0;
  }
  if ((cmd == "service-stop" || cmd == "service-start") && n == 3) {
    hr = cmd == "service-stop" ? mapi::embedded::StopServerService(W(args[1]), W(args[2]))
                               : mapi::embedded::StartServerService(W(args[1]), W(args[2]));
    return FAILED(hr) ? Fail(err, cmd, hr) : 0;
  }

  if (cmd == "add-profile" && n == 4) {
    hr = AddProfile(args[1], args[2], args[3]);
    return FAILED(hr) ? Fail(err, "add-profile", hr) : 0;
  }

  // Checked before the mailbox is opened, so an unknown command gets the usage text even if its
  // second argument names no mailbox. A new mailbox command must be added here as well as below,
  // or it is never reached.
  static const char* const kMailboxCommands[] = {"folders", "mkfolder", "move-folder", "list",  "show",  "save-attachment",
                                                 "read",    "unread",   "move",  "trash", "delete"};
  if (n < 2 || std::find(std::begin(kMailboxCommands), std::end(kMailboxCommands), cmd) == std::end(kMailboxCommands))
    return Usage(err);
  std::unique_ptr<MailboxTool> box;
  hr = MailboxTool::Open(W(args[1]), &box);
  if (FAILED(hr)) return Fail(err, "opening the mailbox of " + args[1], hr);

  if (cmd == "folders" && n == 2) {
    std::vector<FolderEntry> folders;
    if (FAILED(hr = box->Folders(&folders))) return Fail(err, cmd, hr);
    for (auto& f : folders)
      *out += U(f.path) + "\t" + std::to_string(f.messages) + " messages, " + std::to_string(f.unread) + " unread\n";
    return 0;
  }
  if (cmd == "mkfolder" && n == 4) {
    hr = box->CreateFolder(W(args[2]), W(args[3]));
    return FAILED(hr) ? Fail(err, cmd, hr) : 0;
  }
  if (cmd == "move-folder" && n == 4) {
    hr = box->MoveFolder(W(args[2]), W(args[3]));
    return FAILED(hr) ? Fail(err, cmd, hr) : 0;
  }
  if (cmd == "list" && (n == 2 || n == 3)) {
    std::vector<MessageSummary> list;
    if (FAILED(hr = box->List(n == 3 ? W(args[2]) : u"Inbox", &list))) return Fail(err, cmd, hr);
    for (auto& m : list) {
      *out += std::to_string(m.number) + "\t" + (m.read ? "read" : "unread") + "\t" + (m.has_attachments ? "@" : "-") +
              "\t" + U(m.sender) + "\t" + U(m.subject);
      if (m.voice_mail) *out += "\t[voice mail " + std::to_string(m.voice_mail_id) + "]";
      *out += "\n";
    }
    return 0;
  }

  // The commands from here on name a message by folder and number. A mailbox command above that
  // had the wrong argument count also falls through to this point and ends in the usage text,
  // either here or at the last line.
  size_t number = 0;
  if (n < 4 || !ParseNumber(args[3], &number)) return Usage(err);
  std::u16string folder = W(args[2]);
  if (cmd == "show" && n == 4) {
    MessageDetail d;
    if (FAILED(hr = box->Show(folder, number, &d))) return Fail(err, cmd, hr);
    *out += "Subject: " + U(d.summary.subject) + "\n";
    *out += "From: " + U(d.summary.sender) + "\n";
    for (auto& r : d.recipients) *out += "To: " + U(r) + "\n";
    *out += std::string("State: ") + (d.summary.read ? "read" : "unread") + "\n";
    if (d.summary.voice_mail) *out += "Voice mail: " + std::to_string(d.summary.voice_mail_id) + "\n";
    *out += "\n" + U(d.body) + "\n\n";
    for (auto& a : d.attachments)
      *out += "Attachment " + std::to_string(a.number) + ": " + U(a.file_name) + " (" + U(a.mime_type) + ", " +
              std::to_string(a.size) + " bytes)\n";
    *out += "Properties:\n";
    for (auto& [tag, value] : d.properties) *out += "  " + tag + " " + value + "\n";
    return 0;
  }
  if (cmd == "save-attachment" && (n == 5 || n == 6)) {
    // Without an attachment argument the number stays 0. The numbers accepted are those that show
    // prints, which come from PR_ATTACH_NUM and not from a count starting at 1.
    size_t att = 0;
    if (n == 6 && !ParseNumber(args[5], &att)) return Usage(err);
    hr = box->SaveAttachment(folder, number, static_cast<ULONG>(att), args[4]);
    return FAILED(hr) ? Fail(err, cmd, hr) : 0;
  }
  if ((cmd == "read" || cmd == "unread") && n == 4) {
    hr = box->SetRead(folder, number, cmd == "read");
    return FAILED(hr) ? Fail(err, cmd, hr) : 0;
  }
  if (cmd == "move" && n == 5) {
    hr = box->Move(folder, number, W(args[4]));
    return FAILED(hr) ? Fail(err, cmd, hr) : 0;
  }
  if (cmd == "trash" && n == 4) {
    hr = box->MoveToDeletedItems(folder, number);
    return FAILED(hr) ? Fail(err, cmd, hr) : 0;
  }
  if (cmd == "delete" && n == 4) {
    hr = box->Delete(folder, number);
    return FAILED(hr) ? Fail(err, cmd, hr) : 0;
  }
  return Usage(err);
}

}  // namespace mailstore
