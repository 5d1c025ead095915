// The KxConnector object with real sinks: events to two sinks in slot order, texts and null
// texts both ways, a greeting refused through the interface, release while an event is being
// fired, send operations after the object went, and the voice data read from a client's stream.
#include "kxcom/kxconnector.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "collection/objcollection.h"
#include "com/ptr.h"
#include "kxcom/kxtext.h"
#include "kxcom_test.h"
#include "win32/codepage.h"
#include "host/event.h"
#include "kxlink/greeting_check.h"
#include "kxlink/remote_file.h"
#include "registry/registry.h"
#include "test_account.h"

namespace {

using com::ComPtr;
using kxcomtest::CRecordingSink;

// Both members name the same object, but only itf owns a reference. After itf is reset or
// detached, p may dangle, so tests that go that far first take the link pointer and a reference to
// it.
struct Connector {
  CKxConnector* p = nullptr;
  ComPtr<IqKxConnector> itf;
  Connector() {
    EXPECT_EQ(CKxConnector::CreateObject(&p), S_OK);
    itf = ComPtr<IqKxConnector>::Attach(p);
  }
  // Takes the route of a real client, from the container to the connection point to Advise. The
  // returned cookie is what Unadvise needs later.
  DWORD Advise(CRecordingSink* sink) {
    ComPtr<IConnectionPointContainer> cpc;
    EXPECT_EQ(itf.As(&cpc), S_OK);
    ComPtr<IConnectionPoint> cp;
    EXPECT_EQ(cpc->FindConnectionPoint(DIID__IqKxConnectorEvents, &cp), S_OK);
    DWORD cookie = 0;
    EXPECT_EQ(cp->Advise(sink->GetUnknown(), &cookie), S_OK);
    return cookie;
  }
};

ComPtr<CRecordingSink> NewSink() {
  CRecordingSink* s = nullptr;
  EXPECT_EQ(CRecordingSink::CreateObject(&s), S_OK);
  return ComPtr<CRecordingSink>::Attach(s);
}

TEST(KxConnector, EveryEventReachesBothSinksInSlotOrder) {
  Connector c;
  ASSERT_NE(c.p->m_pLink, nullptr);
  ComPtr<CRecordingSink> a = NewSink(), b = NewSink();
  std::vector<std::pair<CRecordingSink*, std::string>> order;
  std::mutex orderLock;
  for (auto* s : {a.Get(), b.Get()}) {
    s->m_pOrder = &order;
    s->m_pOrderLock = &orderLock;
  }
  // Cookies count up from 1 in the order of advising, which is also the order in which the sinks
  // are expected to be called.
  EXPECT_EQ(c.Advise(a.Get()), 1u);
  EXPECT_EQ(c.Advise(b.Get()), 2u);

  CKxConnectorCOM* link = c.p->m_pLink;
  EXPECT_EQ(link->OnGreeting(VL_GRT_OK), S_OK);
  EXPECT_EQ(link->OnUserAvailable("u1", "Display", "acct"), S_OK);
  EXPECT_EQ(link->OnUserUnavailable("u1", UUR_NOT_FOUND), S_OK);
  EXPECT_EQ(link->OnVoiceMailInfo("u1", 7, 3, VMS_READ, nullptr), S_OK);
  EXPECT_EQ(link->OnProvideVoiceData("u1", 9), S_OK);
  EXPECT_EQ(link->OnSendLogMessage(2, "KX = U1; text"), S_OK);

  // The link's On methods call the sinks on the calling thread, so the events can be read at once
  // without WaitEvents.
  for (auto* s : {a.Get(), b.Get()}) {
    auto ev = s->Events();
    ASSERT_EQ(ev.size(), 6u);
    EXPECT_EQ(ev[0].name, "OnGreeting");
    EXPECT_EQ(ev[0].numbers, std::vector<LONG>{VL_GRT_OK});
    EXPECT_EQ(ev[1].texts, (std::vector<std::u16string>{u"u1", u"Display", u"acct"}));
    EXPECT_EQ(ev[2].numbers, std::vector<LONG>{UUR_NOT_FOUND});
    EXPECT_EQ(ev[3].numbers, (std::vector<LONG>{7, 3, VMS_READ}));
    EXPECT_EQ(ev[3].nullTexts, (std::vector<bool>{false, true}));  // no user data: a null BSTR
    EXPECT_EQ(ev[4].numbers, std::vector<LONG>{9});
    EXPECT_EQ(ev[5].texts, std::vector<std::u16string>{u"KX = U1; text"});
  }
  // Six events to two sinks make twelve entries. Each event takes two neighbouring ones, a's
  // before b's, so entries 0 and 1 are both OnGreeting, 2 and 3 both OnUserAvailable, and so on.
  ASSERT_EQ(order.size(), 12u);
  for (size_t i = 0; i < order.size(); i += 2) {
    EXPECT_EQ(order[i].first, a.Get());
    EXPECT_EQ(order[i + 1].first, b.Get());
    EXPECT_EQ(order[i].second, order[i + 1].second);
  }
}

TEST(KxConnector, TextsOutsideTheAnsiPageAreChangedByTheNarrowConversion) {
  Connector c;
  ComPtr<CRecordingSink> a = NewSink();
  c.Advise(a.Get());
  EXPECT_EQ(c.p->m_pLink->OnSendLogMessage(1, "caf\xE9"), S_OK);  // Windows-1252 e acute
  auto ev = a->Events();
  ASSERT_EQ(ev.size(), 1u);
  // The single byte E9 becomes the single character U+00E9. Read as UTF-8 it would be an
  // incomplete sequence and could not give this result.
  EXPECT_EQ(ev[0].texts[0], u"caf\u00E9");
}

TEST(KxConnector, RefusedGreetingThroughTheInterfaceIsAnsweredAsAnEvent) {
  Connector c;
  ComPtr<CRecordingSink> a = NewSink();
  c.Advise(a.Get());
  com::Bstr unit(u"U1"), domain(u"CORP"), login(u"somebody"), password(u"pw");
  // The test program sets the account to CORP\qvkxcomadmin. The domain matches and the login does
  // not, so the answer is the wrong login, reached without trying a logon. The call itself still
  // returns S_OK, as the verdict travels as an event.
  EXPECT_EQ(c.itf->Greeting(unit.Get(), domain.Get(), login.Get(), password.Get()), S_OK);
  ASSERT_TRUE(a->WaitEvents(1));
  auto ev = a->Events();
  EXPECT_EQ(ev[0].name, "OnGreeting");
  EXPECT_EQ(ev[0].numbers, std::vector<LONG>{VL_GRT_WRONG_LOGIN});
  // Not greeted: every other call is ignored and still answers S_OK.
  EXPECT_EQ(c.itf->RegisterUser(unit.Get(), nullptr), S_OK);
  // Null texts must also be harmless on a link that has not been greeted.
  EXPECT_EQ(c.itf->NoMoreVoiceMails(nullptr), S_OK);
  EXPECT_EQ(c.itf->VoiceMailInfo(nullptr, 1, 1, VMS_UNREAD, nullptr), S_OK);
  EXPECT_EQ(c.itf->UserUnavailable(unit.Get(), UUR_NOT_SPECIFIED), S_OK);
}

// A local account named by "AdminAccount" for the length of a test.
class AdminAccount {
 public:
  // Without test accounts the constructor returns early and ready() stays false, which the test
  // must check before it relies on the login. The process id in the name keeps parallel runs from
  // colliding.
  AdminAccount() {
    if (!testsupport::AccountsExpected()) return;
    login = "qvkxc" + std::to_string(getpid());
    password = testsupport::RandomPassword("Qk");
    if (!account.Make(login, password)) return;
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, KX_PRODUCT_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    const std::u16string text = u"CORP\\" + std::u16string(login.begin(), login.end());
    // The size is in bytes and includes the terminator, since ReadAdminAccount rejects an
    // unterminated value. For CORP\qvkxc123, 13 characters, that is (13 + 1) * 2 = 28.
    RegSetValueExW(key, u"AdminAccount", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>((text.size() + 1) * 2));
    RegCloseKey(key);
  }
  bool ready() const { return account.ready(); }
  const std::string& error() const { return account.error(); }
  std::string login, password;
  testsupport::LocalAccount account;
};

TEST(KxConnector, AcceptedGreetingThenARegistrationThatNoConnectorServesIsAnsweredUnavailable) {
  AdminAccount admin;
  QV_REQUIRE_ACCOUNT(admin);
  Connector c;
  ComPtr<CRecordingSink> a = NewSink(), b = NewSink();
  c.Advise(a.Get());
  c.Advise(b.Get());
  // Lower case on purpose: the stored account says CORP, and the domain has to match without
  // regard to case.
  com::Bstr unit(u"U1"), domain(u"corp");
  com::Bstr login(std::u16string(admin.login.begin(), admin.login.end()).c_str());
  com::Bstr password(std::u16string(admin.password.begin(), admin.password.end()).c_str());
  ASSERT_EQ(c.itf->Greeting(unit.Get(), domain.Get(), login.Get(), password.Get()), S_OK);
  ASSERT_TRUE(a->WaitEvents(1));
  EXPECT_EQ(a->Events()[0].numbers, std::vector<LONG>{VL_GRT_OK});
  EXPECT_TRUE(c.p->m_pLink->IsGreeted());

  com::Bstr user(u"user1"), domainUser(u"CORP\\user1");
  ASSERT_EQ(c.itf->RegisterUser(user.Get(), domainUser.Get()), S_OK);
  for (auto* s : {a.Get(), b.Get()}) {
    // Event 0 is the greeting's answer, so the reply to the registration is the second event at
    // each sink.
    ASSERT_TRUE(s->WaitEvents(2));
    auto ev = s->Events();
    EXPECT_EQ(ev[1].name, "OnUserUnavailable");
    EXPECT_EQ(ev[1].texts[0], u"user1");
  }
}

TEST(KxConnector, ReleaseWaitsForTheFiringInProgressAndLaterSendsFail) {
  Connector c;
  ComPtr<CRecordingSink> a = NewSink();
  // Both events are manual-reset, so a signal given before the other thread starts to wait is not
  // lost.
  a->m_hEntered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  a->m_hProceed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  c.Advise(a.Get());
  CKxConnectorCOM* link = c.p->m_pLink;
  // The test's own reference keeps the link usable after its object has gone, which the late sends
  // below depend on.
  link->AddRef();

  std::thread firing([&] { EXPECT_EQ(link->OnSendLogMessage(1, "held"), S_OK); });
  // Once the sink has signalled, the firing is known to be inside the event and parked there, so
  // the release below starts in the middle of it.
  ASSERT_EQ(WaitForSingleObject(a->m_hEntered, 10000), WAIT_OBJECT_0);
  std::atomic<bool> released{false};
  std::thread releasing([&] {
    c.itf.Reset();  // the last reference
    released = true;
  });
  // Gives the releasing thread ample time to finish if nothing held it back. A release that does
  // wait passes this check however slow the machine is.
  Sleep(200);
  EXPECT_FALSE(released.load());  // still waiting for the firing
  SetEvent(a->m_hProceed);
  firing.join();
  releasing.join();
  EXPECT_TRUE(released.load());

  // With the object gone, the link answers E_FAIL and calls no sink, which is why the sink's count
  // stays at the one held event.
  EXPECT_EQ(link->OnSendLogMessage(1, "late"), E_FAIL);
  EXPECT_EQ(link->OnGreeting(VL_GRT_OK), E_FAIL);
  EXPECT_EQ(a->Events().size(), 1u);
  link->Release();
  CloseHandle(a->m_hEntered);
  CloseHandle(a->m_hProceed);
}

// The link is detached from its object once the object has gone.
bool WaitDetached(CKxConnectorCOM* link) {
  // Polls for up to 2000 * 5 ms, ten seconds, because the object may finish detaching after the
  // sink's event has returned. m_pObject is read under the link's lock, as other threads can clear
  // it.
  for (int i = 0; i < 2000; ++i) {
    EnterCriticalSection(&link->m_csLink);
    const bool bDetached = link->m_pObject == nullptr;
    LeaveCriticalSection(&link->m_csLink);
    if (bDetached) return true;
    Sleep(5);
  }
  return false;
}

TEST(KxConnector, ASinkThatDropsTheLastReferenceInsideAnEventOnTheLinksWorkerEndsTheObject) {
  Connector c;
  ComPtr<CRecordingSink> a = NewSink();
  c.Advise(a.Get());
  CKxConnectorCOM* link = c.p->m_pLink;
  link->AddRef();
  // The sink holds the only reference to the object and lets it go in the event.
  a->m_pReleaseInEvent = c.itf.Detach();
  link->Put(new CLogMessageEvent(5, u"drop"), false, false);  // fired by the outgoing worker
  // The sink releases the connector before it stores the event, so when this wait succeeds the
  // last reference is already gone. The detaching may still be under way, hence the poll that
  // follows.
  ASSERT_TRUE(a->WaitEvents(1));
  EXPECT_TRUE(WaitDetached(link));
  EXPECT_TRUE(link->IsClosed());
  EXPECT_EQ(link->OnSendLogMessage(1, "late"), E_FAIL);
  link->Release();
}

TEST(KxConnector, ASinkThatDropsTheLastReferenceInsideAnEventOnTheCallersThreadEndsTheObject) {
  Connector c;
  ComPtr<CRecordingSink> a = NewSink();
  c.Advise(a.Get());
  CKxConnectorCOM* link = c.p->m_pLink;
  link->AddRef();
  a->m_pReleaseInEvent = c.itf.Detach();
  // The last release happens inside this very call, on the same thread. If the object waited here
  // for the firing in progress, as it does for another thread's, it would wait for itself and
  // never return.
  EXPECT_EQ(link->OnGreeting(VL_GRT_WRONG_LOGIN), S_OK);  // as a refused greeting fires it
  EXPECT_TRUE(WaitDetached(link));
  EXPECT_EQ(link->OnSendLogMessage(1, "late"), E_FAIL);
  EXPECT_EQ(a->Events().size(), 1u);
  link->Release();
}

TEST(KxConnector, SinkUnadvisedAndReleasedOnAnotherThreadLivesUntilItsEventReturns) {
  Connector c;
  std::atomic<bool> destroyed{false};
  HANDLE hEntered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE hProceed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ComPtr<CRecordingSink> a = NewSink();
  a->m_hEntered = hEntered;
  a->m_hProceed = hProceed;
  a->m_pDestroyed = &destroyed;
  const DWORD cookie = c.Advise(a.Get());
  CKxConnectorCOM* link = c.p->m_pLink;

  std::thread firing([&] { EXPECT_EQ(link->OnSendLogMessage(1, "held"), S_OK); });
  ASSERT_EQ(WaitForSingleObject(hEntered, 10000), WAIT_OBJECT_0);
  // Only the sink is let go here; c.itf still holds the connector, so the link stays attached and
  // can fire again at the end.
  std::thread releasing([&] {
    ComPtr<IConnectionPointContainer> cpc;
    ASSERT_EQ(c.itf.As(&cpc), S_OK);
    ComPtr<IConnectionPoint> cp;
    ASSERT_EQ(cpc->FindConnectionPoint(DIID__IqKxConnectorEvents, &cp), S_OK);
    EXPECT_EQ(cp->Unadvise(cookie), S_OK);
    a.Reset();  // the client's last reference
  });
  // This join comes before hProceed is set, so Unadvise and the final Reset must return while the
  // event is still running. If Unadvise waited for the firing, the test would hang here.
  releasing.join();
  EXPECT_FALSE(destroyed.load());  // the firing still holds the sink
  SetEvent(hProceed);
  firing.join();
  // The firing held the last reference, so the sink is destroyed on that thread, before the join
  // returns.
  EXPECT_TRUE(destroyed.load());
  EXPECT_EQ(link->OnSendLogMessage(2, "after"), S_OK);  // no sink left: nothing is invoked
  CloseHandle(hEntered);
  CloseHandle(hProceed);
}

TEST(KxConnector, EventsFiredFromSeveralThreadsWhileSinksComeAndGo) {
  Connector c;
  ComPtr<CRecordingSink> a = NewSink();
  c.Advise(a.Get());
  CKxConnectorCOM* link = c.p->m_pLink;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) link->OnProvideVoiceData("u", i);
    });
  ComPtr<IConnectionPointContainer> cpc;
  ASSERT_EQ(c.itf.As(&cpc), S_OK);
  ComPtr<IConnectionPoint> cp;
  ASSERT_EQ(cpc->FindConnectionPoint(DIID__IqKxConnectorEvents, &cp), S_OK);
  // Each pass adds and removes a sink while the four threads fire, so the sink list changes under
  // running events. How many events b sees depends on timing and is not checked.
  for (int i = 0; i < 50; ++i) {
    ComPtr<CRecordingSink> b = NewSink();
    DWORD cookie = 0;
    ASSERT_EQ(cp->Advise(b->GetUnknown(), &cookie), S_OK);
    ASSERT_EQ(cp->Unadvise(cookie), S_OK);
  }
  for (auto& t : threads) t.join();
  // Four threads fire 100 events each. Sink a is advised throughout and must miss none and get
  // none twice, whatever happens to the other slot.
  EXPECT_EQ(a->Events().size(), 400u);
}

