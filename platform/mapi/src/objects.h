// The objects of the embedded provider: session, message store, folder, message, attachment and
// its stream, table, address book, mail user, and the profile administration objects.
#pragma once

#include <functional>
#include <map>
#include <set>

#include "objbase.h"

namespace mapi::detail {

// What the objects of one logon share (guarded by the store's lock).
struct SessionState {
  std::u16string profile;
  std::uint64_t user_mailbox = 0;
  std::set<std::uint64_t> opened;  // mailboxes whose stores the session opened
  bool logged_off = false;
};
using SessionPtr = std::shared_ptr<SessionState>;

// Opens a folder or message of a mailbox by entry id (null: the root folder). Store lock held.
HRESULT OpenInMailbox(const std::shared_ptr<Store>& store, const SessionPtr& session, std::uint64_t mailbox,
                      ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags, ULONG* lpulObjType,
                      LPUNKNOWN* lppUnk);
// Checks that the mailbox's server can be reached.
HRESULT MailboxUsable(Store& store, std::uint64_t mailbox);
std::string FolderEid(Store& store, std::uint64_t folder);
std::string MessageEid(Store& store, std::uint64_t message);
std::string StoreEidOf(Store& store, std::uint64_t mailbox);

// ---- tables: rows are taken when the table is first read after it was made or restricted.
using RowSource = std::function<HRESULT(std::vector<PropMap>*)>;
// A source that is given the table's restriction (null for none) and may leave out the rows that
// cannot match it; the table still checks every row it gets.
using FilteredRowSource = std::function<HRESULT(const SRestriction*, std::vector<PropMap>*)>;

class TableObj final : public IMAPITable, public ObjectBase {
 public:
  // Called with the store's lock held.
  static HRESULT Create(std::shared_ptr<Store> store, RowSource source, std::vector<ULONG> default_columns,
                        LPMAPITABLE* out);
  static HRESULT Create(std::shared_ptr<Store> store, FilteredRowSource source, std::vector<ULONG> default_columns,
                        LPMAPITABLE* out);
  QV_MAPI_REFCOUNT
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  HRESULT GetLastError(HRESULT, ULONG, LPMAPIERROR* lppMAPIError) override;
  HRESULT SetColumns(LPSPropTagArray lpPropTagArray, ULONG ulFlags) override;
  HRESULT QueryColumns(ULONG ulFlags, LPSPropTagArray* lpPropTagArray) override;
  HRESULT GetRowCount(ULONG ulFlags, ULONG* lpulCount) override;
  HRESULT SeekRow(ULONG bkOrigin, LONG lRowCount, LONG* lplRowsSought) override;
  HRESULT Restrict(LPSRestriction lpRestriction, ULONG ulFlags) override;
  HRESULT SortTable(LPSSortOrderSet lpSortCriteria, ULONG ulFlags) override;
  HRESULT QueryRows(LONG lRowCount, ULONG ulFlags, LPSRowSet* lppRows) override;

 private:
  TableObj(std::shared_ptr<Store> store, FilteredRowSource source, std::vector<ULONG> columns);
  HRESULT Snapshot();
  HRESULT EnsureRows();
  std::shared_ptr<Store> store_;
  bool stale_ = true;
  FilteredRowSource source_;
  std::vector<ULONG> columns_;
  std::unique_ptr<RestrictionCopy> restriction_;
  std::vector<PropMap> rows_;
  size_t pos_ = 0;
};

// ---- message store
class MsgStoreObj final : public PropImpl<IMsgStore>, public IExchangeManageStore {
 public:
  MsgStoreObj(std::shared_ptr<Store> store, SessionPtr session, std::uint64_t mailbox, bool is_default);
  ~MsgStoreObj() override;
  QV_MAPI_REFCOUNT
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  HRESULT Advise(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulEventMask, LPMAPIADVISESINK lpAdviseSink,
                 ULONG* lpulConnection) override;
  HRESULT Unadvise(ULONG ulConnection) override;
  HRESULT CompareEntryIDs(ULONG cbEntryID1, LPENTRYID lpEntryID1, ULONG cbEntryID2, LPENTRYID lpEntryID2, ULONG ulFlags,
                          ULONG* lpulResult) override;
  HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags, ULONG* lpulObjType,
                    LPUNKNOWN* lppUnk) override;
  HRESULT GetReceiveFolder(LPTSTR lpszMessageClass, ULONG ulFlags, ULONG* lpcbEntryID, LPENTRYID* lppEntryID,
                           LPTSTR* lppszExplicitClass) override;
  HRESULT StoreLogoff(ULONG* lpulFlags) override;
  HRESULT CreateStoreEntryID(LPSTR lpszMsgStoreDN, LPSTR lpszMailboxDN, ULONG ulFlags, ULONG* lpcbEntryID,
                             LPENTRYID* lppEntryID) override;

 protected:
  HRESULT Usable() override { return MailboxUsable(*store_, mailbox_); }
  HRESULT ReadProps(PropMap* out) override;

 private:
  void DropAdvises();
  SessionPtr session_;
  std::uint64_t mailbox_;
  bool default_;
  std::set<ULONG> connections_;
};

