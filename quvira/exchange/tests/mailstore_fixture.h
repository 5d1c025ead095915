// What the mailbox's tests share: a fresh embedded store per test (one server, the connector's
// account and two users), the connector's profile, session and Outbox, the user's mailbox opened
// with administrative rights, the user's resolved recipient, the no-reply sender; and a KX link
// in the real user directory that records what the mailbox sends to the KX system.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "exchange_test_globals.h"
#include "exchange/voicemail.h"
#include "host/userdatastg.h"
#include "kx_socket_stub.h"
#include "mapi/embedded_store.h"
#include "mapi/mapi.h"
#include "mapi_session.h"
#include "win32/codepage.h"

namespace extest {

using testsupport::MakeProfile;

// Lets a unique_ptr hold a COM reference: destroying or resetting the pointer calls Release
// instead of delete, since the object's lifetime belongs to its reference count.
struct ComRelease {
  void operator()(IUnknown* p) const {
    if (p) p->Release();
  }
};
// Takes over the reference the caller already holds and adds none, so a pointer from an Open call
// goes in directly, while get() only lends it.
template <class T>
using Ptr = std::unique_ptr<T, ComRelease>;

// Copies the bytes, so the result outlives the MAPI buffer they came from. The length is passed
// explicitly because an entry id may contain zero bytes; a null pointer gives an empty string.
inline std::string Bin(const SBinary& b) {
  return b.lpb ? std::string(reinterpret_cast<const char*>(b.lpb), b.cb) : std::string();
}
// Points into the string without copying, so the string must outlive the call that uses it. The
// const is cast away only to fit the MAPI signatures.
inline LPENTRYID Eid(const std::string& s) { return reinterpret_cast<LPENTRYID>(const_cast<char*>(s.data())); }
inline ULONG Cb(const std::string& s) { return static_cast<ULONG>(s.size()); }

// What reached the KX link, in order.
struct Sent {
  VLBE_TYPE type;
  LONG mailId;
  LONG sequence;  // the log event id of a log message
  LONG state;
  std::u16string userData;  // the text of a log message
  std::u16string user;
};

// Found by gtest through the argument's namespace, so a failed comparison shows readable fields.
// The user name is not printed.
inline void PrintTo(const Sent& s, std::ostream* os) {
  *os << "{type " << s.type << ", mail " << s.mailId << ", seq/log " << s.sequence << ", state " << s.state << ", \""
      << win32::ToUtf8(s.userData) << "\"}";
}

// A KX link of the real user directory that records every event put on its outgoing queue.
class RecordingLink : public testsupport::KxSocketStub {
 public:
  RecordingLink() { Start(); }
  // Has to stop here and not in a base destructor: by then m_mu, m_cv and m_sent are gone and
  // OnEvent no longer resolves to this class.
  ~RecordingLink() override { Stop(); }
  void OnEvent(CEvent* p) override {
    std::lock_guard<std::mutex> lock(m_mu);
    // VLBE_NONE is reserved for Drain's markers; it is counted and never appears among the
    // recorded events.
    if (p->m_nType == VLBE_NONE) {
      ++m_nMarks;
    } else {
      // A log message carries its text in m_strText, other events in m_strUserData; both end up in
      // Sent::userData.
      m_sent.push_back({p->m_nType, p->m_nMailId, p->m_nSequence, p->m_nState,
                        p->m_nType == VLBE_LOGMSG ? p->m_strText : p->m_strUserData, p->m_strUserName});
    }
    m_cv.notify_all();
  }

  // Everything queued before this call has been handled: a marker passes the queue.
  std::vector<Sent> Drain() {
    // Waits for one marker more than have been seen so far: with 2 counted it waits for 3. The
    // events are swapped out, so each call returns only what arrived since the previous one.
    int nWant = 0;
    {
      std::lock_guard<std::mutex> lock(m_mu);
      nWant = m_nMarks + 1;
    }
    // Put is called with m_mu free, because OnEvent needs that mutex to count the marker. If the
    // marker is handled before the wait starts, the predicate is already true and nothing is
    // missed.
    Put(new CEvent(VLBE_NONE, false), false, false);
    std::unique_lock<std::mutex> lock(m_mu);
    m_cv.wait(lock, [&] { return m_nMarks >= nWant; });
    std::vector<Sent> out;
    out.swap(m_sent);
    return out;
  }

 private:
  std::mutex m_mu;
  std::condition_variable m_cv;
  int m_nMarks = 0;
  std::vector<Sent> m_sent;
};

class MailStoreTest : public ::testing::Test {
 protected:
  static constexpr const char16_t* kUserEmail = u"ann@corp.example";
  static constexpr const char16_t* kKxUser = u"201";

