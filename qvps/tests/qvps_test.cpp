// The generated proxy/stub library: its entry points, the registry entries its
// DllRegisterServer writes, and the programs' interfaces marshalled through it
// between two processes that find it only through those entries.
#include "com/com.h"
#include "com/object.h"
#include "com/proxystub.h"
#include "com/remote.h"
#include "quvira.h"
#include "qvadmin.h"
#include "registry/registry.h"
#include "win32/root.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace {

using DllEntry = HRESULT (*)();
using DllGetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, LPVOID*);

// One platform root of its own for this process, set before the library is loaded:
// the library keeps the root it first saw, and registrations must not meet those of
// tests running in parallel.
void* Library() {
  // The static initialiser runs once, so later calls return the same handle, or the same null if
  // the load failed.
  static void* lib = [] {
    // Static, because the exit handler below uses the array without capturing it, after this
    // lambda has returned.
    static char tmpl[] = "/tmp/qv-qvps-XXXXXX";
    if (mkdtemp(tmpl)) {
      // Runs at normal process exit only. The child forked in the last test leaves through _exit,
      // so it does not delete the root its parent is still using.
      std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(tmpl, ec);
      });
      // mkdtemp creates the directory with mode 0700; this lets other accounts reach what lies
      // below it.
      chmod(tmpl, 0755);
      setenv("VELTRANE_ROOT", tmpl, 1);
      win32::ResetPlatformRootForTests();
    }
    // RTLD_NOW makes an unresolved symbol fail here as a null handle, not later in the middle of a
    // call. RTLD_LOCAL keeps the library's symbols out of global lookup, so the tests reach its
    // entry points through dlsym.
    return dlopen(QVPS_PATH, RTLD_NOW | RTLD_LOCAL);
  }();
  return lib;
}

std::u16string Braced(const GUID& g) {
  // A braced GUID is 38 characters, 39 with its terminator, so 40 is enough.
  OLECHAR buf[40];
  StringFromGUID2(g, buf, 40);
  return buf;
}

// Reads the key's unnamed value. A missing key and a failed read both give "(none)", so a test can
// compare presence and absence with the same call.
std::u16string ReadDefault(const std::u16string& key) {
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return u"(none)";
  WCHAR buf[512] = {};
  // The query is offered 1022 of the 1024 zeroed bytes, so the last WCHAR stays zero and the
  // string ends even if the stored data has no terminator.
  DWORD size = sizeof buf - 2, type = 0;
  LSTATUS rc = RegQueryValueExW(h, nullptr, nullptr, &type, reinterpret_cast<LPBYTE>(buf), &size);
  RegCloseKey(h);
  return rc == ERROR_SUCCESS ? std::u16string(buf) : u"(none)";
}

// Served by the child: Register calls back the access object it is given.
class CRegister final : public com::Object<CRegister, com::Dispatch<IqQuviraRegister>> {
 public:
  static constexpr bool kNoModuleLock = true;
  // Returns as key the number of bytes read from the caller's stream, which shows that the nested
  // calls back to the caller carried real data.
  STDMETHODIMP Register(BSTR szService, IqQuviraAccess* pAccess, LONG* pnKey) override {
    if (!szService || !pAccess) return E_INVALIDARG;
    IUnknown* admin = nullptr;
    HRESULT hr = pAccess->get_Admin(&admin);
    if (FAILED(hr)) return hr;
    IStream* s = nullptr;
    hr = admin->QueryInterface(IID_IStream, reinterpret_cast<void**>(&s));
    // Released before hr is checked, so both outcomes drop it; a stream that was obtained holds
    // its own reference.
    admin->Release();
    if (FAILED(hr)) return hr;
    char buf[16];
    ULONG got = 0;
    s->Read(buf, sizeof buf, &got);
    s->Release();
    *pnKey = static_cast<LONG>(got);
    return S_OK;
  }
  // S_OK and S_FALSE are both success codes, so using the two shows that the exact result crosses,
  // not just success or failure.
  STDMETHODIMP Revoke(BSTR, LONG nKey) override { return nKey == 7 ? S_OK : S_FALSE; }
};

class CAccess final : public com::Object<CAccess, com::Dispatch<IqQuviraAccess>> {
 public:
  static constexpr bool kNoModuleLock = true;
  STDMETHODIMP get_Admin(IUnknown** pVal) override {
    IStream* s = nullptr;
    CreateStreamOnHGlobal(nullptr, TRUE, &s);
    ULONG n = 0;
    s->Write("admin", 5, &n);
    LARGE_INTEGER zero{};
    // The write leaves the position at 5; without the rewind the reader would get 0 bytes and
    // Register would return key 0.
    s->Seek(zero, STREAM_SEEK_SET, nullptr);
    *pVal = s;
    return S_OK;
  }
  STDMETHODIMP get_Manager(IUnknown** pVal) override {
    *pVal = nullptr;
    return S_FALSE;
  }
  STDMETHODIMP get_KX(IUnknown** pVal) override {
    *pVal = nullptr;
    return E_UNEXPECTED;
  }
};

