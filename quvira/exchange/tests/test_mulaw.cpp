// Mu-law to PCM conversion against sox: files made by sox, converted here and compared sample by
// sample with sox's own decoding; the rewritten header; every refused shape; streams that fail or
// write short; the block split; and a real attachment stream of the embedded store.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "exchange/mulaw.h"
#include "exchange_test_globals.h"
#include "mapi/embedded_store.h"
#include "mapi/mapi.h"
#include "wav_support.h"

namespace fs = std::filesystem;
using namespace wavtest;

namespace {

class MuLaw : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test works in a directory of its own, so fixed file names such as codes.wav cannot
    // clash.
    dir_ = extest::MakeTempDir("mulaw");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    // The overload with an error code does not throw, so a failed clean-up cannot end the test
    // run.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // A mu-law file made by sox at 8000 Hz: output options (such as "-c 2"), then the effects.
  std::vector<uint8_t> SoxMuLaw(const std::string& name, const std::vector<std::string>& options,
                                const std::vector<std::string>& effects) {
    // With -n sox reads no input and the synth effect makes the signal. Options before the file
    // name describe the output file, and effects have to come after it.
    std::vector<std::string> args = {"-r", "8000", "-n", "-e", "mu-law", "-b", "8"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(Path(name));
    args.insert(args.end(), effects.begin(), effects.end());
    EXPECT_EQ(RunSox(args), 0);
    return ReadAll(Path(name));
  }
  // sox's own decoding of a file to signed 16-bit little-endian samples.
  std::vector<uint8_t> SoxDecode(const std::string& in) {
    // Raw output has no header, so the result can be compared directly with the contents of a data
    // chunk.
    std::string out = in + ".raw";
    EXPECT_EQ(RunSox({in, "-t", "raw", "-e", "signed-integer", "-b", "16", "-L", out}), 0);
    return ReadAll(out);
  }
  // Our conversion into a stream of the test's own.
  std::vector<uint8_t> Convert(std::vector<uint8_t> file, HRESULT expected = S_OK) {
    // The file is taken by value because the conversion rewrites the header in the buffer it is
    // given; the caller's copy stays usable as input.
    RecordingStream stream;
    EXPECT_EQ(WriteMuLawStream(&stream, static_cast<DWORD>(file.size()), file.data()), expected);
    return stream.data;
  }
  std::string dir_;
};

// A chunk's offset points at its id, so 8 bytes of id and length are skipped to reach the
// contents. Without a data chunk the result is empty.
std::vector<uint8_t> Samples(const std::vector<uint8_t>& f) {
  auto chunks = Chunks(f);
  const Chunk* d = FindChunk(chunks, "data");
  if (!d) return {};
  return std::vector<uint8_t>(f.begin() + static_cast<long>(d->offset + 8),
                              f.begin() + static_cast<long>(d->offset + 8 + d->size));
}

struct SoxCase {
  const char* name;
  std::vector<std::string> options;
  std::vector<std::string> effects;
  uint16_t channels;
};

// sox decodes the file, and sox reads our output back to the very same samples.
TEST_F(MuLaw, SamplesMatchSoxDecodingOfTheSameFile) {
  // The lengths are chosen for the edges: 1001 samples need a pad byte in the mu-law file, and
  // 20481 is two full blocks of 10240 plus one sample.
  const SoxCase cases[] = {
      {"one second of 440 Hz", {}, {"synth", "1", "sine", "440"}, 1},
      {"odd sample count with a pad byte", {}, {"synth", "1001s", "sine", "1000"}, 1},
      {"three blocks", {}, {"synth", "20481s", "sine", "300"}, 1},
      {"white noise over every code", {}, {"synth", "2", "whitenoise"}, 1},
      {"square wave", {}, {"synth", "0.7", "square", "250"}, 1},
      {"two channels", {"-c", "2"}, {"synth", "0.5", "sine", "440", "sine", "660"}, 2},
      {"no samples", {}, {"synth", "1", "sine", "440", "trim", "0", "0"}, 1},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter rises here, so in0.wav belongs with out1.wav and pcm1.wav below.
    std::string name = "in" + std::to_string(i++) + ".wav";
    std::vector<uint8_t> in = SoxMuLaw(name, c.options, c.effects);
    ASSERT_GT(in.size(), 44u);
    std::vector<uint8_t> peer = SoxDecode(Path(name));
    std::vector<uint8_t> out = Convert(in);
    ASSERT_FALSE(out.empty());
    // The RIFF size counts everything after its own field, which is the file size less 8.
    EXPECT_EQ(Get32(&out[4]) + 8, out.size());
    EXPECT_EQ(Samples(out), peer);
    EXPECT_EQ(Get16(&out[22]), c.channels);
    std::string back = Path("out" + std::to_string(i) + ".wav");
    WriteAll(back, out);
    // Reading the output back through sox checks the header as well: a wrong rate of bits or a
    // wrong length would change the decoded samples even if the bytes were right.
    EXPECT_EQ(SoxDecode(back), peer);
    // The format fields (tag, channels, rate, bytes per second, block alignment, bits) are those
    // that sox writes for the same samples as 16-bit PCM.
    std::string pcm = Path("pcm" + std::to_string(i) + ".wav");
    ASSERT_EQ(RunSox({Path(name), "-e", "signed-integer", "-b", "16", pcm}), 0);
    std::vector<uint8_t> sox_pcm = ReadAll(pcm);
    ASSERT_GE(sox_pcm.size(), 36u);
    // Bytes 20 to 35 are the 16 bytes of fields at the start of the format chunk; the chunk length
    // before them is left out because the two files may differ in it.
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 20, out.begin() + 36),
              std::vector<uint8_t>(sox_pcm.begin() + 20, sox_pcm.begin() + 36));
  }
}

