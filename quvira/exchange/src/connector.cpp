// The connector's life cycle: creation from the instance's profiles, MAPI start and end of the
// worker, logon and logoff, the reactions to a loss and a return of the mail server's services,
// and the opening of stores.
#include <cstring>
#include <new>

#include "com/combase.h"
#include "exchange/autodelete.h"
#include "exchange/connector.h"
#include "exchange/mailbox.h"
#include "exchange/mapiptr.h"
#include "host/critsec.h"
#include "host/module.h"
#include "host/tracelog.h"
#include "host/userdatastg.h"
#include "mapi/mapi.h"
#include "registry/registry.h"
#include "win32/codepage.h"
#include "win32/format.h"
#include "win32/module.h"

namespace {

// The sender of every voice-mail message; replies to it go nowhere.
constexpr const WCHAR* kNoReplyAddress = u"do-not-reply@veltrane.invalid";
// MAPI_LOGON_UI is not among the bits, so a profile that cannot log on fails instead of opening a
// dialog on the worker.
constexpr ULONG kLogonFlags = 0x8000803A;  // UNICODE | NO_MAIL | EXTENDED | EXPLICIT_PROFILE | ALLOW_OTHERS | NEW_SESSION
constexpr size_t kStateChars = 100;        // including the terminator

// A string value of a property, 8-bit ones through the thread's ANSI code page. A PT_ERROR value
// gives the error it carries; any other type E_FAIL.
HRESULT StringValue(const SPropValue* pValue, std::u16string& str) {
  // Missing text gives an empty string and S_OK. A PT_ERROR value that is not itself a failure
  // code becomes E_FAIL, so a caller testing FAILED never takes it for a string.
  switch (PROP_TYPE(pValue->ulPropTag)) {
    case PT_STRING8:
      str = pValue->Value.lpszA ? win32::FromAnsi(pValue->Value.lpszA) : std::u16string();
      return S_OK;
    case PT_UNICODE:
      str = pValue->Value.lpszW ? pValue->Value.lpszW : u"";
      return S_OK;
    case PT_ERROR:
      return FAILED(pValue->Value.err) ? pValue->Value.err : E_FAIL;
    default:
      return E_FAIL;
  }
}

HRESULT GetStringProp(IMAPIProp* pProp, ULONG ulTag, std::u16string& str) {
  MapiBufferPtr<SPropValue> pValue;
  HRESULT hr = HrGetOneProp(pProp, ulTag, &pValue);
  if (FAILED(hr)) return hr;
  return StringValue(pValue.get(), str);
}

std::u16string FormatState(UINT nStringId, std::span<const win32::FmtArg> args) {
  std::u16string strFormat = MakeResourceString(nStringId);
  WCHAR buf[kStateChars];
  win32::FormatResult r = win32::VFormatW(buf, kStateChars, strFormat.c_str(), args);
  return std::u16string(buf, r.length);
}

template <class... A>
std::u16string StateText(UINT nStringId, const A&... a) {
  // One spare element keeps the array from having zero length: StateText(118) builds one and
  // passes a span of 0, StateText(119, hr) builds two and passes a span of 1.
  const win32::FmtArg args[sizeof...(A) + 1] = {win32::FmtArg(a)..., win32::FmtArg(0)};
  return FormatState(nStringId, std::span<const win32::FmtArg>(args, sizeof...(A)));
}

}  // namespace

std::u16string MakeResourceString(UINT nId) {
  std::u16string str;
  if (!LoadResourceString(str, nId)) str.clear();
  return str;
}

// ---- construction and reference count

