// A table keeps the rows of its source as they were when it was first read after it was made
// or restricted, in the source's order, and a cursor into them.
#include <algorithm>

#include "objects.h"

namespace mapi::detail {

namespace {
constexpr const char* kIface = "IMAPITable";
}

// The store's lock for the table's own state. Catching up with other processes is left to the
// snapshot, the only step that reads the store.
#define QV_TABLE_LOCK(store)                         \
  std::lock_guard<std::mutex> guard_((store)->mu);   \
  if ((store)->closed) return MAPI_E_END_OF_SESSION

// Adapts a source that cannot filter: the wrapper drops the restriction and hands over the full
// row set, and Snapshot does the filtering with Matches.
HRESULT TableObj::Create(std::shared_ptr<Store> store, RowSource source, std::vector<ULONG> default_columns,
                         LPMAPITABLE* out) {
  FilteredRowSource all = [source = std::move(source)](const SRestriction*, std::vector<PropMap>* rows) {
    return source(rows);
  };
  return Create(std::move(store), std::move(all), std::move(default_columns), out);
}

HRESULT TableObj::Create(std::shared_ptr<Store> store, FilteredRowSource source, std::vector<ULONG> default_columns,
                         LPMAPITABLE* out) {
  *out = new TableObj(std::move(store), std::move(source), std::move(default_columns));
  return S_OK;
}

TableObj::TableObj(std::shared_ptr<Store> store, FilteredRowSource source, std::vector<ULONG> columns)
    : store_(std::move(store)), source_(std::move(source)), columns_(std::move(columns)) {}

// Reads into a local vector first, so a failing source leaves rows_, pos_ and stale_ as they were
// and the next EnsureRows tries again. On success the cursor returns to row 0.
HRESULT TableObj::Snapshot() {
  std::vector<PropMap> rows;
  HRESULT hr = source_(restriction_ ? restriction_->get() : nullptr, &rows);
  if (FAILED(hr)) return hr;
  rows_.clear();
  // The test is repeated here even for a source that was given the restriction, since a source may
  // ignore it, as the wrapper in Create does.
  for (auto& r : rows)
    if (!restriction_ || Matches(restriction_->get(), r)) rows_.push_back(std::move(r));
  pos_ = 0;
  stale_ = false;
  return S_OK;
}

// Callers hold the store's lock. Rows are read once and then served from rows_ until Restrict sets
// stale_, which keeps counts and cursor positions consistent between calls.
HRESULT TableObj::EnsureRows() {
  if (!stale_) return S_OK;
  store_->Refresh();
  return Snapshot();
}

HRESULT TableObj::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (riid == IID_IUnknown || riid == IID_IMAPITable) {
    *ppv = static_cast<IMAPITable*>(this);
    AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}

HRESULT TableObj::GetLastError(HRESULT, ULONG, LPMAPIERROR* lppMAPIError) {
  if (!lppMAPIError) return MAPI_E_INVALID_PARAMETER;
  *lppMAPIError = nullptr;
  return S_OK;
}

// The tags are copied, so the caller keeps its array. Rows and cursor stay as they are, because
// columns_ is applied when QueryRows builds its result.
HRESULT TableObj::SetColumns(LPSPropTagArray lpPropTagArray, ULONG) {
  if (!lpPropTagArray) return MAPI_E_INVALID_PARAMETER;
  QV_FAULT(kIface, SetColumns);
  QV_TABLE_LOCK(store_);
  columns_.assign(lpPropTagArray->aulPropTag, lpPropTagArray->aulPropTag + lpPropTagArray->cValues);
  return fault_.result(S_OK);
}

HRESULT TableObj::QueryColumns(ULONG, LPSPropTagArray* lpPropTagArray) {
  if (!lpPropTagArray) return MAPI_E_INVALID_PARAMETER;
  QV_TABLE_LOCK(store_);
  void* p = nullptr;
  if (MAPIAllocateBuffer(static_cast<ULONG>(CbNewSPropTagArray(columns_.size() + 1)), &p) != S_OK)
    return MAPI_E_NOT_ENOUGH_MEMORY;
  auto* tags = static_cast<LPSPropTagArray>(p);
  tags->cValues = static_cast<ULONG>(columns_.size());
  for (size_t i = 0; i < columns_.size(); ++i) tags->aulPropTag[i] = columns_[i];
  *lpPropTagArray = tags;
  return S_OK;
}

HRESULT TableObj::GetRowCount(ULONG, ULONG* lpulCount) {
  if (!lpulCount) return MAPI_E_INVALID_PARAMETER;
  QV_FAULT(kIface, GetRowCount);
  QV_TABLE_LOCK(store_);
  HRESULT hr = EnsureRows();
  if (FAILED(hr)) return hr;
  *lpulCount = static_cast<ULONG>(rows_.size());
  return fault_.result(S_OK);
}

// Moves the cursor and clamps it to the range 0 to rows_.size(). With 10 rows and the cursor at 8,
// a move of 5 from BOOKMARK_CURRENT gives 13, clamped to 10, and reports 2 rows sought; a move of
// -3 from BOOKMARK_END lands on 7 and reports -3.
HRESULT TableObj::SeekRow(ULONG bkOrigin, LONG lRowCount, LONG* lplRowsSought) {
  QV_FAULT(kIface, SeekRow);
  QV_TABLE_LOCK(store_);
  HRESULT hr = EnsureRows();
  if (FAILED(hr)) return hr;
  // 64-bit arithmetic, so that base + lRowCount cannot overflow for an extreme LONG.
  long long base;
  switch (bkOrigin) {
    case BOOKMARK_BEGINNING: base = 0; break;
    case BOOKMARK_CURRENT: base = static_cast<long long>(pos_); break;
    case BOOKMARK_END: base = static_cast<long long>(rows_.size()); break;
    default: return MAPI_E_INVALID_BOOKMARK;
  }
  long long target = std::clamp(base + lRowCount, 0LL, static_cast<long long>(rows_.size()));
  if (lplRowsSought) *lplRowsSought = static_cast<LONG>(target - base);
  pos_ = static_cast<size_t>(target);
  return fault_.result(S_OK);
}

HRESULT TableObj::Restrict(LPSRestriction lpRestriction, ULONG) {
  QV_FAULT(kIface, Restrict);
  HRESULT hr = CheckRestriction(lpRestriction);
  if (FAILED(hr)) return hr;
  QV_TABLE_LOCK(store_);
  restriction_ = lpRestriction ? std::make_unique<RestrictionCopy>(lpRestriction) : nullptr;
  // Nothing is read here: the next call that needs rows takes a new snapshot, even when the
  // restriction is null or unchanged.
  stale_ = true;
  pos_ = 0;
  return fault_.result(S_OK);
}

HRESULT TableObj::SortTable(LPSSortOrderSet lpSortCriteria, ULONG) {
  QV_FAULT(kIface, SortTable);
  // Rows keep the store's order (creation order); other orders are not offered.
  if (lpSortCriteria && lpSortCriteria->cSorts) return MAPI_E_TOO_COMPLEX;
  return fault_.result(S_OK);
}

HRESULT TableObj::QueryRows(LONG lRowCount, ULONG ulFlags, LPSRowSet* lppRows) {
  if (!lppRows) return MAPI_E_INVALID_PARAMETER;
  *lppRows = nullptr;
  if (lRowCount < 0) return MAPI_E_INVALID_PARAMETER;
  QV_FAULT(kIface, QueryRows);
  QV_TABLE_LOCK(store_);
  HRESULT hr = EnsureRows();
  if (FAILED(hr)) return hr;
  // Takes at most what is left from the cursor: with 10 rows, the cursor at 8 and 5 requested, n
  // is 2. At the end n is 0 and the caller gets an empty set, not an error.
  size_t n = std::min(static_cast<size_t>(lRowCount), rows_.size() - std::min(pos_, rows_.size()));
  void* p = nullptr;
  if (MAPIAllocateBuffer(static_cast<ULONG>(CbNewSRowSet(n ? n : 1)), &p) != S_OK) return MAPI_E_NOT_ENOUGH_MEMORY;
  auto* set = static_cast<LPSRowSet>(p);
  // cRows counts finished rows, so the error path below frees exactly the property arrays that
  // were built.
  set->cRows = 0;
  for (size_t i = 0; i < n; ++i) {
    hr = RowFromProps(rows_[pos_ + i], columns_, fault_.active ? &fault_.f : nullptr, &set->aRow[i]);
    if (FAILED(hr)) {
      for (ULONG r = 0; r < set->cRows; ++r) MAPIFreeBuffer(set->aRow[r].lpProps);
      MAPIFreeBuffer(set);
      return hr;
    }
    ++set->cRows;
  }
  // Advanced after the loop, so a failed read leaves the cursor where it was.
  if (!(ulFlags & TBL_NOADVANCE)) pos_ += n;
  *lppRows = set;
  return fault_.result(S_OK);
}

}  // namespace mapi::detail