TEST_F(MuLaw, EveryCodeDecodesAsSoxDecodesIt) {
  std::vector<uint8_t> codes(256);
  for (int c = 0; c < 256; ++c) codes[c] = static_cast<uint8_t>(c);
  std::vector<uint8_t> in = MakeMuLawWav(codes);
  WriteAll(Path("codes.wav"), in);
  std::vector<uint8_t> peer = SoxDecode(Path("codes.wav"));
  // 256 codes of one byte become 256 samples of two bytes.
  ASSERT_EQ(peer.size(), 512u);
  for (int c = 0; c < 256; ++c) {
    SCOPED_TRACE(c);
    // Get16 gives an unsigned value, so the cast is needed to compare negative samples.
    EXPECT_EQ(MuLawToLinear(static_cast<BYTE>(c)), static_cast<SHORT>(Get16(&peer[2 * c])));
  }
  // Mu-law codes are stored inverted. 0x00 becomes 0xFF, which has segment 7 and step 15, so its
  // size is ((15 * 8 + 132) << 7) - 132 = 32124, and the sign bit makes it negative. 0x80 differs
  // only in the sign, and 0x7F and 0xFF are the two codes for zero.
  EXPECT_EQ(MuLawToLinear(0x00), -32124);
  EXPECT_EQ(MuLawToLinear(0x80), 32124);
  EXPECT_EQ(MuLawToLinear(0x7F), 0);
  EXPECT_EQ(MuLawToLinear(0xFF), 0);
  EXPECT_EQ(Samples(Convert(in)), peer);
}

