// The voice-mail message built in the connector's Outbox and what arrives in the user's mailbox:
// its properties, its recipient, its one attachment, and the failures that keep it from leaving.
#include <gtest/gtest.h>

#include <cstring>

#include "exchange/mulaw.h"
#include "exchange/voicemail.h"
#include "mailstore_fixture.h"
#include "wav_support.h"

using namespace extest;

namespace {

// The property calls of a spy that its interface shares with every MAPI object (but SetProps,
// which each spy decides), passed on to the real object.
template <class I>
class PropForwarder : public I {
 public:
  // Takes no reference of its own. SpyMessage takes over the one that CreateMessage returned and
  // gives it back in Release; SpyFolder never releases the folder, so the fixture's outbox must
  // outlive it. AddRef, Release and SetProps are left to the derived spies.
  explicit PropForwarder(I* real) : m_real(real) {}
  // The answer comes from the real object, so calls made through an interface obtained here go
  // past the spy and are not recorded.
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return m_real->QueryInterface(riid, ppv); }
  STDMETHODIMP GetLastError(HRESULT h, ULONG f, LPMAPIERROR* e) override { return m_real->GetLastError(h, f, e); }
  STDMETHODIMP SaveChanges(ULONG f) override { return m_real->SaveChanges(f); }
  STDMETHODIMP GetProps(LPSPropTagArray t, ULONG f, ULONG* c, LPSPropValue* v) override {
    return m_real->GetProps(t, f, c, v);
  }
  STDMETHODIMP GetPropList(ULONG f, LPSPropTagArray* t) override { return m_real->GetPropList(f, t); }
  STDMETHODIMP OpenProperty(ULONG t, LPCIID i, ULONG o, ULONG f, LPUNKNOWN* u) override {
    return m_real->OpenProperty(t, i, o, f, u);
  }
  STDMETHODIMP DeleteProps(LPSPropTagArray t, LPSPropProblemArray* p) override { return m_real->DeleteProps(t, p); }

 protected:
  I* m_real;
};

// The Outbox as the builder sees it: every call goes to the real folder; the messages it creates
// record the values of each SetProps call, in order, before passing them on.
class SpyMessage final : public PropForwarder<IMessage> {
 public:
  explicit SpyMessage(IMessage* real, std::vector<std::vector<SPropValue>>* calls,
                      std::vector<std::vector<std::u16string>>* texts)
      : PropForwarder(real), m_calls(calls), m_texts(texts) {}
  STDMETHODIMP_(ULONG) AddRef() override { return ++m_refs; }
  // The spy counts its own references and holds just one on the real message, whatever its own
  // count. At zero the real message is released first, because m_real is gone once the spy has
  // deleted itself.
  STDMETHODIMP_(ULONG) Release() override {
    ULONG n = --m_refs;
    if (n == 0) {
      m_real->Release();
      delete this;
    }
    return n;
  }
  STDMETHODIMP SetProps(ULONG c, LPSPropValue v, LPSPropProblemArray* p) override {
    // This copies the SPropValue structures only. The strings and binary blocks they point to
    // still belong to the caller and may be freed once it is done, so a test may later read tags,
    // numbers and sizes from here but must not follow the pointers.
    m_calls->emplace_back(v, v + c);
    // The strings are copied in full while the caller's memory is still valid. A property that is
    // not a wide string, or whose pointer is null, gets an empty text, so texts[n][i] and
    // calls[n][i] describe the same property: in the nine-property test, index 6 is the voice
    // marker in both.
    std::vector<std::u16string> texts;
    for (ULONG i = 0; i < c; ++i)
      texts.push_back(PROP_TYPE(v[i].ulPropTag) == PT_UNICODE && v[i].Value.lpszW ? v[i].Value.lpszW : u"");
    m_texts->push_back(texts);
    return m_real->SetProps(c, v, p);
  }
  STDMETHODIMP GetAttachmentTable(ULONG f, LPMAPITABLE* t) override { return m_real->GetAttachmentTable(f, t); }
  STDMETHODIMP OpenAttach(ULONG n, LPCIID i, ULONG f, LPATTACH* a) override { return m_real->OpenAttach(n, i, f, a); }
  STDMETHODIMP CreateAttach(LPCIID i, ULONG f, ULONG* n, LPATTACH* a) override {
    return m_real->CreateAttach(i, f, n, a);
  }
  STDMETHODIMP GetRecipientTable(ULONG f, LPMAPITABLE* t) override { return m_real->GetRecipientTable(f, t); }
  STDMETHODIMP ModifyRecipients(ULONG f, LPADRLIST l) override { return m_real->ModifyRecipients(f, l); }
  STDMETHODIMP SubmitMessage(ULONG f) override { return m_real->SubmitMessage(f); }
  STDMETHODIMP SetReadFlag(ULONG f) override { return m_real->SetReadFlag(f); }