  void SetUp() override {
    // The embedded store is shared by the whole process, so one left open by an earlier test is
    // closed before a fresh directory is opened.
    mapi::embedded::CloseStore();
    ASSERT_EQ(mapi::embedded::OpenStore(MakeTempDir("store")), S_OK);
    ASSERT_EQ(mapi::embedded::AddServer(u"EXSRV1"), S_OK);
    ASSERT_EQ(mapi::embedded::AddAccount({u"CORP\\qvsvc", u"Voice Service", u"qvsvc@corp.example", u"EXSRV1", true}),
              S_OK);
    ASSERT_EQ(mapi::embedded::AddAccount({u"CORP\\ann", u"Ann Archer", kUserEmail, u"EXSRV1", false}), S_OK);
    ASSERT_EQ(mapi::embedded::AddAccount({u"CORP\\bob", u"Bob Baker", u"bob@corp.example", u"EXSRV1", false}), S_OK);
    ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
    // The counter is static, so successive tests in a process use Connector1, Connector2 and so
    // on, and a profile left behind by one cannot collide with the next.
    static std::atomic<int> s_nProfile{0};
    m_profile = "Connector" + std::to_string(++s_nProfile);
    ASSERT_EQ(MakeProfile(m_profile.c_str(), "EXSRV1", "CORP\\qvsvc"), S_OK);
    std::u16string wprofile = win32::FromUtf8(m_profile);
    LPMAPISESSION pSession = nullptr;
    ASSERT_EQ(MAPILogonEx(0, const_cast<LPTSTR>(wprofile.c_str()), nullptr, 0x8000803A, &pSession), S_OK);
    m_session.reset(pSession);
    m_ownStore = OpenMailbox("qvsvc@corp.example");
    ASSERT_TRUE(m_ownStore);
    std::string outbox = BinaryProp(m_ownStore.get(), PR_IPM_OUTBOX_ENTRYID);
    m_outbox = OpenFolder(outbox);
    ASSERT_TRUE(m_outbox);
    m_userStore = OpenMailbox("ann@corp.example");
    ASSERT_TRUE(m_userStore);
    m_recipients = Resolve(u"CORP\\ann");
    ASSERT_NE(m_recipients, nullptr);
    MakeReplyTo();
    // The fixture keeps this raw pointer for Drain and gives up its reference in TearDown.
    m_link = new RecordingLink;
    g_UserDataStg.SetAssoc(kKxUser, kUserEmail, m_link, nullptr);
  }

  void TearDown() override {
    // The directory is a process global that outlives the test, so it must let go of the link
    // before the fixture releases it.
    g_UserDataStg.RemoveSocket(m_link);
    m_link->Release();
    // Faults injected by the test must not hit the MAPI calls of the clean-up below.
    mapi::embedded::ClearFaults();
    FreePadrlist(m_recipients);
    // Folder and stores go before the session they were opened through, and everything before
    // MAPIUninitialize; left to the member destructors, they would be released after it.
    m_outbox.reset();
    m_userStore.reset();
    m_ownStore.reset();
    if (m_session) m_session->Logoff(0, 0, 0);
    m_session.reset();
    LPPROFADMIN pAdmin = nullptr;
    if (MAPIAdminProfiles(0, &pAdmin) == S_OK) {
      // Flags of 0 mean the name is read as narrow characters, which matches m_profile despite the
      // cast.
      pAdmin->DeleteProfile(reinterpret_cast<LPTSTR>(m_profile.data()), 0);
      pAdmin->Release();
    }
    MAPIUninitialize();
    mapi::embedded::CloseStore();
  }

  // A mailbox opened with administrative rights, as the connector opens its users' mailboxes.
  Ptr<IMsgStore> OpenMailbox(const char* mailbox) {
    return Ptr<IMsgStore>(testsupport::OpenMailboxAsAdmin(m_session.get(), mailbox));
  }

  // The caller owns the returned list and frees it with FreePadrlist, as TearDown does.
  LPADRLIST Resolve(const std::u16string& who) { return testsupport::ResolvedRecipient(m_session.get(), who); }

  // The no-reply sender's one-off entry in a FLATENTRYLIST, as the connector's logon makes it.
  void MakeReplyTo() {
    LPADRBOOK pAB = nullptr;
    ASSERT_EQ(m_session->OpenAddressBook(0, nullptr, AB_NO_DIALOG, &pAB), S_OK);
    Ptr<IAddrBook> ab(pAB);
    ULONG cb = 0;
    LPENTRYID eid = nullptr;
    ASSERT_EQ(ab->CreateOneOff(const_cast<LPTSTR>(m_sender.c_str()), const_cast<LPTSTR>(u"SMTP"),
                               const_cast<LPTSTR>(u"no-reply@corp.example"), MAPI_UNICODE, &cb, &eid),
              S_OK);
    // The 12 bytes are cEntries, cbEntries and the entry's own cb, 4 each. For a 50-byte entry id
    // the buffer is 62 bytes and cbEntries is 54, since it counts the entry's cb field but not the
    // list's two.
    m_replyTo.assign(cb + 12, 0);
    auto* fl = reinterpret_cast<FLATENTRYLIST*>(m_replyTo.data());
    fl->cEntries = 1;
    fl->cbEntries = cb + 4;
    auto* fe = reinterpret_cast<FLATENTRY*>(fl->abEntries);
    fe->cb = cb;
    std::memcpy(fe->abEntry, eid, cb);
    MAPIFreeBuffer(eid);
  }
  // Points into m_replyTo, so it is valid only until that vector changes or the fixture ends.
  const FLATENTRYLIST* ReplyTo() const { return reinterpret_cast<const FLATENTRYLIST*>(m_replyTo.data()); }

