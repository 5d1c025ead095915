// Proxies and stubs of the interfaces the platform marshals itself (IDispatch,
// IEnumVARIANT, the streams, connection points and their enumerators,
// ISupportErrorInfo, IClassFactory), and the lookup of the others: entries
// registered in the process, else the proxy/stub library the registry names for
// the interface (Interface\{iid}\ProxyStubClsid32 and that class's InprocServer32).
#include <dlfcn.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "com/objidl.h"
#include "com/ocidl.h"
#include "com/oleauto.h"
#include "registry/registry.h"
#include "remoting.h"

namespace com::rpc {

namespace {

using PT = ParamType;
constexpr unsigned IN = PARAM_IN;
constexpr unsigned OUT = PARAM_OUT;

// ---- descriptions
const ParamDesc kGetTypeInfoCount[] = {{"pctinfo", OUT, PT::ULong, 1, nullptr, nullptr, -1, -1, -1}};
// A row gives the name, direction, type and pointer depth: iTInfo is a plain value at depth 0,
// ppTInfo an IUnknown** at depth 2. The last three numbers are positions of other parameters in
// the same table, -1 meaning none, so inserting a parameter shifts what they point at.
const ParamDesc kGetTypeInfo[] = {{"iTInfo", IN, PT::ULong, 0, nullptr, nullptr, -1, -1, -1},
                                  {"lcid", IN, PT::ULong, 0, nullptr, nullptr, -1, -1, -1},
                                  {"ppTInfo", OUT, PT::Unknown, 2, nullptr, &IID_IUnknown, -1, -1, -1}};
// Position 2 is cNames, and both arrays take their length from it: with cNames 3, three names go
// in and three DISPIDs come back. riid has depth 0 although C++ passes it by reference, because
// the argument array points straight at the IID.
const ParamDesc kGetIDsOfNames[] = {{"riid", IN, PT::Iid, 0, nullptr, nullptr, -1, -1, -1},
                                    {"rgszNames", IN, PT::WString, 1, nullptr, nullptr, 2, -1, -1},
                                    {"cNames", IN, PT::ULong, 0, nullptr, nullptr, -1, -1, -1},
                                    {"lcid", IN, PT::ULong, 0, nullptr, nullptr, -1, -1, -1},
                                    {"rgDispId", OUT, PT::Long, 1, nullptr, nullptr, 2, -1, -1}};
// InvokeDispatch reads these eight arguments by position, so the order and types here must change
// together with the casts there.
const ParamDesc kInvoke[] = {{"dispIdMember", IN, PT::Long, 0, nullptr, nullptr, -1, -1, -1},
                             {"riid", IN, PT::Iid, 0, nullptr, nullptr, -1, -1, -1},
                             {"lcid", IN, PT::ULong, 0, nullptr, nullptr, -1, -1, -1},
                             {"wFlags", IN, PT::UShort, 0, nullptr, nullptr, -1, -1, -1},
                             {"pDispParams", IN, PT::DispParams, 1, nullptr, nullptr, -1, -1, -1},
                             {"pVarResult", OUT, PT::Variant, 1, nullptr, nullptr, -1, -1, -1},
                             {"pExcepInfo", OUT, PT::ExcepInfo, 1, nullptr, nullptr, -1, -1, -1},
                             {"puArgErr", OUT, PT::ULong, 1, nullptr, nullptr, -1, -1, -1}};
// FindMethod indexes this table with slot - 3, so the rows must stay contiguous and in slot order:
// slot 5 has to be row 2, GetIDsOfNames.
const MethodDesc kDispatchMethods[] = {{"GetTypeInfoCount", 3, DISPID_UNKNOWN, DISPATCH_METHOD, kGetTypeInfoCount, 1},
                                       {"GetTypeInfo", 4, DISPID_UNKNOWN, DISPATCH_METHOD, kGetTypeInfo, 3},
                                       {"GetIDsOfNames", 5, DISPID_UNKNOWN, DISPATCH_METHOD, kGetIDsOfNames, 5},
                                       {"Invoke", 6, DISPID_UNKNOWN, DISPATCH_METHOD, kInvoke, 8}};
// The base pointer is null because IUnknown has no description here; its name alone ends the
// chain. The method count is written by hand and must match the table.
const InterfaceDesc kDispatchDesc = {"IDispatch", &IID_IDispatch, "IUnknown", nullptr, false, false, kDispatchMethods, 4};

// Shared by the methods that take a single 32-bit value: Skip of the enumerators, Commit and
// Unadvise. Changing it for one changes the wire form of them all.
const ParamDesc kULongIn[] = {{"count", IN, PT::ULong, 0, nullptr, nullptr, -1, -1, -1}};
const ParamDesc kIidIn[] = {{"riid", IN, PT::Iid, 0, nullptr, nullptr, -1, -1, -1}};

// rgVar names two positions: celt (0) gives the room in the array and pCeltFetched (2) the number
// of elements really filled. With celt 10 and 3 fetched, the array has room for ten but only three
// hold values.
const ParamDesc kEnumVariantNext[] = {{"celt", IN, PT::ULong, 0, nullptr, nullptr, -1, -1, -1},
                                      {"rgVar", OUT, PT::Variant, 1, nullptr, nullptr, 0, 2, -1},
                                      {"pCeltFetched", OUT, PT::ULong, 1, nullptr, nullptr, -1, -1, -1}};
const ParamDesc kEnumVariantClone[] = {{"ppEnum", OUT, PT::Interface, 2, "IEnumVARIANT", &IID_IEnumVARIANT, -1, -1, -1}};
const MethodDesc kEnumVariantMethods[] = {{"Next", 3, DISPID_UNKNOWN, DISPATCH_METHOD, kEnumVariantNext, 3},
                                          {"Skip", 4, DISPID_UNKNOWN, DISPATCH_METHOD, kULongIn, 1},
                                          {"Reset", 5, DISPID_UNKNOWN, DISPATCH_METHOD, nullptr, 0},
                                          {"Clone", 6, DISPID_UNKNOWN, DISPATCH_METHOD, kEnumVariantClone, 1}};
const InterfaceDesc kEnumVariantDesc = {"IEnumVARIANT", &IID_IEnumVARIANT, "IUnknown", nullptr, false, false, kEnumVariantMethods, 4};

// The same pairing as in an enumerator's Next, counted in bytes: cb is the room in pv and pcbRead
// what was read, so a short read near the end of a stream is described by its real length.
const ParamDesc kRead[] = {{"pv", OUT, PT::Byte, 1, nullptr, nullptr, 1, 2, -1},
                           {"cb", IN, PT::ULong, 0, nullptr, nullptr, -1, -1, -1},
                           {"pcbRead", OUT, PT::ULong, 1, nullptr, nullptr, -1, -1, -1}};
// An input buffer needs only its size, cb. There is no second count, since the caller has filled
// the whole buffer before the call.
const ParamDesc kWrite[] = {{"pv", IN, PT::Byte, 1, nullptr, nullptr, 1, -1, -1},
                            {"cb", IN, PT::ULong, 0, nullptr, nullptr, -1, -1, -1},
                            {"pcbWritten", OUT, PT::ULong, 1, nullptr, nullptr, -1, -1, -1}};
const MethodDesc kSequentialMethods[] = {{"Read", 3, DISPID_UNKNOWN, DISPATCH_METHOD, kRead, 3},
                                         {"Write", 4, DISPID_UNKNOWN, DISPATCH_METHOD, kWrite, 3}};
const InterfaceDesc kSequentialDesc = {"ISequentialStream", &IID_ISequentialStream, "IUnknown", nullptr, false, false,
                                       kSequentialMethods, 2};
// LARGE_INTEGER and ULARGE_INTEGER are 64-bit unions, so both are described as Hyper, by value at
// depth 0 and as an out pointer at depth 1.
const ParamDesc kSeek[] = {{"dlibMove", IN, PT::Hyper, 0, nullptr, nullptr, -1, -1, -1},
                           {"dwOrigin", IN, PT::ULong, 0, nullptr, nullptr, -1, -1, -1},
                           {"plibNewPosition", OUT, PT::Hyper, 1, nullptr, nullptr, -1, -1, -1}};
const ParamDesc kSetSize[] = {{"libNewSize", IN, PT::Hyper, 0, nullptr, nullptr, -1, -1, -1}};
// The target stream goes in as an interface reference, not as data: the object that serves CopyTo
// gets an IStream pointer and writes through it.
const ParamDesc kCopyTo[] = {{"pstm", IN, PT::Interface, 1, "IStream", &IID_IStream, -1, -1, -1},
                             {"cb", IN, PT::Hyper, 0, nullptr, nullptr, -1, -1, -1},
                             {"pcbRead", OUT, PT::Hyper, 1, nullptr, nullptr, -1, -1, -1},
                             {"pcbWritten", OUT, PT::Hyper, 1, nullptr, nullptr, -1, -1, -1}};
// LockRegion and UnlockRegion have the same parameters and share this table.
const ParamDesc kRegion[] = {{"libOffset", IN, PT::Hyper, 0, nullptr, nullptr, -1, -1, -1},
                             {"cb", IN, PT::Hyper, 0, nullptr, nullptr, -1, -1, -1},
                             {"dwLockType", IN, PT::ULong, 0, nullptr, nullptr, -1, -1, -1}};
const ParamDesc kStat[] = {{"pstatstg", OUT, PT::StatStg, 1, nullptr, nullptr, -1, -1, -1},
                           {"grfStatFlag", IN, PT::ULong, 0, nullptr, nullptr, -1, -1, -1}};
const ParamDesc kStreamClone[] = {{"ppstm", OUT, PT::Interface, 2, "IStream", &IID_IStream, -1, -1, -1}};
// Numbering starts at 5 because slots 3 and 4, Read and Write, belong to ISequentialStream. Here
// the position in the table is not slot - 3, so rows are found by comparing the slot field.
const MethodDesc kStreamMethods[] = {{"Seek", 5, DISPID_UNKNOWN, DISPATCH_METHOD, kSeek, 3},
                                     {"SetSize", 6, DISPID_UNKNOWN, DISPATCH_METHOD, kSetSize, 1},
                                     {"CopyTo", 7, DISPID_UNKNOWN, DISPATCH_METHOD, kCopyTo, 4},
                                     {"Commit", 8, DISPID_UNKNOWN, DISPATCH_METHOD, kULongIn, 1},
                                     {"Revert", 9, DISPID_UNKNOWN, DISPATCH_METHOD, nullptr, 0},
                                     {"LockRegion", 10, DISPID_UNKNOWN, DISPATCH_METHOD, kRegion, 3},
                                     {"UnlockRegion", 11, DISPID_UNKNOWN, DISPATCH_METHOD, kRegion, 3},
                                     {"Stat", 12, DISPID_UNKNOWN, DISPATCH_METHOD, kStat, 2},
                                     {"Clone", 13, DISPID_UNKNOWN, DISPATCH_METHOD, kStreamClone, 1}};
// The link to kSequentialDesc is what makes the inherited methods reachable: for slot 4,
// FindMethod finds no row in kStreamMethods, moves to the base and returns Write.
const InterfaceDesc kStreamDesc = {"IStream", &IID_IStream, "ISequentialStream", &kSequentialDesc, false, false,
                                   kStreamMethods, 9};

const ParamDesc kEnumConnectionPoints[] = {
    {"ppEnum", OUT, PT::Interface, 2, "IEnumConnectionPoints", &IID_IEnumConnectionPoints, -1, -1, -1}};
const ParamDesc kFindConnectionPoint[] = {{"riid", IN, PT::Iid, 0, nullptr, nullptr, -1, -1, -1},
                                          {"ppCP", OUT, PT::Interface, 2, "IConnectionPoint", &IID_IConnectionPoint, -1, -1, -1}};
const MethodDesc kContainerMethods[] = {{"EnumConnectionPoints", 3, DISPID_UNKNOWN, DISPATCH_METHOD, kEnumConnectionPoints, 1},
                                        {"FindConnectionPoint", 4, DISPID_UNKNOWN, DISPATCH_METHOD, kFindConnectionPoint, 2}};
const InterfaceDesc kContainerDesc = {"IConnectionPointContainer", &IID_IConnectionPointContainer, "IUnknown", nullptr,
                                      false, false, kContainerMethods, 2};

const ParamDesc kGetConnectionInterface[] = {{"pIID", OUT, PT::Iid, 1, nullptr, nullptr, -1, -1, -1}};
const ParamDesc kGetContainer[] = {
    {"ppCPC", OUT, PT::Interface, 2, "IConnectionPointContainer", &IID_IConnectionPointContainer, -1, -1, -1}};
const ParamDesc kAdvise[] = {{"pUnkSink", IN, PT::Unknown, 1, nullptr, &IID_IUnknown, -1, -1, -1},
                             {"pdwCookie", OUT, PT::ULong, 1, nullptr, nullptr, -1, -1, -1}};
const ParamDesc kEnumConnectionsOut[] = {
    {"ppEnum", OUT, PT::Interface, 2, "IEnumConnections", &IID_IEnumConnections, -1, -1, -1}};
const MethodDesc kPointMethods[] = {{"GetConnectionInterface", 3, DISPID_UNKNOWN, DISPATCH_METHOD, kGetConnectionInterface, 1},
                                    {"GetConnectionPointContainer", 4, DISPID_UNKNOWN, DISPATCH_METHOD, kGetContainer, 1},
                                    {"Advise", 5, DISPID_UNKNOWN, DISPATCH_METHOD, kAdvise, 2},
                                    {"Unadvise", 6, DISPID_UNKNOWN, DISPATCH_METHOD, kULongIn, 1},
                                    {"EnumConnections", 7, DISPID_UNKNOWN, DISPATCH_METHOD, kEnumConnectionsOut, 1}};
const InterfaceDesc kPointDesc = {"IConnectionPoint", &IID_IConnectionPoint, "IUnknown", nullptr, false, false, kPointMethods, 5};

const ParamDesc kEnumConnectionsNext[] = {{"cConnections", IN, PT::ULong, 0, nullptr, nullptr, -1, -1, -1},
                                          {"rgcd", OUT, PT::ConnectData, 1, nullptr, nullptr, 0, 2, -1},
                                          {"pcFetched", OUT, PT::ULong, 1, nullptr, nullptr, -1, -1, -1}};
const MethodDesc kEnumConnectionsMethods[] = {{"Next", 3, DISPID_UNKNOWN, DISPATCH_METHOD, kEnumConnectionsNext, 3},
                                              {"Skip", 4, DISPID_UNKNOWN, DISPATCH_METHOD, kULongIn, 1},
                                              {"Reset", 5, DISPID_UNKNOWN, DISPATCH_METHOD, nullptr, 0},
                                              {"Clone", 6, DISPID_UNKNOWN, DISPATCH_METHOD, kEnumConnectionsOut, 1}};
const InterfaceDesc kEnumConnectionsDesc = {"IEnumConnections", &IID_IEnumConnections, "IUnknown", nullptr, false, false,
                                            kEnumConnectionsMethods, 4};

// Depth 2 has another meaning here than in Clone: ppCP is an array of interface pointers, with
// cConnections as its room and pcFetched as its filled length, not the address of a single
// pointer.
const ParamDesc kEnumPointsNext[] = {{"cConnections", IN, PT::ULong, 0, nullptr, nullptr, -1, -1, -1},
                                     {"ppCP", OUT, PT::Interface, 2, "IConnectionPoint", &IID_IConnectionPoint, 0, 2, -1},
                                     {"pcFetched", OUT, PT::ULong, 1, nullptr, nullptr, -1, -1, -1}};
const MethodDesc kEnumPointsMethods[] = {{"Next", 3, DISPID_UNKNOWN, DISPATCH_METHOD, kEnumPointsNext, 3},
                                         {"Skip", 4, DISPID_UNKNOWN, DISPATCH_METHOD, kULongIn, 1},
                                         {"Reset", 5, DISPID_UNKNOWN, DISPATCH_METHOD, nullptr, 0},
                                         {"Clone", 6, DISPID_UNKNOWN, DISPATCH_METHOD, kEnumConnectionPoints, 1}};
const InterfaceDesc kEnumPointsDesc = {"IEnumConnectionPoints", &IID_IEnumConnectionPoints, "IUnknown", nullptr, false,
                                       false, kEnumPointsMethods, 4};

const MethodDesc kSupportMethods[] = {{"InterfaceSupportsErrorInfo", 3, DISPID_UNKNOWN, DISPATCH_METHOD, kIidIn, 1}};
const InterfaceDesc kSupportDesc = {"ISupportErrorInfo", &IID_ISupportErrorInfo, "IUnknown", nullptr, false, false,
                                    kSupportMethods, 1};

// ppvObject has no fixed interface. Its last number, 1, points at riid, so the type of the
// returned pointer is known only from the IID passed in the same call.
const ParamDesc kCreateInstance[] = {{"pUnkOuter", IN, PT::Unknown, 1, nullptr, &IID_IUnknown, -1, -1, -1},
                                     {"riid", IN, PT::Iid, 0, nullptr, nullptr, -1, -1, -1},
                                     {"ppvObject", OUT, PT::Void, 2, nullptr, nullptr, -1, -1, 1}};
// BOOL is a 32-bit integer, hence Long.
const ParamDesc kLockServer[] = {{"fLock", IN, PT::Long, 0, nullptr, nullptr, -1, -1, -1}};
const MethodDesc kFactoryMethods[] = {{"CreateInstance", 3, DISPID_UNKNOWN, DISPATCH_METHOD, kCreateInstance, 3},
                                      {"LockServer", 4, DISPID_UNKNOWN, DISPATCH_METHOD, kLockServer, 1}};
const InterfaceDesc kFactoryDesc = {"IClassFactory", &IID_IClassFactory, "IUnknown", nullptr, false, false, kFactoryMethods, 2};

// ---- proxies
template <class T>
T& A(void** args, unsigned i) {
  // args[i] is the address of the argument, not the argument itself, so T must be the exact
  // parameter type. For an out parameter such as ULONG* the slot holds the address of a pointer,
  // and T is ULONG*. Nothing checks T against the description table.
  return *static_cast<T*>(args[i]);
}

// The four IDispatch methods come from the base class; only its constructors are needed here.
class DispatchProxy final : public DispatchProxyBase<IDispatch> {
 public:
  using DispatchProxyBase::DispatchProxyBase;
};

// The pattern of the proxies below: each method collects the addresses of its own parameters, in
// table order, and hands them to Call with the slot number. The addresses point into the method's
// stack frame, so they are valid only until it returns.
class EnumVariantProxy final : public ProxyBase<IEnumVARIANT> {
 public:
  using ProxyBase::ProxyBase;
  STDMETHODIMP Next(ULONG celt, VARIANT* rgVar, ULONG* pCeltFetched) override {
    void* a[] = {&celt, &rgVar, &pCeltFetched};
    return Call(3, a);
  }
  STDMETHODIMP Skip(ULONG celt) override {
    void* a[] = {&celt};
    return Call(4, a);
  }
  // A method without parameters passes a null array, which agrees with the null table and count 0
  // in its description.
  STDMETHODIMP Reset() override { return Call(5, nullptr); }
  STDMETHODIMP Clone(IEnumVARIANT** ppEnum) override {
    void* a[] = {&ppEnum};
    return Call(6, a);
  }
};
// The server half of the pattern: the slot picks the method and the arguments are read back by
// position. t must have been converted to exactly this interface before it became a void*, because
// the cast from void* adjusts no address.
HRESULT EnumVariantStub(void* t, unsigned slot, void** args) {
  auto* p = static_cast<IEnumVARIANT*>(t);
  switch (slot) {
    case 3: return p->Next(A<ULONG>(args, 0), A<VARIANT*>(args, 1), A<ULONG*>(args, 2));
    case 4: return p->Skip(A<ULONG>(args, 0));
    case 5: return p->Reset();
    case 6: return p->Clone(A<IEnumVARIANT**>(args, 0));
  }
  return RPC_E_INVALIDMETHOD;
}

// Read and Write are written once for both stream interfaces. IStream derives from
// ISequentialStream, so its proxy must implement them too, but on its own base,
// ProxyBase<IStream>.
template <class I>
class SequentialProxyOf : public ProxyBase<I> {
 public:
  using ProxyBase<I>::ProxyBase;
  STDMETHODIMP Read(void* pv, ULONG cb, ULONG* pcbRead) override {
    void* a[] = {&pv, &cb, &pcbRead};
    // The base class depends on the template parameter, so Call is found only through this; a bare
    // Call would not compile.
    return this->Call(3, a);
  }
  STDMETHODIMP Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
    // &pv is the address of a pointer that is itself not const, so it converts to void* without a
    // cast even though the bytes it points at are const.
    void* a[] = {&pv, &cb, &pcbWritten};
    return this->Call(4, a);
  }
};
class SequentialProxy final : public SequentialProxyOf<ISequentialStream> {
 public:
  using SequentialProxyOf::SequentialProxyOf;
};
// Adds slots 5 to 13 to the inherited Read and Write. The base is a concrete class here, so Call
// needs no qualification.
class StreamProxy final : public SequentialProxyOf<IStream> {
 public:
  using SequentialProxyOf::SequentialProxyOf;
  STDMETHODIMP Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) override {
    void* a[] = {&dlibMove, &dwOrigin, &plibNewPosition};
    return Call(5, a);
  }
  STDMETHODIMP SetSize(ULARGE_INTEGER libNewSize) override {
    void* a[] = {&libNewSize};
    return Call(6, a);
  }
  STDMETHODIMP CopyTo(IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) override {
    void* a[] = {&pstm, &cb, &pcbRead, &pcbWritten};
    return Call(7, a);
  }
  STDMETHODIMP Commit(DWORD grfCommitFlags) override {
    void* a[] = {&grfCommitFlags};
    return Call(8, a);
  }
  STDMETHODIMP Revert() override { return Call(9, nullptr); }
  STDMETHODIMP LockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) override {
    void* a[] = {&libOffset, &cb, &dwLockType};
    return Call(10, a);
  }
  STDMETHODIMP UnlockRegion(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) override {
    void* a[] = {&libOffset, &cb, &dwLockType};
    return Call(11, a);
  }
  STDMETHODIMP Stat(STATSTG* pstatstg, DWORD grfStatFlag) override {
    void* a[] = {&pstatstg, &grfStatFlag};
    return Call(12, a);
  }
  STDMETHODIMP Clone(IStream** ppstm) override {
    void* a[] = {&ppstm};
    return Call(13, a);
  }
};
HRESULT SequentialStub(void* t, unsigned slot, void** args) {
  auto* p = static_cast<ISequentialStream*>(t);
  switch (slot) {
    case 3: return p->Read(A<void*>(args, 0), A<ULONG>(args, 1), A<ULONG*>(args, 2));
    case 4: return p->Write(A<void*>(args, 0), A<ULONG>(args, 1), A<ULONG*>(args, 2));
  }
  return RPC_E_INVALIDMETHOD;
}
HRESULT StreamStub(void* t, unsigned slot, void** args) {
  auto* p = static_cast<IStream*>(t);
  switch (slot) {
    case 3:
    // The explicit conversion to ISequentialStream matters because SequentialStub takes a void*:
    // the pointer must already be that of the interface it casts back to.
    case 4: return SequentialStub(static_cast<ISequentialStream*>(p), slot, args);
    case 5: return p->Seek(A<LARGE_INTEGER>(args, 0), A<DWORD>(args, 1), A<ULARGE_INTEGER*>(args, 2));
    case 6: return p->SetSize(A<ULARGE_INTEGER>(args, 0));
    case 7: return p->CopyTo(A<IStream*>(args, 0), A<ULARGE_INTEGER>(args, 1), A<ULARGE_INTEGER*>(args, 2), A<ULARGE_INTEGER*>(args, 3));
    case 8: return p->Commit(A<DWORD>(args, 0));
    case 9: return p->Revert();
    case 10: return p->LockRegion(A<ULARGE_INTEGER>(args, 0), A<ULARGE_INTEGER>(args, 1), A<DWORD>(args, 2));
    case 11: return p->UnlockRegion(A<ULARGE_INTEGER>(args, 0), A<ULARGE_INTEGER>(args, 1), A<DWORD>(args, 2));
    case 12: return p->Stat(A<STATSTG*>(args, 0), A<DWORD>(args, 1));
    case 13: return p->Clone(A<IStream**>(args, 0));
  }
  return RPC_E_INVALIDMETHOD;
}