 private:
  // Private, so that a SpyMessage can only live on the heap and end through its own Release.
  ~SpyMessage() = default;
  // Both vectors belong to the SpyFolder that made this message and are shared by all its
  // messages, so the folder spy has to outlive them.
  std::vector<std::vector<SPropValue>>* m_calls;
  std::vector<std::vector<std::u16string>>* m_texts;
  ULONG m_refs = 1;
};

// Apart from reference counting, CreateMessage is the one call that does more than pass its
// arguments on. The recordings gather here rather than in the messages, so they can still be read
// after the builder has released its message.
class SpyFolder final : public PropForwarder<IMAPIFolder> {
 public:
  explicit SpyFolder(IMAPIFolder* real) : PropForwarder(real) {}
  // Fixed counts that never reach zero: whatever the builder adds or releases, neither the spy on
  // the stack nor the real folder behind it is destroyed.
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }  // lives on the test's stack
  STDMETHODIMP SetProps(ULONG c, LPSPropValue v, LPSPropProblemArray* p) override { return m_real->SetProps(c, v, p); }
  STDMETHODIMP GetContentsTable(ULONG f, LPMAPITABLE* t) override { return m_real->GetContentsTable(f, t); }
  STDMETHODIMP GetHierarchyTable(ULONG f, LPMAPITABLE* t) override { return m_real->GetHierarchyTable(f, t); }
  STDMETHODIMP OpenEntry(ULONG cb, LPENTRYID e, LPCIID i, ULONG f, ULONG* t, LPUNKNOWN* u) override {
    return m_real->OpenEntry(cb, e, i, f, t, u);
  }
  STDMETHODIMP CreateMessage(LPCIID i, ULONG f, LPMESSAGE* m) override {
    ++m_nCreated;
    HRESULT hr = m_real->CreateMessage(i, f, m);
    // The spy replaces the real pointer in the caller's variable and takes over its reference.
    // After a failure there is nothing to wrap, and the result goes back unchanged.
    if (SUCCEEDED(hr) && *m) *m = new SpyMessage(*m, &calls, &texts);
    return hr;
  }
  STDMETHODIMP CopyMessages(LPENTRYLIST l, LPCIID i, LPVOID d, ULONG_PTR u, LPMAPIPROGRESS p, ULONG f) override {
    return m_real->CopyMessages(l, i, d, u, p, f);
  }
  STDMETHODIMP DeleteMessages(LPENTRYLIST l, ULONG_PTR u, LPMAPIPROGRESS p, ULONG f) override {
    return m_real->DeleteMessages(l, u, p, f);
  }
  STDMETHODIMP CreateFolder(ULONG t, LPTSTR n, LPTSTR c, LPCIID i, ULONG f, LPMAPIFOLDER* o) override {
    return m_real->CreateFolder(t, n, c, i, f, o);
  }
  STDMETHODIMP CopyFolder(ULONG cb, LPENTRYID e, LPCIID i, LPVOID d, LPTSTR n, ULONG_PTR u, LPMAPIPROGRESS p,
                          ULONG f) override {
    return m_real->CopyFolder(cb, e, i, d, n, u, p, f);
  }

  std::vector<std::vector<SPropValue>> calls;
  std::vector<std::vector<std::u16string>> texts;
  int m_nCreated = 0;
};

// The step of 37 is odd, so any 256 bytes in a row hold every byte value once: 11, 48, 85 and so
// on, with i = 7 giving 270, which wraps to 14. A long run therefore covers all mu-law codes, and
// the first bytes never look like a RIFF header.
std::vector<uint8_t> Samples(size_t n) {
  std::vector<uint8_t> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<uint8_t>(i * 37 + 11);
  return s;
}