CExConnector::CExConnector(const WCHAR* szProfileName)
    : m_nRefCount(1),
      m_strProfile(szProfileName ? szProfileName : u""),
      m_bServicesUnavailable(false),
      m_bLoggedOn(false),
      m_ulAutoDeleteCnx(0xFFFFFFFF),
      m_bRemoving(false),
      m_nJobType(0),
      m_nJobMailId(0),
      m_dwJobTicks(0),
      m_bInProcess(false),
      m_bComInitialized(false),
      m_bMapiInitialized(false),
      m_bLogonTried(false) {
  g_TraceLog.Write(2, u"CExConnector::CExConnector(const wchar_t* szProfileName)=%s\n", m_strProfile);
  // SetState locks this section, so it must exist before the first state is set and may go only in
  // Finalize, as the last step.
  InitializeCriticalSection(&m_csProcessing);
}

void CExConnector::Finalize() {
  // Mailboxes are released by the worker's end; these are left only when it never ran.
  for (CMailboxMap* pMap : {&m_availusers, &m_unavailusers}) {
    for (auto& entry : *pMap) entry.second->Release();
    pMap->clear();
  }
  m_pAdviseStore.Reset();
  m_pOutbox.Reset();
  m_pAddrBook.Reset();
  m_pDefaultStore.Reset();
  m_pSession.Reset();
  DeleteCriticalSection(&m_csProcessing);
}

void CExConnector::SetState(const std::u16string& strText) {
  CCsLock lock(m_csProcessing);
  m_strState = strText;
}

// ---- worker start and end

void CExConnector::StartWorker() {
  g_TraceLog.WriteA(2, "CExConnector::OnStart()");
  // S_FALSE, COM already set up on this thread, counts as success too and needs its
  // CoUninitialize; a refused mode change does not.
  m_bComInitialized = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  // MAPI_NO_COINIT leaves COM to the call above. With MAPI_MULTITHREAD_NOTIFICATIONS the advise
  // sinks are called on a thread of MAPI's own and not through this thread's message loop.
  MAPIINIT_0 init{MAPI_INIT_VERSION, MAPI_MULTITHREAD_NOTIFICATIONS | MAPI_NO_COINIT};
  if (_Module.m_bService) init.ulFlags |= MAPI_NT_SERVICE;
  HRESULT hr = MAPIInitialize(&init);
  m_bMapiInitialized = SUCCEEDED(hr);
  if (FAILED(hr)) g_TraceLog.Write(0, u"MAPIInitialize failed with hr=0x%8.8X", hr);
}

void CExConnector::EndWorker() {
  g_TraceLog.Write(2, u"Profile %ls - shutting down", m_strProfile);
  // Logoff must come first: it moves the users to m_unavailusers and drops the MAPI interfaces,
  // which must be gone before CleanupMapi ends MAPI. With false no user is told.
  Logoff(false);
  CleanupMapi();
}

void CExConnector::CleanupMapi() {
  g_TraceLog.Write(2, u"Clean up mapi");
  for (CMailboxMap* pMap : {&m_availusers, &m_unavailusers}) {
    for (auto& entry : *pMap) entry.second->Release();
    pMap->clear();
  }
  g_TraceLog.Write(2, u"Profile %ls - Uninitializing MAPI", m_strProfile);
  // Only what OnStart set up is undone: a failed MAPIInitialize is not balanced by an end.
  if (m_bComInitialized) CoUninitialize();
  m_bComInitialized = false;
  if (m_bMapiInitialized) MAPIUninitialize();
  m_bMapiInitialized = false;
  g_TraceLog.Write(2, u"Profile %ls - Shut down complete", m_strProfile);
}

// ---- logon and logoff

void CExConnector::ReleaseMapiObjects() {
  // 0xFFFFFFFF marks no advise connection. The store must still be held here, as Unadvise is
  // called through it.
  if (m_pAdviseStore && m_ulAutoDeleteCnx != 0xFFFFFFFF) m_pAdviseStore->Unadvise(m_ulAutoDeleteCnx);
  m_ulAutoDeleteCnx = 0xFFFFFFFF;
  if (m_pSession) m_pSession->Logoff(0, MAPI_LOGOFF_SHARED, 0);
  m_pAdviseStore.Reset();
  m_pOutbox.Reset();
  m_pAddrBook.Reset();
  m_pDefaultStore.Reset();
  // The session goes last, after the objects obtained through it. After a logon m_pAdviseStore and
  // m_pDefaultStore are two references to the same store.
  m_pSession.Reset();
}