class ContainerProxy final : public ProxyBase<IConnectionPointContainer> {
 public:
  using ProxyBase::ProxyBase;
  STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override {
    void* a[] = {&ppEnum};
    return Call(3, a);
  }
  STDMETHODIMP FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override {
    // The address of a reference is the address of the IID itself, so the array points at the
    // value, and the stub reads it as an IID and not as a pointer. The cast only removes const,
    // which the void* array cannot carry.
    void* a[] = {const_cast<IID*>(&riid), &ppCP};
    return Call(4, a);
  }
};
HRESULT ContainerStub(void* t, unsigned slot, void** args) {
  auto* p = static_cast<IConnectionPointContainer*>(t);
  switch (slot) {
    case 3: return p->EnumConnectionPoints(A<IEnumConnectionPoints**>(args, 0));
    case 4: return p->FindConnectionPoint(A<IID>(args, 0), A<IConnectionPoint**>(args, 1));
  }
  return RPC_E_INVALIDMETHOD;
}

class PointProxy final : public ProxyBase<IConnectionPoint> {
 public:
  using ProxyBase::ProxyBase;
  STDMETHODIMP GetConnectionInterface(IID* pIID) override {
    void* a[] = {&pIID};
    return Call(3, a);
  }
  STDMETHODIMP GetConnectionPointContainer(IConnectionPointContainer** ppCPC) override {
    void* a[] = {&ppCPC};
    return Call(4, a);
  }
  STDMETHODIMP Advise(IUnknown* pUnkSink, DWORD* pdwCookie) override {
    void* a[] = {&pUnkSink, &pdwCookie};
    return Call(5, a);
  }
  STDMETHODIMP Unadvise(DWORD dwCookie) override {
    void* a[] = {&dwCookie};
    return Call(6, a);
  }
  STDMETHODIMP EnumConnections(IEnumConnections** ppEnum) override {
    void* a[] = {&ppEnum};
    return Call(7, a);
  }
};
HRESULT PointStub(void* t, unsigned slot, void** args) {
  auto* p = static_cast<IConnectionPoint*>(t);
  switch (slot) {
    case 3: return p->GetConnectionInterface(A<IID*>(args, 0));
    case 4: return p->GetConnectionPointContainer(A<IConnectionPointContainer**>(args, 0));
    case 5: return p->Advise(A<IUnknown*>(args, 0), A<DWORD*>(args, 1));
    case 6: return p->Unadvise(A<DWORD>(args, 0));
    case 7: return p->EnumConnections(A<IEnumConnections**>(args, 0));
  }
  return RPC_E_INVALIDMETHOD;
}

