// A child program with its standard input and output on pipes, driven a line at a time: a
// command line goes in, an answer line comes out.
#pragma once

#include <gtest/gtest.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

extern char** environ;

namespace testsupport {

class PipedProgram {
 public:
  // Starts program (with no arguments) in this process's environment.
  explicit PipedProgram(const char* program) {
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char* argv[] = {const_cast<char*>(program), nullptr};
    EXPECT_EQ(posix_spawn(&m_pid, program, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    m_in = fdopen(in[1], "w");
    m_out = fdopen(out[0], "r");
  }
  // Closes both pipes and waits for the program to end.
  ~PipedProgram() {
    fclose(m_in);
    fclose(m_out);
    waitpid(m_pid, nullptr, 0);
  }
  PipedProgram(const PipedProgram&) = delete;
  PipedProgram& operator=(const PipedProgram&) = delete;

  // The next line of output without its line break; empty at the end of the output.
  std::string Line() {
    char buffer[4096];
    if (fgets(buffer, sizeof buffer, m_out) == nullptr) return "";
    std::string s(buffer);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // Sends one command line and gives the first line of the answer.
  std::string Command(const std::string& c) {
    fprintf(m_in, "%s\n", c.c_str());
    fflush(m_in);
    return Line();
  }
  pid_t pid() const { return m_pid; }

 private:
  pid_t m_pid = 0;
  FILE* m_in = nullptr;
  FILE* m_out = nullptr;
};

}  // namespace testsupport