// Runs the steps in order on the worker; one that fails sets a state text, puts its error in the
// reply and returns with m_bLoggedOn false. What was opened until then stays open and is dropped
// by the next attempt or by Logoff.
void CExConnector::Logon(CEvent* pRequest) {
  g_TraceLog.WriteA(2, "Logon\n");
  m_bLoggedOn = false;
  // Set before any step can fail: from now on WatchServices acts on a return of the services, even
  // after a failed first attempt.
  m_bLogonTried = true;
  // Starts as success and is overwritten only by a failing step, so the admin mode's early return
  // also answers S_OK.
  CEventReply reply(pRequest, S_OK);

  if (_Module.m_bAdminMode) {
    g_TraceLog.WriteA(2, "Logon _Module.m_bAdminMode");
    SetState(StateText(118));
    // Counts as logged on from here, on the worker: were it marked only by the requester after
    // the answer, the watch's next turn could find it not logged on and log on again.
    m_bLoggedOn = true;
    return;
  }

  // What an earlier attempt left open goes first, so nothing of it leaks into this one.
  ReleaseMapiObjects();
  // ResolveOwnAddress clears it as well, but a step failing before that would otherwise leave the
  // previous logon's address.
  m_strOwnAddress.clear();

  g_TraceLog.Write(2, u"Logon before mapi logon profile=%s", m_strProfile);
  HRESULT hr = MAPILogonEx(0, const_cast<LPTSTR>(m_strProfile.c_str()), nullptr, kLogonFlags, &m_pSession);
  if (hr != S_OK) {
    g_TraceLog.Write(0, u"%ls", m_strProfile);
    SetState(StateText(119, hr));
    reply.m_hr = hr;
    return;
  }

  // Has to run before ResolveAddr, which looks up the m_strProfileUser read here.
  hr = BuildServerDN();
  if (hr != S_OK) {
    g_TraceLog.Write(0, u"Logon FAIL BuildServerDN hr=0x%8.8X", hr);
    SetState(StateText(120, hr));
    reply.m_hr = hr;
    return;
  }

  hr = OpenDefaultMessageStore(m_pSession.Get(), &m_pDefaultStore);
  if (hr != S_OK) {
    g_TraceLog.Write(0, u"Logon FAIL OpenDefaultMessageStore hr=0x%8.8X", hr);
    SetState(StateText(122, hr));
    reply.m_hr = hr;
    return;
  }

  {
    ULONG ulType = 0;
    com::ComPtr<IUnknown> spRoot;
    // A zero-length identifier opens the store's root. The folder itself is not used: the call is
    // a probe, and spRoot is released at the end of the block.
    hr = m_pDefaultStore->OpenEntry(0, nullptr, nullptr, MAPI_BEST_ACCESS, &ulType, &spRoot);
    if (hr != S_OK) {
      g_TraceLog.Write(0, u"Logon FAIL OpenEntry hr=0x%8.8X", hr);
      SetState(StateText(123, hr));
      reply.m_hr = hr;
      return;
    }
  }

  hr = m_pSession->OpenAddressBook(0, nullptr, AB_NO_DIALOG, &m_pAddrBook);
  // Only a real failure stops here. OpenAddressBook may return a warning when some provider did
  // not load and still give a usable address book; that case is just traced.
  if (FAILED(hr)) {
    g_TraceLog.Write(0, u"Logon FAIL OpenAddressBook hr=0x%8.8X", hr);
    SetState(StateText(124, hr));
    reply.m_hr = hr;
    return;
  }
  if (hr != S_OK) g_TraceLog.Write(0, u"MSG_OPENADDRESSBOOK_NOT_S_OK %ls", m_strProfile);

  WCHAR szSender[100];
  int nSender = LoadStringW(GetModuleHandleW(nullptr), 103, szSender, 100);
  m_strSenderName = nSender > 0 ? std::u16string(szSender, static_cast<size_t>(nSender)) : MakeResourceString(125);

  {
    ULONG cbOneOff = 0;
    MapiBufferPtr<ENTRYID> pOneOff;
    hr = m_pAddrBook->CreateOneOff(const_cast<LPTSTR>(m_strSenderName.c_str()), const_cast<LPTSTR>(u"SMTP"),
                                   const_cast<LPTSTR>(kNoReplyAddress), MAPI_UNICODE, &cbOneOff, &pOneOff);
    if (FAILED(hr)) {
      g_TraceLog.Write(0, u"Logon FAIL CreateOneOff hr=0x%8.8X", hr);
      SetState(StateText(126, hr));
      reply.m_hr = hr;
      return;
    }
    m_eidOneOff.Set(reinterpret_cast<const BYTE*>(pOneOff.get()), cbOneOff);
    // FLATENTRYLIST {cEntries 1, cbEntries} and one FLATENTRY {cb, bytes}: cb + 12 bytes.
    const ULONG cb = m_eidOneOff.cb;
    // With cb = 100 this allocates 112 bytes: 4 for cEntries, 4 for cbEntries, 4 for the entry's
    // own length and 100 for the identifier.
    auto* pList = static_cast<FLATENTRYLIST*>(::operator new(cb + 12));
    pList->cEntries = 1;
    // Counts the entry with its length field but not the list's header: 104 for a cb of 100.
    pList->cbEntries = cb + 4;
    std::memcpy(pList->abEntries, &cb, sizeof(cb));
    if (cb) std::memcpy(pList->abEntries + 4, m_eidOneOff.bytes, cb);
    m_pReplyTo.reset(pList);
  }

  hr = ResolveAddr();
  if (hr != S_OK) {
    g_TraceLog.Write(0, u"Logon FAIL ResolveAddr hr=0x%8.8X", hr);
    SetState(StateText(127, hr));
    reply.m_hr = hr;
    return;
  }

  {
    // Starts with one reference, which belongs to this block and is given up whether or not Advise
    // succeeds. The sink works on m_pAdviseStore, set by ResolveAddr just before.
    CAutoDeleteSink* pSink = new CAutoDeleteSink(m_pAdviseStore.Get());
    ULONG ulCnx = 0;
    hr = m_pAdviseStore->Advise(0, nullptr, fnevNewMail, pSink, &ulCnx);
    pSink->Release();  // the store keeps its own reference
    // Not fatal: the logon goes on and new messages are merely not deleted. The marker keeps
    // ReleaseMapiObjects from calling Unadvise for a connection that does not exist.
    if (FAILED(hr)) {
      g_TraceLog.Write(0, u"Unable install auto remover advise sink hr=0x%8.8X", hr);
      m_ulAutoDeleteCnx = 0xFFFFFFFF;
    } else {
      m_ulAutoDeleteCnx = ulCnx;
      MapiBufferPtr<SPropValue> pSpeed;
      HrGetOneProp(m_pAdviseStore.Get(), PR_TEST_LINE_SPEED, &pSpeed);
    }
  }

  g_TraceLog.Write(2, u"Logon FINISHED");
  m_bServicesUnavailable = false;
  // Set only after the last step, as WatchServices and OnExchangeBack take this flag, and not the
  // reply, as the sign of success.
  m_bLoggedOn = true;
  SetState(StateText(128));
}

