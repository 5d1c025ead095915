// MAPI data structures laid out for 64-bit Linux: property tags and values, tag arrays,
// row sets, address lists, entry identifiers and notifications. PT_UNICODE text is UTF-16.
#pragma once

#include "win32/types.h"

// Trailing arrays below are declared with this one element but really run as long as the count
// beside them says. sizeof therefore covers one element only, and memory for more has to be sized
// with the CbNew macros.
#define MAPI_DIM 1

// ---- property types
#define PT_UNSPECIFIED 0x0000u
#define PT_NULL 0x0001u
#define PT_I2 0x0002u
#define PT_SHORT PT_I2
#define PT_LONG 0x0003u
#define PT_I4 PT_LONG
#define PT_R4 0x0004u
#define PT_FLOAT PT_R4
#define PT_DOUBLE 0x0005u
#define PT_R8 PT_DOUBLE
#define PT_CURRENCY 0x0006u
#define PT_APPTIME 0x0007u
#define PT_ERROR 0x000Au
#define PT_BOOLEAN 0x000Bu
#define PT_OBJECT 0x000Du
#define PT_I8 0x0014u
#define PT_LONGLONG PT_I8
#define PT_STRING8 0x001Eu
#define PT_UNICODE 0x001Fu
#define PT_SYSTIME 0x0040u
#define PT_CLSID 0x0048u
#define PT_BINARY 0x0102u
// Combined with a single-value type this gives the matching array type: PT_MV_LONG is 0x1003 and
// PT_MV_UNICODE is 0x101F.
#define MV_FLAG 0x1000u
#define PT_MV_I2 (MV_FLAG | PT_I2)
#define PT_MV_LONG (MV_FLAG | PT_LONG)
#define PT_MV_R4 (MV_FLAG | PT_R4)
#define PT_MV_DOUBLE (MV_FLAG | PT_DOUBLE)
#define PT_MV_CURRENCY (MV_FLAG | PT_CURRENCY)
#define PT_MV_APPTIME (MV_FLAG | PT_APPTIME)
#define PT_MV_SYSTIME (MV_FLAG | PT_SYSTIME)
#define PT_MV_STRING8 (MV_FLAG | PT_STRING8)
#define PT_MV_BINARY (MV_FLAG | PT_BINARY)
#define PT_MV_UNICODE (MV_FLAG | PT_UNICODE)
#define PT_MV_CLSID (MV_FLAG | PT_CLSID)
#define PT_MV_I8 (MV_FLAG | PT_I8)
// Fixed to the wide type, so a TSTRING tag means UTF-16 here whatever the build settings are.
#define PT_TSTRING PT_UNICODE
#define PT_MV_TSTRING PT_MV_UNICODE

#define PROP_TYPE_MASK 0x0000FFFFu
// A tag holds the property id in its high 16 bits and the type in its low 16 bits: 0x3001001F
// splits into id 0x3001 and type PT_UNICODE.
#define PROP_TYPE(ulPropTag) (static_cast<ULONG>(ulPropTag) & PROP_TYPE_MASK)
#define PROP_ID(ulPropTag) (static_cast<ULONG>(ulPropTag) >> 16)
// The type is not masked, so a value wider than 16 bits would spill into the id.
#define PROP_TAG(ulPropType, ulPropID) ((static_cast<ULONG>(ulPropID) << 16) | static_cast<ULONG>(ulPropType))
// Keeps the id and swaps only the type: 0x3001001F with PT_STRING8 becomes 0x3001001E.
#define CHANGE_PROP_TYPE(ulPropTag, ulPropType) \
  ((static_cast<ULONG>(ulPropTag) & 0xFFFF0000u) | static_cast<ULONG>(ulPropType))
#define PROP_ID_NULL 0
#define PROP_ID_INVALID 0xFFFF
#define PR_NULL PROP_TAG(PT_NULL, PROP_ID_NULL)

// ---- basic value types
struct SBinary {
  ULONG cb;
  LPBYTE lpb;
};
using LPSBinary = SBinary*;

// Both views share the same 8 bytes, and Lo comes first to match little-endian order. The integer
// is the amount times 10,000, so 1.5 is stored as 15000, with Lo 15000 and Hi 0.
union CURRENCY {
  struct {
    ULONG Lo;
    LONG Hi;
  } s;
  LONGLONG int64;
};

struct SShortArray { ULONG cValues; SHORT* lpi; };
struct SLongArray { ULONG cValues; LONG* lpl; };
struct SRealArray { ULONG cValues; float* lpflt; };
struct SDoubleArray { ULONG cValues; double* lpdbl; };
struct SCurrencyArray { ULONG cValues; CURRENCY* lpcur; };
struct SAppTimeArray { ULONG cValues; double* lpat; };
struct SDateTimeArray { ULONG cValues; FILETIME* lpft; };
struct SBinaryArray { ULONG cValues; SBinary* lpbin; };
struct SLPSTRArray { ULONG cValues; LPSTR* lppszA; };
struct SWStringArray { ULONG cValues; LPWSTR* lppszW; };
struct SGuidArray { ULONG cValues; GUID* lpguid; };
struct SLargeIntegerArray { ULONG cValues; LARGE_INTEGER* lpli; };

