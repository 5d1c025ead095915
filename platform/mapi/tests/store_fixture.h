// A temporary embedded store with one mail server, the connector's account and two users, the
// profile calls of the profile administration, and an advise sink that records what it gets.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "mapi/embedded_store.h"
#include "mapi_session.h"
#include "mapi/mapi.h"
#include "win32/codepage.h"
#include "win32/root.h"

namespace mapi_test {

using testsupport::MakeProfile;

// Lets unique_ptr give back a reference instead of deleting the object. Ptr does not call AddRef:
// it takes over the reference that an out parameter delivered, so the raw pointer must not be
// released as well.
template <class T>
struct Releaser {
  void operator()(T* p) const {
    if (p) p->Release();
  }
};
template <class T>
using Ptr = std::unique_ptr<T, Releaser<T>>;

struct Buffer {
  void* p = nullptr;
  ~Buffer() { MAPIFreeBuffer(p); }
};

// Entry ids are kept as byte strings, copied so that they outlive the callback. New mail fills
// msg_flags and msg_class; other events fill obj_type, the old ids and tags. Fields that do not
// apply stay zero or empty.
struct RecordedEvent {
  ULONG type = 0;
  ULONG obj_type = 0;
  std::string eid, parent, old_eid, old_parent;
  std::vector<ULONG> tags;
  ULONG msg_flags = 0;
  std::u16string msg_class;
};

// Copies every notification it receives; Wait blocks until at least n have come.
class RecordingSink final : public IMAPIAdviseSink {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    // Once ppv itself is known to be valid, the result is set to null, so an unsupported interface
    // leaves no stale pointer. A supported one is handed out with its own reference.
    if (!ppv) return E_INVALIDARG;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IMAPIAdviseSink) {
      *ppv = this;
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The count is kept in a local because refs_ is gone once the object has deleted itself.
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  ULONG OnNotify(ULONG cNotif, LPNOTIFICATION lpNotifications) override {
    std::lock_guard<std::mutex> guard(mu_);
    for (ULONG i = 0; i < cNotif; ++i) {
      const NOTIFICATION& n = lpNotifications[i];
      RecordedEvent ev;
      ev.type = n.ulEventType;
      // Ids are binary and may contain zero bytes, so the length decides, not a terminator. A null
      // pointer gives an empty string.
      auto bytes = [](const ENTRYID* p, ULONG cb) {
        return p ? std::string(reinterpret_cast<const char*>(p), cb) : std::string();
      };
      if (n.ulEventType == fnevNewMail) {
        ev.eid = bytes(n.info.newmail.lpEntryID, n.info.newmail.cbEntryID);
        ev.parent = bytes(n.info.newmail.lpParentID, n.info.newmail.cbParentID);
        ev.msg_flags = n.info.newmail.ulMessageFlags;
        if (n.info.newmail.lpszMessageClass) ev.msg_class = n.info.newmail.lpszMessageClass;
      } else {
        // Whatever is not new mail is read as an object notification, so this sink suits only
        // advises for those two kinds of event.
        const OBJECT_NOTIFICATION& o = n.info.obj;
        ev.obj_type = o.ulObjType;
        ev.eid = bytes(o.lpEntryID, o.cbEntryID);
        ev.parent = bytes(o.lpParentID, o.cbParentID);
        ev.old_eid = bytes(o.lpOldID, o.cbOldID);
        ev.old_parent = bytes(o.lpOldParentID, o.cbOldParentID);
        if (o.lpPropTagArray)
          ev.tags.assign(o.lpPropTagArray->aulPropTag, o.lpPropTagArray->aulPropTag + o.lpPropTagArray->cValues);
      }
      events_.push_back(std::move(ev));
    }
    cv_.notify_all();
    return 0;
  }
  std::vector<RecordedEvent> Events() {
    // Pending notifications are flushed before the lock is taken, because OnNotify needs the same
    // mutex to record them.
    mapi::embedded::FlushNotifications();
    std::lock_guard<std::mutex> guard(mu_);
    return events_;
  }
  std::vector<RecordedEvent> OfType(ULONG type) {
    std::vector<RecordedEvent> out;
    for (auto& e : Events())
      if (e.type == type) out.push_back(e);
    return out;
  }
  void Clear() {
    // Without the flush, an event from an earlier step could arrive after the clearing and be
    // counted in the next step.
    mapi::embedded::FlushNotifications();
    std::lock_guard<std::mutex> guard(mu_);
    events_.clear();
  }

 private:
  // Starts at one: whoever creates the sink holds that reference and must release it.
  std::atomic<ULONG> refs_{1};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RecordedEvent> events_;
};

inline std::string Bin(const SBinary& b) { return std::string(reinterpret_cast<const char*>(b.lpb), b.cb); }

// A list of one entry id, pointing into eid.
inline ENTRYLIST OneEntryList(SBinary* bin, const std::string& eid) {
  // Both bin and eid must outlive the returned list, which only points to them.
  bin->cb = static_cast<ULONG>(eid.size());
  bin->lpb = reinterpret_cast<LPBYTE>(const_cast<char*>(eid.data()));
  return ENTRYLIST{1, bin};
}

// Gives each test a store of its own under a temporary root, so nothing carries over. SetUp opens
// the store and fills it before MAPI starts; TearDown stops MAPI, closes the store and then
// removes its files.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/mapi-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("VELTRANE_ROOT", root_.c_str(), 1);
    win32::ResetPlatformRootForTests();
    ASSERT_EQ(mapi::embedded::OpenStore(), S_OK);
    ASSERT_EQ(mapi::embedded::AddServer(u"EXSRV1"), S_OK);
    ASSERT_EQ(mapi::embedded::AddAccount({u"CORP\\qvsvc", u"Voice Service", u"qvsvc@corp.example", u"EXSRV1", true}),
              S_OK);
    ASSERT_EQ(mapi::embedded::AddAccount({u"CORP\\ann", u"Ann Archer", u"ann@corp.example", u"EXSRV1", false}), S_OK);
    ASSERT_EQ(mapi::embedded::AddAccount({u"CORP\\bob", u"Bob Baker", u"bob@corp.example", u"EXSRV1", false}), S_OK);
    ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
  }
  void TearDown() override {
    // A fault injected with a count of 0 lasts until it is cleared and would otherwise reach the
    // next test.
    mapi::embedded::ClearFaults();
    MAPIUninitialize();
    mapi::embedded::CloseStore();
    std::filesystem::remove_all(root_);
  }

  static constexpr ULONG kLogonFlags = 0x8000803A;

  // A function that returns a value cannot use ASSERT, so a failed logon is recorded and the
  // caller gets a null Ptr.
  Ptr<IMAPISession> Logon(const char16_t* profile) {
    IMAPISession* s = nullptr;
    EXPECT_EQ(MAPILogonEx(0, const_cast<LPTSTR>(profile), nullptr, kLogonFlags, &s), S_OK);
    return Ptr<IMAPISession>(s);
  }

  Ptr<IMsgStore> OwnerStore(const char16_t* who) {
    IMsgStore* s = nullptr;
    EXPECT_EQ(mapi::embedded::OpenOwnerStore(who, &s), S_OK);
    return Ptr<IMsgStore>(s);
  }

  static std::string GetBinaryProp(IMAPIProp* obj, ULONG tag) {
    LPSPropValue v = nullptr;
    // A missing or failed property gives an empty string. The tag must be of binary type, since
    // Bin reads Value.bin.
    if (HrGetOneProp(obj, tag, &v) != S_OK) return {};
    std::string out = Bin(v->Value.bin);
    MAPIFreeBuffer(v);
    return out;
  }

  static Ptr<IMAPIFolder> OpenFolder(IMsgStore* store, const std::string& eid, ULONG flags = MAPI_MODIFY) {
    ULONG type = 0;
    IUnknown* unk = nullptr;
    EXPECT_EQ(store->OpenEntry(static_cast<ULONG>(eid.size()), reinterpret_cast<LPENTRYID>(const_cast<char*>(eid.data())),
                               nullptr, flags, &type, &unk),
              S_OK);
    EXPECT_EQ(type, MAPI_FOLDER);
    return Ptr<IMAPIFolder>(static_cast<IMAPIFolder*>(unk));
  }

  static Ptr<IMAPIFolder> Inbox(IMsgStore* store) {
    ULONG cb = 0;
    LPENTRYID eid = nullptr;
    // The null message class asks for the default receive folder, which is taken as the inbox.
    EXPECT_EQ(store->GetReceiveFolder(nullptr, MAPI_UNICODE, &cb, &eid, nullptr), S_OK);
    std::string bytes(reinterpret_cast<const char*>(eid), cb);
    MAPIFreeBuffer(eid);
    return OpenFolder(store, bytes);
  }

  // Entry ids of the messages of a folder, in table order.
  static std::vector<std::string> MessageIds(IMAPIFolder* folder) {
    std::vector<std::string> out;
    IMAPITable* t = nullptr;
    EXPECT_EQ(folder->GetContentsTable(MAPI_UNICODE | MAPI_DEFERRED_ERRORS, &t), S_OK);
    Ptr<IMAPITable> hold(t);
    SizedSPropTagArray(1, cols) = {1, {PR_ENTRYID}};
    LPSRowSet rows = nullptr;
    EXPECT_EQ(HrQueryAllRows(t, reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0, &rows), S_OK);
    for (ULONG i = 0; rows && i < rows->cRows; ++i) out.push_back(Bin(rows->aRow[i].lpProps[0].Value.bin));
    FreeProws(rows);
    return out;
  }

  std::string root_;
};