HRESULT CExConnector::BuildServerDN() {
  com::ComPtr<IMsgServiceAdmin> spAdmin;
  HRESULT hr = m_pSession->AdminServices(0, &spAdmin);
  if (FAILED(hr)) return hr;
  com::ComPtr<IProfSect> spSection;
  hr = spAdmin->OpenProfileSection(pbGlobalProfileSectionGuid, nullptr, 0, &spSection);
  if (FAILED(hr)) return hr;

  std::u16string strHome;
  hr = GetStringProp(spSection.Get(), PR_PROFILE_HOME_SERVER, strHome);
  if (FAILED(hr)) return hr;
  m_strHomeServer = strHome;
  // A home server named MAIL1 gives /CN=Configuration/CN=Servers/CN=MAIL1/CN=Microsoft Private
  // MDB.
  m_strServerDN = u"/CN=Configuration/CN=Servers/CN=" + strHome + u"/CN=Microsoft Private MDB";

  hr = GetStringProp(spSection.Get(), PR_PROFILE_USER, m_strProfileUser);
  if (FAILED(hr)) return hr;
  // A plain S_OK and not hr, because Logon would treat any other success code as a failure.
  return S_OK;
}

HRESULT CExConnector::ResolveAddr() {
  m_pAdviseStore = m_pDefaultStore;

  SizedSPropTagArray(1, tags) = {1, {PR_IPM_OUTBOX_ENTRYID}};
  ULONG cValues = 0;
  MapiBufferPtr<SPropValue> pValues;
  HRESULT hr = m_pAdviseStore->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), MAPI_UNICODE, &cValues, &pValues);
  if (FAILED(hr)) return hr;
  if (!pValues || cValues < 1) return E_UNEXPECTED;
  // GetProps can succeed and still report a missing property as a PT_ERROR value, so the type must
  // be checked before Value.bin is read.
  if (PROP_TYPE(pValues.get()[0].ulPropTag) == PT_ERROR) {
    SCODE err = pValues.get()[0].Value.err;
    return FAILED(err) ? err : E_UNEXPECTED;
  }
  if (PROP_TYPE(pValues.get()[0].ulPropTag) != PT_BINARY) return E_UNEXPECTED;
  m_eidOutbox = pValues.get()[0].Value.bin;

  ULONG ulType = 0;
  com::ComPtr<IUnknown> spOutbox;
  hr = m_pSession->OpenEntry(m_eidOutbox.cb, m_eidOutbox.EntryId(), nullptr, MAPI_MODIFY, &ulType, &spOutbox);
  if (FAILED(hr)) return hr;
  // No interface was asked for, so MAPI gave the object's default one; only this check makes the
  // cast to IMAPIFolder below valid.
  if (ulType != MAPI_FOLDER) return MAPI_E_INVALID_OBJECT;
  m_pOutbox = com::ComPtr<IMAPIFolder>::Attach(static_cast<IMAPIFolder*>(spOutbox.Detach()));

  ResolveOwnAddress();
  return S_OK;
}