// One proxy for both connection enumerators, which differ only in the element type: CONNECTDATA
// gives Next a CONNECTDATA* array, IConnectionPoint* gives it an array of pointers. Both
// descriptions use slots 3 to 6 in the same order, which this class relies on.
template <class I, class E>
class EnumProxyOf final : public ProxyBase<I> {
 public:
  using ProxyBase<I>::ProxyBase;
  STDMETHODIMP Next(ULONG n, E* rg, ULONG* pcFetched) override {
    void* a[] = {&n, &rg, &pcFetched};
    return this->Call(3, a);
  }
  STDMETHODIMP Skip(ULONG n) override {
    void* a[] = {&n};
    return this->Call(4, a);
  }
  STDMETHODIMP Reset() override { return this->Call(5, nullptr); }
  STDMETHODIMP Clone(I** ppEnum) override {
    void* a[] = {&ppEnum};
    return this->Call(6, a);
  }
};
using EnumConnectionsProxy = EnumProxyOf<IEnumConnections, CONNECTDATA>;
using EnumPointsProxy = EnumProxyOf<IEnumConnectionPoints, IConnectionPoint*>;
// Must be instantiated with the same pair of types as the matching EnumProxyOf, since the element
// type decides how the array argument is read.
template <class I, class E>
HRESULT EnumStub(void* t, unsigned slot, void** args) {
  auto* p = static_cast<I*>(t);
  switch (slot) {
    case 3: return p->Next(A<ULONG>(args, 0), A<E*>(args, 1), A<ULONG*>(args, 2));
    case 4: return p->Skip(A<ULONG>(args, 0));
    case 5: return p->Reset();
    case 6: return p->Clone(A<I**>(args, 0));
  }
  return RPC_E_INVALIDMETHOD;
}