// ---- the voice data of VoiceData

// A stream over real memory whose measuring and reading can be made to misbehave.
class CTestStream : public com::Object<CTestStream, IStream> {
 public:
  ComPtr<IStream> inner;
  ULONGLONG reportedSize = 0;  // 0: the real size
  // Bytes withheld from each read, while the call still reports the inner stream's result: asked
  // for 10 with shortBy 1, it delivers 9 and succeeds.
  ULONG shortBy = 0;
  bool failSeek = false;
  ULONG reads = 0, largestAsk = 0;

  STDMETHODIMP Read(void* pv, ULONG cb, ULONG* pcbRead) override {
    ++reads;
    if (cb > largestAsk) largestAsk = cb;
    ULONG n = 0;
    // The comparison keeps the unsigned subtraction from wrapping when fewer bytes are asked for
    // than are withheld.
    HRESULT hr = inner->Read(pv, cb > shortBy ? cb - shortBy : 0, &n);
    if (pcbRead) *pcbRead = n;
    return hr;
  }
  STDMETHODIMP Write(const void* pv, ULONG cb, ULONG* pcb) override { return inner->Write(pv, cb, pcb); }
  STDMETHODIMP Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* pos) override {
    if (failSeek) return STG_E_INVALIDFUNCTION;
    HRESULT hr = inner->Seek(move, origin, pos);
    // Only the position reported for a seek to the end is falsified; the inner stream really
    // stands at its true end.
    if (pos && origin == STREAM_SEEK_END && reportedSize) pos->QuadPart = reportedSize;
    return hr;
  }
  STDMETHODIMP SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
  STDMETHODIMP CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
  STDMETHODIMP Commit(DWORD) override { return S_OK; }
  STDMETHODIMP Revert() override { return E_NOTIMPL; }
  STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP Clone(IStream**) override { return E_NOTIMPL; }
};