void CExConnector::ResolveOwnAddress() {
  // The address the profile's user resolves to; a user resolving to it is refused later.
  m_strOwnAddress.clear();
  if (!m_pAddrBook || m_strProfileUser.empty()) return;
  AdrListPtr pList;
  // With the = prefix Exchange matches the name exactly: box1 does not also find box10.
  if (FAILED(NewResolveList(u"=" + m_strProfileUser, pList))) return;
  if (m_pAddrBook->ResolveName(0, MAPI_UNICODE, nullptr, pList.get()) != S_OK || pList->cEntries != 1) return;
  const ADRENTRY& entry = pList->aEntries[0];
  for (ULONG i = 0; i < entry.cValues; ++i) {
    // The whole tag is compared, type included, so an entry reporting the address as PT_ERROR is
    // passed over and its lpszW is not read.
    if (entry.rgPropVals[i].ulPropTag == PR_EMAIL_ADDRESS_W && entry.rgPropVals[i].Value.lpszW)
      m_strOwnAddress = entry.rgPropVals[i].Value.lpszW;
  }
  g_TraceLog.Write(2, u"Profile %ls resolves to %ls", m_strProfile, m_strOwnAddress);
}

void CExConnector::Logoff(bool bNotify) {
  for (auto& entry : m_availusers) {
    CMailbox* pMailbox = entry.second;
    pMailbox->Uninitialize();
    if (bNotify) SendUserUnavailable(entry.first.c_str(), UUR_EXCHANGE_PROBLEM);
    g_TraceLog.Write(2, u"Logoff, new user unavailable =%s", entry.first);
    // The reference moves with the pointer to m_unavailusers. If the name is already there,
    // emplace keeps the old entry and this mailbox's reference is released, or it would leak.
    if (!m_unavailusers.emplace(entry.first, pMailbox).second) pMailbox->Release();
  }
  m_availusers.clear();

  g_TraceLog.Write(2, u"Before unadvise logoff");
  if (m_pAdviseStore && m_ulAutoDeleteCnx != 0xFFFFFFFF) m_pAdviseStore->Unadvise(m_ulAutoDeleteCnx);
  // ReleaseMapiObjects makes the same test; resetting the marker here keeps it from a second
  // Unadvise.
  m_ulAutoDeleteCnx = 0xFFFFFFFF;
  g_TraceLog.Write(2, u"After unadvise logoff");
  ReleaseMapiObjects();

  m_bLoggedOn = false;
  m_strLastChecked.clear();
  g_TraceLog.Write(2, u"Profile %ls - Logged off", m_strProfile);
}