class SupportProxy final : public ProxyBase<ISupportErrorInfo> {
 public:
  using ProxyBase::ProxyBase;
  STDMETHODIMP InterfaceSupportsErrorInfo(REFIID riid) override {
    void* a[] = {const_cast<IID*>(&riid)};
    return Call(3, a);
  }
};
HRESULT SupportStub(void* t, unsigned slot, void** args) {
  if (slot != 3) return RPC_E_INVALIDMETHOD;
  return static_cast<ISupportErrorInfo*>(t)->InterfaceSupportsErrorInfo(A<IID>(args, 0));
}

class FactoryProxy final : public ProxyBase<IClassFactory> {
 public:
  using ProxyBase::ProxyBase;
  // ppvObject is untyped here as well; riid, at position 1, tells which interface comes back in
  // it.
  STDMETHODIMP CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) override {
    void* a[] = {&pUnkOuter, const_cast<IID*>(&riid), &ppvObject};
    return Call(3, a);
  }
  STDMETHODIMP LockServer(BOOL fLock) override {
    void* a[] = {&fLock};
    return Call(4, a);
  }
};
HRESULT FactoryStub(void* t, unsigned slot, void** args) {
  auto* p = static_cast<IClassFactory*>(t);
  switch (slot) {
    case 3: return p->CreateInstance(A<IUnknown*>(args, 0), A<IID>(args, 1), A<void**>(args, 2));
    case 4: return p->LockServer(A<BOOL>(args, 0));
  }
  return RPC_E_INVALIDMETHOD;
}

