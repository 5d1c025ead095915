// MAPI entry points beyond memory and initialisation: logon, profile administration and the
// helper functions for rows, address lists and single properties.
#pragma once

#include "mapi/interfaces.h"

// The global profile section: home server and user of an Exchange profile live there.
inline constexpr MAPIUID kGlobalProfileSectionGuid = {
    {0x13, 0xDB, 0xB0, 0xC8, 0xAA, 0x05, 0x10, 0x1A, 0x9B, 0xB0, 0x00, 0xAA, 0x00, 0x2F, 0xC4, 0x5A}};
#define pbGlobalProfileSectionGuid (const_cast<LPMAPIUID>(&kGlobalProfileSectionGuid))

// lpszProfileName is wide with MAPI_UNICODE, else 8-bit. Needs MAPIInitialize.
HRESULT MAPILogonEx(ULONG_PTR ulUIParam, LPTSTR lpszProfileName, LPTSTR lpszPassword, ULONG ulFlags,
                    LPMAPISESSION* lppSession);
HRESULT MAPIAdminProfiles(ULONG ulFlags, LPPROFADMIN* lppProfAdmin);

void FreeProws(LPSRowSet lpRows);
void FreePadrlist(LPADRLIST lpAdrList);
// Sets columns and restriction, then reads every row (at most crowsMax when not 0).
HRESULT HrQueryAllRows(LPMAPITABLE lpTable, LPSPropTagArray lpPropTags, LPSRestriction lpRestriction,
                       LPSSortOrderSet lpSortOrderSet, LONG crowsMax, LPSRowSet* lppRows);
// One property into a new MAPI buffer; MAPI_E_NOT_FOUND when the object does not have it.
HRESULT HrGetOneProp(LPMAPIPROP lpMapiProp, ULONG ulPropTag, LPSPropValue* lppProp);
HRESULT HrSetOneProp(LPMAPIPROP lpMapiProp, LPSPropValue lpProp);