// The event owns its data block, as the KX link hands it over.
CEvent* VoiceData(LONG nMailId, LONG nMsgType, const std::vector<uint8_t>& data, LONG nImportance = MI_NORMAL,
                  LONG nSensitivity = MS_NONE) {
  // Stays null for empty data, which is how the tests ask for an event without an attachment.
  BYTE* p = nullptr;
  if (!data.empty()) {
    // A separate block and not the vector's own storage, since the event takes it over while the
    // vector remains the caller's.
    p = static_cast<BYTE*>(::operator new(data.size()));
    std::memcpy(p, data.data(), data.size());
  }
  FILETIME ft{0x11223344, 0x01D00000};
  // The subject and body are fixed here and compared literally in the nine-property test, so
  // change both places together. The constructor takes importance and sensitivity before the
  // message type, whereas this helper takes them last to give them defaults.
  return new CVoiceDataEvent(u"201", nMailId, u"Voice mail from 305", ft, u"Length: 12 s", nImportance, nSensitivity,
                             nMsgType, static_cast<ULONG>(data.size()), p);
}

// Holds copies of the values, so that it stays valid after the property buffer and the attachment
// are released.
struct AttachmentSeen {
  std::string data;
  LONG rendering = 0;
  std::u16string path, filename, display, mime;
  LONG method = 0;
};

class VoiceMailMessage : public MailStoreTest {
 protected:
  // Runs the builder with the fixture's sender, reply address and recipients. The outbox is a
  // parameter so that a test can pass either the real folder or a spy. The attachment writer is
  // handed over as a callback, and its result decides whether the message may leave; a test that
  // does not care about conversion leaves pbConversionFailed null.
  HRESULT Build(IMAPIFolder* outbox, ULONG nMailId, CEvent* ev, bool* pbConversionFailed = nullptr) {
    VoiceMailOrigin origin{outbox, m_sender, ReplyTo(), m_recipients};
    // The callback captures these locals by reference, so it is valid only until Build returns.
    // The data block is borrowed: the event keeps it.
    LONG nType = ev->m_nMsgType;
    ULONG cb = ev->m_cbData;
    BYTE* pb = ev->m_pData;
    return MakeVoiceMailMessage(origin, nMailId, *ev, [&](IMessage* msg) {
      return WriteVoiceMailAttachment(msg, nType, nMailId, cb, pb, pbConversionFailed);
    });
  }

  // Flushes first and then opens the inbox anew, so each call sees the current contents. Callers
  // count on the ids coming in the order the messages were built: the attachment test pairs
  // arrived[i] with cases[i].
  std::vector<std::string> Arrived() {
    mapi::embedded::FlushNotifications();
    auto inbox = OpenFolder(InboxId(), m_userStore.get());
    return MessageIds(inbox.get());
  }

  // Lists the attachment numbers from the table, then opens each attachment and copies out its
  // properties. The checks are EXPECT and not ASSERT, because ASSERT needs a function returning
  // void; that is why the loop below tests rows for null itself.
  std::vector<AttachmentSeen> Attachments(IMessage* msg) {
    std::vector<AttachmentSeen> out;
    LPMAPITABLE pTable = nullptr;
    EXPECT_EQ(msg->GetAttachmentTable(0, &pTable), S_OK);
    Ptr<IMAPITable> table(pTable);
    SizedSPropTagArray(1, cols) = {1, {PR_ATTACH_NUM}};
    LPSRowSet rows = nullptr;
    EXPECT_EQ(HrQueryAllRows(table.get(), reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0, &rows), S_OK);
    for (ULONG i = 0; rows && i < rows->cRows; ++i) {
      LPATTACH pAtt = nullptr;
      // OpenAttach wants the attachment number from the table, which need not equal the row index.
      // It is the only column requested, hence lpProps[0].
      EXPECT_EQ(msg->OpenAttach(static_cast<ULONG>(rows->aRow[i].lpProps[0].Value.l), nullptr, MAPI_BEST_ACCESS, &pAtt),
                S_OK);
      Ptr<IAttach> att(pAtt);
      // GetProps returns values in the order of this list, so v[0] to v[6] below depend on it:
      // path is 2, method 3, display name 4, file name 5. Requiring S_OK means all seven must
      // exist, since a missing one would turn the result into a warning.
      SizedSPropTagArray(7, tags) = {7,
                                     {PR_ATTACH_DATA_BIN, PR_RENDERING_POSITION, PR_ATTACH_PATHNAME_W, PR_ATTACH_METHOD,
                                      PR_DISPLAY_NAME_W, PR_ATTACH_FILENAME_W, PR_ATTACH_MIME_TAG_W}};
      ULONG n = 0;
      LPSPropValue v = nullptr;
      EXPECT_EQ(att->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), MAPI_UNICODE, &n, &v), S_OK);
      AttachmentSeen a;
      a.data = Bin(v[0].Value.bin);
      a.rendering = v[1].Value.l;
      a.path = v[2].Value.lpszW;
      a.method = v[3].Value.l;
      a.display = v[4].Value.lpszW;
      a.filename = v[5].Value.lpszW;
      a.mime = v[6].Value.lpszW;
      // The strings and the data lie in this one buffer, so it may be freed only after everything
      // has been copied into a.
      MAPIFreeBuffer(v);
      out.push_back(a);
    }
    FreeProws(rows);
    return out;
  }
};

