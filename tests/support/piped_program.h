// Child programs of a test: one started with arguments, waited for or killed at the end; one with
// its standard input and output on pipes, driven a line at a time (a command line goes in, an
// answer line comes out); and a shell command run to its end.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace testsupport {

// A child program in this process's environment, with its standard input and output on pipes
// when piped, and no other descriptor of this process. At the end the pipes are closed and a
// program not waited for is killed (SIGKILL) and reaped.
class ChildProgram {
 public:
  ChildProgram(const std::string& program, const std::vector<std::string>& args, bool piped) {
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if (piped) {
      EXPECT_EQ(pipe(in), 0);
      EXPECT_EQ(pipe(out), 0);
      posix_spawn_file_actions_adddup2(&actions, in[0], 0);
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
      posix_spawn_file_actions_addclose(&actions, in[1]);
      posix_spawn_file_actions_addclose(&actions, out[0]);
    }
    // The program gets no other descriptor of the test (another child's pipes among them, which
    // would keep that child's input and output open after it ends).
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    EXPECT_EQ(posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    if (piped) {
      close(in[0]);
      close(out[1]);
      m_in = fdopen(in[1], "w");
      m_out = fdopen(out[0], "r");
    }
  }
  ~ChildProgram() {
    ClosePipes();
    Kill();
  }
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  // Waits for the program to end: its exit status, or -1000 - the signal that ended it.
  int Wait() {
    if (m_pid <= 0) return -1;  // never started
    int status = 0;
    waitpid(m_pid, &status, 0);
    m_waited = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - WTERMSIG(status);
  }
  void Signal(int sig) { kill(m_pid, sig); }
  // Kills the program (SIGKILL) and reaps it, unless it was waited for already.
  void Kill() {
    if (m_pid <= 0 || m_waited) return;
    kill(m_pid, SIGKILL);
    Wait();
  }
  // The next line of output without its line break; empty at the end of the output.
  std::string Line() {
    if (!m_out) return "";
    char* buffer = nullptr;
    size_t size = 0;
    ssize_t n = getline(&buffer, &size, m_out);
    std::string s = n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    free(buffer);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // Everything the program writes until it closes its output; its input is closed first, so that
  // a program that reads it comes to its end.
  std::string Output() {
    if (m_in) fclose(m_in);
    m_in = nullptr;
    std::string out;
    if (!m_out) return out;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, m_out)) > 0;) out.append(buffer, n);
    return out;
  }
  // Sends one command line and gives the first line of the answer.
  std::string Command(const std::string& c) {
    fprintf(m_in, "%s\n", c.c_str());
    fflush(m_in);
    return Line();
  }
  pid_t pid() const { return m_pid; }

 protected:
  // Closes both pipes: a program that reads its input to the end is told to finish.
  void ClosePipes() {
    if (m_in) fclose(m_in);
    if (m_out) fclose(m_out);
    m_in = m_out = nullptr;
  }

 private:
  pid_t m_pid = -1;
  bool m_waited = false;
  FILE* m_in = nullptr;
  FILE* m_out = nullptr;
};

// Runs a command line through the shell: its exit status, or -1 when it did not exit.
inline int ShellStatus(const std::string& command) {
  const int status = system(command.c_str());
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A program (with no arguments) on pipes that ends at the end of its input: at the end both pipes
// are closed and the program is waited for.
class PipedProgram : public ChildProgram {
 public:
  explicit PipedProgram(const char* program) : ChildProgram(program, {}, true) {}
  ~PipedProgram() {
    ClosePipes();
    Wait();
  }
};

}  // namespace testsupport