// Nothing in the union tells which member is valid; only the type half of ulPropTag does. Copying
// it copies string, binary and array pointers but not what they point to. The largest members are
// a count, padding and a pointer, which makes 16 bytes.
union _PV {
  SHORT i;
  LONG l;
  ULONG ul;
  float flt;
  double dbl;
  // Two bytes wide, unlike a C++ bool.
  unsigned short b;
  CURRENCY cur;
  double at;
  FILETIME ft;
  LPSTR lpszA;
  SBinary bin;
  LPWSTR lpszW;
  LPGUID lpguid;
  LARGE_INTEGER li;
  SShortArray MVi;
  SLongArray MVl;
  SRealArray MVflt;
  SDoubleArray MVdbl;
  SCurrencyArray MVcur;
  SAppTimeArray MVat;
  SDateTimeArray MVft;
  SBinaryArray MVbin;
  SLPSTRArray MVszA;
  SWStringArray MVszW;
  SGuidArray MVguid;
  SLargeIntegerArray MVli;
  SCODE err;
  LONG x;
};

struct SPropValue {
  ULONG ulPropTag;
  // Puts Value on an 8-byte boundary, which its pointers need, and brings the structure to 24
  // bytes.
  ULONG dwAlignPad;
  union _PV Value;
};
using LPSPropValue = SPropValue*;

struct SPropTagArray {
  ULONG cValues;
  ULONG aulPropTag[MAPI_DIM];
};
using LPSPropTagArray = SPropTagArray*;
// Measured from the offset of the array, so the one declared element is not counted twice: three
// tags take 4 + 3 * 4 = 16 bytes.
#define CbNewSPropTagArray(_ctag) (offsetof(SPropTagArray, aulPropTag) + (_ctag) * sizeof(ULONG))
#define CbSPropTagArray(_lparray) (offsetof(SPropTagArray, aulPropTag) + (_lparray)->cValues * sizeof(ULONG))
// Has the same layout as SPropTagArray with room for _ctag tags, so its address can be cast to
// LPSPropTagArray. cValues is not filled in by the macro and must be set by the user.
#define SizedSPropTagArray(_ctag, _name) \
  struct _SPropTagArray_##_name {        \
    ULONG cValues;                       \
    ULONG aulPropTag[_ctag];             \
  } _name

// Laid out exactly like ADRENTRY (4 + 4 + 8 bytes), which lets a row set and an address list stand
// in for each other.
struct SRow {
  ULONG ulAdrEntryPad;
  ULONG cValues;
  LPSPropValue lpProps;
};
using LPSRow = SRow*;

struct SRowSet {
  ULONG cRows;
  SRow aRow[MAPI_DIM];
};
using LPSRowSet = SRowSet*;
// The rows start at offset 8, after the count and 4 bytes of padding, so two rows take 8 + 2 * 16
// = 40 bytes. The property arrays the rows point to are not included.
#define CbNewSRowSet(_crow) (offsetof(SRowSet, aRow) + (_crow) * sizeof(SRow))

struct ADRENTRY {
  ULONG ulReserved1;
  ULONG cValues;
  LPSPropValue rgPropVals;
};
using LPADRENTRY = ADRENTRY*;

struct ADRLIST {
  ULONG cEntries;
  ADRENTRY aEntries[MAPI_DIM];
};
using LPADRLIST = ADRLIST*;
#define CbNewADRLIST(_centries) (offsetof(ADRLIST, aEntries) + (_centries) * sizeof(ADRENTRY))

// The structure does not record its own length, so a byte count has to travel beside each pointer
// to it.
struct ENTRYID {
  BYTE abFlags[4];
  BYTE ab[MAPI_DIM];
};
using LPENTRYID = ENTRYID*;
// _cb counts only the bytes after the flags: an identifier of 32 bytes in total is
// CbNewENTRYID(28).
#define CbNewENTRYID(_cb) (offsetof(ENTRYID, ab) + (_cb))

struct MAPIUID {
  BYTE ab[16];
};
using LPMAPIUID = MAPIUID*;

struct SPropProblem {
  ULONG ulIndex;
  ULONG ulPropTag;
  SCODE scode;
};
struct SPropProblemArray {
  ULONG cProblem;
  SPropProblem aProblem[MAPI_DIM];
};
using LPSPropProblemArray = SPropProblemArray*;

struct SENTRYLIST {
  ULONG cValues;
  SBinary* lpbin;
};
using ENTRYLIST = SENTRYLIST;
using LPENTRYLIST = SENTRYLIST*;

struct MAPIERROR {
  ULONG ulVersion;
  LPWSTR lpszError;
  LPWSTR lpszComponent;
  ULONG ulLowLevelError;
  ULONG ulContext;
};
using LPMAPIERROR = MAPIERROR*;