// ---- loss and return of the services

DWORD CExConnector::WatchServices(HANDLE hSemaphore) {
  g_TraceLog.WriteA(2, "CExConnector::OnWait\n");
  bool bAvailable = CheckExchangeServices();
  // Stays WAIT_TIMEOUT when the turn is spent on a loss or a successful return, so the caller sees
  // no event to take.
  DWORD dwWait = WAIT_TIMEOUT;
  if (!m_bLogonTried) {
    // The first logon is the creator's request, already queued or on its way: no return of the
    // services is acted on before it, so the profile is not logged on twice at start.
    dwWait = CEventQueue::OnWait(hSemaphore);
  } else if (m_bLoggedOn && bAvailable) {
    dwWait = CEventQueue::OnWait(hSemaphore);
  } else if (m_bLoggedOn) {
    OnExchangeLoss();
  } else if (bAvailable) {
    if (!OnExchangeBack()) dwWait = WaitForSingleObject(hSemaphore, kLogonRetryWait);
  } else {
    bool bBackFailed = false;
    for (;;) {
      // The delay follows the last result: kServicesRetryWait while the services are away,
      // kLogonRetryWait after they were back but the logon failed. Once they are away again the
      // first delay returns, as the flag is cleared each time round.
      dwWait = WaitForSingleObject(hSemaphore, bBackFailed ? kLogonRetryWait : kServicesRetryWait);
      if (dwWait != WAIT_TIMEOUT) break;  // an event, Stop, or a wait that failed
      bBackFailed = false;
      if (CheckExchangeServices()) {
        if (OnExchangeBack()) break;
        bBackFailed = true;
      }
    }
    g_TraceLog.Write(0, u"service stopped or we are logged in back to server");
  }
  g_TraceLog.Write(2, u"CExConnector::OnWait Done");
  return dwWait;
}

void CExConnector::OnExchangeLoss() {
  g_TraceLog.Write(2, u"Exchange loss detected");
  SetState(StateText(121, m_strHomeServer));
  SendLogMessage(nullptr, 0, 117, m_strProfile);
  SendLogMessage(nullptr, 12, 141);
  Logoff(true);
}

bool CExConnector::OnExchangeBack() {
  g_TraceLog.Write(2, u"Exchange back detected\n");
  SendLogMessage(nullptr, 2, 114, m_strProfile);
  CEvent* pEvent = new CEvent(VLBE_INITIALIZE, true);
  Logon(pEvent);
  // Logon has already run on this thread, so there is nothing left to wait for; hr serves only the
  // failure message below.
  HRESULT hr = pEvent->Wait(0);
  bool bResult = false;
  if (m_bLoggedOn) {
    g_TraceLog.Write(2, u"Login back to exchange server with profile=%s", m_strProfile);
    SendLogMessage(nullptr, 11, 115, m_strProfile);
    ReconnectUsers();
    bResult = true;
  } else {
    SendLogMessage(nullptr, 0, 116, m_strProfile, hr);
    Logoff(false);
  }
  pEvent->Release();
  return bResult;
}

