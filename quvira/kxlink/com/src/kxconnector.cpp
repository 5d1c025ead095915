// The KxConnector object: inbound calls converted to narrow text and handed to its link, and
// the voice data read from the client's stream.
#include "kxcom/kxconnector.h"

#include <cstring>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "com/objidl.h"
#include "com/ptr.h"
#include "kxcom/kxtext.h"
#include "kxlink/remote_file.h"
#include "win32/codepage.h"

// Turns a client's COM calls into calls on the one link that the object owns. The constructor only
// adds the connection point; FinalConstruct creates and starts the link, where a failure can still
// be reported. Inbound methods pass narrow copies that live only until the method returns, and
// answer S_OK whatever the link does with the call. At the end FinalRelease detaches the link,
// which may wait for firings, and so Release moves to another thread when it is called on one of
// the link's own.
CKxConnector::CKxConnector() : CProxy_IqKxConnectorEvents(this), m_pLink(nullptr) {
  AddConnectionPoint(&m_cpEvents);
}

HRESULT CKxConnector::FinalConstruct() {
  m_pLink = new (std::nothrow) CKxConnectorCOM(this);
  if (!m_pLink) return E_OUTOFMEMORY;
  if (!m_pLink->Start()) {
    // Drops the only reference, and the pointer is cleared so that Release and FinalRelease do not
    // touch a link that is gone.
    m_pLink->Release();
    m_pLink = nullptr;
    return E_FAIL;
  }
  return S_OK;
}

STDMETHODIMP_(ULONG) CKxConnector::Release() {
  CKxConnectorCOM* pLink = m_pLink;  // a reference is held: FinalRelease has not run
  if (!pLink || !pLink->IsLinkThread()) return Base::Release();
  try {
    // The caller's reference passes to the new thread, so the object stays alive until
    // Base::Release runs there. The thread is detached because waiting for it here would bring
    // back the wait that it avoids.
    std::thread([this] { Base::Release(); }).detach();
    return 1;
  } catch (const std::system_error&) {
    return Base::Release();
  }
}

void CKxConnector::FinalRelease() {
  if (CKxConnectorCOM* pLink = m_pLink) {
    m_pLink = nullptr;
    // Detach comes before the release because others may still hold the link: afterwards it has no
    // pointer to this object and no firing is using it.
    pLink->Detach();
    pLink->Release();
  }
}

STDMETHODIMP CKxConnector::Greeting(BSTR szKxUnitName, BSTR szKxAdminDomain, BSTR szKxAdminLogin,
                                    BSTR szKxAdminPassword) {
  if (!m_pLink) return S_OK;
  kxcom::CNarrowText unit(szKxUnitName, CP_THREAD_ACP);
  kxcom::CNarrowText domain(szKxAdminDomain, CP_THREAD_ACP);
  kxcom::CNarrowText login(szKxAdminLogin, CP_THREAD_ACP);
  kxcom::CNarrowText password(szKxAdminPassword, CP_THREAD_ACP);  // wiped when it goes
  m_pLink->Greeting(unit.c_str(), domain.c_str(), login.c_str(), password.c_str());
  return S_OK;
}

STDMETHODIMP CKxConnector::RegisterUser(BSTR szUserName, BSTR szDomainUserName) {
  if (!m_pLink) return S_OK;
  kxcom::CNarrowText user(szUserName, CP_THREAD_ACP);
  kxcom::CNarrowText domainUser(szDomainUserName, CP_THREAD_ACP);
  m_pLink->RegisterUser(user.c_str(), domainUser.c_str());
  return S_OK;
}

STDMETHODIMP CKxConnector::UserUnavailable(BSTR szUserName, tagUSER_UNAVAILABLE_REASON nReason) {
  if (!m_pLink) return S_OK;
  kxcom::CNarrowText user(szUserName, CP_THREAD_ACP);
  m_pLink->UserUnavailable(user.c_str(), nReason);
  return S_OK;
}

STDMETHODIMP CKxConnector::VoiceMailInfo(BSTR szUserName, LONG rMailID, LONG nSequnce, tagVM_STATE nState,
                                         BSTR szUserData) {
  if (!m_pLink) return S_OK;
  kxcom::CNarrowText user(szUserName, CP_THREAD_ACP);
  kxcom::CNarrowText data(szUserData, CP_THREAD_ACP);
  m_pLink->VoiceMailInfo(user.c_str(), rMailID, nSequnce, nState, data.c_str());
  return S_OK;
}

