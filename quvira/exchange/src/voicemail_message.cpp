// The voice-mail message and its attachment. Every MAPI object opened here is held by a scope
// holder, so a failing step releases what the steps before it opened.
#include "exchange/voicemail.h"

#include <memory>

#include "exchange/mulaw.h"
#include "host/vltypes.h"
#include "mapi/mapi.h"

namespace {

// Builds a voice-mail or fax message in the outbox, saves it and submits it. MakeVoiceMailMessage
// sets the properties and recipients and leaves the data to its attach callback;
// WriteVoiceMailAttachment writes such data into a message as a file named after the mail id. The
// order is fixed: stream, attachment properties, attachment save, then message save and
// submission.
struct ComRelease {
  void operator()(IUnknown* p) const {
    if (p) p->Release();
  }
};
template <class T>
using ComPtr = std::unique_ptr<T, ComRelease>;

// A value other than normal or low becomes high.
LONG ImportanceOf(LONG nImportance) {
  switch (nImportance) {
    case MI_NORMAL:
      return IMPORTANCE_NORMAL;
    case MI_LOW:
      return IMPORTANCE_LOW;
    default:
      return IMPORTANCE_HIGH;
  }
}

// A value outside the three listed ends up at the strictest level.
LONG SensitivityOf(LONG nSensitivity) {
  switch (nSensitivity) {
    case MS_NONE:
      return SENSITIVITY_NONE;
    case MS_PERSONAL:
      return SENSITIVITY_PERSONAL;
    case MS_PRIVATE:
      return SENSITIVITY_PRIVATE;
    default:
      return SENSITIVITY_COMPANY_CONFIDENTIAL;
  }
}

// SPropValue wants a non-const pointer although SetProps only reads the text. The string must live
// until that call is done, so do not pass a temporary.
LPWSTR Text(const std::u16string& s) { return const_cast<LPWSTR>(s.c_str()); }

}  // namespace

// Keeps the number within four digits: mail id 41 gives 42, 9998 gives 9999, and 9999 wraps to 0.
// Names therefore repeat every 10000 ids.
ULONG VoiceMailAttachNumber(ULONG nMailId) { return (nMailId + 1u) % 10000u; }

std::u16string VoiceMailAttachPath(LONG nMsgType, ULONG nMailId) {
  ULONG n = VoiceMailAttachNumber(nMailId);
  std::u16string digits(4, u'0');
  // Fills the digits from the last to the first and keeps the leading zeros: mail id 41 gives
  // "0042" and so "c:\VoiceMail0042.wav".
  for (int i = 3; i >= 0; --i, n /= 10) digits[static_cast<size_t>(i)] = static_cast<WCHAR>(u'0' + n % 10);
  if (nMsgType == MT_FAX) return u"c:\\Fax" + digits + u".tif";
  return u"c:\\VoiceMail" + digits + u".wav";
}

const char* VoiceMailTypeText(LONG nMsgType) { return nMsgType == MT_VOICEMAIL ? "Voicemail" : "Fax"; }

// A result other than S_OK ends the work with the attachment unsaved. The optional
// pbConversionFailed turns true just when writing the mu-law stream failed, so a caller can tell
// that from a MAPI failure.
HRESULT WriteVoiceMailAttachment(IMessage* pMessage, LONG nMsgType, ULONG nMailId, ULONG cbData, BYTE* pData,
                                 bool* pbConversionFailed) {
  if (pbConversionFailed) *pbConversionFailed = false;
  ULONG ulAttachNum = 0;
  LPATTACH pAttachRaw = nullptr;
  HRESULT hr = pMessage->CreateAttach(nullptr, MAPI_DEFERRED_ERRORS, &ulAttachNum, &pAttachRaw);
  // Takes the pointer before hr is tested, so that an object returned along with a warning is
  // released as well.
  ComPtr<IAttach> pAttach(pAttachRaw);
  if (hr != S_OK) return hr;

  LPUNKNOWN pUnk = nullptr;
  hr = pAttach->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, MAPI_CREATE | MAPI_MODIFY, &pUnk);
  ComPtr<IStream> pStream(static_cast<IStream*>(pUnk));
  if (hr != S_OK) return hr;

  const bool bFax = nMsgType == MT_FAX;
  std::u16string strPath = VoiceMailAttachPath(nMsgType, nMailId);
  if (bFax) {
    ULONG cbWritten = 0;
    hr = pStream->Write(pData, cbData, &cbWritten);
  } else {
    hr = WriteMuLawStream(pStream.get(), cbData, pData);
    if (hr != S_OK && pbConversionFailed) *pbConversionFailed = true;
  }
  if (hr != S_OK) return hr;

  std::u16string strFileName = strPath.substr(3);  // without "c:\"
  std::u16string strDisplay = bFax ? u"Fax" : u"Voice Mail";
  std::u16string strMime = bFax ? u"image/fax" : u"audio/x-wav";
  SPropValue props[6] = {};
  props[0].ulPropTag = PR_RENDERING_POSITION;
  // -1 means that the attachment has no place of its own in the message text.
  props[0].Value.l = -1;
  props[1].ulPropTag = PR_ATTACH_PATHNAME_W;
  props[1].Value.lpszW = Text(strPath);
  props[2].ulPropTag = PR_ATTACH_METHOD;
  props[2].Value.l = ATTACH_BY_VALUE;
  props[3].ulPropTag = PR_DISPLAY_NAME_W;
  props[3].Value.lpszW = Text(strDisplay);
  props[4].ulPropTag = PR_ATTACH_FILENAME_W;
  props[4].Value.lpszW = Text(strFileName);
  props[5].ulPropTag = PR_ATTACH_MIME_TAG_W;
  props[5].Value.lpszW = Text(strMime);
  hr = pAttach->SetProps(6, props, nullptr);
  if (hr != S_OK) return hr;
  // The stream's content is part of the attachment only once it is let go.
  pStream.reset();
  // Commits the attachment to the message only; it lasts once the message itself is saved.
  return pAttach->SaveChanges(0);
}

