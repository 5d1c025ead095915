// Decodes the input as one value of FUZZ_NAMESPACE::FUZZ_TYPE (the input is the whole record),
// checks that what decodes encodes stably, and releases it with the type's exported function.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bounded_allocations.h"
#include "esl/esl_exception.h"
#include "esl/esl_memory.h"
#include "ipc/IPC_File_Transfer_io.h"
#include "ipc/IPC_MSExchange.h"
#include "xrpc/xdr_buffer_stream.h"
#include "xrpc/xrpc_error.h"

#define FUZZ_JOIN2(a, b) a##b
#define FUZZ_JOIN(a, b) FUZZ_JOIN2(a, b)
using Value = FUZZ_NAMESPACE::FUZZ_TYPE;
#define FUZZ_ROUTINE FUZZ_NAMESPACE::FUZZ_JOIN(XDR_, FUZZ_TYPE)
#define FUZZ_FREE FUZZ_NAMESPACE::FUZZ_JOIN(FUZZ_TYPE, _Free)

namespace {

bool decode(const uint8_t* data, size_t size, Value* value) {
  XDR_Buffer_Stream in(data, size);
  try {
    FUZZ_ROUTINE(&in, value);
    return true;
  } catch (const ESL_Exception&) {
    return false;
  }
}

}  // namespace

// This program serves nothing.
XRPC_Interface* CreateVMAsClientServant() { return nullptr; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  limit_allocations(size);
  Value value;
  std::memset(static_cast<void*>(&value), 0, sizeof value);
  if (decode(data, size, &value)) {
    XDR_Buffer_Stream first;
    FUZZ_ROUTINE(&first, &value);
    Value again;
    std::memset(static_cast<void*>(&again), 0, sizeof again);
    if (!decode(first.bytes().data(), first.bytes().size(), &again)) std::abort();
    XDR_Buffer_Stream second;
    FUZZ_ROUTINE(&second, &again);
    if (first.bytes() != second.bytes()) std::abort();
    FUZZ_FREE(&again);
  }
  FUZZ_FREE(&value);  // also after a decode that failed half-way
  return 0;
}