// The number is (id + 1) % 10000 in 32-bit unsigned arithmetic. 9999 becomes 10000 and so 0000;
// 123456 becomes 123457 and so 3457; 0xFFFFFFFF wraps to 0 before the modulo, where a 64-bit sum
// would give 7296. Type 7 shows that a type without a case of its own is named like a voice mail.
TEST(VoiceMailAttachName, NumberIsMailIdPlusOneModuloTenThousandInFourDigits) {
  struct Case {
    ULONG id;
    LONG type;
    const char16_t* path;
  } cases[] = {
      {41, MT_VOICEMAIL, u"c:\\VoiceMail0042.wav"}, {41, MT_FAX, u"c:\\Fax0042.tif"},
      {9999, MT_VOICEMAIL, u"c:\\VoiceMail0000.wav"}, {0xFFFFFFFFu, MT_FAX, u"c:\\Fax0000.tif"},
      {0, MT_RECORDING, u"c:\\VoiceMail0001.wav"},    {9998, MT_VOICEMAIL, u"c:\\VoiceMail9999.wav"},
      {123456, 7, u"c:\\VoiceMail3457.wav"},
  };
  for (const Case& c : cases) EXPECT_EQ(VoiceMailAttachPath(c.type, c.id), c.path) << c.id;
  EXPECT_STREQ(VoiceMailTypeText(MT_VOICEMAIL), "Voicemail");
  EXPECT_STREQ(VoiceMailTypeText(MT_FAX), "Fax");
  EXPECT_STREQ(VoiceMailTypeText(MT_RECORDING), "Fax");
}

