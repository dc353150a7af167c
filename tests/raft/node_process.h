// A meta node's Raft layer in a child process (raft_test_node), driven over
// its standard input and output, for the multi-process tests.
#pragma once

#include <fcntl.h>
#include <signal.h>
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

#include "tests/support/child_process.h"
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
    testsupport::ChildSpec spec;
    spec.argv = {KORVAND_RAFT_TEST_NODE_BINARY, dir, listen, single ? "1" : "0", "200"};
    if (!wrapper.empty()) spec.argv.insert(spec.argv.begin(), {"/bin/sh", "-c", wrapper, "sh"});
    spec.in = in[0];
    spec.out = out[1];
    child_ = testsupport::ChildProcess(spec);
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
    std::string first = readLine();
    if (first.rfind("addr ", 0) == 0) addr_ = first.substr(5);
  }
  ~NodeProcess() { kill(SIGTERM); }

  const std::string& addr() const { return addr_; }
  bool alive() const { return child_.running(); }

  // One command, one answer; "" once the process is gone.
  std::string ask(const std::string& command) {
    if (!alive()) return "";
    if (auto status = child_.wait(0ms)) {
      ADD_FAILURE() << "node " << addr_ << " exited with status " << *status;
      return "";
    }
    std::fprintf(to_, "%s\n", command.c_str());
    std::fflush(to_);
    return readLine();
  }

  // Sends a signal and returns at once (SIGSTOP, SIGCONT).
  void signal(int sig) { child_.signal(sig); }

  // Ends the process (SIGTERM: closes its input, so that it closes cleanly)
  // and waits for it.
  void kill(int signal) {
    if (!alive()) return;
    if (signal == SIGTERM && to_) {
      std::fclose(to_);  // end of input: the node closes cleanly
      to_ = nullptr;
      child_.wait();
    } else {
      child_.kill(signal);
    }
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

  testsupport::ChildProcess child_;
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
