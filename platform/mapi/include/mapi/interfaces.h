// The MAPI interfaces that the Exchange connector calls, with their public interface ids.
// Text parameters typed LPTSTR are wide (UTF-16) when the call's flags carry MAPI_UNICODE
// and 8-bit otherwise, as in MAPI itself.
#pragma once

#include "com/objidl.h"
#include "com/unknwn.h"
#include "mapi/restriction.h"
#include "mapi/types.h"

using LPCIID = const IID*;

// Declares the abstract COM-style interfaces through which a client reaches profiles, sessions,
// stores, folders, messages and address books. A client usually opens a store from a session,
// opens folders by entry id, lists their contents through a table and opens the messages found
// there. Much of the data travels as tagged property values, through IMAPIProp for single objects
// and IMAPITable for rows. Objects are reference counted through IUnknown, and the interface ids
// at the top are tied to their types at the end.
inline constexpr IID IID_IMAPISession = QV_GUID(0x00020300, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
inline constexpr IID IID_IMAPITable = QV_GUID(0x00020301, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
inline constexpr IID IID_IMAPIAdviseSink = QV_GUID(0x00020302, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
inline constexpr IID IID_IMAPIProp = QV_GUID(0x00020303, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
inline constexpr IID IID_IProfSect = QV_GUID(0x00020304, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
inline constexpr IID IID_IMsgStore = QV_GUID(0x00020306, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
inline constexpr IID IID_IMessage = QV_GUID(0x00020307, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
inline constexpr IID IID_IAttachment = QV_GUID(0x00020308, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
inline constexpr IID IID_IAddrBook = QV_GUID(0x00020309, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
inline constexpr IID IID_IMailUser = QV_GUID(0x0002030A, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
inline constexpr IID IID_IMAPIContainer = QV_GUID(0x0002030B, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
inline constexpr IID IID_IMAPIFolder = QV_GUID(0x0002030C, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
inline constexpr IID IID_IProfAdmin = QV_GUID(0x0002031C, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
inline constexpr IID IID_IMsgServiceAdmin = QV_GUID(0x0002031D, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
inline constexpr IID IID_IMAPIProgress = QV_GUID(0x0002031F, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46);
// This id has a GUID of its own and does not follow the numbered pattern of the ids above.
inline constexpr IID IID_IExchangeManageStore =
    QV_GUID(0x559D10B0, 0xA772, 0x11CD, 0x9B, 0xC8, 0x00, 0xAA, 0x00, 0x2F, 0xC4, 0x5A);

// The interfaces refer to each other before they are defined: IMAPIFolder hands out IMessage
// pointers, and IMessage hands out IAttach pointers. Declaring the names and pointer aliases first
// makes that possible.
struct IMAPITable;
struct IMAPIAdviseSink;
struct IMAPIFolder;
struct IMessage;
struct IAttach;
struct IMsgServiceAdmin;
struct IProfSect;
using LPMAPITABLE = IMAPITable*;
using LPMAPIADVISESINK = IMAPIAdviseSink*;
using LPMAPIFOLDER = IMAPIFolder*;
using LPMESSAGE = IMessage*;
using LPATTACH = IAttach*;
using LPSERVICEADMIN = IMsgServiceAdmin*;
using LPPROFSECT = IProfSect*;

// Progress callbacks are not shown by this layer; callers pass null.
struct IMAPIProgress : IUnknown {
  STDMETHOD(Progress)(ULONG ulValue, ULONG ulCount, ULONG ulTotal) PURE;

 protected:
  // Protected and non-virtual, here and in the interfaces below: deleting through an interface
  // pointer does not compile, so clients must call Release, and the destructor adds no entry to
  // the virtual table.
  ~IMAPIProgress() = default;
};
using LPMAPIPROGRESS = IMAPIProgress*;

struct IMAPIAdviseSink : IUnknown {
  // One call can carry several notifications, so a sink must walk all cNotif elements of the
  // array. The result is a plain ULONG, not an HRESULT.
  STDMETHOD_(ULONG, OnNotify)(ULONG cNotif, LPNOTIFICATION lpNotifications) PURE;

 protected:
  ~IMAPIAdviseSink() = default;
};

// Base of the objects that carry properties. Derived interfaces append their methods after these,
// so adding, removing or reordering one here moves the virtual table slots of them all;
// implementations and callers must then be rebuilt together.
struct IMAPIProp : IUnknown {
  STDMETHOD(GetLastError)(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) PURE;
  // Messages and attachments are transacted in MAPI: what was set on them is kept only after this
  // call. An attachment must be saved before its message, and the message afterwards, or the
  // attachment is lost.
  STDMETHOD(SaveChanges)(ULONG ulFlags) PURE;
  // Success does not mean that every value was read. With MAPI_W_ERRORS_RETURNED, which passes
  // SUCCEEDED, a property that could not be read comes back with type PT_ERROR and an SCODE as its
  // value, so check the type in each tag before using the union. The caller frees the array with
  // MAPIFreeBuffer.
  STDMETHOD(GetProps)(LPSPropTagArray lpPropTagArray, ULONG ulFlags, ULONG* lpcValues, LPSPropValue* lppPropArray) PURE;
  STDMETHOD(GetPropList)(ULONG ulFlags, LPSPropTagArray* lppPropTagArray) PURE;
  // Used for values too large for GetProps, such as a long body read as a stream. lpiid chooses
  // the interface, and the caller casts the returned pointer to that type and releases it.
  STDMETHOD(OpenProperty)(ULONG ulPropTag, LPCIID lpiid, ULONG ulInterfaceOptions, ULONG ulFlags, LPUNKNOWN* lppUnk) PURE;
  // Failure is reported on two levels: the call may succeed while lppProblems lists single
  // properties that were not set. A caller that passes null there cannot learn of them.
  STDMETHOD(SetProps)(ULONG cValues, LPSPropValue lpPropArray, LPSPropProblemArray* lppProblems) PURE;
  STDMETHOD(DeleteProps)(LPSPropTagArray lpPropTagArray, LPSPropProblemArray* lppProblems) PURE;

 protected:
  ~IMAPIProp() = default;
};
using LPMAPIPROP = IMAPIProp*;

struct IMAPITable : IUnknown {
  STDMETHOD(GetLastError)(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) PURE;
  STDMETHOD(SetColumns)(LPSPropTagArray lpPropTagArray, ULONG ulFlags) PURE;
  STDMETHOD(QueryColumns)(ULONG ulFlags, LPSPropTagArray* lpPropTagArray) PURE;
  STDMETHOD(GetRowCount)(ULONG ulFlags, ULONG* lpulCount) PURE;
  STDMETHOD(SeekRow)(ULONG bkOrigin, LONG lRowCount, LONG* lplRowsSought) PURE;
  // A null restriction removes the current one. Rows are counted and read against the filtered
  // view, so set the restriction before reading; changing it moves the position back to the start.
  STDMETHOD(Restrict)(LPSRestriction lpRestriction, ULONG ulFlags) PURE;
  STDMETHOD(SortTable)(LPSSortOrderSet lpSortCriteria, ULONG ulFlags) PURE;
  // Reads from the current position and moves it on. Fewer rows than asked for is no sign of the
  // end; loop until a set with zero rows arrives. For 250 rows read 100 at a time, that may be
  // 100, 100, 50 and then 0. Each row's property array is a separate allocation, so freeing only
  // the row set leaks them.
  STDMETHOD(QueryRows)(LONG lRowCount, ULONG ulFlags, LPSRowSet* lppRows) PURE;

 protected:
  ~IMAPITable() = default;
};

struct IMAPIContainer : IMAPIProp {
  // In a folder this table lists messages, while the hierarchy table lists subfolders.
  STDMETHOD(GetContentsTable)(ULONG ulFlags, LPMAPITABLE* lppTable) PURE;
  STDMETHOD(GetHierarchyTable)(ULONG ulFlags, LPMAPITABLE* lppTable) PURE;
  // The object comes back as IUnknown; lpulObjType tells which kind was opened, and so which
  // interface the pointer may be cast to. The caller owns the reference.
  STDMETHOD(OpenEntry)(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags, ULONG* lpulObjType,
                       LPUNKNOWN* lppUnk) PURE;

 protected:
  ~IMAPIContainer() = default;
};

struct IMAPIFolder : IMAPIContainer {
  // The new message does not appear in the folder until its own SaveChanges succeeds; releasing it
  // earlier discards it.
  STDMETHOD(CreateMessage)(LPCIID lpInterface, ULONG ulFlags, LPMESSAGE* lppMessage) PURE;
  // lpDestFolder is an IMAPIFolder* of the same store provider.
  STDMETHOD(CopyMessages)(LPENTRYLIST lpMsgList, LPCIID lpInterface, LPVOID lpDestFolder, ULONG_PTR ulUIParam,
                          LPMAPIPROGRESS lpProgress, ULONG ulFlags) PURE;
  // Some messages may be deleted and others not. MAPI reports that with MAPI_W_PARTIAL_COMPLETION,
  // which passes SUCCEEDED, so compare the code itself where it matters.
  STDMETHOD(DeleteMessages)(LPENTRYLIST lpMsgList, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress, ULONG ulFlags) PURE;
  STDMETHOD(CreateFolder)(ULONG ulFolderType, LPTSTR lpszFolderName, LPTSTR lpszFolderComment, LPCIID lpInterface,
                          ULONG ulFlags, LPMAPIFOLDER* lppFolder) PURE;
  // Only FOLDER_MOVE within one store is offered; a moved folder keeps its entry id.
  STDMETHOD(CopyFolder)(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, LPVOID lpDestFolder,
                        LPTSTR lpszNewFolderName, ULONG_PTR ulUIParam, LPMAPIPROGRESS lpProgress, ULONG ulFlags) PURE;

 protected:
  ~IMAPIFolder() = default;
};

struct IMessage : IMAPIProp {
  STDMETHOD(GetAttachmentTable)(ULONG ulFlags, LPMAPITABLE* lppTable) PURE;
  // ulAttachmentNum is the number held in the attachment table's PR_ATTACH_NUM column, not a row
  // position; the two can differ once an attachment has been deleted.
  STDMETHOD(OpenAttach)(ULONG ulAttachmentNum, LPCIID lpInterface, ULONG ulFlags, LPATTACH* lppAttach) PURE;
  STDMETHOD(CreateAttach)(LPCIID lpInterface, ULONG ulFlags, ULONG* lpulAttachmentNum, LPATTACH* lppAttach) PURE;
  STDMETHOD(GetRecipientTable)(ULONG ulFlags, LPMAPITABLE* lppTable) PURE;
  // With no flag set, lpMods replaces the whole recipient list; the flags select adding, changing
  // or removing single rows.
  STDMETHOD(ModifyRecipients)(ULONG ulFlags, LPADRLIST lpMods) PURE;
  STDMETHOD(SubmitMessage)(ULONG ulFlags) PURE;
  STDMETHOD(SetReadFlag)(ULONG ulFlags) PURE;

 protected:
  ~IMessage() = default;
};

// Adds no methods to IMAPIProp, but being a type of its own gives it a separate interface id and
// keeps its pointers from mixing with other property objects.
struct IAttach : IMAPIProp {
 protected:
  ~IAttach() = default;
};

struct IMailUser : IMAPIProp {
 protected:
  ~IMailUser() = default;
};
using LPMAILUSER = IMailUser*;

struct IProfSect : IMAPIProp {
 protected:
  ~IProfSect() = default;
};

struct IMsgStore : IMAPIProp {
  // The number returned in lpulConnection is the only handle to this registration, so keep it for
  // Unadvise on the same store. Notifications may arrive on another thread, so the sink must be
  // ready before this call.
  STDMETHOD(Advise)(ULONG cbEntryID, LPENTRYID lpEntryID, ULONG ulEventMask, LPMAPIADVISESINK lpAdviseSink,
                    ULONG* lpulConnection) PURE;
  STDMETHOD(Unadvise)(ULONG ulConnection) PURE;
  // Two entry ids can differ in their bytes and still name the same object, so memcmp is not
  // enough. The answer is in lpulResult; the HRESULT only says whether the comparison worked.
  STDMETHOD(CompareEntryIDs)(ULONG cbEntryID1, LPENTRYID lpEntryID1, ULONG cbEntryID2, LPENTRYID lpEntryID2,
                             ULONG ulFlags, ULONG* lpulResult) PURE;
  STDMETHOD(OpenEntry)(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags, ULONG* lpulObjType,
                       LPUNKNOWN* lppUnk) PURE;
  STDMETHOD(GetReceiveFolder)(LPTSTR lpszMessageClass, ULONG ulFlags, ULONG* lpcbEntryID, LPENTRYID* lppEntryID,
                              LPTSTR* lppszExplicitClass) PURE;
  STDMETHOD(StoreLogoff)(ULONG* lpulFlags) PURE;

 protected:
  ~IMsgStore() = default;
};
using LPMDB = IMsgStore*;

struct IExchangeManageStore : IUnknown {
  // Both names are 8-bit strings whatever the flags. The entry id it builds is meant for
  // IMAPISession::OpenMsgStore, which then opens that mailbox.
  STDMETHOD(CreateStoreEntryID)(LPSTR lpszMsgStoreDN, LPSTR lpszMailboxDN, ULONG ulFlags, ULONG* lpcbEntryID,
                                LPENTRYID* lppEntryID) PURE;

 protected:
  ~IExchangeManageStore() = default;
};

struct IAddrBook : IMAPIProp {
  STDMETHOD(OpenEntry)(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags, ULONG* lpulObjType,
                       LPUNKNOWN* lppUnk) PURE;
  STDMETHOD(CompareEntryIDs)(ULONG cbEntryID1, LPENTRYID lpEntryID1, ULONG cbEntryID2, LPENTRYID lpEntryID2,
                             ULONG ulFlags, ULONG* lpulResult) PURE;
  STDMETHOD(CreateOneOff)(LPTSTR lpszName, LPTSTR lpszAdrType, LPTSTR lpszAddress, ULONG ulFlags, ULONG* lpcbEntryID,
                          LPENTRYID* lppEntryID) PURE;
  // Works in place: resolved entries in lpAdrList get new property arrays, so pointers taken into
  // the old arrays must not be used afterwards.
  STDMETHOD(ResolveName)(ULONG_PTR ulUIParam, ULONG ulFlags, LPTSTR lpszNewEntryTitle, LPADRLIST lpAdrList) PURE;

 protected:
  ~IAddrBook() = default;
};
using LPADRBOOK = IAddrBook*;

struct IMsgServiceAdmin : IUnknown {
  STDMETHOD(GetLastError)(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) PURE;
  STDMETHOD(GetMsgServiceTable)(ULONG ulFlags, LPMAPITABLE* lppTable) PURE;
  // Does not return the new service's id. A caller finds it in the table from GetMsgServiceTable
  // and passes it to ConfigureMsgService.
  STDMETHOD(CreateMsgService)(LPTSTR lpszService, LPTSTR lpszDisplayName, ULONG_PTR ulUIParam, ULONG ulFlags) PURE;
  STDMETHOD(DeleteMsgService)(LPMAPIUID lpUID) PURE;
  STDMETHOD(ConfigureMsgService)(LPMAPIUID lpUID, ULONG_PTR ulUIParam, ULONG ulFlags, ULONG cValues,
                                 LPSPropValue lpProps) PURE;
  STDMETHOD(OpenProfileSection)(LPMAPIUID lpUID, LPCIID lpInterface, ULONG ulFlags, LPPROFSECT* lppProfSect) PURE;

 protected:
  ~IMsgServiceAdmin() = default;
};

struct IProfAdmin : IUnknown {
  STDMETHOD(GetLastError)(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) PURE;
  STDMETHOD(GetProfileTable)(ULONG ulFlags, LPMAPITABLE* lppTable) PURE;
  STDMETHOD(CreateProfile)(LPTSTR lpszProfileName, LPTSTR lpszPassword, ULONG_PTR ulUIParam, ULONG ulFlags) PURE;
  STDMETHOD(DeleteProfile)(LPTSTR lpszProfileName, ULONG ulFlags) PURE;
  STDMETHOD(RenameProfile)(LPTSTR lpszOldProfileName, LPTSTR lpszOldPassword, LPTSTR lpszNewProfileName,
                           ULONG_PTR ulUIParam, ULONG ulFlags) PURE;
  STDMETHOD(AdminServices)(LPTSTR lpszProfileName, LPTSTR lpszPassword, ULONG_PTR ulUIParam, ULONG ulFlags,
                           LPSERVICEADMIN* lppServiceAdmin) PURE;

 protected:
  ~IProfAdmin() = default;
};
using LPPROFADMIN = IProfAdmin*;

struct IMAPISession : IUnknown {
  STDMETHOD(GetLastError)(HRESULT hResult, ULONG ulFlags, LPMAPIERROR* lppMAPIError) PURE;
  STDMETHOD(GetMsgStoresTable)(ULONG ulFlags, LPMAPITABLE* lppTable) PURE;
  STDMETHOD(OpenMsgStore)(ULONG_PTR ulUIParam, ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags,
                          LPMDB* lppMDB) PURE;
  STDMETHOD(OpenAddressBook)(ULONG_PTR ulUIParam, LPCIID lpInterface, ULONG ulFlags, LPADRBOOK* lppAdrBook) PURE;
  STDMETHOD(OpenEntry)(ULONG cbEntryID, LPENTRYID lpEntryID, LPCIID lpInterface, ULONG ulFlags, ULONG* lpulObjType,
                       LPUNKNOWN* lppUnk) PURE;
  STDMETHOD(CompareEntryIDs)(ULONG cbEntryID1, LPENTRYID lpEntryID1, ULONG cbEntryID2, LPENTRYID lpEntryID2,
                             ULONG ulFlags, ULONG* lpulResult) PURE;
  // Takes no profile name, unlike IProfAdmin::AdminServices, because it works on the profile this
  // session is logged on to.
  STDMETHOD(AdminServices)(ULONG ulFlags, LPSERVICEADMIN* lppServiceAdmin) PURE;
  STDMETHOD(Logoff)(ULONG_PTR ulUIParam, ULONG ulFlags, ULONG ulReserved) PURE;

 protected:
  ~IMAPISession() = default;
};
using LPMAPISESSION = IMAPISession*;

// Each pair binds a type to its id, so the two must match; note that IAttach goes with
// IID_IAttachment.
QV_INTERFACE_ID(IMAPISession, IID_IMAPISession)
QV_INTERFACE_ID(IMAPITable, IID_IMAPITable)
QV_INTERFACE_ID(IMAPIAdviseSink, IID_IMAPIAdviseSink)
QV_INTERFACE_ID(IMAPIProp, IID_IMAPIProp)
QV_INTERFACE_ID(IProfSect, IID_IProfSect)
QV_INTERFACE_ID(IMsgStore, IID_IMsgStore)
QV_INTERFACE_ID(IMessage, IID_IMessage)
QV_INTERFACE_ID(IAttach, IID_IAttachment)
QV_INTERFACE_ID(IAddrBook, IID_IAddrBook)
QV_INTERFACE_ID(IMailUser, IID_IMailUser)
QV_INTERFACE_ID(IMAPIContainer, IID_IMAPIContainer)
QV_INTERFACE_ID(IMAPIFolder, IID_IMAPIFolder)
QV_INTERFACE_ID(IProfAdmin, IID_IProfAdmin)
QV_INTERFACE_ID(IMsgServiceAdmin, IID_IMsgServiceAdmin)
QV_INTERFACE_ID(IExchangeManageStore, IID_IExchangeManageStore)
