// MAPILogonEx, MAPIAdminProfiles and the row, address-list and single-property helpers.
#include "mapi/util.h"

#include "mapi/init.h"
#include "objects.h"

using namespace mapi::detail;

HRESULT MAPILogonEx(ULONG_PTR, LPTSTR lpszProfileName, LPTSTR, ULONG ulFlags, LPMAPISESSION* lppSession) {
  if (!lppSession) return MAPI_E_INVALID_PARAMETER;
  *lppSession = nullptr;
  if (!mapi::IsInitialized()) return MAPI_E_NOT_INITIALIZED;
  CallFault fault_("MAPI", "MAPILogonEx");
  if (fault_.fails()) return fault_.f.result;
  std::u16string profile = TextArg(lpszProfileName, ulFlags);
  // No dialog is ever shown: a logon needs a profile name.
  if (profile.empty()) return MAPI_E_LOGON_FAILED;
  return fault_.result(CreateSession(profile, lppSession));
}

HRESULT MAPIAdminProfiles(ULONG, LPPROFADMIN* lppProfAdmin) {
  if (!lppProfAdmin) return MAPI_E_INVALID_PARAMETER;
  *lppProfAdmin = nullptr;
  if (!mapi::IsInitialized()) return MAPI_E_NOT_INITIALIZED;
  CallFault fault_("MAPI", "MAPIAdminProfiles");
  if (fault_.fails()) return fault_.f.result;
  HRESULT hr = S_OK;
  // On failure Get returns null and leaves the reason in hr.
  auto store = Store::Get(&hr);
  if (!store) return hr;
  *lppProfAdmin = new ProfAdminObj(store);
  return fault_.result(S_OK);
}

// Frees a set as QueryRows builds it: each row's property array is a buffer of its own, and the
// set goes last because the loop still reads the row pointers from it.
void FreeProws(LPSRowSet lpRows) {
  if (!lpRows) return;
  for (ULONG i = 0; i < lpRows->cRows; ++i) MAPIFreeBuffer(lpRows->aRow[i].lpProps);
  MAPIFreeBuffer(lpRows);
}

void FreePadrlist(LPADRLIST lpAdrList) {
  if (!lpAdrList) return;
  for (ULONG i = 0; i < lpAdrList->cEntries; ++i) MAPIFreeBuffer(lpAdrList->aEntries[i].rgPropVals);
  MAPIFreeBuffer(lpAdrList);
}

// Leaves the table changed: its columns, restriction and cursor are those of this call. Restrict
// is called even with a null restriction, which drops an earlier filter and makes a TableObj read
// its source again.
HRESULT HrQueryAllRows(LPMAPITABLE lpTable, LPSPropTagArray lpPropTags, LPSRestriction lpRestriction,
                       LPSSortOrderSet lpSortOrderSet, LONG crowsMax, LPSRowSet* lppRows) {
  if (!lpTable || !lppRows) return MAPI_E_INVALID_PARAMETER;
  *lppRows = nullptr;
  HRESULT hr;
  if (lpPropTags && FAILED(hr = lpTable->SetColumns(lpPropTags, TBL_BATCH))) return hr;
  if (FAILED(hr = lpTable->Restrict(lpRestriction, TBL_BATCH))) return hr;
  if (lpSortOrderSet && FAILED(hr = lpTable->SortTable(lpSortOrderSet, TBL_BATCH))) return hr;
  if (FAILED(hr = lpTable->SeekRow(BOOKMARK_BEGINNING, 0, nullptr))) return hr;
  ULONG count = 0;
  if (FAILED(hr = lpTable->GetRowCount(0, &count))) return hr;
  // A crowsMax of 0 means no limit. Above the limit the call fails rather than returning a part of
  // the rows.
  if (crowsMax && count > static_cast<ULONG>(crowsMax)) return MAPI_E_TABLE_TOO_BIG;
  // Asks for at least one row, so an empty table still yields a row set with cRows 0, which the
  // caller has to free.
  return lpTable->QueryRows(static_cast<LONG>(count ? count : 1), 0, lppRows);
}

// GetProps can succeed while the value itself carries an error, with type PT_ERROR; this turns
// that case into a failing result. On success the caller owns *lppProp and frees it with
// MAPIFreeBuffer.
HRESULT HrGetOneProp(LPMAPIPROP lpMapiProp, ULONG ulPropTag, LPSPropValue* lppProp) {
  if (!lpMapiProp || !lppProp) return MAPI_E_INVALID_PARAMETER;
  *lppProp = nullptr;
  SizedSPropTagArray(1, tags) = {1, {ulPropTag}};
  ULONG count = 0;
  LPSPropValue vals = nullptr;
  HRESULT hr = lpMapiProp->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), MAPI_UNICODE, &count, &vals);
  if (FAILED(hr)) return hr;
  if (count != 1 || !vals) {
    MAPIFreeBuffer(vals);
    return MAPI_E_NOT_FOUND;
  }
  if (PROP_TYPE(vals->ulPropTag) == PT_ERROR) {
    HRESULT err = vals->Value.err;
    MAPIFreeBuffer(vals);
    return err;
  }
  *lppProp = vals;
  return S_OK;
}

HRESULT HrSetOneProp(LPMAPIPROP lpMapiProp, LPSPropValue lpProp) {
  if (!lpMapiProp || !lpProp) return MAPI_E_INVALID_PARAMETER;
  LPSPropProblemArray problems = nullptr;
  // SetProps can report success and still refuse the property through the problem array, so the
  // first problem's scode becomes the result.
  HRESULT hr = lpMapiProp->SetProps(1, lpProp, &problems);
  if (SUCCEEDED(hr) && problems) {
    hr = problems->cProblem ? problems->aProblem[0].scode : S_OK;
    MAPIFreeBuffer(problems);
  }
  return hr;
}