// ---- folder
class FolderObj final : public PropImpl<IMAPIFolder> {
 public:
  FolderObj(std::shared_ptr<Store> store, SessionPtr session, std::uint64_t mailbox, std::uint64_t node, bool writable);
  QV_MAPI_REFCOUNT
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  HRESULT GetContentsTable(ULONG ulFlags, LPMAPITABLE* lppTable) override;
  HRESULT GetHierarchyTable(ULONG ulFlags, LPMAPITABLE* lppTable) override;
  HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags, ULONG* lpulObjType,
                    LPUNKNOWN* lppUnk) override;
  HRESULT CreateMessage(LPCIID lpInterface, ULONG ulFlags, LPMESSAGE* lppMessage) override;
  HRESULT CopyMessages(LPENTRYLIST lpMsgList, LPCIID lpInterface, LPVOID lpDestFolder, ULONG_PTR ulUIParam,
                       LPMAPIPROGRESS lpProgress, ULONG ulFlags) override;
  HRESULT DeleteMessages(LPENTRYLIST lpMsgList, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress, ULONG ulFlags) override;
  HRESULT CreateFolder(ULONG ulFolderType, LPTSTR lpszFolderName, LPTSTR lpszFolderComment, LPCIID lpInterface,
                       ULONG ulFlags, LPMAPIFOLDER* lppFolder) override;
  HRESULT CopyFolder(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, LPVOID lpDestFolder,
                     LPTSTR lpszNewFolderName, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress, ULONG ulFlags) override;

  std::uint64_t node() const { return node_; }
  std::uint64_t mailbox() const { return mailbox_; }

 protected:
  HRESULT Usable() override;
  HRESULT ReadProps(PropMap* out) override;
  HRESULT WriteProps(std::vector<StoredProp>&& set, const std::vector<ULONG>& del) override;

 private:
  SessionPtr session_;
  std::uint64_t mailbox_, node_;
  bool writable_;
};

// ---- message: changes are kept here until SaveChanges or SubmitMessage writes them.
class MessageObj final : public PropImpl<IMessage> {
 public:
  // node 0: a new message in folder.
  MessageObj(std::shared_ptr<Store> store, SessionPtr session, std::uint64_t mailbox, std::uint64_t folder,
             std::uint64_t node, bool writable);
  QV_MAPI_REFCOUNT
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  HRESULT GetAttachmentTable(ULONG ulFlags, LPMAPITABLE* lppTable) override;
  HRESULT OpenAttach(ULONG ulAttachmentNum, LPCIID lpInterface, ULONG ulFlags, LPATTACH* lppAttach) override;
  HRESULT CreateAttach(LPCIID lpInterface, ULONG ulFlags, ULONG* lpulAttachmentNum, LPATTACH* lppAttach) override;
  HRESULT GetRecipientTable(ULONG ulFlags, LPMAPITABLE* lppTable) override;
  HRESULT ModifyRecipients(ULONG ulFlags, LPADRLIST lpMods) override;
  HRESULT SubmitMessage(ULONG ulFlags) override;
  HRESULT SetReadFlag(ULONG ulFlags) override;

  // Used by attachments (store lock held).
  // Takes the attachment's properties as they are: the attachment copies them before it changes
  // them again.
  void SaveAttachment(ULONG num, std::shared_ptr<PropMap> props);
  bool writable() const { return writable_; }
  // False when a saved message's attachments could not be read from the store.
  bool loaded() const { return loaded_; }

 protected:
  HRESULT Usable() override;
  HRESULT ReadProps(PropMap* out) override;
  HRESULT WriteProps(std::vector<StoredProp>&& set, const std::vector<ULONG>& del) override;
  HRESULT DoSave(ULONG ulFlags) override;

 private:
  void Load();
  // Writes the pending state into the model (inside a write); returns the message's node id.
  HRESULT WriteThrough(std::uint64_t* node);
  SessionPtr session_;
  std::uint64_t mailbox_, folder_, node_;
  bool writable_;
  bool submitted_ = false;
  bool loaded_ = true;
  PropMap props_;
  std::vector<PropMap> recipients_;
  std::map<ULONG, std::shared_ptr<PropMap>> attachments_;  // shared with attachments, never changed in place
  ULONG next_attach_ = 0;
  std::set<ULONG> changed_;  // property ids changed since the last save
  bool recipients_changed_ = false, attachments_changed_ = false;
};

// ---- attachment: SaveChanges hands its properties to the message.
class AttachObj final : public PropImpl<IAttach> {
 public:
  AttachObj(std::shared_ptr<Store> store, MessageObj* message, ULONG num, std::shared_ptr<PropMap> props,
            bool writable);
  ~AttachObj() override;
  QV_MAPI_REFCOUNT
  HRESULT QueryInterface(REFIID riid, void** ppv) override;

  // For the stream on PR_ATTACH_DATA_BIN (store lock held): to read, and to change.
  const std::string& DataView() const;
  std::string& Data();

