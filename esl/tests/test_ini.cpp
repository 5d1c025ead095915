// The ini reader over C streams and memory buffers: headers, key lines, limits, and ini_file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "esl/esl_ini.h"
#include "esl/esl_string_pool.h"

namespace {

namespace fs = std::filesystem;

// The texts of a result buffer, and the result value.
struct Result {
  std::uint32_t used;
  std::vector<std::string> texts;
};

// The reader packs its texts one after another, each with its own NUL, and ends the run with one
// more. For "a" and "B" the buffer holds a, NUL, B, NUL, NUL, so used is 4 and buffer[4] is the
// closing NUL, which used does not count.
Result texts_of(const char* buffer, std::uint32_t used) {
  Result r{used, {}};
  for (const char* p = buffer; *p != '\0'; p += std::strlen(p) + 1) r.texts.emplace_back(p);
  EXPECT_EQ(buffer[used], '\0');
  return r;
}

// A real C stream over the text (a temporary file), as the trace configuration reads it.
class Text_File {
 public:
  explicit Text_File(const std::string& text) : m_file(std::tmpfile()) {
    // The data is written by its size, so NUL bytes would be kept. C also requires the rewind
    // between writing and reading on one stream.
    std::fwrite(text.data(), 1, text.size(), m_file);
    std::rewind(m_file);
  }
  ~Text_File() { std::fclose(m_file); }
  std::FILE* get() const { return m_file; }

