// Voice-data fields of the KX peers: the flags word and the two forms of the received time.
#include <gtest/gtest.h>

#include "kxlink/voice_data.h"
#include "win32/time.h"

namespace {

struct FlagsCase {
  WORD flags;
  LONG importance, sensitivity, type;
};

TEST(VoiceDataFlags, BitsMapToImportanceSensitivityAndType) {
  const FlagsCase cases[] = {
      {0x0000, 0, 0, 0}, {0x0026, 1, 2, 2}, {0x0003, 0, 3, 0}, {0x000C, 3, 0, 0},
      {0x00F0, 0, 0, 15}, {0xFF15, 1, 1, 1}, {0xFFFF, 3, 3, 15},
  };
  for (const FlagsCase& c : cases) {
    SCOPED_TRACE(c.flags);
    VoiceDataFlags f = SplitVoiceDataFlags(c.flags);
    EXPECT_EQ(f.nImportance, c.importance);
    EXPECT_EQ(f.nSensitivity, c.sensitivity);
    EXPECT_EQ(f.nMsgType, c.type);
  }
}

ULONGLONG FromUnix(LONGLONG seconds) {
  FILETIME ft{};
  UnixTimeToFileTime(&seconds, &ft);
  return FileTimeToU64(ft);
}

TEST(VoiceDataTime, UnixSecondsUseTheLowWordAsASignedNumber) {
  EXPECT_EQ(FromUnix(0), 116444736000000000ull);
  EXPECT_EQ(FromUnix(0xFFFFFFFFll), 116444735990000000ull);  // one second before the epoch
  EXPECT_EQ(FromUnix(0x7FFFFFFFll), 116444736000000000ull + 0x7FFFFFFFull * 10000000ull);
  EXPECT_EQ(FromUnix(0x80000000ll), 116444736000000000ull - 0x80000000ull * 10000000ull);
  EXPECT_EQ(FromUnix(0x100000001ll), 116444736010000000ull);  // the high word is not used
}

TEST(VoiceDataTime, OleDateIsTakenAsUtcAndRoundedToTheSecond) {
  FILETIME ft{};
  ASSERT_TRUE(OleDateToFileTime(25569.5, &ft));
  EXPECT_EQ(FileTimeToU64(ft), 116445168000000000ull);  // 1970-01-01 12:00:00
  ASSERT_TRUE(OleDateToFileTime(25569.0 + 0.6 / 86400.0, &ft));
  EXPECT_EQ(FileTimeToU64(ft), 116444736010000000ull);
  ASSERT_TRUE(OleDateToFileTime(25569.0 + 0.4 / 86400.0, &ft));
  EXPECT_EQ(FileTimeToU64(ft), 116444736000000000ull);
  // Before 1899-12-30 the whole days count back and the fraction is still the time of day.
  ASSERT_TRUE(OleDateToFileTime(-1.25, &ft));
  EXPECT_EQ(FileTimeToU64(ft), 94352472000000000ull);  // 1899-12-29 06:00:00
  ASSERT_TRUE(OleDateToFileTime(0.0, &ft));
  EXPECT_EQ(FileTimeToU64(ft), 94353120000000000ull);  // 1899-12-30 00:00:00
}

TEST(VoiceDataTime, OleDateOutOfRangeGivesNoTime) {
  FILETIME ft{1, 1};
  EXPECT_FALSE(OleDateToFileTime(3000000.0, &ft));  // beyond 9999-12-31
  EXPECT_EQ(FileTimeToU64(ft), 0u);
  // A calendar date before 1601 has no FILETIME.
  ft = FILETIME{1, 1};
  EXPECT_FALSE(OleDateToFileTime(-200000.0, &ft));
  EXPECT_EQ(FileTimeToU64(ft), 0u);
  ft = FILETIME{1, 1};
  EXPECT_FALSE(OleDateToFileTime(-700000.0, &ft));  // before 100-01-01
  EXPECT_EQ(FileTimeToU64(ft), 0u);
}

}  // namespace