TEST_F(MuLaw, HeaderIsRewrittenForSixteenBitPcmAndExtraChunksAreKept) {
  std::vector<uint8_t> samples(1001, 0x55);
  // The four bytes are 1001 in little-endian order, 0x03E9, matching the number of data bytes.
  auto fact = MakeChunk("fact", std::string("\xE9\x03\0\0", 4));
  auto list = MakeChunk("LIST", "INFOICMT\x05\0\0\0note\0");
  std::vector<uint8_t> in = MakeMuLawWav(samples, 2, 18, {fact, list});
  // Kept apart because the conversion changes the header inside the input buffer.
  const std::vector<uint8_t> original = in;
  RecordingStream stream;
  ASSERT_EQ(WriteMuLawStream(&stream, static_cast<DWORD>(in.size()), in.data()), S_OK);
  const std::vector<uint8_t>& out = stream.data;
  size_t s = original.size() - 1001 - 1;  // the header ends where the samples start
  // Every byte of input becomes two, and 2002 is even, so the pad byte of the input has no
  // counterpart in the output.
  ASSERT_EQ(out.size(), s + 2 * 1001);
  EXPECT_EQ(std::memcmp(out.data(), "RIFF", 4), 0);
  // The data grows by 1001 bytes and the pad byte goes, so the size rises by 1000.
  EXPECT_EQ(Get32(&out[4]), Get32(&original[4]) + 1001 - 1);
  EXPECT_EQ(Get32(&out[4]), out.size() - 8);
  EXPECT_EQ(std::memcmp(&out[8], "WAVEfmt ", 8), 0);
  EXPECT_EQ(Get32(&out[16]), 18u);
  EXPECT_EQ(Get16(&out[20]), 1);        // PCM
  EXPECT_EQ(Get16(&out[22]), 2);        // channels kept
  EXPECT_EQ(Get32(&out[24]), 8000u);    // rate kept
  // 8000 frames a second of 2 channels at 2 bytes each make 32000, twice the 16000 of the mu-law
  // file.
  EXPECT_EQ(Get32(&out[28]), 32000u);   // average bytes per second doubled
  EXPECT_EQ(Get16(&out[32]), 4);        // a frame of two 16-bit samples
  EXPECT_EQ(Get16(&out[34]), 16);
  EXPECT_EQ(std::memcmp(&out[36], &original[36], 2), 0);  // the format chunk's extra bytes
  // 12 bytes of RIFF and WAVE, 8 of chunk header and 18 of format put the first extra chunk at 38.
  // These chunks pass through byte for byte.
  size_t extra = 12 + 8 + 18;
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + extra, out.begin() + extra + fact.size() + list.size()),
            std::vector<uint8_t>(original.begin() + extra, original.begin() + extra + fact.size() + list.size()));
  // The length of the data chunk is the last field before the samples, and it counts bytes, not
  // samples.
  EXPECT_EQ(Get32(&out[s - 4]), 2002u);
  // The caller's buffer holds the rewritten header too.
  EXPECT_EQ(std::vector<uint8_t>(in.begin(), in.begin() + s), std::vector<uint8_t>(out.begin(), out.begin() + s));
  for (size_t i = 0; i < 1001; ++i) ASSERT_EQ(static_cast<SHORT>(Get16(&out[s + 2 * i])), MuLawToLinear(0x55));
}

// Each entry damages a valid file in place. Most change a single thing and correct the sizes
// around it, so that the check named is the one that refuses the file.
struct Refusal {
  const char* name;
  void (*spoil)(std::vector<uint8_t>&);
};