ComPtr<CTestStream> StreamOf(const std::string& bytes) {
  CTestStream* s = nullptr;
  EXPECT_EQ(CTestStream::CreateObject(&s), S_OK);
  auto holder = ComPtr<CTestStream>::Attach(s);
  EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &s->inner), S_OK);
  ULONG n = 0;
  s->inner->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &n);
  return holder;
}

TEST(KxConnectorVoiceData, WholeStreamIsReadFromTheStart) {
  auto s = StreamOf("RIFF....WAVEdata");  // left positioned at its end by the write
  BYTE* data = nullptr;
  ULONG cb = 0;
  // The stream stands at its end, so a reader that did not seek back to the start would find no
  // bytes.
  CKxConnector::ReadBinary(s->GetUnknown(), &data, &cb);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), cb), "RIFF....WAVEdata");
  ::operator delete(data);
}

TEST(KxConnectorVoiceData, LargeStreamIsReadInBoundedBlocks) {
  std::string bytes(3 * CKxConnector::kReadBlock + 5, 'x');
  // Neighbouring bytes differ, so a byte lost or doubled where two blocks meet shows up in the
  // comparison.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  auto s = StreamOf(bytes);
  BYTE* data = nullptr;
  ULONG cb = 0;
  CKxConnector::ReadBinary(s->GetUnknown(), &data, &cb);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), cb), bytes);
  // Three full blocks and one of 5 bytes. The count also shows that no extra read is made to find
  // the end.
  EXPECT_EQ(s->reads, 4u);
  EXPECT_EQ(s->largestAsk, CKxConnector::kReadBlock);
  ::operator delete(data);
}

