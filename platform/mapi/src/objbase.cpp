/*
 * Turns property maps into the MAPI arrays that callers receive. PropsToArray serves a request for
 * given tags or for the whole map, RowFromProps serves table rows, and both fill each slot through
 * FillOne, which writes the decoded value or a PT_ERROR entry. The array is the root that decoding
 * is given, and it passes to the caller on success.
 */
#include "objbase.h"

#include <cstring>

namespace mapi::detail {

// Compares property ids only, so a tag counts as computed whatever type it is given. SetProps
// refuses these with MAPI_E_COMPUTED.
bool IsComputedTag(ULONG tag) {
  switch (PROP_ID(tag)) {
    case PROP_ID(PR_ENTRYID):
    case PROP_ID(PR_PARENT_ENTRYID):
    case PROP_ID(PR_OBJECT_TYPE):
    case PROP_ID(PR_STORE_ENTRYID):
    case PROP_ID(PR_RECORD_KEY):
    case PROP_ID(PR_INSTANCE_KEY):
    case PROP_ID(PR_HASATTACH):
    case PROP_ID(PR_MESSAGE_SIZE):
    case PROP_ID(PR_ATTACH_NUM):
    case PROP_ID(PR_ATTACH_SIZE):
    case PROP_ID(PR_CONTENT_COUNT):
    case PROP_ID(PR_CONTENT_UNREAD):
    case PROP_ID(PR_SUBFOLDERS):
      return true;
    default:
      return false;
  }
}

namespace {
void FillOne(const PropMap& props, ULONG tag, void* root, const ActiveFault* fault, SPropValue* out, bool* warn) {
  auto it = props.find(PROP_ID(tag));
  // A fault aimed at one property comes before the map, so it replaces even a value that is
  // present.
  if (fault && fault->error_tag && PROP_ID(fault->error_tag) == PROP_ID(tag)) {
    ErrorProp(tag, fault->error, out);
  } else if (it == props.end()) {
    ErrorProp(tag, MAPI_E_NOT_FOUND, out);
  } else {
    DecodeProp(it->second, tag, root, out);
  }
  if (PROP_TYPE(out->ulPropTag) == PT_ERROR) *warn = true;
}
}  // namespace

HRESULT PropsToArray(const PropMap& props, const SPropTagArray* tags, ULONG flags, const ActiveFault* fault,
                     ULONG* count, LPSPropValue* out, bool* warn) {
  std::vector<ULONG> want;
  if (tags) {
    // Order and duplicates of the request are kept, so output slot i answers requested tag i.
    want.assign(tags->aulPropTag, tags->aulPropTag + tags->cValues);
  } else {
    for (auto& [id, p] : props) {
      ULONG tag = p.tag;
      if (PROP_TYPE(tag) == PT_UNICODE && !(flags & MAPI_UNICODE)) tag = CHANGE_PROP_TYPE(tag, PT_STRING8);
      want.push_back(tag);
    }
  }
  void* p = nullptr;
  // An empty list still allocates one slot, so the caller gets a real buffer with count 0.
  if (MAPIAllocateBuffer(static_cast<ULONG>(sizeof(SPropValue) * (want.empty() ? 1 : want.size())), &p) != S_OK)
    return MAPI_E_NOT_ENOUGH_MEMORY;
  auto* vals = static_cast<LPSPropValue>(p);
  for (size_t i = 0; i < want.size(); ++i) FillOne(props, want[i], p, fault, &vals[i], warn);
  *count = static_cast<ULONG>(want.size());
  *out = vals;
  return S_OK;
}

HRESULT RowFromProps(const PropMap& props, const std::vector<ULONG>& columns, const ActiveFault* fault, SRow* row) {
  void* p = nullptr;
  if (MAPIAllocateBuffer(static_cast<ULONG>(sizeof(SPropValue) * (columns.empty() ? 1 : columns.size())), &p) != S_OK)
    return MAPI_E_NOT_ENOUGH_MEMORY;
  auto* vals = static_cast<LPSPropValue>(p);
  // Filled but not passed on: a missing column shows only as its PT_ERROR cell.
  bool warn = false;
  for (size_t i = 0; i < columns.size(); ++i) FillOne(props, columns[i], p, fault, &vals[i], &warn);
  row->ulAdrEntryPad = 0;
  row->cValues = static_cast<ULONG>(columns.size());
  row->lpProps = vals;
  return S_OK;
}

}  // namespace mapi::detail