STDMETHODIMP CKxConnector::NoMoreVoiceMails(BSTR szUserName) {
  if (!m_pLink) return S_OK;
  kxcom::CNarrowText user(szUserName, CP_THREAD_ACP);
  m_pLink->NoMoreVoiceMails(user.c_str());
  return S_OK;
}

STDMETHODIMP CKxConnector::VoiceData(BSTR szUserName, LONG rID, BSTR szSubject, DATE dateReceived, BSTR szMsgText,
                                     tagMSG_IMPORTANCE nImportance, tagMSG_SENSITIVITY nSensetivity,
                                     tagMSG_TYPE nMsgType, IUnknown* pBinary) {
  // Nothing is read for a link whose greeting has not passed: the call would be dropped.
  if (!m_pLink || !m_pLink->IsGreeted()) return S_OK;
  BYTE* pData = nullptr;
  ULONG cbData = 0;
  // A stream that cannot be read does not stop the message: it goes to the link with a null block
  // and size 0.
  ReadBinary(pBinary, &pData, &cbData);
  kxcom::CNarrowText user(szUserName, CP_THREAD_ACP);
  kxcom::CNarrowText subject(szSubject, CP_THREAD_ACP);
  kxcom::CNarrowText text(szMsgText, CP_THREAD_ACP);
  // The link owns the block from here on.
  m_pLink->VoiceData(user.c_str(), rID, subject.c_str(), dateReceived, text.c_str(), nImportance, nSensetivity,
                     nMsgType, cbData, pData);
  return S_OK;
}

void CKxConnector::ReadBinary(IUnknown* pBinary, BYTE** ppData, ULONG* pcbData) {
  *ppData = nullptr;
  *pcbData = 0;
  if (!pBinary) return;
  com::ComPtr<IStream> spStream;
  if (pBinary->QueryInterface(IID_IStream, spStream.ReleaseAndGetVoid()) != S_OK || !spStream) return;

  LARGE_INTEGER zero{};
  ULARGE_INTEGER size{};
  // The end position gives the size. The second seek makes the reading start at the first byte,
  // wherever the client left the position.
  if (spStream->Seek(zero, STREAM_SEEK_END, &size) != S_OK) return;
  if (spStream->Seek(zero, STREAM_SEEK_SET, nullptr) != S_OK) return;
  // Compared in 64 bits before the cast, which would otherwise cut a size of 4 GB + 1 byte down to
  // 1.
  if (size.QuadPart > kMaxVoiceFileBytes) return;
  const ULONG cb = static_cast<ULONG>(size.QuadPart);
  // Blocks of at most kReadBlock; the buffer doubles (up to the size) only as bytes arrive.
  BYTE* pData = nullptr;
  ULONG cbHave = 0, cbRoom = 0;
  bool bWhole = true;
  while (cbHave < cb) {
    const ULONG cbAsk = cb - cbHave < kReadBlock ? cb - cbHave : kReadBlock;
    if (cbRoom - cbHave < cbAsk) {
      // For 200000 bytes the room grows from 65536 to 131072 and then to 200000, since doubling
      // 131072 would pass the size. A 100-byte stream starts at 65536 and is cut to 100 below.
      // Testing against cb / 2 first also keeps the doubling from overflowing.
      ULONG cbNew = cbRoom ? cbRoom : kReadBlock;
      while (cbNew - cbHave < cbAsk && cbNew < cb) cbNew = cbNew > cb / 2 ? cb : cbNew * 2;
      if (cbNew > cb) cbNew = cb;
      // A block the process cannot have is no data, as a short read is.
      auto* pNew = static_cast<BYTE*>(::operator new(cbNew, std::nothrow));
      if (!pNew) {
        bWhole = false;
        break;
      }
      if (cbHave) std::memcpy(pNew, pData, cbHave);
      ::operator delete(pData);
      pData = pNew;
      cbRoom = cbNew;
    }
    ULONG cbRead = 0;
    // Fewer bytes than asked are fine, and the loop asks for the rest. Zero bytes with S_OK would
    // make it run forever, and a count above cbAsk would carry cbHave past the room.
    if (spStream->Read(pData + cbHave, cbAsk, &cbRead) != S_OK || cbRead == 0 || cbRead > cbAsk) {
      bWhole = false;
      break;
    }
    cbHave += cbRead;
  }
  if (!bWhole) {
    ::operator delete(pData);
    return;
  }
  // Only a size of 0 gets here without a block. The one byte lets the caller tell an empty stream
  // (a block, size 0) from an unusable one (no block).
  if (!pData) pData = static_cast<BYTE*>(::operator new(1, std::nothrow));  // an empty stream
  if (!pData) return;
  *ppData = pData;
  *pcbData = cb;
}
