// Calls between two real processes: this test program and rtpeer call each other
// through object references, proxies and stubs over Unix-domain sockets.
#include "com/proxystub.h"
#include "com/ptr.h"
#include "com/remote.h"
#include "rt_objects.h"

#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "piped_program.h"

namespace {

// rtpeer as a child process with its standard input and output on pipes; its input ends, and it
// is killed if still running, when this goes.
class Child : public testsupport::ChildProgram {
 public:
  explicit Child(const std::vector<std::string>& args) : ChildProgram(RTPEER_PATH, args, true) {}
};

// Turns the reference text printed by another process into an interface pointer. The caller owns
// the returned reference and must release it.
template <class I>
I* Import(const std::string& text, REFIID iid) {
  com::ObjectReference ref;
  EXPECT_TRUE(com::ParseObjectReference(text, &ref)) << text;
  I* p = nullptr;
  EXPECT_EQ(com::ImportObjectReference(ref, iid, reinterpret_cast<void**>(&p)), S_OK);
  return p;
}

// Makes an object in this process and returns its reference as text, ready to pass on a command
// line. With out given, the creation reference goes to the caller, who must release it.
std::string ExportEcho(rt::CRtEcho** out = nullptr) {
  rt::CRtEcho* echo = nullptr;
  rt::CRtEcho::CreateObject(&echo);
  com::ObjectReference ref;
  EXPECT_EQ(com::ExportObjectReference(static_cast<IRtEcho*>(echo), IID_IRtEcho, &ref), S_OK);
  if (out) {
    *out = echo;
  } else {
    echo->Release();  // the export keeps it
  }
  return com::FormatObjectReference(ref);
}

class Remote : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    com::RegisterProxyStubs(ProxyStubEntries_rtpeer, ProxyStubEntryCount_rtpeer);
  }
  void SetUp() override {
    // In this mode the peer prints an object reference as its first line, which is read and
    // imported next.
    m_peer = std::make_unique<Child>(std::vector<std::string>{"serve"});
    m_echo = Import<IRtEcho>(m_peer->Line(), IID_IRtEcho);
    ASSERT_NE(m_echo, nullptr);
    // Error info belongs to the thread and would otherwise carry over from an earlier test.
    SetErrorInfo(0, nullptr);
  }
  void TearDown() override {
    // The proxy is released before the peer is ended, so the release can still reach a running
    // process.
    if (m_echo) m_echo->Release();
    m_peer.reset();
  }

  std::unique_ptr<Child> m_peer;
  IRtEcho* m_echo = nullptr;
};

TEST_F(Remote, NullAndEmptyStringsStayDistinct) {
  struct Case {
    BSTR in;
    LONG isNull;
    LONG length;
  };
  BSTR empty = SysAllocString(u"");
  // SysAllocString stops at the first zero, so "tail" is dropped and the length is 4.
  BSTR text = SysAllocString(u"t\u00e9xt\0tail");
  // Three bytes make one whole character plus an odd byte, so the expected length is 1 while the
  // byte length must stay 3 on the way back.
  BSTR odd = SysAllocStringByteLen("abc", 3);
  const Case cases[] = {{nullptr, 1, 0}, {empty, 0, 0}, {text, 0, 4}, {odd, 0, 1}};
  for (const Case& c : cases) {
    LONG isNull = -1, length = -1;
    // Starts as a non-null value, so a null result must have been written by the call.
    BSTR copy = reinterpret_cast<BSTR>(1);
    ASSERT_EQ(m_echo->Inspect(c.in, &isNull, &length, &copy), S_OK);
    EXPECT_EQ(isNull, c.isNull);
    EXPECT_EQ(length, c.length);
    // Null must return as null and an empty string as a real, empty one; comparing the lengths
    // alone would not tell them apart.
    EXPECT_EQ(copy == nullptr, c.in == nullptr);
    EXPECT_EQ(SysStringByteLen(copy), SysStringByteLen(c.in));
    if (copy) {
      EXPECT_EQ(std::memcmp(copy, c.in, SysStringByteLen(c.in)), 0);
    }
    SysFreeString(copy);
  }
  SysFreeString(empty);
  SysFreeString(text);
  SysFreeString(odd);
}