// Offsets below are those of MakeMuLawWav with an 18-byte format chunk: data chunk at 38.
const Refusal kRefusals[] = {
    {"shorter than 12 bytes", [](std::vector<uint8_t>& f) { f.resize(11); }},
    {"not RIFF", [](std::vector<uint8_t>& f) { std::memcpy(&f[0], "RIFX", 4); }},
    {"not WAVE", [](std::vector<uint8_t>& f) { std::memcpy(&f[8], "AVI ", 4); }},
    {"RIFF size one too small", [](std::vector<uint8_t>& f) { Put32(&f[4], Get32(&f[4]) - 1); }},
    {"RIFF size that wraps to the file size", [](std::vector<uint8_t>& f) { Put32(&f[4], 0xFFFFFFFF); }},
    {"shorter than 38 bytes",
     [](std::vector<uint8_t>& f) {
       // The RIFF size is set to 37 - 8 = 29, so the file agrees with itself and only its length
       // is at fault.
       f.resize(37);
       Put32(&f[4], 29);
     }},
    {"format chunk not first",
     [](std::vector<uint8_t>& f) {
       auto fact = MakeChunk("fact", "abcd");
       f.insert(f.begin() + 12, fact.begin(), fact.end());
       // The size is brought up to date after the insertion; otherwise the RIFF size check would
       // refuse the file before the chunk order mattered.
       Put32(&f[4], static_cast<uint32_t>(f.size() - 8));
     }},
    {"a-law", [](std::vector<uint8_t>& f) { Put16(&f[20], 6); }},
    {"PCM already", [](std::vector<uint8_t>& f) { Put16(&f[20], 1); }},
    {"16 bits per sample", [](std::vector<uint8_t>& f) { Put16(&f[34], 16); }},
    {"format chunk too small for its fields", [](std::vector<uint8_t>& f) { Put32(&f[16], 14); }},
    {"chunk length past the end", [](std::vector<uint8_t>& f) { Put32(&f[16], 0x7FFFFFF0); }},
    {"chunk length that wraps a 32-bit position", [](std::vector<uint8_t>& f) { Put32(&f[16], 0xFFFFFFF0); }},
    {"no data chunk", [](std::vector<uint8_t>& f) { std::memcpy(&f[38], "date", 4); }},
    {"data length past the end", [](std::vector<uint8_t>& f) { Put32(&f[42], Get32(&f[42]) + 2); }},
    {"data length that wraps", [](std::vector<uint8_t>& f) { Put32(&f[42], 0xFFFFFFFE); }},
    {"bytes after the data chunk",
     [](std::vector<uint8_t>& f) {
       // Two bytes keep the file's length even, and the size field is corrected to include them,
       // so they cannot pass for a pad byte or a wrong size.
       f.push_back(0);
       f.push_back(0);
       Put32(&f[4], static_cast<uint32_t>(f.size() - 8));
     }},
    {"chunk after the data chunk",
     [](std::vector<uint8_t>& f) {
       auto list = MakeChunk("LIST", "INFO");
       f.insert(f.end(), list.begin(), list.end());
       Put32(&f[4], static_cast<uint32_t>(f.size() - 8));
     }},
    {"odd data without its pad byte",
     [](std::vector<uint8_t>& f) {
       Put32(&f[42], Get32(&f[42]) - 1);  // 99 samples, then one byte that is not a pad
       // The 146 bytes lose one and gain two. The data now ends at 46 + 99 = 145 and the file at
       // 147, whereas a single pad byte would end it at 146.
       f.pop_back();
       f.push_back(0x11);
       f.push_back(0x22);
       Put32(&f[4], static_cast<uint32_t>(f.size() - 8));
     }},
};

TEST_F(MuLaw, FilesOfAnyOtherShapeAreRefusedWithNothingWrittenOrChanged) {
  for (const auto& r : kRefusals) {
    SCOPED_TRACE(r.name);
    std::vector<uint8_t> f = MakeMuLawWav(std::vector<uint8_t>(100, 0x42));
    r.spoil(f);
    // Taken after the damage, so the last check compares with exactly what the conversion was
    // given.
    const std::vector<uint8_t> before = f;
    RecordingStream stream;
    EXPECT_EQ(WriteMuLawStream(&stream, static_cast<DWORD>(f.size()), f.data()), E_UNEXPECTED);
    // Not even the header may go out, so every check has to come before the first write.
    EXPECT_TRUE(stream.writes.empty());
    // The header is rewritten in place, so this also shows that no field is touched until the
    // whole file has been accepted.
    EXPECT_EQ(f, before);
  }
}