  // For binary properties only, as it reads Value.bin unchecked. A property that cannot be read
  // gives an empty string.
  static std::string BinaryProp(IMAPIProp* obj, ULONG tag) {
    LPSPropValue v = nullptr;
    if (HrGetOneProp(obj, tag, &v) != S_OK) return {};
    std::string out = Bin(v->Value.bin);
    MAPIFreeBuffer(v);
    return out;
  }

  // Without a store the id is opened through the session, unlike OpenMessage, which falls back to
  // the user's mailbox.
  Ptr<IMAPIFolder> OpenFolder(const std::string& eid, IMsgStore* store = nullptr) {
    ULONG type = 0;
    LPUNKNOWN unk = nullptr;
    HRESULT hr = store ? store->OpenEntry(Cb(eid), Eid(eid), nullptr, MAPI_MODIFY, &type, &unk)
                       : m_session->OpenEntry(Cb(eid), Eid(eid), nullptr, MAPI_MODIFY, &type, &unk);
    // No interface is requested, so the object type must be checked before the cast; an id of
    // another kind is released and gives null.
    if (hr != S_OK || type != MAPI_FOLDER) {
      if (unk) unk->Release();
      return nullptr;
    }
    return Ptr<IMAPIFolder>(static_cast<IMAPIFolder*>(unk));
  }

  Ptr<IMessage> OpenMessage(const std::string& eid, IMsgStore* store = nullptr) {
    ULONG type = 0;
    LPUNKNOWN unk = nullptr;
    IMsgStore* s = store ? store : m_userStore.get();
    // Asking for IID_IMessage makes the cast below valid. MAPI_BEST_ACCESS accepts a read-only
    // message where write access is not granted.
    if (s->OpenEntry(Cb(eid), Eid(eid), &IID_IMessage, MAPI_BEST_ACCESS, &type, &unk) != S_OK) return nullptr;
    return Ptr<IMessage>(static_cast<IMessage*>(unk));
  }

  std::string InboxId(IMsgStore* store = nullptr) {
    ULONG cb = 0;
    LPENTRYID eid = nullptr;
    IMsgStore* s = store ? store : m_userStore.get();
    EXPECT_EQ(s->GetReceiveFolder(const_cast<LPTSTR>(u"IPM.Note"), MAPI_UNICODE, &cb, &eid, nullptr), S_OK);
    std::string out(reinterpret_cast<const char*>(eid), cb);
    MAPIFreeBuffer(eid);
    return out;
  }

  // Entry ids of a folder's messages, in table order.
  static std::vector<std::string> MessageIds(IMAPIFolder* folder) {
    std::vector<std::string> out;
    LPMAPITABLE pTable = nullptr;
    EXPECT_EQ(folder->GetContentsTable(MAPI_UNICODE | MAPI_DEFERRED_ERRORS, &pTable), S_OK);
    Ptr<IMAPITable> table(pTable);
    // With a single column requested, lpProps[0] of each row is the entry id.
    SizedSPropTagArray(1, cols) = {1, {PR_ENTRYID}};
    LPSRowSet rows = nullptr;
    EXPECT_EQ(HrQueryAllRows(table.get(), reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0, &rows), S_OK);
    // EXPECT_EQ does not stop the function, so rows may still be null here after a failed query.
    for (ULONG i = 0; rows && i < rows->cRows; ++i) out.push_back(Bin(rows->aRow[i].lpProps[0].Value.bin));
    FreeProws(rows);
    return out;
  }

  // Compares through the store because MAPI allows one object to have entry ids with different
  // bytes. A failed comparison counts as not the same.
  bool SameEntry(const std::string& a, const std::string& b) {
    ULONG result = FALSE;
    if (m_userStore->CompareEntryIDs(Cb(a), Eid(a), Cb(b), Eid(b), 0, &result) != S_OK) return false;
    return result == TRUE;
  }

  std::string m_profile;
  std::u16string m_sender = u"Do not reply on this message";
  Ptr<IMAPISession> m_session;
  Ptr<IMsgStore> m_ownStore;
  Ptr<IMsgStore> m_userStore;
  Ptr<IMAPIFolder> m_outbox;
  LPADRLIST m_recipients = nullptr;
  std::vector<BYTE> m_replyTo;
  RecordingLink* m_link = nullptr;
};

}  // namespace extest