TEST_F(Remote, ScalarsEnumsDatesAndLargeIntegersCross) {
  LONG l = 0;
  RT_COLOR e = RT_RED;
  VARIANT_BOOL b = VARIANT_FALSE;
  DATE d = 0;
  LONGLONG h = 0;
  DOUBLE x = 0;
  // The peer changes most values so that an untouched output cannot pass: -5 becomes 5, false
  // becomes true, the date moves on one day, the large integer doubles and 3.0 is halved. The enum
  // comes back as sent. 0x123456789A needs more than 32 bits, so a truncated integer would show.
  ASSERT_EQ(m_echo->Scalars(-5, RT_BLUE, VARIANT_FALSE, 46000.25, 0x123456789ALL, 3.0, &l, &e, &b, &d, &h, &x), S_OK);
  EXPECT_EQ(l, 5);
  EXPECT_EQ(e, RT_BLUE);
  EXPECT_EQ(b, VARIANT_TRUE);
  EXPECT_EQ(d, 46001.25);
  EXPECT_EQ(h, 0x2468ACF134LL);
  EXPECT_EQ(x, 1.5);
}

TEST_F(Remote, ResultsComeBackAsTheyAre) {
  // Success codes other than S_OK are included, since they must not be flattened to S_OK or taken
  // for failures of the transport.
  for (HRESULT hr : {S_OK, S_FALSE, static_cast<HRESULT>(0x00040005), E_INVALIDARG, static_cast<HRESULT>(0x8004D00E)})
    EXPECT_EQ(m_echo->Result(hr), hr);
  // The non-null start value shows that a null interface is written back even when the result is
  // S_FALSE.
  IRtEcho* none = reinterpret_cast<IRtEcho*>(1);
  EXPECT_EQ(m_echo->Nothing(&none), S_FALSE);
  EXPECT_EQ(none, nullptr);
}