// Stands in the IDispatch entry, whose slots InvokeDispatch serves instead. A slot that does
// arrive here is refused.
HRESULT NoStub(void*, unsigned, void**) { return RPC_E_INVALIDMETHOD; }

// Each row joins a description with the functions that create and destroy its proxy and the stub
// for the same slots, so all of them must name the same interface. A new built-in interface needs
// a row here, or FindProxyStub goes on to the registered entries and the registry.
const ProxyStubEntry kStandard[] = {
    {&kDispatchDesc, CreateProxyOf<IDispatch, DispatchProxy>, DestroyProxyOf<IDispatch, DispatchProxy>, NoStub},
    {&kEnumVariantDesc, CreateProxyOf<IEnumVARIANT, EnumVariantProxy>, DestroyProxyOf<IEnumVARIANT, EnumVariantProxy>,
     EnumVariantStub},
    {&kSequentialDesc, CreateProxyOf<ISequentialStream, SequentialProxy>,
     DestroyProxyOf<ISequentialStream, SequentialProxy>, SequentialStub},
    {&kStreamDesc, CreateProxyOf<IStream, StreamProxy>, DestroyProxyOf<IStream, StreamProxy>, StreamStub},
    {&kContainerDesc, CreateProxyOf<IConnectionPointContainer, ContainerProxy>,
     DestroyProxyOf<IConnectionPointContainer, ContainerProxy>, ContainerStub},
    {&kPointDesc, CreateProxyOf<IConnectionPoint, PointProxy>, DestroyProxyOf<IConnectionPoint, PointProxy>, PointStub},
    {&kEnumConnectionsDesc, CreateProxyOf<IEnumConnections, EnumConnectionsProxy>,
     DestroyProxyOf<IEnumConnections, EnumConnectionsProxy>, EnumStub<IEnumConnections, CONNECTDATA>},
    {&kEnumPointsDesc, CreateProxyOf<IEnumConnectionPoints, EnumPointsProxy>,
     DestroyProxyOf<IEnumConnectionPoints, EnumPointsProxy>, EnumStub<IEnumConnectionPoints, IConnectionPoint*>},
    {&kSupportDesc, CreateProxyOf<ISupportErrorInfo, SupportProxy>, DestroyProxyOf<ISupportErrorInfo, SupportProxy>,
     SupportStub},
    {&kFactoryDesc, CreateProxyOf<IClassFactory, FactoryProxy>, DestroyProxyOf<IClassFactory, FactoryProxy>, FactoryStub},
};