TEST(KxConnectorVoiceData, StreamLongerThanTheLargestVoiceFileIsNotRead) {
  // The first size is one byte over the limit. The second has 10 in its low 32 bits, exactly the
  // real length, so a size cut to 32 bits would look valid and be read.
  for (ULONGLONG size : {static_cast<ULONGLONG>(kMaxVoiceFileBytes) + 1, static_cast<ULONGLONG>(0x100000000ull) + 10}) {
    auto s = StreamOf("0123456789");
    s->reportedSize = size;
    // The junk start values prove that ReadBinary resets both outputs even when it refuses the
    // stream.
    BYTE* data = reinterpret_cast<BYTE*>(0x1);
    ULONG cb = 99;
    CKxConnector::ReadBinary(s->GetUnknown(), &data, &cb);
    EXPECT_EQ(data, nullptr) << size;
    EXPECT_EQ(cb, 0u) << size;
    EXPECT_EQ(s->reads, 0u) << size;
  }
}

TEST(KxConnectorVoiceData, NothingIsReadForALinkWhoseGreetingHasNotPassed) {
  Connector c;
  auto s = StreamOf("0123456789");
  com::Bstr user(u"u1");
  EXPECT_EQ(c.itf->VoiceData(user.Get(), 5, nullptr, 45000.5, nullptr, MI_NORMAL, MS_NONE, MT_VOICEMAIL,
                             s->GetUnknown()),
            S_OK);
  // The greeting is checked before the stream is touched, so a client that has not been greeted
  // cannot make the service read anything, though its call still answers S_OK.
  EXPECT_EQ(s->reads, 0u);
}