TEST_F(Remote, VariantsOfEveryKindCross) {
  BSTR s = SysAllocString(u"v");
  VARIANT cases[7];
  // The first entry stays as initialized, which makes it the VT_EMPTY case.
  for (auto& v : cases) VariantInit(&v);
  cases[1].vt = VT_ERROR;
  cases[1].scode = DISP_E_PARAMNOTFOUND;
  cases[2].vt = VT_I2;
  cases[2].iVal = -3;
  cases[3].vt = VT_I4;
  cases[3].lVal = 70000;
  cases[4].vt = VT_R8;
  cases[4].dblVal = 2.5;
  cases[5].vt = VT_BOOL;
  cases[5].boolVal = VARIANT_TRUE;
  cases[6].vt = VT_BSTR;
  cases[6].bstrVal = s;
  for (const VARIANT& v : cases) {
    VARIANT out;
    VariantInit(&out);
    ASSERT_EQ(m_echo->EchoVariant(v, &out), S_OK);
    ASSERT_EQ(out.vt, v.vt);
    if (v.vt == VT_BSTR) {
      EXPECT_EQ(std::u16string(out.bstrVal), u"v");
    } else {
      // The low 32 bits cover the 16-bit and 32-bit members in full; the bytes of the union beyond
      // a small member carry no meaning.
      EXPECT_EQ(out.llVal & 0xFFFFFFFF, v.llVal & 0xFFFFFFFF);
    }
    VariantClear(&out);
  }
  SysFreeString(s);

  VARIANT date;
  VariantInit(&date);
  date.vt = VT_DATE;
  date.date = 46010.5;
  VARIANT out;
  VariantInit(&out);
  ASSERT_EQ(m_echo->EchoVariant(date, &out), S_OK);
  EXPECT_EQ(out.vt, VT_DATE);
  EXPECT_EQ(out.date, 46010.5);

  // An object of this process goes out and comes back as itself.
  rt::CRtEcho* mine = nullptr;
  rt::CRtEcho::CreateObject(&mine);
  VARIANT unk;
  unk.vt = VT_UNKNOWN;
  // The variant borrows this pointer and is not cleared, so the single creation reference is
  // released through mine at the end.
  unk.punkVal = mine->GetUnknown();
  VariantInit(&out);
  ASSERT_EQ(m_echo->EchoVariant(unk, &out), S_OK);
  EXPECT_EQ(out.vt, VT_UNKNOWN);
  // A reference that returns to its own process resolves to the object itself, not to a proxy for
  // it.
  EXPECT_EQ(out.punkVal, mine->GetUnknown());
  VariantClear(&out);

  IRtDual* dual = nullptr;
  ASSERT_EQ(m_echo->Dual(&dual), S_OK);
  VARIANT disp;
  disp.vt = VT_DISPATCH;
  // Borrowed as well: dual keeps the reference, and disp is not cleared.
  disp.pdispVal = dual;
  ASSERT_EQ(m_echo->EchoVariant(disp, &out), S_OK);
  EXPECT_EQ(out.vt, VT_DISPATCH);
  // The peer's own object, back as a proxy of the same identity.
  IUnknown* id1 = nullptr;
  IUnknown* id2 = nullptr;
  // The objects are compared through IUnknown, the one interface whose pointer is guaranteed to be
  // the same for one object.
  out.pdispVal->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&id1));
  dual->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&id2));
  EXPECT_EQ(id1, id2);
  id1->Release();
  id2->Release();
  VariantClear(&out);
  dual->Release();
  mine->Release();

  VARIANT byref;
  LONG target = 1;
  byref.vt = VT_BYREF | VT_I4;
  byref.plVal = &target;
  // A by-reference variant points into the memory of this process, so this call refuses it with
  // DISP_E_BADVARTYPE.
  EXPECT_EQ(m_echo->EchoVariant(byref, &out), DISP_E_BADVARTYPE);
}

TEST_F(Remote, ArraysAndBuffersCrossWithTheirSizesAndLengths) {
  LONG values[] = {1, 2, 3, 4, 5};
  LONG sum = 0;
  ASSERT_EQ(m_echo->Sum(5, values, &sum), S_OK);
  EXPECT_EQ(sum, 15);
  // A count of zero may come with a null array; the sum is then 0 and the call still succeeds.
  ASSERT_EQ(m_echo->Sum(0, nullptr, &sum), S_OK);
  EXPECT_EQ(sum, 0);

  LONG filled = -1;
  LONG out[6] = {7, 7, 7, 7, 7, 7};
  // The capacity of 6 goes out and a filled length of 3 comes back; the checks look at the first
  // and the last of these three elements.
  ASSERT_EQ(m_echo->Fill(6, out, &filled), S_OK);
  EXPECT_EQ(filled, 3);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[2], 20);

  // Large enough to show whether a long buffer arrives whole and in order.
  std::vector<BYTE> data(100000);
  std::uint32_t hash = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<BYTE>(i * 7);
    // Unsigned arithmetic wraps on overflow, which a signed LONG may not do; the cast comes
    // afterwards. The first bytes 0, 7 and 14 give 0, then 7, then 7 * 31 + 14 = 231, so the order
    // of the bytes counts too.
    hash = hash * 31 + data[i];
  }
  LONG expected = static_cast<LONG>(hash);
  ASSERT_EQ(m_echo->Checksum(static_cast<LONG>(data.size()), data.data(), &sum), S_OK);
  EXPECT_EQ(sum, expected);
}