// Checks the properties twice: as handed to SetProps, through the spy, and as read from the
// message in the user's inbox. Importance and sensitivity are given values other than the helper's
// defaults, so a builder that ignored the event would be caught.
TEST_F(VoiceMailMessage, NinePropertiesAreSetInOneCallInOrderAndArrive) {
  SpyFolder spy(m_outbox.get());
  CEventPtr ev(VoiceData(41, MT_VOICEMAIL, {}, MI_LOW, MS_PRIVATE));
  ASSERT_EQ(Build(&spy, 41, ev.Get()), S_OK);

  // An ASSERT, because calls[0] is read next. Attachments are not spied on, so only the message's
  // own SetProps is counted.
  ASSERT_EQ(spy.calls.size(), 1u);
  const std::vector<SPropValue>& v = spy.calls[0];
  // The order is part of what is tested: the indexes into v and t below, and indexes 4 and 5 in
  // the importance test, rely on it.
  const ULONG expected[] = {PR_SUBJECT_W,    PR_BODY_W,      PR_REPLY_RECIPIENT_NAMES_W, PR_REPLY_RECIPIENT_ENTRIES,
                            PR_IMPORTANCE,   PR_SENSITIVITY, PR_VOICE_MARKER_W,          PR_VOICE_MAIL_ID,
                            PR_DELETE_AFTER_SUBMIT};
  ASSERT_EQ(v.size(), 9u);
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(v[i].ulPropTag, expected[i]) << i;
  const std::vector<std::u16string>& t = spy.texts[0];
  EXPECT_EQ(t[0], u"Voice mail from 305");
  EXPECT_EQ(t[1], u"Length: 12 s");
  EXPECT_EQ(t[2], u"Do not reply on this message");
  // Only the length is compared, as the recorded pointer may no longer be valid. The bytes
  // themselves are compared on the message that arrived.
  EXPECT_EQ(v[3].Value.bin.cb, m_replyTo.size());
  EXPECT_EQ(v[4].Value.l, IMPORTANCE_LOW);
  EXPECT_EQ(v[5].Value.l, SENSITIVITY_PRIVATE);
  EXPECT_EQ(t[6], u"VOICE");
  EXPECT_EQ(v[7].Value.l, 41);
  EXPECT_EQ(v[8].Value.b, TRUE);

  std::vector<std::string> arrived = Arrived();
  ASSERT_EQ(arrived.size(), 1u);
  EXPECT_TRUE(MessageIds(m_outbox.get()).empty());  // nothing stays with the sender
  auto msg = OpenMessage(arrived[0]);
  ASSERT_TRUE(msg);
  // The same list as above, except that PR_HASATTACH stands in the last place instead of
  // PR_DELETE_AFTER_SUBMIT.
  SizedSPropTagArray(9, tags) = {9,
                                 {PR_SUBJECT_W, PR_BODY_W, PR_REPLY_RECIPIENT_NAMES_W, PR_REPLY_RECIPIENT_ENTRIES,
                                  PR_IMPORTANCE, PR_SENSITIVITY, PR_VOICE_MARKER_W, PR_VOICE_MAIL_ID, PR_HASATTACH}};
  ULONG n = 0;
  LPSPropValue got = nullptr;
  // SUCCEEDED rather than S_OK, because a property that is absent gives a warning and an
  // error-typed slot. PR_HASATTACH may be absent here, and the check on got[8] accepts either that
  // or false.
  ASSERT_TRUE(SUCCEEDED(msg->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), MAPI_UNICODE, &n, &got)));
  EXPECT_EQ(std::u16string(got[0].Value.lpszW), u"Voice mail from 305");
  EXPECT_EQ(std::u16string(got[1].Value.lpszW), u"Length: 12 s");
  EXPECT_EQ(std::u16string(got[2].Value.lpszW), u"Do not reply on this message");
  EXPECT_EQ(Bin(got[3].Value.bin), std::string(m_replyTo.begin(), m_replyTo.end()));
  EXPECT_EQ(got[4].Value.l, IMPORTANCE_LOW);
  EXPECT_EQ(got[5].Value.l, SENSITIVITY_PRIVATE);
  EXPECT_EQ(std::u16string(got[6].Value.lpszW), u"VOICE");
  EXPECT_EQ(got[7].Value.l, 41);
  EXPECT_TRUE(got[8].ulPropTag != PR_HASATTACH || !got[8].Value.b);  // no data, no attachment
  MAPIFreeBuffer(got);
  EXPECT_TRUE(Attachments(msg.get()).empty());
}

// The last three rows hold the unlisted values: importance 3, -1 and 1000 become high, and
// sensitivity 4 and -7 become company confidential. Negative values matter because the event's
// fields are signed.
TEST_F(VoiceMailMessage, ImportanceAndSensitivityOutsideTheirEnumeratorsAreHighAndConfidential) {
  struct Case {
    LONG importance, sensitivity, wantImportance, wantSensitivity;
  } cases[] = {
      {MI_NORMAL, MS_NONE, IMPORTANCE_NORMAL, SENSITIVITY_NONE},
      {MI_LOW, MS_PERSONAL, IMPORTANCE_LOW, SENSITIVITY_PERSONAL},
      {MI_HIGH, MS_PRIVATE, IMPORTANCE_HIGH, SENSITIVITY_PRIVATE},
      {3, MS_COMPANY_CONFIDENTIAL, IMPORTANCE_HIGH, SENSITIVITY_COMPANY_CONFIDENTIAL},
      {-1, 4, IMPORTANCE_HIGH, SENSITIVITY_COMPANY_CONFIDENTIAL},
      {1000, -7, IMPORTANCE_HIGH, SENSITIVITY_COMPANY_CONFIDENTIAL},
  };
  // One spy serves all rows, so its recordings add up. Each build makes a single SetProps call on
  // the message, which makes back() the current row's.
  SpyFolder spy(m_outbox.get());
  for (const Case& c : cases) {
    CEventPtr ev(VoiceData(7, MT_VOICEMAIL, {}, c.importance, c.sensitivity));
    ASSERT_EQ(Build(&spy, 7, ev.Get()), S_OK);
    EXPECT_EQ(spy.calls.back()[4].Value.l, c.wantImportance) << c.importance;
    EXPECT_EQ(spy.calls.back()[5].Value.l, c.wantSensitivity) << c.sensitivity;
  }
}

