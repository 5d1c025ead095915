// Builds a message the way the connector builds a voice mail: nine properties, the resolved
// recipient, one attachment written through a stream, saved and submitted from the Outbox.
#pragma once

#include "store_fixture.h"

namespace mapi_test {

// Supplies the tests with a complete voice mail made from a few arguments. The audio comes from a
// generated byte pattern, and the submit helper carries it through message, attachment and stream
// in the order MAPI needs: the attachment is saved into the message, then the message is saved,
// then submitted. The first failing call ends the sequence and its code goes back to the caller.
constexpr ULONG kVoiceMarker = 0x6810001F;
// The low word of a tag is its property type: 0x0003 here goes with Value.l, and 0x001F above with
// Value.lpszW.
constexpr ULONG kVoiceMailId = 0x68110003;

// The pattern depends only on n, so a test can rebuild the same bytes. It runs 3, 10, 17 and so
// on, and wraps at i = 37, where 262 becomes 6. There is no WAV header.
inline std::string WavBytes(size_t n) {
  std::string data(n, '\0');
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>((i * 7 + 3) & 0xFF);
  return data;
}

using testsupport::ResolvedRecipient;

// The recipients list stays the caller's, so one list can serve many mails; the fixture frees it.
inline HRESULT SubmitVoiceMail(IMAPIFolder* outbox, LPADRLIST recipients, LONG mail_id, const std::string& wav,
                               const std::u16string& subject = u"Voice mail from 201") {
  IMessage* raw = nullptr;
  HRESULT hr = outbox->CreateMessage(nullptr, 0, &raw);
  if (FAILED(hr)) return hr;
  Ptr<IMessage> msg(raw);
  std::string reply(12, '\x01');
  // The entries borrow their strings and bytes, so subject and reply must outlive SetProps. The
  // count passed there must match the entries filled in.
  SPropValue v[9]{};
  v[0].ulPropTag = PR_SUBJECT_W;
  v[0].Value.lpszW = const_cast<LPWSTR>(subject.c_str());
  v[1].ulPropTag = PR_BODY_W;
  v[1].Value.lpszW = const_cast<LPWSTR>(u"Length: 12 s");
  v[2].ulPropTag = PR_REPLY_RECIPIENT_NAMES_W;
  v[2].Value.lpszW = const_cast<LPWSTR>(u"Do not reply on this message");
  v[3].ulPropTag = PR_REPLY_RECIPIENT_ENTRIES;
  v[3].Value.bin = {static_cast<ULONG>(reply.size()), reinterpret_cast<LPBYTE>(reply.data())};
  v[4].ulPropTag = PR_IMPORTANCE;
  v[4].Value.l = IMPORTANCE_HIGH;
  v[5].ulPropTag = PR_SENSITIVITY;
  v[5].Value.l = SENSITIVITY_PRIVATE;
  v[6].ulPropTag = kVoiceMarker;
  v[6].Value.lpszW = const_cast<LPWSTR>(u"VOICE");
  v[7].ulPropTag = kVoiceMailId;
  v[7].Value.l = mail_id;
  v[8].ulPropTag = PR_DELETE_AFTER_SUBMIT;
  v[8].Value.b = TRUE;
  if (FAILED(hr = msg->SetProps(9, v, nullptr))) return hr;
  if (FAILED(hr = msg->ModifyRecipients(MODRECIP_ADD, recipients))) return hr;
  IAttach* att_raw = nullptr;
  ULONG num = 0;
  if (FAILED(hr = msg->CreateAttach(nullptr, MAPI_DEFERRED_ERRORS, &num, &att_raw))) return hr;
  Ptr<IAttach> att(att_raw);
  IUnknown* unk = nullptr;
  if (FAILED(hr = att->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, MAPI_CREATE | MAPI_MODIFY, &unk))) return hr;
  Ptr<IStream> stream(static_cast<IStream*>(unk));
  // Written in blocks, as the conversion writes it.
  for (size_t pos = 0; pos < wav.size(); pos += 20480) {
    // The last block takes what is left: 50000 bytes go out as 20480, 20480 and 9040. An empty wav
    // writes nothing.
    ULONG n = static_cast<ULONG>(std::min<size_t>(20480, wav.size() - pos));
    if (FAILED(hr = stream->Write(wav.data() + pos, n, nullptr))) return hr;
  }
  SPropValue a[6]{};
  a[0].ulPropTag = PR_RENDERING_POSITION;
  a[0].Value.l = -1;
  a[1].ulPropTag = PR_ATTACH_PATHNAME_W;
  a[1].Value.lpszW = const_cast<LPWSTR>(u"c:\\VoiceMail0042.wav");
  a[2].ulPropTag = PR_ATTACH_METHOD;
  a[2].Value.l = ATTACH_BY_VALUE;
  a[3].ulPropTag = PR_DISPLAY_NAME_W;
  a[3].Value.lpszW = const_cast<LPWSTR>(u"Voice Mail");
  a[4].ulPropTag = PR_ATTACH_FILENAME_W;
  a[4].Value.lpszW = const_cast<LPWSTR>(u"VoiceMail0042.wav");
  a[5].ulPropTag = PR_ATTACH_MIME_TAG_W;
  a[5].Value.lpszW = const_cast<LPWSTR>(u"audio/x-wav");
  if (FAILED(hr = att->SetProps(6, a, nullptr))) return hr;
  // Puts the attachment into the message; it becomes lasting only with the message's own
  // SaveChanges.
  if (FAILED(hr = att->SaveChanges(0))) return hr;
  stream.reset();
  att.reset();
  // Keeping the message open for writing lets the same object be submitted next.
  if (FAILED(hr = msg->SaveChanges(KEEP_OPEN_READWRITE))) return hr;
  return msg->SubmitMessage(0);
}

}  // namespace mapi_test