// ---- creation

HRESULT InitConnectors() {
  std::u16string strKey = u"Software\\TARVIX\\Veltrane\\Services\\";
  strKey += _Module.m_szServiceName;
  strKey += u"\\Profiles";
  HKEY hKey = nullptr;
  LONG lResult = RegOpenKeyExW(HKEY_LOCAL_MACHINE, strKey.c_str(), 0, KEY_READ, &hKey);
  // An instance without a Profiles key has no profiles, which is no error.
  if (lResult == ERROR_FILE_NOT_FOUND) return S_OK;
  if (lResult != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<DWORD>(lResult));
  for (DWORD dwIndex = 0;; ++dwIndex) {
    WCHAR szName[260];
    // In and out: the buffer size on entry, the name's length on return. Set anew each round, else
    // a 5-character name would leave 5 as the next size.
    DWORD cchName = 260;
    if (RegEnumKeyExW(hKey, dwIndex, szName, &cchName, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    g_TraceLog.Write(2, u"Loading Profile %s...\n", szName);
    // The result is ignored, so one profile that fails does not keep the others from loading.
    LoadProfile(szName);
  }
  RegCloseKey(hKey);
  return S_OK;
}

HRESULT LoadProfile(const WCHAR* szProfileName) {
  CExConnector* pConnector = new CExConnector(szProfileName);
  bool bOk = pConnector->Initialize();
  std::u16string strState = pConnector->GetState();
  if (_Module.m_bService) {
    if (bOk)
      g_TraceLog.Write(2, u"Loading Profile %ls succeeded ('%ls')", pConnector->m_strProfile, strState);
    else
      g_TraceLog.Write(0, u"Loading Profile %ls failed ('%ls')", pConnector->m_strProfile, strState);
  }
  g_TraceLog.Write(2, u"Loading Profile %ls %hs ('%ls')", pConnector->m_strProfile, bOk ? "succeeded" : "failed",
                   strState);
  // Drops the reference the constructor started with; the connector lives on only if another was
  // taken meanwhile.
  pConnector->Release();
  return bOk ? S_OK : E_FAIL;
}

// ---- stores

HRESULT OpenDefaultMessageStore(IMAPISession* pSession, IMsgStore** ppStore) {
  com::ComPtr<IMAPITable> spTable;
  HRESULT hr = pSession->GetMsgStoresTable(0, &spTable);
  if (FAILED(hr)) return hr;
  SizedSPropTagArray(1, cols) = {1, {PR_ENTRYID}};
  SPropValue isDefault{};
  isDefault.ulPropTag = PR_DEFAULT_STORE;
  isDefault.Value.b = TRUE;
  SRestriction res{};
  res.rt = RES_PROPERTY;
  res.res.resProperty.relop = RELOP_EQ;
  res.res.resProperty.ulPropTag = PR_DEFAULT_STORE;
  res.res.resProperty.lpProp = &isDefault;
  RowSetPtr pRows;
  hr = HrQueryAllRows(spTable.Get(), reinterpret_cast<LPSPropTagArray>(&cols), &res, nullptr, 0, &pRows);
  if (FAILED(hr)) {
    g_TraceLog.Write(0, u"HrQueryAllRows FAILED hr=0x%8.8X", hr);
    return hr;
  }
  if (!pRows || pRows->cRows == 0 || pRows->aRow[0].cValues < 1) return E_FAIL;
  const SPropValue& eid = pRows->aRow[0].lpProps[0];
  if (PROP_TYPE(eid.ulPropTag) != PT_BINARY) return E_FAIL;  // a PT_ERROR column is no entry id
  hr = pSession->OpenMsgStore(0, eid.Value.bin.cb, reinterpret_cast<LPENTRYID>(eid.Value.bin.lpb), nullptr,
                              MDB_NO_DIALOG | MAPI_BEST_ACCESS, ppStore);
  g_TraceLog.Write(0, u"OpenDefaultMessageStore hr=0x%8.8X", hr);
  return hr;
}

// Opens a mailbox, or the public store when szMailboxDN is null or empty, by having the server
// build a store identifier and opening that. pMDB must offer IExchangeManageStore. *ppStore is
// written only on success.
HRESULT X_HrMailboxLogon(IMAPISession* pSession, IMsgStore* pMDB, const WCHAR* szServerDN, const WCHAR* szMailboxDN,
                         IMsgStore** ppStore) {
  if (!pSession || !pMDB || !szServerDN) {
    g_TraceLog.Write(0, u"failed because ( !lplhSession || !lpMDB || !lpszMsgStoreDN), hr=0x%8.8X", 0);
    return E_INVALIDARG;
  }
  com::ComPtr<IExchangeManageStore> spManage;
  HRESULT hr = pMDB->QueryInterface(IID_IExchangeManageStore, spManage.ReleaseAndGetVoid());
  if (FAILED(hr)) {
    g_TraceLog.Write(0, u"failed after Query, hr=0x%8.8X", hr);
    return E_FAIL;
  }
  ULONG ulFlags = OPENSTORE_USE_ADMIN_PRIVILEGE | OPENSTORE_TAKE_OWNERSHIP;
  bool bPublic = !szMailboxDN || !*szMailboxDN;
  if (bPublic) {
    ulFlags |= OPENSTORE_PUBLIC;
    g_TraceLog.Write(2, u"open public\n");
  }
  // CreateStoreEntryID takes 8-bit, writable strings, hence the converted locals, which must
  // outlive the call.
  std::string strServer = win32::ToAnsi(szServerDN);
  std::string strMailbox = bPublic ? std::string() : win32::ToAnsi(szMailboxDN);
  ULONG cbEid = 0;
  MapiBufferPtr<ENTRYID> pEid;
  hr = spManage->CreateStoreEntryID(strServer.data(), bPublic ? nullptr : strMailbox.data(), ulFlags, &cbEid, &pEid);
  if (FAILED(hr)) {
    g_TraceLog.Write(0, u"failed after CreateStoreEntryID, hr=0x%8.8X", hr);
    return E_FAIL;
  }
  IMsgStore* pStore = nullptr;
  hr = pSession->OpenMsgStore(0, cbEid, pEid.get(), nullptr, MDB_NO_DIALOG | MAPI_BEST_ACCESS | MDB_TEMPORARY | MDB_NO_MAIL,
                              &pStore);
  if (FAILED(hr)) {
    g_TraceLog.Write(0, u"failed after OpenMsgStore, hr=0x%8.8X", hr);
    // A missing mailbox gets its own code so a caller can tell it from other open failures, which
    // become E_FAIL.
    return hr == MAPI_E_NOT_FOUND ? static_cast<HRESULT>(0x800B0001) : E_FAIL;
  }
  // This warning is a success code and passes the FAILED test above; it is treated as a failure
  // here, so the store it may have returned must be released.
  if (hr == MAPI_W_ERRORS_RETURNED) {
    g_TraceLog.Write(0, u"failed after ERROS_RETURNED, hr=0x%8.8X", hr);
    if (pStore) pStore->Release();
    return E_FAIL;
  }
  *ppStore = pStore;
  return hr;
}

HRESULT LogoffStore(IMsgStore* pStore) {
  if (!pStore) return 0;
  // StoreLogoff takes the flags by pointer and can write to them, so they need a variable. The
  // reference to the store stays with the caller.
  ULONG ulFlags = LOGOFF_NO_WAIT;
  return pStore->StoreLogoff(&ulFlags);
}