TEST_F(VoiceMailMessage, RecipientListIsLeftAsItWasAndNamesTheUser) {
  // Turns the first recipient entry into tags and values by content, so a changed string is
  // noticed even if its pointer stayed the same. Wide strings, binaries and longs are compared by
  // value, other types by tag alone.
  auto snapshot = [&] {
    std::vector<std::pair<ULONG, std::string>> out;
    const ADRENTRY& e = m_recipients->aEntries[0];
    for (ULONG i = 0; i < e.cValues; ++i) {
      const SPropValue& v = e.rgPropVals[i];
      std::string value;
      if (PROP_TYPE(v.ulPropTag) == PT_UNICODE && v.Value.lpszW)
        value = win32::ToUtf8(v.Value.lpszW);
      else if (PROP_TYPE(v.ulPropTag) == PT_BINARY)
        value = Bin(v.Value.bin);
      else if (PROP_TYPE(v.ulPropTag) == PT_LONG)
        value = std::to_string(v.Value.l);
      out.emplace_back(v.ulPropTag, value);
    }
    return out;
  };
  auto before = snapshot();
  ULONG cEntries = m_recipients->cEntries;
  // Two builds in a row with the same list: the second would suffer if the first had changed or
  // freed it.
  for (ULONG id : {1u, 2u}) {
    CEventPtr ev(VoiceData(static_cast<LONG>(id), MT_VOICEMAIL, {}));
    ASSERT_EQ(Build(m_outbox.get(), id, ev.Get()), S_OK);
  }
  EXPECT_EQ(m_recipients->cEntries, cEntries);
  EXPECT_EQ(snapshot(), before);
  std::vector<std::string> arrived = Arrived();
  ASSERT_EQ(arrived.size(), 2u);  // the same list served both messages
  // The second message is the telling one, as it was addressed after the list had already been
  // used once.
  auto msg = OpenMessage(arrived[1]);
  LPMAPITABLE pTable = nullptr;
  ASSERT_EQ(msg->GetRecipientTable(MAPI_UNICODE, &pTable), S_OK);
  Ptr<IMAPITable> table(pTable);
  SizedSPropTagArray(2, cols) = {2, {PR_DISPLAY_NAME_W, PR_RECIPIENT_TYPE}};
  LPSRowSet rows = nullptr;
  ASSERT_EQ(HrQueryAllRows(table.get(), reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0, &rows), S_OK);
  ASSERT_EQ(rows->cRows, 1u);
  EXPECT_EQ(std::u16string(rows->aRow[0].lpProps[0].Value.lpszW), u"Ann Archer");
  EXPECT_EQ(rows->aRow[0].lpProps[1].Value.l, static_cast<LONG>(MAPI_TO));
  FreeProws(rows);
}