// Orders GUIDs by their raw bytes, which is enough for a map key but is not the order of their
// text. On a little-endian machine a first field of 0x100 (bytes 00 01) sorts before 1 (bytes 01
// 00).
struct GuidLess {
  bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }
};

// What the process has learnt about interfaces outside kStandard. The lock guards both maps.
struct Registered {
  std::mutex lock;
  // The entries are not owned: they belong to the code or library that supplied them and must stay
  // valid while the process can still look them up.
  std::map<IID, const ProxyStubEntry*, GuidLess> entries;
  std::map<IID, bool, GuidLess> missing;  // looked up in the registry and not found
};
// Created on first use and never destroyed, so code that runs during process exit, such as static
// destructors or remaining threads, still finds valid maps and a valid lock.
Registered& R() {
  static Registered* r = new Registered();
  return *r;
}

// The braced text of a GUID has 38 characters, 39 with its terminator, so 40 is enough.
std::u16string GuidText(const GUID& g) {
  OLECHAR buf[40];
  StringFromGUID2(g, buf, 40);
  return std::u16string(buf);
}

// Reads the default value of a key below HKEY_CLASSES_ROOT. It returns false, leaving *out
// untouched, when the key or value is absent, is not a string or does not fit the buffer.
bool ReadDefault(const std::u16string& key, std::u16string* out) {
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
  WCHAR buf[1024];
  // One character is held back for the terminator written below: of 1024 characters at most 1023
  // are filled, which keeps the index of that write within the buffer.
  DWORD type = 0, size = sizeof buf - sizeof(WCHAR);
  LSTATUS rc = RegQueryValueExW(h, nullptr, nullptr, &type, reinterpret_cast<LPBYTE>(buf), &size);
  RegCloseKey(h);
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
  // Registry strings may be stored without a terminator. size now holds the bytes really read: a
  // two-character value without one is 4 bytes, so the zero goes to index 2.
  buf[size / sizeof(WCHAR)] = 0;
  *out = buf;
  while (!out->empty() && out->back() == 0) out->pop_back();
  return true;
}