TEST_F(Remote, OneProxyPerObjectKeepsItsIdentity) {
  IRtEcho* a = nullptr;
  IRtEcho* b = nullptr;
  ASSERT_EQ(m_echo->Self(&a), S_OK);
  ASSERT_EQ(m_echo->Self(&b), S_OK);
  // Each reply carries the same object, and importing it again yields the existing proxy with one
  // more reference, which is released below.
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, m_echo);
  EXPECT_TRUE(com::IsProxy(a));
  IUnknown* u1 = nullptr;
  IUnknown* u2 = nullptr;
  ASSERT_EQ(a->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&u1)), S_OK);
  ASSERT_EQ(m_echo->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&u2)), S_OK);
  EXPECT_EQ(u1, u2);
  VARIANT_BOOL same = VARIANT_FALSE;
  // Two different interface pointers go back to the peer, which must recognize both as one object
  // of its own.
  ASSERT_EQ(m_echo->Same(u1, a, &same), S_OK);
  EXPECT_EQ(same, VARIANT_TRUE);
  IStream* none = nullptr;
  // A proxy must refuse an interface the remote object lacks, just as the object would.
  EXPECT_EQ(a->QueryInterface(IID_IStream, reinterpret_cast<void**>(&none)), E_NOINTERFACE);
  u1->Release();
  u2->Release();
  a->Release();
  b->Release();
}

TEST_F(Remote, ACallbackIsServedWhileTheCallWaits) {
  rt::CRtEcho* mine = nullptr;
  rt::CRtEcho::CreateObject(&mine);
  BSTR text = SysAllocString(u"back");
  BSTR result = nullptr;
  // The peer calls the object passed to it before it answers. This process therefore has to serve
  // that incoming call while its own thread is still waiting, or both sides would hang.
  ASSERT_EQ(m_echo->CallBack(mine, text, &result), S_OK);
  EXPECT_EQ(std::u16string(result), u"back!");
  SysFreeString(text);
  SysFreeString(result);
  mine->Release();
}

TEST_F(Remote, ErrorInfoComesBackAndIsClearedByTheNextCall) {
  BSTR description = SysAllocString(u"the reason");
  EXPECT_EQ(m_echo->Fail(description), DISP_E_EXCEPTION);
  SysFreeString(description);
  IErrorInfo* info = nullptr;
  // The details were set in the peer and travel back with the failed reply, so they are read here
  // as after a local call.
  ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
  BSTR text = nullptr;
  info->GetDescription(&text);
  EXPECT_EQ(std::u16string(text), u"the reason");
  SysFreeString(text);
  info->GetSource(&text);
  EXPECT_EQ(std::u16string(text), u"rtpeer");
  SysFreeString(text);
  DWORD context = 0;
  info->GetHelpContext(&context);
  EXPECT_EQ(context, 42u);
  info->Release();

  // This error info is left unread on purpose. The next call fails without setting any, so
  // whatever GetErrorInfo found after it would be stale.
  EXPECT_EQ(m_echo->Fail(nullptr), DISP_E_EXCEPTION);
  EXPECT_EQ(m_echo->Result(E_FAIL), E_FAIL);  // served on a thread that had error info
  EXPECT_EQ(GetErrorInfo(0, &info), S_FALSE);
}

TEST_F(Remote, EnumeratorNextWithAndWithoutAFetchedCount) {
  IUnknown* unk = nullptr;
  ASSERT_EQ(m_echo->Enumerate(3, &unk), S_OK);
  IEnumVARIANT* e = nullptr;
  ASSERT_EQ(unk->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(&e)), S_OK);
  unk->Release();
  VARIANT v[2];
  ULONG fetched = 99;
  // The three elements are 0, 100 and 200; the first two are taken here, which leaves one.
  ASSERT_EQ(e->Next(2, v, &fetched), S_OK);
  EXPECT_EQ(fetched, 2u);
  EXPECT_EQ(v[1].vt, VT_I4);
  EXPECT_EQ(v[1].lVal, 100);
  // Two are asked for and one is left, so the result is S_FALSE with a count of 1, and the unused
  // second element comes back as VT_EMPTY.
  ASSERT_EQ(e->Next(2, v, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 1u);
  EXPECT_EQ(v[0].lVal, 200);
  EXPECT_EQ(v[1].vt, VT_EMPTY);
  ASSERT_EQ(e->Reset(), S_OK);
  VARIANT one;
  // The count may be null when a single element is asked for, as the result code already tells
  // whether it came.
  ASSERT_EQ(e->Next(1, &one, nullptr), S_OK);
  EXPECT_EQ(one.vt, VT_I4);
  EXPECT_EQ(one.lVal, 0);
  IEnumVARIANT* clone = nullptr;
  // A clone starts at the position of its source. One element has been read since the reset, so
  // the clone gives 100 next.
  ASSERT_EQ(e->Clone(&clone), S_OK);
  ASSERT_EQ(clone->Next(1, &one, nullptr), S_OK);
  EXPECT_EQ(one.lVal, 100);
  clone->Release();
  e->Release();
}