TEST(KxConnectorVoiceData, UnreadableBinariesGiveNoData) {
  struct Case {
    const char* what;
    std::function<ComPtr<IUnknown>()> make;
  };
  const Case cases[] = {
      {"null", [] { return ComPtr<IUnknown>(); }},
      {"not a stream",
       [] {
         // Any COM object without IStream would do; the collection is simply one at hand.
         CqObjectCollection* p = nullptr;
         CqObjectCollection::CreateObject(&p);
         return ComPtr<IUnknown>::Attach(p->GetUnknown());
       }},
      {"reads short",
       [] {
         auto s = StreamOf("0123456789");
         s->shortBy = 1;
         // The returned pointer takes its own reference, because s gives up its reference when the
         // lambda ends.
         return ComPtr<IUnknown>(s->GetUnknown());
       }},
      {"claims more than it holds",
       [] {
         auto s = StreamOf("0123456789");
         // The claim is 1 GiB for a stream of ten bytes. Whether the size is refused or the read
         // falls short, no partial data may come back.
         s->reportedSize = 1ull << 30;
         return ComPtr<IUnknown>(s->GetUnknown());
       }},
      {"cannot seek",
       [] {
         auto s = StreamOf("0123456789");
         s->failSeek = true;
         return ComPtr<IUnknown>(s->GetUnknown());
       }},
  };
  for (const Case& c : cases) {
    ComPtr<IUnknown> binary = c.make();
    BYTE* data = reinterpret_cast<BYTE*>(0x1);
    ULONG cb = 99;
    CKxConnector::ReadBinary(binary.Get(), &data, &cb);
    EXPECT_EQ(data, nullptr) << c.what;
    EXPECT_EQ(cb, 0u) << c.what;
  }
}