// The proxy/stub library the registry names for iid, loaded and asked for its entries.
void LoadFromRegistry(const IID& iid) {
  // Any failure on the way simply returns. The caller sees it because the interface still has no
  // entry afterwards. R().lock must not be held on entry, since it is taken further down and is
  // not recursive.
  std::u16string clsidText, path;
  if (!ReadDefault(u"Interface\\" + GuidText(iid) + u"\\ProxyStubClsid32", &clsidText)) return;
  CLSID clsid;
  if (FAILED(CLSIDFromString(clsidText.c_str(), &clsid))) return;
  // The key is built from the parsed CLSID and not from the text as stored, so it has the standard
  // braced form.
  if (!ReadDefault(u"CLSID\\" + GuidText(clsid) + u"\\InprocServer32", &path)) return;
  std::string file;
  for (char16_t c : path) file += c < 0x80 ? static_cast<char>(c) : '?';
  // RTLD_NOW makes a library with unresolved symbols fail here and not in the middle of a later
  // call. RTLD_LOCAL keeps its symbols to itself, as every such library exports the same
  // DllGetClassObject.
  void* lib = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) return;
  using GetClassObject = HRESULT (*)(REFCLSID, REFIID, LPVOID*);
  auto get = reinterpret_cast<GetClassObject>(dlsym(lib, "DllGetClassObject"));
  IProxyStubTable* table = nullptr;
  if (!get || FAILED(get(clsid, IID_IProxyStubTable, reinterpret_cast<void**>(&table))) || !table) return;
  // The library stays loaded: its proxies may live as long as the process.
  std::lock_guard<std::mutex> lock(R().lock);
  // All entries of the library are taken, not just the one asked for, so its other interfaces need
  // no registry lookup later. The lock is held throughout, so Count, Entry and Release must not
  // call back into the lookup or registration functions.
  for (ULONG i = 0, n = table->Count(); i < n; ++i) {
    const ProxyStubEntry* e = table->Entry(i);
    // emplace leaves an existing entry alone: one registered by the process, or added by another
    // thread loading the same library, is not replaced.
    if (e && e->desc && e->desc->iid) R().entries.emplace(*e->desc->iid, e);
  }
  table->Release();
}

}  // namespace