// ---- object types (PR_OBJECT_TYPE, ulObjType)
#define MAPI_STORE 0x00000001u
// These are consecutive numbers and not bits, so they are compared for equality and cannot be
// combined in a mask.
#define MAPI_ADDRBOOK 0x00000002u
#define MAPI_FOLDER 0x00000003u
#define MAPI_ABCONT 0x00000004u
#define MAPI_MESSAGE 0x00000005u
#define MAPI_MAILUSER 0x00000006u
#define MAPI_ATTACH 0x00000007u
#define MAPI_DISTLIST 0x00000008u
#define MAPI_PROFSECT 0x00000009u
#define MAPI_STATUS 0x0000000Au
#define MAPI_SESSION 0x0000000Bu
#define MAPI_FORMINFO 0x0000000Cu

// ---- notifications
#define fnevCriticalError 0x00000001u
// Event types are single bits, so several can be combined in one mask when asking for
// notifications.
#define fnevNewMail 0x00000002u
#define fnevObjectCreated 0x00000004u
#define fnevObjectDeleted 0x00000008u
#define fnevObjectModified 0x00000010u
#define fnevObjectMoved 0x00000020u
#define fnevObjectCopied 0x00000040u
#define fnevSearchComplete 0x00000080u
#define fnevTableModified 0x00000100u
#define fnevStatusObjectModified 0x00000200u
#define fnevReservedForMapi 0x40000000u
#define fnevExtended 0x80000000u

// Plain codes for ulTableEvent, not bits like the fnev values.
#define TABLE_CHANGED 1
#define TABLE_ERROR 2
#define TABLE_ROW_ADDED 3
#define TABLE_ROW_DELETED 4
#define TABLE_ROW_MODIFIED 5
#define TABLE_SORT_DONE 6
#define TABLE_RESTRICT_DONE 7
#define TABLE_SETCOL_DONE 8
#define TABLE_RELOAD 9

struct ERROR_NOTIFICATION {
  ULONG cbEntryID;
  LPENTRYID lpEntryID;
  SCODE scode;
  ULONG ulFlags;
  LPMAPIERROR lpMAPIError;
};

struct NEWMAIL_NOTIFICATION {
  ULONG cbEntryID;
  LPENTRYID lpEntryID;
  ULONG cbParentID;
  LPENTRYID lpParentID;
  ULONG ulFlags;  // MAPI_UNICODE when lpszMessageClass is wide
  LPWSTR lpszMessageClass;
  ULONG ulMessageFlags;
};

struct OBJECT_NOTIFICATION {
  ULONG cbEntryID;
  LPENTRYID lpEntryID;
  ULONG ulObjType;
  ULONG cbParentID;
  LPENTRYID lpParentID;
  // The old identifiers describe where a moved or copied object came from.
  ULONG cbOldID;
  LPENTRYID lpOldID;
  ULONG cbOldParentID;
  LPENTRYID lpOldParentID;
  LPSPropTagArray lpPropTagArray;
};

struct TABLE_NOTIFICATION {
  ULONG ulTableEvent;
  HRESULT hResult;
  SPropValue propIndex;
  // Names the row just before the affected one; its tag is PR_NULL when the affected row is the
  // first.
  SPropValue propPrior;
  SRow row;
  ULONG ulPad;
};

struct EXTENDED_NOTIFICATION {
  ULONG ulEvent;
  ULONG cb;
  LPBYTE pbEventParameters;
};

struct STATUS_OBJECT_NOTIFICATION {
  ULONG cbEntryID;
  LPENTRYID lpEntryID;
  ULONG cValues;
  LPSPropValue lpPropVals;
};

// 88 bytes in this layout (64 in the 32-bit one): a copy of n notifications takes
// n * sizeof(NOTIFICATION) bytes.
struct NOTIFICATION {
  ULONG ulEventType;
  // Puts the union on an 8-byte boundary. Its largest member is TABLE_NOTIFICATION with 80 bytes,
  // which gives 8 + 80 = 88.
  ULONG ulAlignPad;
  union {
    ERROR_NOTIFICATION err;
    NEWMAIL_NOTIFICATION newmail;
    OBJECT_NOTIFICATION obj;
    TABLE_NOTIFICATION tab;
    EXTENDED_NOTIFICATION ext;
    STATUS_OBJECT_NOTIFICATION statobj;
  } info;
};
using LPNOTIFICATION = NOTIFICATION*;

struct FLATENTRY {
  ULONG cb;
  BYTE abEntry[MAPI_DIM];
};
using LPFLATENTRY = FLATENTRY*;

struct FLATENTRYLIST {
  ULONG cEntries;
  // Size in bytes of everything in abEntries. The entries differ in length, so they are walked by
  // their own cb and cannot be indexed.
  ULONG cbEntries;
  BYTE abEntries[MAPI_DIM];
};
using LPFLATENTRYLIST = FLATENTRYLIST*;