 protected:
  HRESULT Usable() override;
  HRESULT ReadProps(PropMap* out) override;
  HRESULT WriteProps(std::vector<StoredProp>&& set, const std::vector<ULONG>& del) override;
  HRESULT DoSave(ULONG ulFlags) override;
  HRESULT DoOpenProperty(ULONG ulPropTag, LPCIID lpiid, ULONG ulInterfaceOptions, ULONG ulFlags,
                         LPUNKNOWN* lppUnk) override;

 private:
  // The properties, shared with the message once saved until this object changes them again.
  PropMap& Mutable();
  MessageObj* message_;  // one reference
  ULONG num_;
  std::shared_ptr<PropMap> props_;
  bool writable_;
};

// ---- address book and its entries
class AddrBookObj final : public PropImpl<IAddrBook> {
 public:
  AddrBookObj(std::shared_ptr<Store> store, SessionPtr session);
  QV_MAPI_REFCOUNT
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  HRESULT OpenEntry(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags, ULONG* lpulObjType,
                    LPUNKNOWN* lppUnk) override;
  HRESULT CompareEntryIDs(ULONG cbEntryID1, LPENTRYID lpEntryID1, ULONG cbEntryID2, LPENTRYID lpEntryID2, ULONG ulFlags,
                          ULONG* lpulResult) override;
  HRESULT CreateOneOff(LPTSTR lpszName, LPTSTR lpszAdrType, LPTSTR lpszAddress, ULONG ulFlags, ULONG* lpcbEntryID,
                       LPENTRYID* lppEntryID) override;
  HRESULT ResolveName(ULONG_PTR ulUIParam, ULONG ulFlags, LPTSTR lpszNewEntryTitle, LPADRLIST lpAdrList) override;

 protected:
  HRESULT Usable() override;
  HRESULT ReadProps(PropMap* out) override;

 private:
  SessionPtr session_;
};

class MailUserObj final : public PropImpl<IMailUser> {
 public:
  MailUserObj(std::shared_ptr<Store> store, PropMap props);
  QV_MAPI_REFCOUNT
  HRESULT QueryInterface(REFIID riid, void** ppv) override;

 protected:
  HRESULT ReadProps(PropMap* out) override {
    *out = props_;
    return S_OK;
  }

 private:
  PropMap props_;
};

// The address book's properties of an account's mailbox node (store lock held).
PropMap MailUserProps(Node& mailbox);

// Raises what the arrival of a message in a mailbox's Inbox raises: created, then new mail
// (inside a write).
void RaiseDelivered(Store& store, std::uint64_t mailbox, std::uint64_t message, std::uint64_t inbox);

// ---- profiles
class ProfAdminObj final : public IProfAdmin, public ObjectBase {
 public:
  explicit ProfAdminObj(std::shared_ptr<Store> store) : store_(std::move(store)) {}
  QV_MAPI_REFCOUNT
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  HRESULT GetLastError(HRESULT, ULONG, LPMAPIERROR* lppMAPIError) override;
  HRESULT GetProfileTable(ULONG ulFlags, LPMAPITABLE* lppTable) override;
  HRESULT CreateProfile(LPTSTR lpszProfileName, LPTSTR lpszPassword, ULONG_PTR ulUIParam, ULONG ulFlags) override;
  HRESULT DeleteProfile(LPTSTR lpszProfileName, ULONG ulFlags) override;
  HRESULT RenameProfile(LPTSTR lpszOldProfileName, LPTSTR lpszOldPassword, LPTSTR lpszNewProfileName,
                        ULONG_PTR ulUIParam, ULONG ulFlags) override;
  HRESULT AdminServices(LPTSTR lpszProfileName, LPTSTR lpszPassword, ULONG_PTR ulUIParam, ULONG ulFlags,
                        LPSERVICEADMIN* lppServiceAdmin) override;

 private:
  std::shared_ptr<Store> store_;
};

class ServiceAdminObj final : public IMsgServiceAdmin, public ObjectBase {
 public:
  ServiceAdminObj(std::shared_ptr<Store> store, std::u16string profile)
      : store_(std::move(store)), profile_(std::move(profile)) {}
  QV_MAPI_REFCOUNT
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  HRESULT GetLastError(HRESULT, ULONG, LPMAPIERROR* lppMAPIError) override;
  HRESULT GetMsgServiceTable(ULONG ulFlags, LPMAPITABLE* lppTable) override;
  HRESULT CreateMsgService(LPTSTR lpszService, LPTSTR lpszDisplayName, ULONG_PTR ulUIParam, ULONG ulFlags) override;
  HRESULT DeleteMsgService(LPMAPIUID lpUID) override;
  HRESULT ConfigureMsgService(LPMAPIUID lpUID, ULONG_PTR ulUIParam, ULONG ulFlags, ULONG cValues,
                              LPSPropValue lpProps) override;
  HRESULT OpenProfileSection(LPMAPIUID lpUID, LPCIID lpInterface, ULONG ulFlags, LPPROFSECT* lppProfSect) override;

 private:
  std::shared_ptr<Store> store_;
  std::u16string profile_;
};

HRESULT CreateSession(const std::u16string& profile, LPMAPISESSION* out);

}  // namespace mapi::detail