TEST(ProxyStubLibrary, ExportsTheFourEntryPointsAndATableOfEveryInterface) {
  void* lib = Library();
  ASSERT_NE(lib, nullptr) << dlerror();
  for (const char* name : {"DllGetClassObject", "DllCanUnloadNow", "DllRegisterServer", "DllUnregisterServer"})
    EXPECT_NE(dlsym(lib, name), nullptr) << name;
  auto get = reinterpret_cast<DllGetClassObjectFn>(dlsym(lib, "DllGetClassObject"));
  com::IProxyStubTable* table = nullptr;
  // The library's class id is its first interface's id.
  ASSERT_EQ(get(IID_IqKxConnector, com::IID_IProxyStubTable, reinterpret_cast<void**>(&table)), S_OK);
  std::set<std::string> names;
  for (ULONG i = 0; i < table->Count(); ++i) names.insert(table->Entry(i)->desc->name);
  for (const char* n : {"IqAdminInternal", "IqQuviraAccess", "IqQuviraRegister", "IqQuviraInstall", "IqKxConnector",
                        "IqManager", "IqObjectCollection", "_IqKxConnectorEvents"})
    EXPECT_TRUE(names.count(n)) << n;
  table->Release();
  void* other = nullptr;
  // Being listed in the table is not enough: only the library's own class id is accepted as a
  // class.
  EXPECT_EQ(get(IID_IqAdminInternal, com::IID_IProxyStubTable, &other), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(reinterpret_cast<DllEntry>(dlsym(lib, "DllCanUnloadNow"))(), S_FALSE);
}

TEST(ProxyStubLibrary, RegistrationWritesTheEntriesTheRuntimeFollows) {
  if (geteuid() != 0) GTEST_SKIP() << "writing the registry needs its owner";
  void* lib = Library();
  ASSERT_NE(lib, nullptr);
  ASSERT_EQ(reinterpret_cast<DllEntry>(dlsym(lib, "DllRegisterServer"))(), S_OK);
  std::u16string clsid = Braced(IID_IqKxConnector);
  EXPECT_EQ(ReadDefault(u"Interface\\" + Braced(IID_IqQuviraAccess)), u"IqQuviraAccess");
  EXPECT_EQ(ReadDefault(u"Interface\\" + Braced(IID_IqQuviraAccess) + u"\\ProxyStubClsid32"), clsid);
  std::u16string path = ReadDefault(u"CLSID\\" + clsid + u"\\InprocServer32");
  EXPECT_NE(path.find(u"qvps.so"), std::u16string::npos);

  // The platform root is shared by the whole process, so this also keeps the entries from reaching
  // later tests.
  ASSERT_EQ(reinterpret_cast<DllEntry>(dlsym(lib, "DllUnregisterServer"))(), S_OK);
  EXPECT_EQ(ReadDefault(u"Interface\\" + Braced(IID_IqQuviraAccess)), u"(none)");
  EXPECT_EQ(ReadDefault(u"CLSID\\" + clsid + u"\\InprocServer32"), u"(none)");
}

// quvira registering with the administrator: Register crosses to another process,
// which calls back the IqQuviraAccess it was given and reads the stream it returns.
TEST(ProxyStubLibrary, TheProgramsInterfacesCrossThroughTheRegisteredLibrary) {
  if (geteuid() != 0) GTEST_SKIP() << "writing the registry needs its owner";
  ASSERT_EQ(reinterpret_cast<DllEntry>(dlsym(Library(), "DllRegisterServer"))(), S_OK);
  int toParent[2], toChild[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toChild), 0);
  // Forked before either side calls CoInitializeEx, so each process sets up its own COM state,
  // while both inherit the root that holds the registration.
  pid_t pid = fork();
  if (pid == 0) {
    close(toParent[0]);
    // If the child kept this write end open, its read loop below would never see end of file.
    close(toChild[1]);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    CRegister* reg = nullptr;
    CRegister::CreateObject(&reg);
    com::ObjectReference ref;
    if (FAILED(com::ExportObjectReference(static_cast<IqQuviraRegister*>(reg), IID_IqQuviraRegister, &ref))) _exit(1);
    std::string text = com::FormatObjectReference(ref) + "\n";
    if (write(toParent[1], text.data(), text.size()) < 0) _exit(1);
    char c;
    // Nothing is ever written to this pipe. The read blocks, keeping the process alive to serve
    // calls, until the parent closes its end.
    while (read(toChild[0], &c, 1) > 0) {
    }
    _exit(0);
  }
  // With the parent's copy closed, a child that dies early gives end of file here, and the parse
  // below fails instead of the read hanging.
  close(toParent[1]);
  close(toChild[0]);
  std::string line;
  char c;
  while (read(toParent[0], &c, 1) == 1 && c != '\n') line += c;
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  com::ObjectReference ref;
  ASSERT_TRUE(com::ParseObjectReference(line, &ref));
  IqQuviraRegister* reg = nullptr;
  ASSERT_EQ(com::ImportObjectReference(ref, IID_IqQuviraRegister, reinterpret_cast<void**>(&reg)), S_OK);
  CAccess* access = nullptr;
  CAccess::CreateObject(&access);
  BSTR service = SysAllocString(u"quvira-1");
  LONG key = 0;
  EXPECT_EQ(reg->Register(service, access, &key), S_OK);
  // The five bytes of "admin", written in this process and counted in the child.
  EXPECT_EQ(key, 5);
  EXPECT_EQ(reg->Revoke(service, 7), S_OK);
  EXPECT_EQ(reg->Revoke(service, 8), S_FALSE);
  // The service name is valid, so the refusal comes from the null interface pointer, which must
  // arrive as null.
  EXPECT_EQ(reg->Register(service, nullptr, &key), E_INVALIDARG);
  SysFreeString(service);
  reg->Release();
  access->Release();
  // Ends the child's read loop; it has to come before waitpid, or both processes would wait for
  // each other.
  close(toChild[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(toParent[0]);
  reinterpret_cast<DllEntry>(dlsym(Library(), "DllUnregisterServer"))();
}

}  // namespace
