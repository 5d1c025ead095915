// The reader of voice files on the KX system against an IFileRW that answers from a script: the
// steps that end the fetch without data, and which of them still close the file. The KX test peer
// cannot make close fail, so that step is scripted here.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kxlink/remote_file.h"
#include "xrpc/xdr.h"
#include "xrpc/xrpc_error.h"

namespace {

using namespace IPC_File_Transfer_io;

// Drives ReadRemoteFile with a scripted IFileRW that serves its content from memory and fails at
// one chosen step. The open, length, block and close calls are noted in m_calls, so a test can
// compare the whole order of calls or just the last one. m_offset moves on with each block served
// and is never reset, so one object is good for one fetch. Data that a fetch returns belongs to
// the test, which frees it with ::operator delete.
class CScriptedFile : public IFileRW {
 public:
  enum class Step { none, open, length, block, close, thrown };

  CScriptedFile(std::vector<uint8_t> content, Step fails) : m_content(std::move(content)), m_fails(fails) {}

  void release() override {}
  void open(t_open_result* pResult, t_open* pArg) override {
    m_calls.push_back(std::string("open ") + (pArg->path.path ? pArg->path.path : "") +
                      (pArg->read ? " read" : "") + (pArg->binary ? " binary" : ""));
    pResult->ok = m_fails != Step::open;
    pResult->file = t_file{5, 77};
  }
  bool close(t_file* pArg) override {
    m_calls.push_back("close " + std::to_string(pArg->handle));
    return m_fails != Step::close;
  }
  void open_async(t_open_async*) override {}
  void close_async(t_close_async*) override {}
  void recv_block(t_recv_block* pResult, t_file*) override {
    m_calls.push_back("recv_block");
    if (m_fails == Step::thrown) throw XRPC_Communication_Error();
    // The first block is still served and only the second is refused, so the fetch already holds
    // data that it has to drop.
    if (m_fails == Step::block && m_offset > 0) {
      pResult->ok = false;
      return;
    }
    // 2500 bytes go out as blocks of 1000, 1000 and 500.
    const size_t n = std::min<size_t>(1000, m_content.size() - m_offset);
    pResult->ok = true;
    pResult->data.len = static_cast<uint32_t>(n);
    // At least one byte is requested, so an empty block does not depend on what an allocation of
    // size 0 returns.
    pResult->data.val = static_cast<uint8_t*>(xdr_malloc(n ? n : 1));
    std::memcpy(pResult->data.val, m_content.data() + m_offset, n);
    m_offset += n;
  }
  void recv_block_size(t_recv_block*, t_file_size*) override {}
  bool send_block(t_send_block*) override { return false; }
  void get_length(t_length* pResult, t_file* pArg) override {
    m_calls.push_back("get_length " + std::to_string(pArg->handle));
    pResult->ok = m_fails != Step::length;
    pResult->length = static_cast<int32_t>(m_content.size());
  }

  std::vector<std::string> m_calls;

 private:
  std::vector<uint8_t> m_content;
  Step m_fails;
  size_t m_offset = 0;
};

TEST(RemoteFile, WholeFileIsReadInBlocksAndClosed) {
  std::vector<uint8_t> content(2500);
  // The pattern repeats every 256 bytes, which does not divide the block size of 1000, so swapped
  // or repeated blocks would show in the comparison.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 3);
  CScriptedFile file(content, CScriptedFile::Step::none);
  ULONG cb = 0;
  BYTE* p = nullptr;
  ReadRemoteFile(&file, "/vm/1.wav", &cb, &p);
  ASSERT_EQ(cb, 2500u);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(p, p + cb), content);
  ::operator delete(p);
  EXPECT_EQ(file.m_calls, (std::vector<std::string>{"open /vm/1.wav read binary", "get_length 5", "recv_block",
                                                    "recv_block", "recv_block", "close 5"}));
}

TEST(RemoteFile, EveryFailedStepGivesNoDataAndOnlyAnsweredFailuresStillClose) {
  struct Case {
    const char* name;
    CScriptedFile::Step fails;
    const char* lastCall;
  };
  // A refused length and a transport error end the fetch with no close after them; a block refused
  // midway is still followed by close. A refused close discards data that had arrived completely.
  const Case cases[] = {
      {"open refused", CScriptedFile::Step::open, "open /vm/1.wav read binary"},
      {"length refused", CScriptedFile::Step::length, "get_length 5"},
      {"block refused after one", CScriptedFile::Step::block, "close 5"},
      {"close refused", CScriptedFile::Step::close, "close 5"},
      {"transport error", CScriptedFile::Step::thrown, "recv_block"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CScriptedFile file(std::vector<uint8_t>(2500, 9), c.fails);
    // Both outputs start with junk, so the zero and the null checked below must have been written
    // by ReadRemoteFile.
    ULONG cb = 123;
    BYTE* p = reinterpret_cast<BYTE*>(&cb);
    ReadRemoteFile(&file, "/vm/1.wav", &cb, &p);
    EXPECT_EQ(cb, 0u);
    EXPECT_EQ(p, nullptr);
    ASSERT_FALSE(file.m_calls.empty());
    EXPECT_EQ(file.m_calls.back(), c.lastCall);
  }
}

TEST(RemoteFile, EmptyFileIsOpenedMeasuredAndClosedWithoutBlocks) {
  CScriptedFile file({}, CScriptedFile::Step::none);
  ULONG cb = 1;
  BYTE* p = nullptr;
  ReadRemoteFile(&file, "/vm/empty.wav", &cb, &p);
  EXPECT_EQ(cb, 0u);
  EXPECT_EQ(p, nullptr);
  // A length of 0 goes straight to close, with no recv_block in between.
  EXPECT_EQ(file.m_calls,
            (std::vector<std::string>{"open /vm/empty.wav read binary", "get_length 5", "close 5"}));
}

}  // namespace