const InterfaceDesc* DispatchDesc() { return &kDispatchDesc; }

// Walks the base chain upwards. A null description gives false.
bool BuiltOnDispatch(const InterfaceDesc* d) {
  for (; d; d = d->base) {
    if (d->dispinterface || *d->iid == IID_IDispatch) return true;
    // The chain can end at a base known only by name, so the name decides: a description with no
    // base pointer and the base name IDispatch counts, while IStream ends at ISequentialStream,
    // whose base name is IUnknown, and does not. baseName must not be null there.
    if (!d->base) return std::strcmp(d->baseName, "IDispatch") == 0;
  }
  return false;
}

// Returns null for slots 0 to 2, which belong to IUnknown and have no row, and for slots that no
// description in the chain covers.
const MethodDesc* FindMethod(const InterfaceDesc* d, unsigned slot) {
  if (slot < 3) return nullptr;
  // Slots 3 to 6 are the same for everything built on IDispatch, so the descriptions of derived
  // interfaces need not repeat them: slot 6 gives row 3, Invoke.
  if (BuiltOnDispatch(d) && slot <= 6) return &kDispatchMethods[slot - 3];
  for (; d; d = d->base) {
    // A dispinterface has no vtable slots beyond those of IDispatch; its members are reached
    // through Invoke.
    if (d->dispinterface) return nullptr;
    for (unsigned i = 0; i < d->methodCount; ++i)
      if (d->methods[i].slot == slot) return &d->methods[i];
  }
  return nullptr;
}

HRESULT InvokeDispatch(void* t, unsigned slot, void** args) {
  // Interfaces built on IDispatch start with it: the pointer is also an IDispatch*.
  auto* p = static_cast<IDispatch*>(t);
  switch (slot) {
    case 3: return p->GetTypeInfoCount(A<UINT*>(args, 0));
    // Answered without calling the object, whatever the index, so no type information object ever
    // has to cross the connection.
    case 4: return DISP_E_BADINDEX;
    case 5: return p->GetIDsOfNames(A<IID>(args, 0), A<LPOLESTR*>(args, 1), A<UINT>(args, 2), A<LCID>(args, 3), A<DISPID*>(args, 4));
    case 6:
      return p->Invoke(A<DISPID>(args, 0), A<IID>(args, 1), A<LCID>(args, 2), A<WORD>(args, 3), A<DISPPARAMS*>(args, 4),
                       A<VARIANT*>(args, 5), A<EXCEPINFO*>(args, 6), A<UINT*>(args, 7));
  }
  return RPC_E_INVALIDMETHOD;
}

// Searches the built-in table, then the registered entries, then the registry, and returns null
// when none knows the interface. The result is not owned by the caller.
const ProxyStubEntry* FindProxyStub(const IID& iid) {
  // This comes first and needs no lock, because the table is constant. An entry registered for a
  // built-in interface is therefore never chosen.
  for (const auto& e : kStandard)
    if (*e.desc->iid == iid) return &e;
  Registered& r = R();
  {
    std::lock_guard<std::mutex> lock(r.lock);
    auto it = r.entries.find(iid);
    if (it != r.entries.end()) return it->second;
    // A failed lookup is remembered, so an unknown interface costs one search of the registry.
    // Entries are checked before this mark, so a mark left over from earlier cannot hide an entry
    // added since.
    if (r.missing.count(iid)) return nullptr;
  }
  // Runs without the lock: the function takes it itself, and loading a library runs its
  // initialisers, which may call RegisterProxyStubs. Two threads may load the same interface at
  // once; dlopen then returns the same library and the first entry stays.
  LoadFromRegistry(iid);
  std::lock_guard<std::mutex> lock(r.lock);
  // Looked up again because the load reports nothing, and because another thread may have
  // registered the interface meanwhile.
  auto it = r.entries.find(iid);
  if (it != r.entries.end()) return it->second;
  r.missing[iid] = true;
  return nullptr;
}

}  // namespace com::rpc

namespace com {

// Keeps pointers into the caller's array, so the array must outlive its use by the process, as
// static data does. Each entry needs a description with an IID; they are dereferenced unchecked.
void RegisterProxyStubs(const ProxyStubEntry* entries, unsigned count) {
  auto& r = rpc::R();
  std::lock_guard<std::mutex> lock(r.lock);
  for (unsigned i = 0; i < count; ++i) {
    // Unlike entries from a library, a later registration replaces an earlier one for the same
    // interface. Proxies already created are not touched by this.
    r.entries[*entries[i].desc->iid] = &entries[i];
    r.missing.erase(*entries[i].desc->iid);
  }
}

}  // namespace com
