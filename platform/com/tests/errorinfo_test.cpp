/*
 * Checks the error info that a failing object leaves for its caller next to the HRESULT. An object
 * fills in an ICreateErrorInfo, obtains IErrorInfo from it and sets that on the current thread;
 * the caller then fetches it, which also clears it. The tests cover this path, the separation
 * between threads, and clearing with null.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "com/com.h"
#include "com/object.h"
#include "com/ptr.h"

struct ITestFail : IUnknown {
  STDMETHOD(Fail)() PURE;

 protected:
  ~ITestFail() = default;
};
inline constexpr IID IID_ITestFail = QV_GUID(0x1B0C2D10, 0x3333, 0x4000, 0x80, 0, 0, 0, 0, 0, 0, 1);
QV_INTERFACE_ID(ITestFail, IID_ITestFail)

namespace {

// An object that reports its failures as error info, as the administrator's objects do.
class CFailing : public com::Object<CFailing, ITestFail, ISupportErrorInfo> {
 public:
  // The failure code and the error info travel separately: the code is returned, the details are
  // left on the thread for the caller to fetch.
  STDMETHODIMP Fail() override {
    com::ComPtr<ICreateErrorInfo> create;
    if (FAILED(CreateErrorInfo(&create))) return E_OUTOFMEMORY;
    create->SetGUID(IID_ITestFail);
    create->SetSource(const_cast<LPOLESTR>(u"CFailing"));
    create->SetDescription(const_cast<LPOLESTR>(u"Unable to do it"));
    com::ComPtr<IErrorInfo> info;
    create.As(&info);
    // The thread's slot holds its own reference, so the info outlives the local pointers released
    // on return.
    SetErrorInfo(0, info.Get());
    return E_ACCESSDENIED;
  }
  STDMETHODIMP InterfaceSupportsErrorInfo(REFIID riid) override { return riid == IID_ITestFail ? S_OK : S_FALSE; }
};

// A null string reads as empty text; the explicit length keeps embedded zeros.
std::u16string Text(BSTR b) { return b ? std::u16string(b, SysStringLen(b)) : std::u16string(); }

TEST(ErrorInfo, SetByAnObjectIsReadOnceByItsCaller) {
  com::ComPtr<ITestFail> obj;
  ASSERT_EQ(CFailing::CreateInstance(nullptr, IID_ITestFail, obj.ReleaseAndGetVoid()), S_OK);
  EXPECT_EQ(obj->Fail(), E_ACCESSDENIED);

  com::ComPtr<ISupportErrorInfo> support;
  ASSERT_EQ(obj.As(&support), S_OK);
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_ITestFail), S_OK);
  // S_FALSE tells a caller that error info found after a failure of this interface should not be
  // put down to it.
  EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IUnknown), S_FALSE);

  com::ComPtr<IErrorInfo> info;
  ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
  com::Bstr source, description;
  GUID guid{};
  info->GetSource(&source);
  info->GetDescription(&description);
  info->GetGUID(&guid);
  EXPECT_EQ(Text(source.Get()), u"CFailing");
  EXPECT_EQ(Text(description.Get()), u"Unable to do it");
  EXPECT_TRUE(IsEqualGUID(guid, IID_ITestFail));

  com::ComPtr<IErrorInfo> again;
  // The first read took the object off the thread, so a second one finds nothing.
  EXPECT_EQ(GetErrorInfo(0, &again), S_FALSE);
  EXPECT_FALSE(again);
}

TEST(ErrorInfo, EachThreadHasItsOwn) {
  com::ComPtr<ICreateErrorInfo> create;
  ASSERT_EQ(CreateErrorInfo(&create), S_OK);
  com::ComPtr<IErrorInfo> info;
  create.As(&info);
  SetErrorInfo(0, info.Get());
  // Starts as E_FAIL so that S_FALSE can have come from the other thread's call alone.
  HRESULT other = E_FAIL;
  std::thread t([&] {
    IErrorInfo* p = nullptr;
    other = GetErrorInfo(0, &p);
  });
  t.join();
  EXPECT_EQ(other, S_FALSE);
  com::ComPtr<IErrorInfo> mine;
  EXPECT_EQ(GetErrorInfo(0, &mine), S_OK);
  // The same object comes back, not a copy, and the other thread's read has not used it up.
  EXPECT_EQ(mine.Get(), info.Get());
}

TEST(ErrorInfo, NullClearsAndUnsetTextsReadAsNull) {
  com::ComPtr<ICreateErrorInfo> create;
  ASSERT_EQ(CreateErrorInfo(&create), S_OK);
  com::ComPtr<IErrorInfo> info;
  create.As(&info);
  com::Bstr help;
  // A text that was not set is a success with a null string, not an error.
  ASSERT_EQ(info->GetHelpFile(&help), S_OK);
  EXPECT_EQ(help.Get(), nullptr);
  SetErrorInfo(0, info.Get());
  SetErrorInfo(0, nullptr);
  com::ComPtr<IErrorInfo> none;
  EXPECT_EQ(GetErrorInfo(0, &none), S_FALSE);
}

}  // namespace
