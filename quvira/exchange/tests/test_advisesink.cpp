// The mailbox's advise sink: which notifications it copies, what a copy holds, and how it hands
// them to the connector's queue.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "connector_fixture.h"
#include "exchange/advisesink.h"

using namespace extest;

namespace {

// Notifications built in one test-owned MAPI block, as MAPI hands them to a sink.
class Batch {
 public:
  // The one-byte root is only an anchor: entry ids and tag arrays are chained to it with
  // MAPIAllocateMore, so the single MAPIFreeBuffer in the destructor releases them too. The
  // notifications hold raw pointers into that memory, so OnNotify has to run while the batch is
  // alive.
  Batch() { MAPIAllocateBuffer(1, &m_root); }
  ~Batch() { MAPIFreeBuffer(m_root); }
  // An empty string gives a null pointer instead of a zero-length block, which is how the tests
  // describe an identifier that a notification does not carry.
  LPENTRYID Id(const std::string& bytes) {
    if (bytes.empty()) return nullptr;
    void* p = nullptr;
    MAPIAllocateMore(static_cast<ULONG>(bytes.size()), m_root, &p);
    std::memcpy(p, bytes.data(), bytes.size());
    return static_cast<LPENTRYID>(p);
  }
  // The class is untyped because the flags decide its width: 16-bit units with MAPI_UNICODE, bytes
  // without. The cast only fits the field's type. Unlike the ids, the class text is not copied, so
  // the caller's string must outlive the batch.
  void NewMail(const std::string& eid, const std::string& parent, const void* msgClass, ULONG flags, ULONG msgFlags) {
    NOTIFICATION n = {};
    n.ulEventType = fnevNewMail;
    n.info.newmail = {Cb(eid), Id(eid), Cb(parent), Id(parent), flags,
                      static_cast<LPWSTR>(const_cast<void*>(msgClass)), msgFlags};
    m_list.push_back(n);
  }
  // withTags alone decides whether a tag array is attached. Left at its default, lpPropTagArray
  // stays null, which means "changed properties not named" and is a different case from a list
  // lacking the wanted tag.
  void Object(ULONG type, ULONG objType, const std::string& eid, const std::string& parent,
              const std::string& oldEid = "", const std::string& oldParent = "", std::vector<ULONG> tags = {},
              bool withTags = false) {
    NOTIFICATION n = {};
    n.ulEventType = type;
    OBJECT_NOTIFICATION& o = n.info.obj;
    o.ulObjType = objType;
    o.cbEntryID = Cb(eid);
    o.lpEntryID = Id(eid);
    o.cbParentID = Cb(parent);
    o.lpParentID = Id(parent);
    o.cbOldID = Cb(oldEid);
    o.lpOldID = Id(oldEid);
    o.cbOldParentID = Cb(oldParent);
    o.lpOldParentID = Id(oldParent);
    if (withTags) {
      void* p = nullptr;
      // The size covers the count field plus one ULONG per tag: two tags need 4 + 2 * 4 = 12
      // bytes.
      MAPIAllocateMore(static_cast<ULONG>(CbNewSPropTagArray(tags.size())), m_root, &p);
      auto* t = static_cast<LPSPropTagArray>(p);
      t->cValues = static_cast<ULONG>(tags.size());
      for (size_t i = 0; i < tags.size(); ++i) t->aulPropTag[i] = tags[i];
      o.lpPropTagArray = t;
    }
    m_list.push_back(n);
  }
  void Other(ULONG type) {
    NOTIFICATION n = {};
    n.ulEventType = type;
    m_list.push_back(n);
  }
  ULONG Count() const { return static_cast<ULONG>(m_list.size()); }
  // The pointer goes straight into the vector, so adding another notification may invalidate it;
  // fetch it after the batch is complete.
  NOTIFICATION* Data() { return m_list.data(); }

