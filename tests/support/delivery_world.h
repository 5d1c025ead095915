// What the delivery tests and the delivery benchmark set up alike in the embedded store: the mail
// server EXSRV1 with the service's mailbox and its profile "Voice", and users' mailboxes on it
// (their KX units' voice files: voice_file.h). No test framework here, so that benchmarks can use
// it too.
#pragma once

#include <string>
#include <vector>

#include "mailstore/mailbox_tool.h"
#include "mapi/embedded_store.h"
#include "voice_file.h"
#include "win32/codepage.h"

namespace testsupport {

// The mail server EXSRV1 with the service's own mailbox (CORP\qvsvc, which may open its users'
// mailboxes) and the profile "Voice" on it, made with the mailstore tool's commands: true, or
// false with the failed command and its error in *pError.
inline bool MakeServiceMailbox(std::string* pError) {
  const std::vector<std::vector<std::string>> commands{
      {"add-server", "EXSRV1"},
      {"add-account", "--server", "EXSRV1", "--account", "CORP\\qvsvc", "--smtp", "qvsvc@corp.example", "--admin"},
      {"add-profile", "Voice", "EXSRV1", "CORP\\qvsvc"}};
  for (const auto& args : commands) {
    std::string out, err;
    if (mailstore::RunCommand(args, &out, &err) != 0) {
      *pError = args[0] + ": " + err;
      return false;
    }
  }
  return true;
}

// A user's mailbox on EXSRV1: account CORP\name, address name@corp.example.
inline HRESULT AddMailbox(const std::string& name) {
  mapi::embedded::AccountInfo info;
  info.account = win32::FromUtf8("CORP\\" + name);
  info.smtp_address = win32::FromUtf8(name + "@corp.example");
  info.display_name = info.account;
  info.server = u"EXSRV1";
  return mapi::embedded::AddAccount(info);
}

}  // namespace testsupport