TEST_F(Remote, StreamsAreReadAndWrittenBothWays) {
  // The peer's stream, read here.
  IUnknown* unk = nullptr;
  ASSERT_EQ(m_echo->OpenStream(&unk), S_OK);
  IStream* s = nullptr;
  ASSERT_EQ(unk->QueryInterface(IID_IStream, reinterpret_cast<void**>(&s)), S_OK);
  unk->Release();
  char buf[32] = {};
  ULONG got = 0;
  // The buffer is larger than the stream: 32 bytes are asked for and 11 arrive, so got must be
  // used and not the buffer size.
  ASSERT_EQ(s->Read(buf, sizeof buf, &got), S_OK);
  EXPECT_EQ(std::string(buf, got), "stream text");
  LARGE_INTEGER back;
  back.QuadPart = -4;
  ULARGE_INTEGER pos{};
  // Four bytes before the end of 11 is position 7, the start of "text".
  ASSERT_EQ(s->Seek(back, STREAM_SEEK_END, &pos), S_OK);
  EXPECT_EQ(pos.QuadPart, 7u);
  ULONG written = 0;
  ASSERT_EQ(s->Write("TEXT", 4, &written), S_OK);
  EXPECT_EQ(written, 4u);
  STATSTG st{};
  ASSERT_EQ(s->Stat(&st, STATFLAG_NONAME), S_OK);
  // The write replaced the last four bytes in place (7 + 4 = 11), so the size has not changed.
  EXPECT_EQ(st.cbSize.QuadPart, 11u);
  EXPECT_EQ(st.type, STGTY_STREAM);
  s->Release();

  // A stream of this process, read by the peer from its start.
  IStream* mine = nullptr;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &mine), S_OK);
  // The write leaves the position at byte 16, the end. The whole text comes back only if reading
  // starts again at the beginning.
  mine->Write("voice data bytes", 16, &written);
  BSTR text = nullptr;
  ASSERT_EQ(m_echo->ReadStream(mine, &text), S_OK);
  EXPECT_EQ(std::u16string(text), u"voice data bytes");
  SysFreeString(text);
  mine->Release();
}