 private:
  std::FILE* m_file;
};

Result names(const std::string& text, std::uint32_t size = 256) {
  Text_File file(text);
  std::vector<char> buffer(size);
  const std::uint32_t used = FILE_stream::read_section_names(file.get(), buffer.data(), size);
  return texts_of(buffer.data(), used);
}

Result section(const std::string& text, const char* name, std::uint32_t size = 256) {
  Text_File file(text);
  std::vector<char> buffer(size);
  const std::uint32_t used = FILE_stream::read_section(file.get(), name, buffer.data(), size);
  return texts_of(buffer.data(), used);
}

Result memory_section(const std::string& text, const char* name, std::uint32_t size = 256) {
  ini_buffer_cursor cursor{text.data(), text.data() + text.size()};
  std::vector<char> buffer(size);
  const std::uint32_t used = buffer_stream::read_section(&cursor, name, buffer.data(), size);
  return texts_of(buffer.data(), used);
}

using Texts = std::vector<std::string>;

TEST(IniReader, ListsSectionNamesAndReadsSectionsWithTrailingBlanksKept) {
  const std::string text = "[a]\nx = 1 \n[B]\ny=2";
  const Result n = names(text);
  EXPECT_EQ(n.texts, (Texts{"a", "B"}));
  EXPECT_EQ(n.used, 4u);
  const Result b = section(text, "b");
  EXPECT_EQ(b.texts, (Texts{"y=2"}));
  EXPECT_EQ(b.used, 4u);
  const Result a = section(text, "a");
  EXPECT_EQ(a.texts, (Texts{"x=1 "}));
  EXPECT_EQ(a.used, 5u);
}

TEST(IniReader, OnlyUnindentedClosedNonEmptyHeadersCount) {
  // "[]" has no name, "[abc" is not closed and " [a]" is indented, so none of them counts. A name
  // ends at the first closing bracket: "[x]y]" gives "x".
  EXPECT_EQ(names("[]\n[abc\n [a]\n[ok] trailing\n[two words]\n[x]y]\n").texts, (Texts{"ok", "two words", "x"}));
  EXPECT_EQ(names("[last").texts, Texts{});
}

TEST(IniReader, KeyLineRules) {
  // A key line needs a separator with a non-blank key before it. The first '=' splits it: "k = a =
  // b" becomes "k=a = b". A leading ';' or '#' does not exclude a line, so ";x=1" is kept, while
  // "; no separator" is dropped for want of a '='.
  struct Case {
    const char* line;
    Texts texts;
  } cases[] = {
      {"k==v", {"k==v"}},       {"=v", {}},          {"k", {}},           {"k=", {"k="}},
      {"  k  =  v  ", {"k=v  "}}, {"\tk\t=\tv", {"k=v"}}, {";x=1", {";x=1"}}, {"# note = x", {"# note=x"}}, {"; no separator", {}}, {"k = a = b", {"k=a = b"}},
      {" [x]", {}},             {" = v", {}},        {"a b=c d", {"a b=c d"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(section(std::string("[s]\n") + c.line + "\n", "s").texts, c.texts) << c.line;
    EXPECT_EQ(memory_section(std::string("[s]\n") + c.line, "s").texts, c.texts) << c.line;
  }
}

TEST(IniReader, HeaderMatchIgnoresLetterCaseOnly) {
  // The longer name stands first, so a search that compared only as many letters as were asked for
  // would stop at "[Debug_Manager2]" and give "a=2" for "debug_manager".
  const std::string text = "[Debug_Manager2]\na=2\n[Debug]\nb=3\n[Debug_Manager]\nc=1\n";
  EXPECT_EQ(section(text, "debug_manager").texts, (Texts{"c=1"}));
  EXPECT_EQ(section(text, "DEBUG").texts, (Texts{"b=3"}));
  EXPECT_EQ(section(text, "Debug_Manager2").texts, (Texts{"a=2"}));
  EXPECT_EQ(section(text, "Debug_Manager3").texts, Texts{});
}

TEST(IniReader, LineThatReachesTheLimitIsDroppedAndReadingGoesOn) {
  // 8 bytes: a text and its NUL may end at index 6, the closing NUL takes index 7.
  EXPECT_EQ(section("[s]\nabcdefgh=1\nab=1\n", "s", 8).texts, (Texts{"ab=1"}));
  // "abc=123" with its NUL needs 8 bytes, one too many since index 7 is kept free; "abc=12" needs
  // 7 and just fits.
  EXPECT_EQ(section("[s]\nabc=123\nab=1\n", "s", 8).texts, (Texts{"ab=1"}));
  const Result fits = section("[s]\nabc=12\n", "s", 8);
  EXPECT_EQ(fits.texts, (Texts{"abc=12"}));
  EXPECT_EQ(fits.used, 7u);
  EXPECT_EQ(section("[s]\na=1\nb=2\nc=3\n", "s", 8).texts, (Texts{"a=1"}));  // full after one more text of 3
  EXPECT_EQ(section("[s]\na=1\n", "s", 1).texts, Texts{});
  EXPECT_EQ(names("[abcdefg]\n[abcde]\n[g]\n", 8).texts, (Texts{"abcde"}));
  EXPECT_EQ(names("[abcdef]\n[b]\n", 8).texts, (Texts{"abcdef"}));
}

TEST(IniReader, MissingSectionLeavesTheStreamAtTheEnd) {
  Text_File file("[a]\nx=1\n");
  char buffer[64];
  EXPECT_EQ(FILE_stream::read_section(file.get(), "zz", buffer, sizeof buffer), 0u);
  EXPECT_EQ(std::fgetc(file.get()), EOF);
  EXPECT_EQ(buffer[0], '\0');
}

TEST(IniReader, SectionsReadInFileOrderWithoutRewinding) {
  Text_File file("[a]\nx=1\n\n[b]\ny=2\n[c]\nz=3\n");
  char buffer[64];
  EXPECT_EQ(FILE_stream::read_section(file.get(), "a", buffer, sizeof buffer), 4u);
  EXPECT_EQ(std::fgetc(file.get()), '[');  // the stream stands at the next header
  std::ungetc('[', file.get());
  EXPECT_EQ(FILE_stream::read_section(file.get(), "c", buffer, sizeof buffer), 4u);
  EXPECT_STREQ(buffer, "z=3");
  // A search only goes forward, and after "c" the stream is past "[b]", hence the rewind. Reading
  // "b" then stops in front of "[c]", so the body read meets a header at once and returns 0.
  std::rewind(file.get());
  FILE_stream::read_section(file.get(), "b", buffer, sizeof buffer);
  EXPECT_EQ(FILE_stream::read_section_body(file.get(), buffer, sizeof buffer), 0u);  // at "[c]"
}

TEST(IniReader, CrLfAndLfReadAlikeAndHighBytesAreOrdinary) {
  // 0xff held in a signed char equals -1, the usual EOF, so a reader that narrowed the result of
  // fgetc too early would end the file here.
  const std::string lf = "[s]\nk=v\xff\nlast=1";
  const std::string crlf = "[s]\r\nk=v\xff\r\n\r\nlast=1";
  EXPECT_EQ(section(lf, "s").texts, (Texts{"k=v\xff", "last=1"}));
  EXPECT_EQ(section(crlf, "s").texts, (Texts{"k=v\xff", "last=1"}));
  EXPECT_EQ(memory_section(crlf, "s").texts, (Texts{"k=v\xff", "last=1"}));
  EXPECT_EQ(section("[s\xff]\na=1\n", "s\xff").texts, (Texts{"a=1"}));
}

TEST(IniReader, MemoryBufferMayHoldNulBytesAndStopsAtItsEnd) {
  const std::string text("[s]\nk=a\0b\nz=1", 14);
  ini_buffer_cursor cursor{text.data(), text.data() + 10};  // ends inside the key line
  char buffer[64];
  const std::uint32_t used = buffer_stream::read_section(&cursor, "s", buffer, sizeof buffer);
  EXPECT_EQ(used, 6u);
  // texts_of would split this text at its inner NUL, so the raw bytes are compared: five of text,
  // its NUL and the closing NUL.
  EXPECT_EQ(std::memcmp(buffer, "k=a\0b\0\0", 7), 0);
  EXPECT_EQ(cursor.position, cursor.end);
}

class IniFile : public ::testing::Test {
 protected:
  void SetUp() override {
    esl_string_pool_init();
    m_path = fs::temp_directory_path() / ("esl_ini_" + std::to_string(::getpid()) + ".ini");
  }
  // The ini_file objects are locals of the test bodies, so they are destroyed before the string
  // pool ends here.
  void TearDown() override {
    fs::remove(m_path);
    esl_string_pool_fini();
  }
  fs::path m_path;
};

TEST_F(IniFile, LoadsEverySectionOnceInFileOrder) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before ini_file opens it.
  std::ofstream(m_path) << "[one]\na=1\nb = 2\n[Two]\nc=3\n[ONE]\nd=4\n[empty]\n";
  ini_file ini(m_path.c_str());
  ASSERT_EQ(ini.count(), 3u);
  EXPECT_STREQ(ini.section_at(0)->name.chars(), "one");
  EXPECT_STREQ(ini.section_at(1)->name.chars(), "Two");
  EXPECT_STREQ(ini.section_at(2)->name.chars(), "empty");
  const ini_section* one = ini.find("ONE");
  ASSERT_NE(one, nullptr);
  ESL_String_List entries;
  ini_file::entries(one, entries);
  // "[ONE]" names the same section as "[one]" and is left out whole: its d=4 is not merged, so the
  // two entries of the first remain.
  ASSERT_EQ(entries.count(), 2u);
  EXPECT_STREQ(entries.get_value("b").chars(), "2");
  EXPECT_EQ(ini.find("missing"), nullptr);
  EXPECT_EQ(ini.find("empty")->entries.count(), 0u);
}

TEST_F(IniFile, KeyLinesWithoutHeaderFormOneUnnamedSection) {
  // The last line has no line break: the work buffer still holds every text.
  std::ofstream(m_path) << "a=1\nb=2";
  ini_file ini(m_path.c_str());
  ASSERT_EQ(ini.count(), 1u);
  EXPECT_STREQ(ini.section_at(0)->name.chars(), "");
  EXPECT_EQ(ini.section_at(0)->entries.count(), 2u);
  const std::string text = "x=1";
  ini_file memory(text.data(), static_cast<std::uint32_t>(text.size()));
  ASSERT_EQ(memory.count(), 1u);
  EXPECT_STREQ(memory.section_at(0)->entries.text_at(0), "x=1");
}

TEST_F(IniFile, MissingFileHasNoSections) {
  ini_file ini((m_path.string() + ".missing").c_str());
  EXPECT_EQ(ini.count(), 0u);
}

}  // namespace
