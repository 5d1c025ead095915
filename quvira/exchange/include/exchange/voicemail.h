// The voice-mail message as the connector builds it: the two marker properties by which the
// service knows its own messages again, the nine message properties, the recipient and the one
// attachment (the WAV converted to 16-bit PCM, or the fax image as it came). The mailbox and the
// connector build on these steps; the synchronisation and the notification handling read the
// markers.
#pragma once

#include <functional>
#include <string>

#include "host/event.h"
#include "mapi/interfaces.h"
#include "mapi/types.h"

// "VOICE" while the message is a voice mail managed by the service; "" once it was given up.
inline constexpr ULONG PR_VOICE_MARKER_W = PROP_TAG(PT_UNICODE, 0x6810);
// The KX mail id of the voice mail.
inline constexpr ULONG PR_VOICE_MAIL_ID = PROP_TAG(PT_LONG, 0x6811);
inline constexpr const WCHAR* kVoiceMarker = u"VOICE";

// The number in the attachment's name: (mail id + 1) modulo 10000 on the unsigned mail id.
ULONG VoiceMailAttachNumber(ULONG nMailId);
// "c:\Fax%4.4d.tif" for MT_FAX, "c:\VoiceMail%4.4d.wav" for every other message type.
std::u16string VoiceMailAttachPath(LONG nMsgType, ULONG nMailId);
// "Fax" for every message type but MT_VOICEMAIL, "Voicemail" for it: the type in log texts.
const char* VoiceMailTypeText(LONG nMsgType);

// Adds the one attachment of a voice-mail message: the data in PR_ATTACH_DATA_BIN (as it came for
// a fax, through WriteMuLawStream for anything else), then its six properties, then saves it.
// Any result but S_OK is a failure and is returned; *pbConversionFailed (when given) tells
// whether it was the conversion (or its writes) that failed.
HRESULT WriteVoiceMailAttachment(IMessage* pMessage, LONG nMsgType, ULONG nMailId, ULONG cbData, BYTE* pData,
                                 bool* pbConversionFailed);

// What a voice-mail message takes from the connector and the mailbox besides the voice data.
struct VoiceMailOrigin {
  IMAPIFolder* pOutbox;                // created in it
  const std::u16string& strSenderName;  // PR_REPLY_RECIPIENT_NAMES_W
  const FLATENTRYLIST* pReplyTo;        // PR_REPLY_RECIPIENT_ENTRIES; may be null
  LPADRLIST pAdrList;                   // the recipient, added with MODRECIP_ADD; not changed
};

// Creates the message in the Outbox, sets its nine properties in one call, adds the recipient
// and, when the event carries data, calls attach for the attachment; saves and submits it. A
// failed step (a negative result; attach: anything but S_OK) ends it with that result and the
// message unsaved; otherwise the result of SubmitMessage.
HRESULT MakeVoiceMailMessage(const VoiceMailOrigin& origin, ULONG nMailId, const CEvent& ev,
                             const std::function<HRESULT(IMessage*)>& attach);
