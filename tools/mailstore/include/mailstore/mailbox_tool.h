// What a person does in their mail client, on the embedded mail store: list folders and
// messages, show a message, save an attachment, mark read or unread, move, delete. Messages are
// named by their folder's path below the top of the store ("Inbox", "Saved/2024") and their
// 1-based position in that folder.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "mapi/mapi.h"

namespace mailstore {

struct FolderEntry {
  std::u16string path;
  ULONG messages = 0;
  ULONG unread = 0;
};

struct MessageSummary {
  size_t number = 0;
  std::u16string subject;
  std::u16string sender;
  bool read = false;
  bool has_attachments = false;
  bool voice_mail = false;  // carries the "VOICE" marker
  LONG voice_mail_id = -1;
};

struct AttachmentInfo {
  ULONG number = 0;
  std::u16string file_name;
  std::u16string mime_type;
  size_t size = 0;
};

struct MessageDetail {
  MessageSummary summary;
  std::u16string body;
  std::vector<std::u16string> recipients;
  std::vector<AttachmentInfo> attachments;
  std::vector<std::pair<std::string, std::string>> properties;  // tag as 0x%08X, value as text
};

class MailboxTool {
 public:
  // Opens the mailbox of owner (SMTP address or domain user name) as its owner.
  static HRESULT Open(const std::u16string& owner, std::unique_ptr<MailboxTool>* out);
  ~MailboxTool();
  MailboxTool(const MailboxTool&) = delete;
  MailboxTool& operator=(const MailboxTool&) = delete;

  HRESULT Folders(std::vector<FolderEntry>* out);
  HRESULT CreateFolder(const std::u16string& parent, const std::u16string& name);
  // Moves a folder of the user's own (with its messages and subfolders) below another folder.
  HRESULT MoveFolder(const std::u16string& path, const std::u16string& to);
  HRESULT List(const std::u16string& folder, std::vector<MessageSummary>* out);
  HRESULT Show(const std::u16string& folder, size_t number, MessageDetail* out);
  // Writes the attachment's bytes to path (created or replaced); nothing else is written.
  HRESULT SaveAttachment(const std::u16string& folder, size_t number, ULONG attachment, const std::string& path);
  HRESULT SetRead(const std::u16string& folder, size_t number, bool read);
  HRESULT Move(const std::u16string& folder, size_t number, const std::u16string& to);
  HRESULT MoveToDeletedItems(const std::u16string& folder, size_t number);
  HRESULT Delete(const std::u16string& folder, size_t number);

 private:
  explicit MailboxTool(IMsgStore* store);
  HRESULT OpenFolder(const std::u16string& path, IMAPIFolder** out);
  HRESULT MessageId(IMAPIFolder* folder, size_t number, std::string* eid);
  HRESULT OpenMessage(const std::u16string& folder, size_t number, IMessage** out);
  IMsgStore* store_;
};

// The command line of the mailstore tool (arguments without the program name). Returns the
// process exit code: 0 done, 1 the store refused, 2 a usage error.
int RunCommand(const std::vector<std::string>& args, std::string* out, std::string* err);

}  // namespace mailstore
