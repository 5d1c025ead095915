// Message text files: what they compile to, and the faults that are refused with file and line.
#include <gtest/gtest.h>

#include "eventlog/catalog.h"
#include "msgcat_parser.h"

namespace {

// Checks the parser and the catalog format on fixed data in memory, without any files. The parser
// tests hand text to ParseMessages under the name m.txt and compare the messages or the whole
// error string; the catalog test encodes messages, decodes them again and then damages the image.
// This first text mixes both kinds of line ending, and every line of the resulting texts must end
// with CR LF all the same.
TEST(MsgcatParser, MessagesKeepTheirIdsSymbolsAndLinesWithCrLf) {
  msgcat::ParseResult r = msgcat::ParseMessages(
      "# comment\n"
      "MessageId=0xC0040004\r\n"
      "SymbolicName=QV_HANDLER\n"
      "%1: Handler %2!s! not installed%n\n"
      "   indented, # not a comment\n"
      ".\n"
      "\n"
      "MessageId=17\n"
      "%.\n"
      ".\n"
      "MessageId=18\n"
      ".\n",
      "m.txt");
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.messages.size(), 3u);
  EXPECT_EQ(r.messages[0].id, 0xC0040004u);
  EXPECT_EQ(r.messages[0].symbol, "QV_HANDLER");
  EXPECT_EQ(r.messages[0].line, 2);
  EXPECT_EQ(r.messages[0].text, u"%1: Handler %2!s! not installed%n\r\n   indented, # not a comment\r\n");
  EXPECT_EQ(r.messages[1].id, 17u);
  EXPECT_EQ(r.messages[1].text, u"%.\r\n");
  // Keys followed directly by the closing "." make a message with an empty text, which is no
  // error.
  EXPECT_EQ(r.messages[2].text, u"");

  std::string header = msgcat::WriteHeader(r.messages, "m.txt");
  EXPECT_NE(header.find("inline constexpr std::uint32_t QV_HANDLER = 0xC0040004u;"), std::string::npos);
}

// Each row ends at its first fault. The row with the ids 1 and 0x01 shows that ids are compared as
// numbers and not as they are written.
TEST(MsgcatParser, FaultsAreReportedWithTheirLine) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"text before any id\n", "m.txt:1: expected MessageId="},
      {"MessageId=0x1\nhello\n", "m.txt:2: the last message has no closing '.'"},
      {"MessageId=1\n.\nMessageId=0x01\n.\n", "m.txt:3: MessageId 0x01 is given twice"},
      {"MessageId=0x1FFFFFFFF\n.\n", "m.txt:1: MessageId '0x1FFFFFFFF' is not a number"},
      {"MessageId=1\nMessageId=2\n", "m.txt:2: a second MessageId before the text"},
      {"MessageId=1\nSymbolicName=9x\n.\n", "m.txt:2: SymbolicName '9x' is no C++ name"},
      {"MessageId=1\nSymbolicName=A\n.\nMessageId=2\nSymbolicName=A\n.\n", "m.txt:5: SymbolicName A is given twice"},
      {"MessageId=1\nbad %q escape\n.\n", "m.txt:2: unknown escape '%q'"},
      {"MessageId=1\nends with %\n.\n", "m.txt:2: a line ends with '%'"},
      {"MessageId=1\n%1!s\n.\n", "m.txt:2: an insert's format has no closing '!'"},
      {"MessageId=1\n%1!n!\n.\n", "m.txt:2: the insert format '!n!' is not supported"},
      {"MessageId=1\n%1!*s!\n.\n", "m.txt:2: the insert format '!*s!' is not supported"},
      {"MessageId=1\n%1!f!\n.\n", "m.txt:2: the insert format '!f!' is not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    msgcat::ParseResult r = msgcat::ParseMessages(c.text, "m.txt");
    EXPECT_EQ(r.error, c.error);
    // This matters most in the rows where a good message comes before the fault: it must be
    // dropped as well.
    EXPECT_TRUE(r.messages.empty());
  }
}

TEST(MsgcatParser, InsertFormatsThatAreAccepted) {
  // Between them these cover an insert of two digits without a format, flags, width and precision
  // together, and the sizes h, l, ll and I64.
  for (const char* f : {"%99", "%1!s!", "%2!-10.3ls!", "%3!08X!", "%4!I64u!", "%5!lld!", "%6!hc!", "%7!p!", "%8!+d!"}) {
    SCOPED_TRACE(f);
    msgcat::ParseResult r = msgcat::ParseMessages(std::string("MessageId=1\n") + f + "\n.\n", "m.txt");
    EXPECT_EQ(r.error, "");
  }
}

TEST(Catalog, ImagesDecodeToWhatWasEncodedAndDamageIsRefused) {
  // The ids are out of order on purpose: decoding has to give them sorted as unsigned numbers, 1,
  // 7 and 0xFFFFFFFF.
  std::vector<eventlog::CatalogMessage> messages = {{7, u"seven\r\n"}, {1, u""}, {0xFFFFFFFF, u"last \u00e9\r\n"}};
  std::vector<std::uint8_t> image = eventlog::EncodeCatalog(messages);
  std::vector<eventlog::CatalogMessage> back;
  ASSERT_TRUE(eventlog::DecodeCatalog(image.data(), image.size(), &back));
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0].id, 1u);
  EXPECT_EQ(back[1].text, u"seven\r\n");
  EXPECT_EQ(back[2].text, u"last \u00e9\r\n");

  // Every cut of the image, and a flipped byte in its header or table, is refused.
  for (size_t n = 0; n < image.size(); ++n) EXPECT_FALSE(eventlog::DecodeCatalog(image.data(), n, &back)) << n;
  for (size_t at : {0u, 8u, 12u, 20u, 24u}) {
    // Each round starts from a fresh copy, so a refusal is due to one changed byte alone.
    std::vector<std::uint8_t> bad = image;
    bad[at] ^= 0x80;
    EXPECT_FALSE(eventlog::DecodeCatalog(bad.data(), bad.size(), &back)) << at;
  }
}

}  // namespace