 private:
  void* m_root = nullptr;
  std::vector<NOTIFICATION> m_list;
};

class AdviseSink : public ConnectorTest {
 protected:
  void SetUp() override {
    ConnectorTest::SetUp();
    // The tests read their results from m_captured, so capturing is switched on before any sink is
    // made.
    m_conn->m_bCaptureNotify = true;
  }
};

// Fifteen notifications go in and seven come out, in their original order. New mail, created,
// deleted and copied messages pass, and so do moves of messages and folders; a modification passes
// only for a message whose tag list names PR_MESSAGE_FLAGS.
TEST_F(AdviseSink, CopiesWhatCanMatterAndHandsItToTheConnector) {
  Batch b;
  const char16_t* wideClass = u"IPM.Note.Voice";
  b.NewMail("mail-1", "inbox", wideClass, MAPI_UNICODE, MSGFLAG_HASATTACH);
  b.Object(fnevObjectCreated, MAPI_MESSAGE, "created", "inbox");
  b.Object(fnevObjectCreated, MAPI_FOLDER, "folder", "top");  // not a message
  b.Object(fnevObjectDeleted, MAPI_MESSAGE, "deleted", "inbox");
  // PR_MESSAGE_FLAGS stands second in the list on purpose: a sink that looked at the first tag
  // alone would drop this one.
  b.Object(fnevObjectModified, MAPI_MESSAGE, "flags", "inbox", "", "", {PR_SUBJECT_W, PR_MESSAGE_FLAGS}, true);
  b.Object(fnevObjectModified, MAPI_MESSAGE, "subject", "inbox", "", "", {PR_SUBJECT_W}, true);
  b.Object(fnevObjectModified, MAPI_MESSAGE, "no-tags", "inbox");
  b.Object(fnevObjectModified, MAPI_FOLDER, "folder", "top", "", "", {PR_MESSAGE_FLAGS}, true);
  b.Object(fnevObjectMoved, MAPI_FOLDER, "folder-new", "deleted-items", "folder-old", "inbox");
  b.Object(fnevObjectMoved, MAPI_MESSAGE, "msg-new", "archive", "msg-old", "inbox");
  b.Object(fnevObjectCopied, MAPI_FOLDER, "folder-copy", "top", "folder", "inbox");  // folders: not copies
  b.Object(fnevObjectCopied, MAPI_MESSAGE, "msg-copy", "archive", "msg", "inbox");
  b.Other(fnevExtended);
  b.Other(fnevTableModified);
  b.Other(fnevCriticalError);

  CAdviseSink* sink = new CAdviseSink(Box());
  EXPECT_EQ(sink->OnNotify(b.Count(), b.Data()), 0u);
  // The test gives up its reference before the queue is drained, so the captured entries must
  // arrive without the test holding the sink.
  sink->Release();
  Drain();
  ASSERT_EQ(m_conn->m_captured.size(), 1u);
  const auto& c = m_conn->m_captured[0];
  EXPECT_EQ(c.domainUser, kUserEmail);
  EXPECT_EQ(c.kxUser, kKxUser);
  ASSERT_EQ(c.count, 7u);
  const auto& e = c.entries;
  EXPECT_EQ(e[0].type, fnevNewMail);
  EXPECT_EQ(e[0].eid, "mail-1");
  EXPECT_EQ(e[0].parent, "inbox");
  EXPECT_EQ(e[0].flags, MAPI_UNICODE);
  EXPECT_EQ(e[0].msgFlags, MSGFLAG_HASATTACH);
  // The class is compared as raw bytes, (14 + 1) * 2 = 30, so a copy that lost its terminator or
  // was converted to narrow text would fail here.
  EXPECT_EQ(e[0].msgClass, std::string(reinterpret_cast<const char*>(wideClass), 30));  // 14 units and the null
  struct Want {
    ULONG type, objType;
    const char *eid, *parent, *oldEid, *oldParent;
  } want[] = {
      {fnevObjectCreated, MAPI_MESSAGE, "created", "inbox", "", ""},
      {fnevObjectDeleted, MAPI_MESSAGE, "deleted", "inbox", "", ""},
      {fnevObjectModified, MAPI_MESSAGE, "flags", "inbox", "", ""},
      {fnevObjectMoved, MAPI_FOLDER, "folder-new", "deleted-items", "folder-old", "inbox"},
      {fnevObjectMoved, MAPI_MESSAGE, "msg-new", "archive", "msg-old", "inbox"},
      {fnevObjectCopied, MAPI_MESSAGE, "msg-copy", "archive", "msg", "inbox"},
  };
  // The rows are shifted by one because e[0] is the new mail, checked above with its own fields:
  // want[0] belongs to e[1] and want[5] to e[6].
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(e[i + 1].type, want[i].type);
    EXPECT_EQ(e[i + 1].objType, want[i].objType);
    EXPECT_EQ(e[i + 1].eid, want[i].eid);
    EXPECT_EQ(e[i + 1].parent, want[i].parent);
    EXPECT_EQ(e[i + 1].oldEid, want[i].oldEid);
    EXPECT_EQ(e[i + 1].oldParent, want[i].oldParent);
    EXPECT_FALSE(e[i + 1].hasTags);  // nothing downstream reads them
  }
}

