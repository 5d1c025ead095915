// A real connector logged on with the test profile, serving the user Ann through the real user
// directory, and the recording KX link bound to her: the mailbox's tests put the KX system's
// events on the connector, act on the mailbox as Ann's mail client does (her own store), and read
// what came back on the link. A marker request passes the connector's queue to wait for it.
#pragma once

#include <cstring>

#include "exchange/connector.h"
#include "exchange/mailbox.h"
#include "mailstore_fixture.h"

namespace extest {

// The connector as built, but answering a waitable VLBE_NONE at once (the marker of Drain), and
// with a services watch that a test can hold.
class MarkedConnector final : public CExConnector {
 public:
  explicit MarkedConnector(const WCHAR* szProfile) : CExConnector(szProfile) {}
  ~MarkedConnector() override { Stop(); }
  void OnEvent(CEvent* pEvent) override {
    if (pEvent->m_nType == VLBE_NONE) {
      pEvent->Signal(S_OK);
      return;
    }
    if (pEvent->m_nType == VLBE_NOTIFY && m_bCaptureNotify) {
      m_captured.push_back(Captured{pEvent->m_strDomainUserName, pEvent->m_strUserName, pEvent->m_nNotifications,
                                    Copies(pEvent->m_pNotifications, pEvent->m_nNotifications)});
      return;
    }
    CExConnector::OnEvent(pEvent);
  }
  // While held, the worker waits for events without watching the mail server's services, so a
  // test can stop them and see what the mailbox itself does about it.
  DWORD OnWait(HANDLE hSemaphore) override {
    if (m_bHoldWatch) return CEventQueue::OnWait(hSemaphore);
    return CExConnector::OnWait(hSemaphore);
  }
  std::atomic<bool> m_bHoldWatch{false};

