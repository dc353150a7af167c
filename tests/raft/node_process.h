// A meta node's Raft layer in a child process (raft_test_node), driven over
// its standard input and output, for the multi-process tests.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/scratch_dir.h"

namespace korvand::raft_test {

using namespace std::chrono_literals;

class NodeProcess {
 public:
  // With `wrapper`, the node runs as `/bin/sh -c wrapper sh <node> <dir>
  // <listen> <single> <snapshot interval>`.
  NodeProcess(const std::string& dir, const std::string& listen, bool single, const std::string& wrapper = "") {
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      if (!wrapper.empty()) {
        execl("/bin/sh", "sh", "-c", wrapper.c_str(), "sh", RAFT_TEST_NODE, dir.c_str(), listen.c_str(),
              single ? "1" : "0", "200", nullptr);
      }
      execl(RAFT_TEST_NODE, RAFT_TEST_NODE, dir.c_str(), listen.c_str(), single ? "1" : "0", "200", nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
    std::string first = readLine();
    if (first.rfind("addr ", 0) == 0) addr_ = first.substr(5);
  }
  ~NodeProcess() { kill(SIGTERM); }

  const std::string& addr() const { return addr_; }
  bool alive() const { return pid_ > 0; }

  // One command, one answer; "" once the process is gone.
  std::string ask(const std::string& command) {
    if (!alive()) return "";
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      ADD_FAILURE() << "node " << addr_ << " exited with status " << status;
      pid_ = -1;
      return "";
    }
    std::fprintf(to_, "%s\n", command.c_str());
    std::fflush(to_);
    return readLine();
  }

  // Sends a signal and returns at once (SIGSTOP, SIGCONT).
  void signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  // Ends the process (SIGTERM: closes its input, so that it closes cleanly)
  // and waits for it.
  void kill(int signal) {
    if (pid_ <= 0) return;
    if (signal == SIGTERM && to_) {
      std::fclose(to_);  // end of input: the node closes cleanly
      to_ = nullptr;
    } else {
      ::kill(pid_, signal);
    }
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    if (to_) std::fclose(to_);
    if (from_) std::fclose(from_);
    to_ = from_ = nullptr;
  }

 private:
  // A whole line, however long (the keys of many writes are one line).
  std::string readLine() {
    std::string line;
    char buf[1 << 16];
    while (from_ && std::fgets(buf, sizeof buf, from_)) {
      line += buf;
      if (line.back() == '\n') {
        line.pop_back();
        break;
      }
    }
    return line;
  }

  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  std::string addr_;
};

// The shared polling wait, at a pace that asking a node over its pipes can
// keep up with.
inline bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  return testsupport::waitUntil(done, timeout, 20ms);
}

inline std::set<std::string> keysOf(NodeProcess& node) {
  std::istringstream in(node.ask("keys"));
  std::set<std::string> keys;
  for (std::string k; in >> k;) keys.insert(k);
  return keys;
}

}  // namespace korvand::raft_test