TEST(KxConnectorVoiceData, VoiceDataCallAnswersOkWithAnyBinaryAndReleasesTheStream) {
  Connector c;
  auto s = StreamOf("0123456789");
  com::Bstr user(u"u1");
  EXPECT_EQ(c.itf->VoiceData(user.Get(), 5, nullptr, 45000.5, nullptr, MI_NORMAL, MS_NONE, MT_VOICEMAIL,
                             s->GetUnknown()),
            S_OK);
  EXPECT_EQ(c.itf->VoiceData(user.Get(), 6, nullptr, 0, nullptr, MI_HIGH, MS_PRIVATE, MT_FAX, nullptr), S_OK);
  // Only the test's own reference is left on the stream.
  EXPECT_EQ(s->AddRef(), 2u);
  s->Release();
}

}  // namespace

namespace {

TEST(KxConnectorText, NarrowConversionChangesCharactersOutsideTheAnsiPageBothWays) {
  struct Case {
    const char16_t* wide;
    const char* narrow;
  };
  const Case cases[] = {
      {u"plain", "plain"},
      {u"caf\u00E9", "caf\xE9"},
      {u"\u4E2D\u6587", "??"},  // not in the ANSI page
      {u"", ""},
  };
  for (const Case& c : cases) {
    com::Bstr b(c.wide);
    kxcom::CNarrowText narrow(b.Get(), CP_ACP);
    // An empty BSTR gives an empty string and a null one gives a null pointer, as checked below.
    // Callers can therefore tell no text from empty text.
    EXPECT_STREQ(narrow.c_str(), c.narrow);
  }
  kxcom::CNarrowText none(nullptr, CP_ACP);
  EXPECT_EQ(none.c_str(), nullptr);
  EXPECT_EQ(kxcom::NarrowToBstr(nullptr, CP_ACP), nullptr);
  // The single byte 80 must come back as U+20AC. A conversion that merely widened each byte would
  // give U+0080.
  BSTR back = kxcom::NarrowToBstr("\x80", CP_ACP);  // the euro sign in Windows-1252
  EXPECT_EQ(std::u16string(back, SysStringLen(back)), u"\u20AC");
  SysFreeString(back);
}

}  // namespace