// A second process on the store's files: forked with no store open in this one (no store crosses
// the fork), it waits until Run, then opens the store, does its work there and ends.
class StoreProcess {
 public:
  // The child is forked at once but blocks on the pipe until Run writes one byte, so the caller
  // chooses the moment at which its work happens.
  explicit StoreProcess(const std::function<HRESULT()>& work) {
    if (pipe(go_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // Unless the child closes its own write end, it would never see end of file, and would wait
      // forever if the parent ended without writing.
      close(go_[1]);
      char c = 0;
      if (read(go_[0], &c, 1) != 1) _exit(1);
      if (mapi::embedded::OpenStore() != S_OK) _exit(2);
      const HRESULT hr = work();
      mapi::embedded::CloseStore();
      // _exit leaves without running the test program's destructors and exit handlers in the
      // child. The codes 1, 2 and 3 tell a missing signal, a failed open and failed work apart.
      _exit(hr == S_OK ? 0 : 3);
    }
    close(go_[0]);
  }
  ~StoreProcess() {
    // A child that was never started is still let go and waited for, so its work does happen, at
    // destruction, and its result is lost.
    if (pid_ > 0 && !ran_) Run();
  }
  StoreProcess(const StoreProcess&) = delete;
  StoreProcess& operator=(const StoreProcess&) = delete;

  // Lets it run and waits for its end: true when its work succeeded.
  bool Run() {
    // Meant for one call, as it uses up the pipe. A pipe or fork that failed leaves pid_ at -1 and
    // gives false.
    ran_ = true;
    if (pid_ <= 0) return false;
    const bool told = write(go_[1], "x", 1) == 1;
    close(go_[1]);
    int status = 0;
    return told && waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  int go_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool ran_ = false;
};

}  // namespace mapi_test