TEST_F(MuLaw, OddDataWithItsPadByteAndEmptyDataAreAccepted) {
  std::vector<uint8_t> odd = MakeMuLawWav(std::vector<uint8_t>(99, 0x42));
  uint32_t riff = Get32(&odd[4]);
  auto out = Convert(odd);
  // 99 data bytes become 198 and the pad byte goes, so the size grows by 99 - 1 = 98.
  EXPECT_EQ(Get32(&out[4]), riff + 98);
  EXPECT_EQ(out.size(), 46u + 198u);
  RecordingStream stream;
  std::vector<uint8_t> empty = MakeMuLawWav({});
  ASSERT_EQ(WriteMuLawStream(&stream, static_cast<DWORD>(empty.size()), empty.data()), S_OK);
  // Only the header is written; empty data does not cause a write of length 0.
  EXPECT_EQ(stream.writes, std::vector<ULONG>{46});
  EXPECT_EQ(Get32(&stream.data[42]), 0u);
}

// Each list starts with the 46-byte header, followed by one write per block at two bytes a sample.
// With 10241 samples that is a full block of 20480 bytes and a last one of 2.
TEST_F(MuLaw, SamplesAreWrittenInBlocksOfAtMost10240) {
  struct Split {
    size_t n;
    std::vector<ULONG> writes;
  };
  const Split splits[] = {
      {1, {46, 2}},
      {10240, {46, 20480}},
      {10241, {46, 20480, 2}},
      {20481, {46, 20480, 20480, 2}},
  };
  for (const auto& sp : splits) {
    SCOPED_TRACE(sp.n);
    std::vector<uint8_t> f = MakeMuLawWav(std::vector<uint8_t>(sp.n, 0x10));
    RecordingStream stream;
    size_t mark = extest::TraceMark();
    ASSERT_EQ(WriteMuLawStream(&stream, static_cast<DWORD>(f.size()), f.data()), S_OK);
    EXPECT_EQ(stream.writes, sp.writes);
    // The size in the trace is the length of the mu-law data, not that of the doubled output.
    EXPECT_EQ(extest::TraceSince(mark), (std::vector<std::string>{"WriteMuLawStream dwDataSize size=" +
                                                                      std::to_string(sp.n),
                                                                  "WriteMuLawStream finished"}));
  }
}

// fail_at and short_at are positions in the sequence of writes, with the header as 0 and -1 for
// none. The field writes counts the attempts, including the one that fails.
struct StreamFault {
  const char* name;
  int fail_at;
  int short_at;
  HRESULT result;
  size_t writes;
  const char* line;
};

TEST_F(MuLaw, AFailingOrShortWriteEndsTheConversionWithItsResult) {
  // Of 20481 samples, 10241 remain after the first block and 1 after the second. The messages give
  // these numbers because the count is lowered before the result of the block's write is checked.
  // A short write becomes STG_E_MEDIUMFULL, so it cannot pass for success.
  const StreamFault faults[] = {
      {"header refused", 0, -1, STG_E_ACCESSDENIED, 1, "WriteMuLawStream pStream->Write FAIL hr=0x80030005"},
      {"header written short", -1, 0, STG_E_MEDIUMFULL, 1, "WriteMuLawStream pStream->Write FAIL hr=0x80030070"},
      {"second block refused", 2, -1, E_OUTOFMEMORY, 3,
       "WriteMuLawStream pStream->Write failed with remaining size=1, hr=0x8007000E"},
      {"first block written short", -1, 1, STG_E_MEDIUMFULL, 2,
       "WriteMuLawStream pStream->Write failed with remaining size=10241, hr=0x80030070"},
  };
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.name);
    std::vector<uint8_t> f = MakeMuLawWav(std::vector<uint8_t>(20481, 0x10));
    RecordingStream stream;
    stream.fail_at = fault.fail_at;
    stream.fail_hr = fault.result;
    stream.short_at = fault.short_at;
    size_t mark = extest::TraceMark();
    EXPECT_EQ(WriteMuLawStream(&stream, static_cast<DWORD>(f.size()), f.data()), fault.result);
    EXPECT_EQ(stream.writes.size(), fault.writes);
    std::vector<std::string> lines = extest::TraceSince(mark);
    ASSERT_FALSE(lines.empty());
    // The failure is the last line, so the closing "finished" line does not follow it.
    EXPECT_EQ(lines.back(), fault.line);
  }
}