  // With capture on, notification events are kept here instead of being handled.
  struct Entry {
    ULONG type = 0, objType = 0, flags = 0, msgFlags = 0;
    std::string eid, parent, oldEid, oldParent;
    bool hasClass = false, hasTags = false;
    std::string msgClass;  // the copied bytes with the terminator
  };
  struct Captured {
    std::u16string domainUser, kxUser;
    ULONG count;
    std::vector<Entry> entries;
  };
  static std::string Bytes(const void* p, ULONG cb) {
    return p ? std::string(static_cast<const char*>(p), cb) : std::string();
  }
  static std::vector<Entry> Copies(const NOTIFICATION* p, ULONG n) {
    std::vector<Entry> out;
    for (ULONG i = 0; p && i < n; ++i) {
      Entry e;
      e.type = p[i].ulEventType;
      if (e.type == fnevNewMail) {
        const NEWMAIL_NOTIFICATION& m = p[i].info.newmail;
        e.eid = Bytes(m.lpEntryID, m.cbEntryID);
        e.parent = Bytes(m.lpParentID, m.cbParentID);
        e.flags = m.ulFlags;
        e.msgFlags = m.ulMessageFlags;
        if ((e.hasClass = m.lpszMessageClass != nullptr)) {
          if (m.ulFlags & MAPI_UNICODE) {
            size_t k = 0;
            while (m.lpszMessageClass[k]) ++k;
            e.msgClass = Bytes(m.lpszMessageClass, static_cast<ULONG>((k + 1) * 2));
          } else {
            const char* c = reinterpret_cast<const char*>(m.lpszMessageClass);
            e.msgClass = Bytes(c, static_cast<ULONG>(std::strlen(c) + 1));
          }
        }
      } else {
        const OBJECT_NOTIFICATION& o = p[i].info.obj;
        e.objType = o.ulObjType;
        e.eid = Bytes(o.lpEntryID, o.cbEntryID);
        e.parent = Bytes(o.lpParentID, o.cbParentID);
        e.oldEid = Bytes(o.lpOldID, o.cbOldID);
        e.oldParent = Bytes(o.lpOldParentID, o.cbOldParentID);
        e.hasTags = o.lpPropTagArray != nullptr;
      }
      out.push_back(e);
    }
    return out;
  }
  std::atomic<bool> m_bCaptureNotify{false};
  std::vector<Captured> m_captured;  // worker only, read after a Drain
};

class ConnectorTest : public MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    m_wprofile = win32::FromUtf8(m_profile);
    m_conn = new MarkedConnector(m_wprofile.c_str());
    ASSERT_TRUE(m_conn->Initialize());
    std::u16string domain = u"CORP\\ann", display, account;
    LONG reason = 0;
    ASSERT_TRUE(m_conn->HasAccessToUser(kKxUser, domain, reason, display, account));
    ASSERT_EQ(domain, kUserEmail);
    g_UserDataStg.SetAssoc(kKxUser, kUserEmail, m_link, m_conn);
    LPMDB pOwner = nullptr;
    ASSERT_EQ(mapi::embedded::OpenOwnerStore(kUserEmail, &pOwner), S_OK);
    m_owner.reset(pOwner);
    Drain();  // what the logon told every KX link
  }
  void TearDown() override {
    m_owner.reset();
    if (m_conn) {
      g_UserDataStg.RemoveProfile(m_wprofile.c_str());
      m_conn->Release();
    }
    mapi::embedded::StartServerService(u"EXSRV1", u"MSExchangeIS");
    mapi::embedded::StartServerService(u"EXSRV1", u"MSExchangeSA");
    MailStoreTest::TearDown();
  }

  CMailbox* Box() {
    auto it = m_conn->m_availusers.find(kUserEmail);
    return it == m_conn->m_availusers.end() ? nullptr : it->second;
  }
  VoiceMailRecord* Record(ULONG nMailId) { return Box() ? Box()->FindRecord(nMailId) : nullptr; }

  // The KX system's events, as the KX link hands them to the connector.
  void Put(CEvent* pEvent) {
    pEvent->m_strDomainUserName = kUserEmail;
    m_conn->Put(pEvent, false, false);
  }
  void Info(ULONG nMailId, LONG nState, LONG nSequence = 1, const WCHAR* szUserData = nullptr) {
    Put(new CVoiceMailInfoEvent(kKxUser, static_cast<LONG>(nMailId), nSequence, nState, szUserData));
  }
  void NoMore() { Put(new CNoMoreVoiceMailsEvent(kKxUser)); }
  void Data(ULONG nMailId, LONG nMsgType, const std::vector<uint8_t>& bytes, FILETIME ft = {0x55667788, 0x01D9AB00}) {
    BYTE* p = nullptr;
    if (!bytes.empty()) {
      p = static_cast<BYTE*>(::operator new(bytes.size()));
      std::memcpy(p, bytes.data(), bytes.size());
    }
    Put(new CVoiceDataEvent(kKxUser, static_cast<LONG>(nMailId), u"Voice mail from 305", ft, u"Length: 2 s", MI_NORMAL,
                            MS_NONE, nMsgType, static_cast<ULONG>(bytes.size()), p));
  }

  // Waits until the connector has handled everything queued so far, including the
  // notifications that its own changes raise, and returns what reached the KX link since.
  std::vector<Sent> Drain() {
    for (int round = 0; round < 3; ++round) {
      mapi::embedded::FlushNotifications();
      CEvent* pMark = new CEvent(VLBE_NONE, true);
      m_conn->Put(pMark, true, false);
      pMark->Wait(INFINITE);
      pMark->Release();
    }
    return m_link->Drain();
  }

  // ---- Ann's mailbox as her own mail client sees it
  std::string Special(ULONG tag) { return BinaryProp(m_owner.get(), tag); }
  std::string Inbox() { return InboxId(m_owner.get()); }
  Ptr<IMAPIFolder> Folder(const std::string& eid) { return OpenFolder(eid, m_owner.get()); }

  // A folder below parent (by entry id), with a container class when one is given.
  std::string MakeFolder(const std::string& parent, const std::u16string& name, const WCHAR* szClass = nullptr) {
    auto p = Folder(parent);
    LPMAPIFOLDER pNew = nullptr;
    EXPECT_EQ(p->CreateFolder(FOLDER_GENERIC, const_cast<LPTSTR>(name.c_str()), nullptr, nullptr, MAPI_UNICODE, &pNew),
              S_OK);
    Ptr<IMAPIFolder> f(pNew);
    if (szClass) {
      SPropValue v = {};
      v.ulPropTag = PR_CONTAINER_CLASS_W;
      v.Value.lpszW = const_cast<LPWSTR>(szClass);
      EXPECT_EQ(HrSetOneProp(f.get(), &v), S_OK);
      f->SaveChanges(0);
    }
    return BinaryProp(f.get(), PR_ENTRYID);
  }

  // A voice-mail message as the service leaves it, in any folder; nMailId < 0: without a mail id,
  // ftCreated {0, 0}: without a creation time.
  std::string Seed(const std::string& folder, LONG nMailId, FILETIME ftCreated = {1000, 1}, bool bRead = false,
                   const WCHAR* szMarker = kVoiceMarker) {
    auto f = Folder(folder);
    LPMESSAGE pMsg = nullptr;
    EXPECT_EQ(f->CreateMessage(nullptr, 0, &pMsg), S_OK);
    Ptr<IMessage> m(pMsg);
    SPropValue v[4] = {};
    v[0].ulPropTag = PR_SUBJECT_W;
    v[0].Value.lpszW = const_cast<LPWSTR>(u"Voice mail");
    v[1].ulPropTag = PR_VOICE_MARKER_W;
    v[1].Value.lpszW = const_cast<LPWSTR>(szMarker);
    v[2].ulPropTag = PR_CREATION_TIME;
    v[2].Value.ft = ftCreated;
    v[3].ulPropTag = PR_VOICE_MAIL_ID;
    v[3].Value.l = nMailId;
    EXPECT_EQ(m->SetProps(nMailId < 0 ? 3 : 4, v, nullptr), S_OK);
    if (ftCreated.dwLowDateTime == 0 && ftCreated.dwHighDateTime == 0) {
      SizedSPropTagArray(1, gone) = {1, {PR_CREATION_TIME}};
      EXPECT_EQ(m->DeleteProps(reinterpret_cast<LPSPropTagArray>(&gone), nullptr), S_OK);
    }
    EXPECT_EQ(m->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
    EXPECT_EQ(m->SetReadFlag(bRead ? 0 : CLEAR_READ_FLAG), S_OK);
    return BinaryProp(m.get(), PR_ENTRYID);
  }

  // Marker and read flag of a message as Ann's client sees them; empty marker text when gone.
  struct Look {
    bool bExists = false;
    std::u16string marker;
    bool bRead = false;
    std::string parent;
  };
  Look See(const std::string& eid) {
    Look l;
    ULONG type = 0;
    LPUNKNOWN unk = nullptr;
    if (m_owner->OpenEntry(Cb(eid), Eid(eid), &IID_IMessage, MAPI_BEST_ACCESS, &type, &unk) != S_OK) return l;
    Ptr<IMessage> m(static_cast<IMessage*>(unk));
    l.bExists = true;
    SizedSPropTagArray(3, tags) = {3, {PR_VOICE_MARKER_W, PR_MESSAGE_FLAGS, PR_PARENT_ENTRYID}};
    ULONG n = 0;
    LPSPropValue v = nullptr;
    m->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), MAPI_UNICODE, &n, &v);
    if (v && PROP_TYPE(v[0].ulPropTag) == PT_UNICODE) l.marker = v[0].Value.lpszW;
    if (v && PROP_TYPE(v[1].ulPropTag) == PT_LONG) l.bRead = (v[1].Value.l & MSGFLAG_READ) != 0;
    if (v && PROP_TYPE(v[2].ulPropTag) == PT_BINARY) l.parent = Bin(v[2].Value.bin);
    MAPIFreeBuffer(v);
    return l;
  }
  bool Same(const std::string& a, const std::string& b) {
    ULONG result = FALSE;
    return m_owner->CompareEntryIDs(Cb(a), Eid(a), Cb(b), Eid(b), 0, &result) == S_OK && result;
  }
  bool Same(const CEntryId& a, const std::string& b) {
    return Same(std::string(reinterpret_cast<const char*>(a.bytes), a.cb), b);
  }
  // The messages of a folder whose marker is still "VOICE".
  size_t MarkedIn(const std::string& folder) {
    size_t n = 0;
    auto f = Folder(folder);
    for (const std::string& eid : MessageIds(f.get()))
      if (See(eid).marker == kVoiceMarker) ++n;
    return n;
  }

  std::u16string m_wprofile;
  MarkedConnector* m_conn = nullptr;
  Ptr<IMsgStore> m_owner;
};

// Matchers of what reached the link.
inline bool IsInfo(const Sent& s, ULONG nMailId, LONG nState, const std::u16string& userData) {
  return s.type == VLBE_VOICEMAIL_INFO && static_cast<ULONG>(s.mailId) == nMailId && s.state == nState &&
         s.userData == userData;
}
inline bool IsRequest(const Sent& s, ULONG nMailId) {
  return s.type == VLBE_PROVIDE_VOICE_DATA && static_cast<ULONG>(s.mailId) == nMailId;
}
inline bool IsLog(const Sent& s, LONG nLogEventId, const std::u16string& text) {
  return s.type == VLBE_LOGMSG && s.sequence == nLogEventId && s.userData == text;
}

}  // namespace extest
