// The shared test helpers against real commands: which exit statuses of an account tool are
// tried again, and what a child program is given and reports.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "piped_program.h"
#include "test_account.h"

namespace {

// A shell command that counts its runs in a file and ends with the given statuses in turn (the
// last one for every later run); the count is read back after.
class CountedCommand {
 public:
  explicit CountedCommand(const std::string& statuses) {
    char dir[] = "/tmp/qv-support-XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    m_dir = dir;
    m_command = "n=$(cat " + m_dir + "/runs 2>/dev/null || echo 0); n=$((n+1)); echo $n > " + m_dir +
                "/runs; echo run $n; set -- " + statuses + "; shift $(( n <= $# ? n - 1 : $# - 1 )); exit $1";
  }
  ~CountedCommand() {
    unlink((m_dir + "/runs").c_str());
    rmdir(m_dir.c_str());
  }
  const std::string& command() const { return m_command; }
  int runs() const {
    std::ifstream in(m_dir + "/runs");
    int n = 0;
    in >> n;
    return n;
  }

 private:
  std::string m_dir, m_command;
};

TEST(AccountTool, OnlyTheStatusesOfBusyAccountFilesAreTriedAgain) {
  struct Case {
    const char* statuses;
    bool ok;
    int runs;
  } cases[] = {
      {"0", true, 1},
      {"10 10 0", true, 3},  // the group files were locked
      {"1 0", true, 2},      // the password files were locked
      {"9", false, 1},       // the name is taken: no use trying again
      {"6", false, 1},       // no such group or account
      {"4", false, 1},
      {"127", false, 1},     // no such tool
      {"10 9", false, 2},
  };
  for (const Case& c : cases) {
    CountedCommand command(c.statuses);
    std::string output;
    EXPECT_EQ(testsupport::RunAccountTool(command.command(), &output), c.ok) << c.statuses;
    EXPECT_EQ(command.runs(), c.runs) << c.statuses;
    EXPECT_EQ(output, "run " + std::to_string(c.runs) + "\n") << c.statuses;  // the last attempt's
  }
}

TEST(ChildProgramTest, WaitGivesTheExitStatusOrTheSignal) {
  testsupport::ChildProgram exits("/bin/sh", {"-c", "exit 7"}, false);
  EXPECT_EQ(exits.Wait(), 7);
  testsupport::ChildProgram sleeps("/bin/sh", {"-c", "exec sleep 600"}, false);
  sleeps.Signal(SIGTERM);
  EXPECT_EQ(sleeps.Wait(), -1000 - SIGTERM);
}

TEST(ChildProgramTest, APipedChildAnswersLineByLineAndGetsNoOtherDescriptor) {
  int other[2];
  ASSERT_EQ(pipe(other), 0);  // not close-on-exec, as descriptors of other children are not
  {
    testsupport::ChildProgram child("/bin/sh",
                                    {"-c", "while read line; do if [ -e /proc/$$/fd/$line ]; then echo open; else "
                                           "echo closed; fi; done"},
                                    true);
    EXPECT_EQ(child.Command("0"), "open");
    EXPECT_EQ(child.Command("1"), "open");
    EXPECT_EQ(child.Command(std::to_string(other[0])), "closed");
    EXPECT_EQ(child.Command(std::to_string(other[1])), "closed");
  }
  close(other[0]);
  close(other[1]);
}

TEST(ChildProgramTest, OutputIsEverythingTheProgramWritesOnceItsInputHasEnded) {
  // cat ends only at the end of its input; what follows is written without a last line break.
  testsupport::ChildProgram child("/bin/sh", {"-c", "cat; printf 'one\\n\\ntwo'"}, true);
  EXPECT_EQ(child.Output(), "one\n\ntwo");
  EXPECT_EQ(child.Wait(), 0);
}

TEST(ChildProgramTest, APipedProgramIsToldToEndByTheEndOfItsInputAndWaitedFor) {
  char path[] = "/tmp/qv-support-end-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    // A shell reading its commands from its input: at the end of it, it runs its exit trap, which
    // a killed shell would never run.
    testsupport::PipedProgram shell("/bin/sh");
    EXPECT_EQ(shell.Command(std::string("trap 'echo ended > ") + path + "' EXIT; echo ready"), "ready");
  }
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "ended");
  unlink(path);
}

}  // namespace