// All three messages are built first and examined afterwards. The mail ids also carry the number's
// wrap to 0000 through to the stored path and file name.
TEST_F(VoiceMailMessage, VoiceMailAndRecordingAreAttachedAsPcmWavFaxAsItCame) {
  struct Case {
    ULONG id;
    LONG type;
    const char16_t *path, *filename, *display, *mime;
  } cases[] = {
      {41, MT_VOICEMAIL, u"c:\\VoiceMail0042.wav", u"VoiceMail0042.wav", u"Voice Mail", u"audio/x-wav"},
      {9999, MT_RECORDING, u"c:\\VoiceMail0000.wav", u"VoiceMail0000.wav", u"Voice Mail", u"audio/x-wav"},
      {0xFFFFFFFFu, MT_FAX, u"c:\\Fax0000.tif", u"Fax0000.tif", u"Fax", u"image/fax"},
  };
  std::vector<uint8_t> samples = Samples(25001);  // three blocks, an odd data chunk with its pad byte
  std::vector<uint8_t> wav = wavtest::MakeMuLawWav(samples);
  std::vector<uint8_t> fax(30000);
  // Mixing in the high byte makes neighbouring 256-byte runs differ: the first starts 0, 1, the
  // second 1, 0. Blocks written twice, dropped or swapped would therefore change the data.
  for (size_t i = 0; i < fax.size(); ++i) fax[i] = static_cast<uint8_t>(i ^ (i >> 8));

  for (const Case& c : cases) {
    const std::vector<uint8_t>& data = c.type == MT_FAX ? fax : wav;
    CEventPtr ev(VoiceData(static_cast<LONG>(c.id), c.type, data));
    // Starts as true, so the check below passes only if the writer clears it, for a fax as well.
    bool bConversionFailed = true;
    ASSERT_EQ(Build(m_outbox.get(), c.id, ev.Get(), &bConversionFailed), S_OK) << c.id;
    EXPECT_FALSE(bConversionFailed);
  }
  std::vector<std::string> arrived = Arrived();
  ASSERT_EQ(arrived.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const Case& c = cases[i];
    auto msg = OpenMessage(arrived[i]);
    std::vector<AttachmentSeen> atts = Attachments(msg.get());
    ASSERT_EQ(atts.size(), 1u) << c.id;
    const AttachmentSeen& a = atts[0];
    EXPECT_EQ(a.path, c.path);
    EXPECT_EQ(a.filename, c.filename);
    EXPECT_EQ(a.display, c.display);
    EXPECT_EQ(a.mime, c.mime);
    EXPECT_EQ(a.method, static_cast<LONG>(ATTACH_BY_VALUE));
    // In MAPI, -1 means that the attachment has no position within the body text.
    EXPECT_EQ(a.rendering, -1);
    if (c.type == MT_FAX) {
      EXPECT_EQ(a.data, std::string(fax.begin(), fax.end()));
      continue;
    }
    const auto* out = reinterpret_cast<const uint8_t*>(a.data.data());
    // 46 is 12 bytes of RIFF header, 8 + 18 of format chunk and 8 of data chunk header. Each
    // mu-law byte becomes a 16-bit sample, so 25001 samples give 50002 bytes and a file of 50048.
    // That length is even, so the pad byte of the source has no counterpart.
    ASSERT_EQ(a.data.size(), 46u + 2 * samples.size());  // header of an 18-byte format chunk, no pad byte
    EXPECT_EQ(wavtest::Get16(out + 20), 1);   // PCM
    EXPECT_EQ(wavtest::Get16(out + 34), 16);  // bits per sample
    // The RIFF size leaves out its own first 8 bytes: 50048 - 8 = 50040.
    EXPECT_EQ(wavtest::Get32(out + 4), a.data.size() - 8);
    for (size_t s = 0; s < samples.size(); ++s)
      ASSERT_EQ(static_cast<SHORT>(wavtest::Get16(out + 46 + 2 * s)), MuLawToLinear(samples[s])) << s;
  }
}

TEST_F(VoiceMailMessage, EventWithoutDataGivesAMessageWithoutAttachment) {
  CEventPtr none(VoiceData(5, MT_VOICEMAIL, {}));
  ASSERT_EQ(Build(m_outbox.get(), 5, none.Get()), S_OK);
  // A size without a block is no data either.
  CEventPtr sizeOnly(VoiceData(6, MT_FAX, {}));
  // The pointer is still null, so a writer that looked only at the size would read from nowhere.
  sizeOnly->m_cbData = 100;
  ASSERT_EQ(Build(m_outbox.get(), 6, sizeOnly.Get()), S_OK);
  // Put back before the event is destroyed, so that its size and its null block agree again.
  sizeOnly->m_cbData = 0;
  std::vector<std::string> arrived = Arrived();
  ASSERT_EQ(arrived.size(), 2u);
  for (const std::string& eid : arrived) {
    auto msg = OpenMessage(eid);
    EXPECT_TRUE(Attachments(msg.get()).empty());
  }
}