TEST_F(AdviseSink, NarrowClassesAndEmptyIdentifiersAreCopiedAsTheyAre) {
  Batch b;
  const char narrow[] = "IPM.Note";
  // Without MAPI_UNICODE the class is counted in bytes: eight letters and the null, the nine that
  // sizeof(narrow) gives below.
  b.NewMail("", "", narrow, 0, 0);
  // A null class together with MAPI_UNICODE must not be read as text; hasClass keeps "no class"
  // apart from an empty one.
  b.NewMail("m", "p", nullptr, MAPI_UNICODE, 0);
  b.Object(fnevObjectMoved, MAPI_MESSAGE, "new", "", "", "old-parent");
  CAdviseSink* sink = new CAdviseSink(Box());
  sink->OnNotify(b.Count(), b.Data());
  sink->Release();
  Drain();
  ASSERT_EQ(m_conn->m_captured.size(), 1u);
  const auto& e = m_conn->m_captured[0].entries;
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].msgClass, std::string(narrow, sizeof(narrow)));
  EXPECT_TRUE(e[0].eid.empty());
  EXPECT_FALSE(e[1].hasClass);
  EXPECT_TRUE(e[2].parent.empty());
  EXPECT_TRUE(e[2].oldEid.empty());
  EXPECT_EQ(e[2].oldParent, "old-parent");
}

// Each entry is dropped for a different reason: a folder even though its flags changed, a message
// whose list lacks PR_MESSAGE_FLAGS, and an event type that is not copied. No event at all may be
// queued, not even one with a count of zero.
TEST_F(AdviseSink, ABatchWithNothingToCopyQueuesNothing) {
  Batch b;
  b.Object(fnevObjectModified, MAPI_FOLDER, "f", "p", "", "", {PR_MESSAGE_FLAGS}, true);
  b.Object(fnevObjectModified, MAPI_MESSAGE, "m", "p", "", "", {PR_SUBJECT_W, PR_BODY_W}, true);
  b.Other(fnevExtended);
  CAdviseSink* sink = new CAdviseSink(Box());
  EXPECT_EQ(sink->OnNotify(b.Count(), b.Data()), 0u);
  // A count of zero with a null array is valid input and must be answered without touching the
  // array.
  EXPECT_EQ(sink->OnNotify(0, nullptr), 0u);
  sink->Release();
  Drain();
  EXPECT_TRUE(m_conn->m_captured.empty());
}

