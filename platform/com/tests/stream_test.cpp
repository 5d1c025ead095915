/*
 * Exercises the in-memory IStream that CreateStreamOnHGlobal returns, through its COM interface
 * alone. Each test makes its own streams, so nothing passes from one test to another. Within a
 * test the order of calls matters: Read, Write and Seek share one position per stream object, so a
 * test has to seek back before it can read what it wrote.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "com/objidl.h"
#include "com/ptr.h"

namespace {

LARGE_INTEGER Li(LONGLONG v) {
  LARGE_INTEGER li;
  li.QuadPart = v;
  return li;
}

TEST(MemoryStream, WritesGrowAndSeeksFindTheSizeAndTheStart) {
  com::ComPtr<IStream> s;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &s), S_OK);
  ULONG written = 0;
  ASSERT_EQ(s->Write("hello world", 11, &written), S_OK);
  EXPECT_EQ(written, 11u);
  ULARGE_INTEGER pos;
  ASSERT_EQ(s->Seek(Li(0), STREAM_SEEK_END, &pos), S_OK);
  EXPECT_EQ(pos.QuadPart, 11u);
  ASSERT_EQ(s->Seek(Li(0), STREAM_SEEK_SET, &pos), S_OK);
  char buf[32] = {};
  ULONG read = 0;
  ASSERT_EQ(s->Read(buf, sizeof buf, &read), S_OK);
  EXPECT_EQ(read, 11u);
  EXPECT_EQ(std::string(buf, read), "hello world");
  // At the end of the data a read still succeeds; only the count of 0 tells the caller that
  // nothing is left.
  ASSERT_EQ(s->Read(buf, sizeof buf, &read), S_OK);
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(s->Seek(Li(-1), STREAM_SEEK_SET, &pos), STG_E_INVALIDFUNCTION);
  STATSTG st;
  ASSERT_EQ(s->Stat(&st, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(st.type, static_cast<DWORD>(STGTY_STREAM));
  EXPECT_EQ(st.cbSize.QuadPart, 11u);
}

TEST(MemoryStream, WritingPastTheEndZeroFillsTheGap) {
  com::ComPtr<IStream> s;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &s), S_OK);
  // Seeking past the end of an empty stream is allowed. The one byte written at position 4 makes
  // the size 5, and bytes 0 to 3 must read as zero.
  ASSERT_EQ(s->Seek(Li(4), STREAM_SEEK_SET, nullptr), S_OK);
  ASSERT_EQ(s->Write("x", 1, nullptr), S_OK);
  ASSERT_EQ(s->Seek(Li(0), STREAM_SEEK_SET, nullptr), S_OK);
  // Left uninitialised, so the zeros compared below can only come from Read.
  char buf[5];
  ULONG read = 0;
  ASSERT_EQ(s->Read(buf, 5, &read), S_OK);
  ASSERT_EQ(read, 5u);
  EXPECT_EQ(std::memcmp(buf, "\0\0\0\0x", 5), 0);
}

TEST(MemoryStream, CloneSharesBytesAndKeepsItsOwnPosition) {
  com::ComPtr<IStream> s;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &s), S_OK);
  s->Write("abcdef", 6, nullptr);
  s->Seek(Li(2), STREAM_SEEK_SET, nullptr);
  com::ComPtr<IStream> c;
  ASSERT_EQ(s->Clone(&c), S_OK);
  char x = 0;
  // The clone starts at the original's position, 2, and reads 'c'. The original has not moved, so
  // it reads 'c' as well. Both now stand at 3, where the clone's "Z" replaces 'd' and the original
  // then reads it.
  c->Read(&x, 1, nullptr);
  EXPECT_EQ(x, 'c');
  s->Read(&x, 1, nullptr);
  EXPECT_EQ(x, 'c');
  c->Write("Z", 1, nullptr);
  s->Read(&x, 1, nullptr);
  EXPECT_EQ(x, 'Z');
}

TEST(MemoryStream, CopyToMovesTheRestIntoAnotherStream) {
  com::ComPtr<IStream> a, b;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &a), S_OK);
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &b), S_OK);
  std::string big(20000, 'q');
  a->Write(big.data(), static_cast<ULONG>(big.size()), nullptr);
  a->Seek(Li(0), STREAM_SEEK_SET, nullptr);
  ULARGE_INTEGER all, read, written;
  // A count of all ones asks for everything up to the end of the source.
  all.QuadPart = ~0ull;
  ASSERT_EQ(a->CopyTo(b.Get(), all, &read, &written), S_OK);
  EXPECT_EQ(read.QuadPart, big.size());
  EXPECT_EQ(written.QuadPart, big.size());
  com::ComPtr<ISequentialStream> seq;
  EXPECT_EQ(b.As(&seq), S_OK);
}

}  // namespace