// Some rows fail through their data, the others through a fault injected into one MAPI call. The
// last member says whether the failure counts as one of conversion: a failed stream write does for
// a voice mail, which is written while converting, but not for a fax, which is copied as it is.
// Failures in creating, opening or saving the attachment do not count either.
TEST_F(VoiceMailMessage, AFailedAttachmentKeepsTheMessageFromLeaving) {
  struct Case {
    const char* name;
    LONG type;
    std::vector<uint8_t> data;
    mapi::embedded::Fault fault;
    HRESULT want;
    bool conversion;
  } cases[] = {
      {"a-law data", MT_VOICEMAIL, [] {
         auto w = wavtest::MakeMuLawWav(Samples(100));
         // Offset 20 is the format tag of the WAV header, and 6 is the tag for A-law. The rest
         // stays a valid mu-law file, so the tag alone causes the refusal.
         wavtest::Put16(&w[20], 6);
         return w;
       }(),
       {}, E_UNEXPECTED, true},
      {"not a WAV file", MT_RECORDING, Samples(100), {}, E_UNEXPECTED, true},
      {"the conversion's write", MT_VOICEMAIL, wavtest::MakeMuLawWav(Samples(100)),
       {"IStream::Write", MAPI_E_NOT_ENOUGH_DISK}, MAPI_E_NOT_ENOUGH_DISK, true},
      {"the fax write", MT_FAX, Samples(100), {"IStream::Write", MAPI_E_NOT_ENOUGH_DISK}, MAPI_E_NOT_ENOUGH_DISK, false},
      {"CreateAttach", MT_FAX, Samples(100), {"IMessage::CreateAttach", MAPI_E_NO_ACCESS}, MAPI_E_NO_ACCESS, false},
      {"OpenProperty", MT_VOICEMAIL, wavtest::MakeMuLawWav(Samples(100)), {"IAttach::OpenProperty", E_FAIL}, E_FAIL,
       false},
      {"the attachment's SetProps", MT_FAX, Samples(100), {"IAttach::SetProps", MAPI_E_BAD_VALUE}, MAPI_E_BAD_VALUE,
       false},
      {"the attachment's SaveChanges", MT_VOICEMAIL, wavtest::MakeMuLawWav(Samples(100)),
       {"IAttach::SaveChanges", MAPI_E_CALL_FAILED}, MAPI_E_CALL_FAILED, false},
  };
  for (const Case& c : cases) {
    // Faults are global to the embedded MAPI, so those of the previous row must go before this one
    // is set up.
    mapi::embedded::ClearFaults();
    // An empty call name marks a row whose data alone has to cause the failure.
    if (!c.fault.call.empty()) mapi::embedded::InjectFault(c.fault);
    CEventPtr ev(VoiceData(41, c.type, c.data));
    // Starts as the opposite of what is expected, so the writer has to set the flag in both
    // directions; leaving it untouched fails the check.
    bool bConversionFailed = !c.conversion;
    EXPECT_EQ(Build(m_outbox.get(), 41, ev.Get(), &bConversionFailed), c.want) << c.name;
    EXPECT_EQ(bConversionFailed, c.conversion) << c.name;
    EXPECT_TRUE(Arrived().empty()) << c.name;
    EXPECT_TRUE(MessageIds(m_outbox.get()).empty()) << c.name;  // released unsaved
  }
}

// Each row breaks one step on the message itself rather than on its attachment. The exact code
// must come back, not a general failure, and the short fax gives the attachment step valid data so
// that it cannot fail first.
TEST_F(VoiceMailMessage, AFailingMessageStepIsReturnedAndNothingArrives) {
  struct Case {
    const char* call;
    HRESULT result;
  } cases[] = {
      {"IMAPIFolder::CreateMessage", MAPI_E_NO_ACCESS}, {"IMessage::SetProps", MAPI_E_BAD_VALUE},
      {"IMessage::ModifyRecipients", MAPI_E_NOT_FOUND},  {"IMessage::SaveChanges", MAPI_E_CALL_FAILED},
      {"IMessage::SubmitMessage", MAPI_E_NO_RECIPIENTS},
  };
  for (const Case& c : cases) {
    mapi::embedded::ClearFaults();
    mapi::embedded::InjectFault({c.call, c.result});
    CEventPtr ev(VoiceData(3, MT_FAX, Samples(10)));
    EXPECT_EQ(Build(m_outbox.get(), 3, ev.Get()), c.result) << c.call;
    EXPECT_TRUE(Arrived().empty()) << c.call;
  }
  // A warning of SubmitMessage is handed back as it came; the caller counts only S_OK.
  mapi::embedded::ClearFaults();
  // MAPI_W_ERRORS_RETURNED is a success code, so SUCCEEDED would accept it. The builder must not
  // turn it into S_OK, or the caller could not tell the two apart.
  mapi::embedded::InjectFault({"IMessage::SubmitMessage", MAPI_W_ERRORS_RETURNED});
  CEventPtr ev(VoiceData(4, MT_FAX, Samples(10)));
  EXPECT_EQ(Build(m_outbox.get(), 4, ev.Get()), MAPI_W_ERRORS_RETURNED);
}

}  // namespace