// A data chunk of 2^31 bytes would give a data size of 2^32: refused before anything is read
// past the header. The file is a sparse mapping, so its pages are never touched.
TEST_F(MuLaw, OutputThatWouldNotFitItsSizeFieldsIsRefused) {
  const size_t n = size_t{1} << 31;
  // 2^31 + 46 still fits a DWORD, so the input length itself is valid and only the doubled output
  // is too large.
  const size_t size = 46 + n;
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  // The header of an empty file is taken and its two size fields are patched, so every check on
  // the input's shape would pass. What is left is the data size, where 2 * 2^31 would wrap to 0 in
  // 32 bits.
  std::vector<uint8_t> head = MakeMuLawWav({});
  Put32(&head[4], static_cast<uint32_t>(size - 8));
  Put32(&head[42], static_cast<uint32_t>(n));
  // Only these 46 bytes are written to the mapping, so no more than its first page takes up
  // memory.
  std::memcpy(p, head.data(), head.size());
  RecordingStream stream;
  EXPECT_EQ(WriteMuLawStream(&stream, static_cast<DWORD>(size), static_cast<BYTE*>(p)), E_UNEXPECTED);
  EXPECT_TRUE(stream.writes.empty());
  munmap(p, size);
}

class MuLawAttachment : public MuLaw {
 protected:
  void SetUp() override {
    // The base class comes first, because the store is kept inside its temporary directory.
    MuLaw::SetUp();
    ASSERT_EQ(mapi::embedded::OpenStore(Path("store")), S_OK);
    ASSERT_EQ(mapi::embedded::AddServer(u"EXSRV1"), S_OK);
    ASSERT_EQ(mapi::embedded::AddAccount({u"CORP\\ann", u"Ann Archer", u"ann@corp.example", u"EXSRV1", false}), S_OK);
    ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
    ASSERT_EQ(mapi::embedded::OpenOwnerStore(u"ann@corp.example", &store_), S_OK);
    ULONG cb = 0;
    LPENTRYID eid = nullptr;
    ASSERT_EQ(store_->GetReceiveFolder(nullptr, MAPI_UNICODE, &cb, &eid, nullptr), S_OK);
    ULONG type = 0;
    IUnknown* unk = nullptr;
    ASSERT_EQ(store_->OpenEntry(cb, eid, nullptr, MAPI_MODIFY, &type, &unk), S_OK);
    // The entry identifier was allocated by MAPI for the caller and is not needed once the folder
    // is open.
    MAPIFreeBuffer(eid);
    // The reference from OpenEntry passes to inbox_ without an AddRef, and TearDown gives it back.
    inbox_ = static_cast<IMAPIFolder*>(unk);
  }
  // The order matters: faults go first so that they cannot disturb the clean-up, the folder and
  // store are released while MAPI is still initialised, and the directory is removed after the
  // store has been closed. The null checks cover a SetUp that stopped early.
  void TearDown() override {
    mapi::embedded::ClearFaults();
    if (inbox_) inbox_->Release();
    if (store_) store_->Release();
    MAPIUninitialize();
    mapi::embedded::CloseStore();
    MuLaw::TearDown();
  }

