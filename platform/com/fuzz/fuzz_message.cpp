// Decoding of call messages from another process: the first byte picks a method,
// the rest is taken as the parameters of a request to it (server side) and as the
// answer to a call of it (caller side). Decoding must stay within the bytes given
// and free whatever it made.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "com/objidl.h"
#include "com/ocidl.h"
#include "com/oleauto.h"
#include "remoting.h"

namespace {

struct Target {
  const IID* iid;
  unsigned slot;
};

const Target kTargets[] = {
    {&IID_IDispatch, 5},  {&IID_IDispatch, 6},         {&IID_IEnumVARIANT, 3},  {&IID_IStream, 3},
    {&IID_IStream, 4},    {&IID_IStream, 12},          {&IID_IEnumConnections, 3}, {&IID_IClassFactory, 3},
    {&IID_IConnectionPoint, 5}, {&IID_ISupportErrorInfo, 3}, {&IID_IEnumConnectionPoints, 3}, {&IID_IStream, 7},
};

// Caller-side storage for the answer: every pointer parameter points at room for
// four elements, and every count is 4.
void DecodeAsReply(const com::MethodDesc& m, const std::uint8_t* data, std::size_t size) {
  alignas(16) unsigned char store[8][4 * 128];
  std::memset(store, 0, sizeof store);
  void* pointers[8];
  std::uint32_t counts[8];
  void* args[8];
  VARIANT vargs[2];
  VariantInit(&vargs[0]);
  VariantInit(&vargs[1]);
  DISPPARAMS dp{vargs, nullptr, 0, 0};
  for (unsigned i = 0; i < m.paramCount && i < 8; ++i) {
    const com::ParamDesc& p = m.params[i];
    bool pointer = p.pointers > ((p.type == com::ParamType::Unknown || p.type == com::ParamType::Dispatch ||
                                  p.type == com::ParamType::Interface || p.type == com::ParamType::Void)
                                     ? 1
                                     : 0);
    counts[i] = 4;
    if (p.type == com::ParamType::DispParams) {
      pointers[i] = &dp;
      args[i] = &pointers[i];
    } else if (pointer) {
      pointers[i] = store[i];
      args[i] = &pointers[i];
    } else if (p.type == com::ParamType::Iid) {
      args[i] = store[i];
    } else {
      args[i] = &counts[i];
    }
  }
  com::rpc::MarshalContext ctx;
  ctx.reply = true;
  com::wire::Reader r(data, size);
  if (SUCCEEDED(com::rpc::DecodeReply(r, m, args, ctx))) {
    // What decoded is the caller's now: free it as a caller would.
    for (unsigned i = 0; i < m.paramCount && i < 8; ++i) {
      const com::ParamDesc& p = m.params[i];
      if (!(p.flags & com::PARAM_OUT) || args[i] != &pointers[i]) continue;
      unsigned n = p.sizeIs >= 0 ? 4 : 1;
      for (unsigned k = 0; k < n; ++k) {
        unsigned char* e = store[i] + k * 128;
        switch (p.type) {
          case com::ParamType::Variant: VariantClear(reinterpret_cast<VARIANT*>(store[i]) + k); break;
          case com::ParamType::ExcepInfo: {
            auto* x = reinterpret_cast<EXCEPINFO*>(store[i]);
            SysFreeString(x->bstrSource);
            SysFreeString(x->bstrDescription);
            SysFreeString(x->bstrHelpFile);
            k = n;
            break;
          }
          case com::ParamType::StatStg: CoTaskMemFree(reinterpret_cast<STATSTG*>(store[i])->pwcsName); k = n; break;
          case com::ParamType::ConnectData: {
            auto* cd = reinterpret_cast<CONNECTDATA*>(store[i]) + k;
            if (cd->pUnk) cd->pUnk->Release();
            break;
          }
          case com::ParamType::Unknown:
          case com::ParamType::Interface:
          case com::ParamType::Void: {
            auto* u = reinterpret_cast<IUnknown**>(store[i])[k];
            if (u) u->Release();
            break;
          }
          default: (void)e; k = n; break;
        }
      }
    }
  }
  VariantClear(&vargs[0]);
  VariantClear(&vargs[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const Target& t = kTargets[data[0] % (sizeof kTargets / sizeof kTargets[0])];
  const com::ProxyStubEntry* e = com::rpc::FindProxyStub(*t.iid);
  const com::MethodDesc* m = e ? com::rpc::FindMethod(e->desc, t.slot) : nullptr;
  if (!m) return 0;
  {
    com::rpc::ServerFrame frame;
    com::rpc::MarshalContext ctx;
    com::wire::Reader r(data + 1, size - 1);
    frame.Decode(r, *m, ctx);
  }
  if ((data[0] & 0x80) && m->paramCount <= 8) DecodeAsReply(*m, data + 1, size - 1);
  return 0;
}