HRESULT MakeVoiceMailMessage(const VoiceMailOrigin& origin, ULONG nMailId, const CEvent& ev,
                             const std::function<HRESULT(IMessage*)>& attach) {
  if (!origin.pOutbox) return E_POINTER;
  LPMESSAGE pMessageRaw = nullptr;
  HRESULT hr = origin.pOutbox->CreateMessage(nullptr, 0, &pMessageRaw);
  ComPtr<IMessage> pMessage(pMessageRaw);
  if (FAILED(hr)) return hr;

  // Zeroed, so an entry without a value stays empty; the size must match the count given to
  // SetProps.
  SPropValue props[9] = {};
  props[0].ulPropTag = PR_SUBJECT_W;
  props[0].Value.lpszW = Text(ev.m_strName);
  props[1].ulPropTag = PR_BODY_W;
  props[1].Value.lpszW = Text(ev.m_strText);
  props[2].ulPropTag = PR_REPLY_RECIPIENT_NAMES_W;
  props[2].Value.lpszW = Text(origin.strSenderName);
  props[3].ulPropTag = PR_REPLY_RECIPIENT_ENTRIES;
  if (origin.pReplyTo) {
    // cbEntries counts the bytes after the two ULONG fields that head the list, so their 8 bytes
    // are added: 100 bytes of entries make a value of 108.
    props[3].Value.bin.cb = 8 + origin.pReplyTo->cbEntries;
    props[3].Value.bin.lpb = reinterpret_cast<LPBYTE>(const_cast<FLATENTRYLIST*>(origin.pReplyTo));
  }
  props[4].ulPropTag = PR_IMPORTANCE;
  props[4].Value.l = ImportanceOf(ev.m_nImportance);
  props[5].ulPropTag = PR_SENSITIVITY;
  props[5].Value.l = SensitivityOf(ev.m_nSensitivity);
  props[6].ulPropTag = PR_VOICE_MARKER_W;
  props[6].Value.lpszW = const_cast<LPWSTR>(kVoiceMarker);
  props[7].ulPropTag = PR_VOICE_MAIL_ID;
  props[7].Value.l = static_cast<LONG>(nMailId);
  // The message is deleted once submitted, so no sent copy piles up in the mailbox.
  props[8].ulPropTag = PR_DELETE_AFTER_SUBMIT;
  props[8].Value.b = TRUE;
  hr = pMessage->SetProps(9, props, nullptr);
  if (FAILED(hr)) return hr;

  if (origin.pAdrList) {
    hr = pMessage->ModifyRecipients(MODRECIP_ADD, origin.pAdrList);
    if (FAILED(hr)) return hr;
  }

  // A failed attachment fails the message: it is released unsaved and never submitted.
  if (ev.m_pData && ev.m_cbData) {
    // Data without a callback to attach it is an error; a message without data skips this and goes
    // out with its text alone.
    hr = attach ? attach(pMessage.get()) : E_POINTER;
    // A success code such as S_FALSE becomes E_FAIL, or the caller would take a message that was
    // not sent for a sent one.
    if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
  }

  // The flag keeps the object open for writing after the save, as SubmitMessage is called on it
  // next.
  hr = pMessage->SaveChanges(KEEP_OPEN_READWRITE);
  if (FAILED(hr)) return hr;
  return pMessage->SubmitMessage(0);
}