TEST_F(Remote, DualInterfacesAnswerThroughDispatch) {
  IRtDual* dual = nullptr;
  ASSERT_EQ(m_echo->Dual(&dual), S_OK);
  BSTR name = SysAllocString(u"you");
  BSTR greeting = nullptr;
  ASSERT_EQ(dual->Greet(name, &greeting), S_OK);
  EXPECT_EQ(std::u16string(greeting), u"hello you");
  SysFreeString(greeting);

  IDispatch* disp = nullptr;
  ASSERT_EQ(dual->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&disp)), S_OK);
  LPOLESTR names[] = {const_cast<LPOLESTR>(u"Split")};
  DISPID id = 0;
  // The ID found by name is the one Invoke takes below, where the number 2 is used directly.
  ASSERT_EQ(disp->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), S_OK);
  EXPECT_EQ(id, 2);
  UINT count = 9;
  ASSERT_EQ(disp->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 0u);

  // Out arguments through Invoke are by reference; they are written back here.
  LONG half = 0;
  BSTR text = SysAllocString(u"old");
  // Invoke takes its arguments in reverse order: args[2] is the first parameter, the 9 to split,
  // and args[0] is the last, the text.
  VARIANT args[3];
  args[0].vt = VT_BYREF | VT_BSTR;
  args[0].pbstrVal = &text;
  args[1].vt = VT_BYREF | VT_I4;
  args[1].plVal = &half;
  args[2].vt = VT_I4;
  args[2].lVal = 9;
  DISPPARAMS dp{args, nullptr, 3, 0};
  VARIANT result;
  VariantInit(&result);
  EXCEPINFO ei{};
  UINT argErr = 0;
  ASSERT_EQ(disp->Invoke(2, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &dp, &result, &ei, &argErr), S_OK);
  // 9 splits into a half of 4 and the word "odd"; both were written through the pointers given in
  // the arguments.
  EXPECT_EQ(half, 4);
  EXPECT_EQ(std::u16string(text), u"odd");
  // The call replaced the string "old" through its pointer, so text now holds the new one, and
  // that is what is freed here.
  SysFreeString(text);

  VARIANT arg;
  arg.vt = VT_BSTR;
  arg.bstrVal = name;
  DISPPARAMS one{&arg, nullptr, 1, 0};
  // The same method as the direct call above, now by its ID; its out string arrives as the result
  // variant, which must be cleared.
  ASSERT_EQ(disp->Invoke(1, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &one, &result, nullptr, nullptr), S_OK);
  EXPECT_EQ(result.vt, VT_BSTR);
  EXPECT_EQ(std::u16string(result.bstrVal), u"hello you");
  VariantClear(&result);
  // An ID that the object does not know gives its own error and not one of the transport.
  EXPECT_EQ(disp->Invoke(77, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &one, &result, nullptr, nullptr),
            DISP_E_MEMBERNOTFOUND);
  SysFreeString(name);
  disp->Release();
  dual->Release();
}

TEST_F(Remote, AKilledServerGivesTheThreeTransportFailures) {
  HRESULT blocked = S_OK;
  // Block does not return by itself, so it runs on a second thread while this one kills the peer.
  std::thread caller([&] { blocked = m_echo->Block(); });
  // The call is out once the peer says it is blocked in it; the peer is then killed.
  EXPECT_EQ(m_peer->Line(), "blocked");
  m_peer->Kill();
  // The join also makes it valid to read blocked, which the other thread writes.
  caller.join();
  // The call was already sent when the connection broke, so the caller cannot know how far it got.
  EXPECT_EQ(blocked, HRESULT_RPC_S_CALL_FAILED);
  BSTR joined = nullptr;
  // This call starts after the connection was lost, so the code can state that it did not execute.
  EXPECT_EQ(m_echo->Join(nullptr, nullptr, &joined), HRESULT_RPC_S_CALL_FAILED_DNE);
  EXPECT_EQ(joined, nullptr);
  IRtEcho* again = nullptr;
  com::ObjectReference ref;
  ref.endpoint = "/nonexistent/endpoint.sock";
  ref.objectId = IID_IRtEcho;
  ref.iid = IID_IRtEcho;
  // Here no connection is ever made, because nothing listens at this endpoint.
  EXPECT_EQ(com::ImportObjectReference(ref, IID_IRtEcho, reinterpret_cast<void**>(&again)), HRESULT_RPC_S_SERVER_UNAVAILABLE);
}

// The client side killed in the middle of a call: what it held here is released.
TEST(RemoteClient, AKilledClientsReferencesAreReleased) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  com::RegisterProxyStubs(ProxyStubEntries_rtpeer, ProxyStubEntryCount_rtpeer);
  {
    std::lock_guard<std::mutex> l(rt::census().lock);
    // Set before the client starts, so that its call stays blocked until this test lets it go.
    rt::census().release = false;
  }
  std::string ref = ExportEcho();
  Child client({"block", ref});
  EXPECT_EQ(client.Line(), "blocking");
  {
    std::unique_lock<std::mutex> l(rt::census().lock);
    // Waits until the call has arrived and is blocked; the client's own line says no more than
    // that it is about to call.
    rt::census().cv.wait(l, [] { return rt::census().blocked == 1; });
    EXPECT_EQ(rt::census().streams, 1);
  }
  client.Kill();
  {
    // The abandoned stream goes with the connection, while the call still runs.
    std::unique_lock<std::mutex> l(rt::census().lock);
    // Waits for the stream count to fall while release is still false, so the finished call cannot
    // be what freed the stream.
    rt::census().cv.wait(l, [] { return rt::census().streams == 0; });
    rt::census().release = true;
    rt::census().cv.notify_all();
    // Waits for the call to leave, so that nothing is still running in this process when the test
    // ends.
    rt::census().cv.wait(l, [] { return rt::census().blocked == 0; });
  }
}