  // Converts the file into the data of a new attachment, saves it, and reads the data back.
  HRESULT Attach(std::vector<uint8_t> file, std::vector<uint8_t>& read_back) {
    IMessage* msg = nullptr;
    HRESULT hr = inbox_->CreateMessage(nullptr, 0, &msg);
    if (FAILED(hr)) return hr;
    IAttach* att = nullptr;
    ULONG num = 0;
    EXPECT_EQ(msg->CreateAttach(nullptr, 0, &num, &att), S_OK);
    IUnknown* unk = nullptr;
    EXPECT_EQ(att->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, MAPI_CREATE | MAPI_MODIFY, &unk), S_OK);
    IStream* stream = static_cast<IStream*>(unk);
    hr = WriteMuLawStream(stream, static_cast<DWORD>(file.size()), file.data());
    // The stream is released before the attachment is saved, and in both outcomes, so a failed
    // conversion leaks nothing.
    stream->Release();
    // After a failure nothing is saved, read_back stays as it was, and the caller gets the
    // conversion's own result.
    if (SUCCEEDED(hr)) {
      // In MAPI an attachment's changes become part of the message with this call, and they are
      // stored only when the message is saved too, so the attachment must go first.
      EXPECT_EQ(att->SaveChanges(0), S_OK);
      EXPECT_EQ(msg->SaveChanges(KEEP_OPEN_READWRITE), S_OK);
      // Closed and opened again, so that the bytes come from the saved attachment and not from the
      // object they were written through.
      att->Release();
      att = nullptr;
      EXPECT_EQ(msg->OpenAttach(num, nullptr, 0, &att), S_OK);
      unk = nullptr;
      EXPECT_EQ(att->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, 0, &unk), S_OK);
      stream = static_cast<IStream*>(unk);
      // The output is less than twice the input, so this buffer holds all of it in one read, and
      // the count returned cuts it to length.
      read_back.assign(file.size() * 2 + 64, 0);
      ULONG got = 0;
      EXPECT_EQ(stream->Read(read_back.data(), static_cast<ULONG>(read_back.size()), &got), S_OK);
      read_back.resize(got);
      stream->Release();
    }
    att->Release();
    msg->Release();
    return hr;
  }

  IMsgStore* store_ = nullptr;
  IMAPIFolder* inbox_ = nullptr;
};

TEST_F(MuLawAttachment, ConvertedFileIsReadBackFromTheAttachment) {
  std::vector<uint8_t> in = SoxMuLaw("voice.wav", {}, {"synth", "3", "sine", "440"});
  // The same file converted into the test's own stream gives the bytes to expect, so any
  // difference comes from the store's stream.
  std::vector<uint8_t> expected = Convert(in);
  std::vector<uint8_t> read_back;
  ASSERT_EQ(Attach(in, read_back), S_OK);
  EXPECT_EQ(read_back, expected);
  WriteAll(Path("back.wav"), read_back);
  EXPECT_EQ(SoxDecode(Path("back.wav")), SoxDecode(Path("voice.wav")));
}

TEST_F(MuLawAttachment, AStoreThatRefusesAWriteGivesItsResult) {
  std::vector<uint8_t> in = MakeMuLawWav(std::vector<uint8_t>(30000, 0x33));
  mapi::embedded::InjectFault({"IStream::Write", MAPI_E_NOT_ENOUGH_MEMORY, 0, 0, 1});
  std::vector<uint8_t> unused;
  size_t mark = extest::TraceMark();
  // The store's code comes back unchanged. It has the same value as E_OUTOFMEMORY, 0x8007000E,
  // which is what the trace prints.
  EXPECT_EQ(Attach(in, unused), MAPI_E_NOT_ENOUGH_MEMORY);
  std::vector<std::string> lines = extest::TraceSince(mark);
  ASSERT_FALSE(lines.empty());
  // This wording without a remaining size belongs to the header, so the very first write was the
  // one refused.
  EXPECT_EQ(lines.back(), "WriteMuLawStream pStream->Write FAIL hr=0x8007000E");
}

}  // namespace