TEST_F(AdviseSink, ItAnswersItsOwnInterfacesAndKeepsItsMailboxAlive) {
  CMailbox* box = Box();
  // Others hold the mailbox too, so the test compares with the count found here instead of
  // assuming a number.
  LONG before = box->m_nRefCount;
  CAdviseSink* sink = new CAdviseSink(box);
  EXPECT_EQ(box->m_nRefCount, before + 1);
  EXPECT_EQ(sink->QueryInterface(IID_IMAPIAdviseSink, nullptr), E_INVALIDARG);
  // A non-null start value makes it visible that a refused interface clears the output pointer.
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(sink->QueryInterface(IID_IMAPIProp, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  for (const IID* iid : {&IID_IUnknown, &IID_IMAPIAdviseSink}) {
    ASSERT_EQ(sink->QueryInterface(*iid, &p), S_OK);
    EXPECT_EQ(p, static_cast<IMAPIAdviseSink*>(sink));
    // QueryInterface added a reference to the one from creation, so this release leaves exactly
    // one for the next round.
    EXPECT_EQ(sink->Release(), 1u);
  }
  // The last release destroys the sink, which must give back its reference on the mailbox.
  EXPECT_EQ(sink->Release(), 0u);
  EXPECT_EQ(box->m_nRefCount, before);
}

// Four threads with 25 batches each make 100 events, and both notifications of a batch are of a
// kind that is copied, so every event counts two. Batches may interleave, so their order is not
// checked.
TEST_F(AdviseSink, BatchesFromSeveralThreadsEachBecomeOneEvent) {
  CAdviseSink* sink = new CAdviseSink(Box());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([sink] {
      for (int i = 0; i < 25; ++i) {
        // The batch frees its MAPI memory at the end of each round, long before the queue is
        // drained, so the events must own what they carry.
        Batch b;
        b.NewMail("m", "p", u"IPM.Note", MAPI_UNICODE, 0);
        b.Object(fnevObjectDeleted, MAPI_MESSAGE, "d", "p");
        sink->OnNotify(b.Count(), b.Data());
      }
    });
  // All threads use the sink through a plain pointer and must have ended before the reference is
  // released.
  for (auto& t : threads) t.join();
  sink->Release();
  Drain();
  ASSERT_EQ(m_conn->m_captured.size(), 100u);
  for (const auto& c : m_conn->m_captured) EXPECT_EQ(c.count, 2u);
}

// The names go by the exact value, not by single bits: fnevNewMail | fnevObjectCreated is
// "Unknown" although both parts have names.
TEST(NotificationNames, AreTheConstantsOwnNames) {
  EXPECT_EQ(GetMapiObjectTypeName(MAPI_STORE), u"MAPI_STORE");
  EXPECT_EQ(GetMapiObjectTypeName(MAPI_MESSAGE), u"MAPI_MESSAGE");
  EXPECT_EQ(GetMapiObjectTypeName(MAPI_SESSION), u"MAPI_SESSION");
  EXPECT_EQ(GetMapiObjectTypeName(0), u"Unknown");
  EXPECT_EQ(GetMapiObjectTypeName(MAPI_FORMINFO), u"Unknown");
  const std::pair<ULONG, const char16_t*> events[] = {
      {fnevCriticalError, u"fnevCriticalError"}, {fnevNewMail, u"fnevNewMail"},
      {fnevObjectCopied, u"fnevObjectCopied"},   {fnevStatusObjectModified, u"fnevStatusObjectModified"},
      {fnevReservedForMapi, u"fnevReservedForMapi"}, {fnevExtended, u"fnevExtended"},
      {fnevNewMail | fnevObjectCreated, u"Unknown"}, {0, u"Unknown"}};
  for (const auto& [type, name] : events) EXPECT_EQ(GetNotificationTypeName(type), name) << type;
}

TEST(CopyEntryIdTest, EmptySourcesGiveNothingOthersACopyLinkedToTheBlock) {
  void* root = nullptr;
  ASSERT_EQ(MAPIAllocateBuffer(8, &root), S_OK);
  // The count of 99 and the non-null pointer below are leftovers on purpose: an empty source must
  // overwrite both and still report success.
  ULONG cb = 99;
  LPENTRYID p = reinterpret_cast<LPENTRYID>(root);
  BYTE bytes[5] = {1, 2, 3, 4, 5};
  EXPECT_TRUE(CopyEntryId(root, 0, reinterpret_cast<ENTRYID*>(bytes), &cb, &p));
  EXPECT_EQ(cb, 0u);
  EXPECT_EQ(p, nullptr);
  // A length without a pointer counts as empty too, so five bytes at null are not read.
  EXPECT_TRUE(CopyEntryId(root, 5, nullptr, &cb, &p));
  EXPECT_EQ(p, nullptr);
  EXPECT_TRUE(CopyEntryId(root, 5, reinterpret_cast<ENTRYID*>(bytes), &cb, &p));
  ASSERT_EQ(cb, 5u);
  EXPECT_NE(static_cast<void*>(p), static_cast<void*>(bytes));
  EXPECT_EQ(std::memcmp(p, bytes, 5), 0);
  MAPIFreeBuffer(root);  // frees the copy with it (checked by the leak checker)
}

}  // namespace