// A client that locked this server and died: its locks go with its connection, so the
// server can still end when nothing else holds it.
TEST(RemoteClient, AKilledClientsServerLocksAreUndone) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  IClassFactory* factory = nullptr;
  ASSERT_EQ(com::CreateClassFactory(&rt::CRtEcho::CreateInstance, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
            S_OK);
  com::ObjectReference ref;
  ASSERT_EQ(com::ExportObjectReference(factory, IID_IClassFactory, &ref), S_OK);
  factory->Release();  // the export keeps it
  // Taken after the export, so that only the client's locks make a difference.
  const LONG before = com::Module::Current().GetLockCount();
  Child client({"lock", com::FormatObjectReference(ref)});
  ASSERT_EQ(client.Line(), "locked");
  EXPECT_EQ(com::Module::Current().GetLockCount(), before + 1);  // two locks, one undone by the client
  client.Kill();
  // The lost connection is noticed on another thread at some later time, so this polls for up to
  // 3000 * 10 ms = 30 seconds.
  for (int i = 0; i < 3000 && com::Module::Current().GetLockCount() != before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(com::Module::Current().GetLockCount(), before);
}

// Falls back to 65534, the usual number for this account, if the system has no entry of that name.
uid_t NobodyUid() {
  passwd* pw = getpwnam("nobody");
  return pw ? pw->pw_uid : 65534;
}

TEST(RemoteSecurity, ACallerOutsideTheAccessListIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to call as another account";
  // The server is limited to the account this program runs as.
  Child server({"serve", "only", std::to_string(geteuid())});
  std::string ref = server.Line();
  // The client makes its call as the account given first and prints the result code in hex.
  Child allowed({"call", std::to_string(geteuid()), ref});
  EXPECT_EQ(allowed.Line(), "00000000");
  Child refused({"call", std::to_string(NobodyUid()), ref});
  // This is E_ACCESSDENIED: the refusal reaches the caller as the result of its call.
  EXPECT_EQ(refused.Line(), "80070005");
}

TEST(RemoteSecurity, ImpersonationActsForTheCaller) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to call as another account";
  Child server({"serve", "anyone"});
  std::string ref = server.Line();
  Child caller({"whocalls", std::to_string(NobodyUid()), ref});
  std::string nobody = std::to_string(NobodyUid());
  // The line holds the success code, the caller's user ID twice, and then the ID of this program,
  // which the server has as its child.
  EXPECT_EQ(caller.Line(), "00000000 " + nobody + " " + nobody + " " + std::to_string(geteuid()));
}

// A root process acting for another account (a server that impersonates its own
// caller and calls on) is believed; any other process's claim is not.
TEST(RemoteSecurity, OnlyARootCallerMayAssertTheIdentityItActsFor) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to call as another account";
  Child server({"serve", "anyone"});
  std::string ref = server.Line();
  std::string nobody = std::to_string(NobodyUid());
  // The first number is the account the process runs as, the second the one it claims to act for.
  // Root claims nobody, and the server sees nobody.
  Child root({"asserting", "0", nobody, ref});
  EXPECT_EQ(root.Line(), "00000000 " + nobody);
  // The reverse: a process of nobody claims 0, and the server must still see nobody, the account
  // that the process really has.
  Child other({"asserting", nobody, "0", ref});
  EXPECT_EQ(other.Line(), "00000000 " + nobody);
}

}  // namespace
