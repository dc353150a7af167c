// A meta node's Raft layer in a child process (raft_test_node), driven over
// its standard input and output, for the multi-process tests.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/scratch_dir.h"

namespace korvand::raft_test {

using namespace std::chrono_literals;

class NodeProcess {
 public:
  // With `wrapper`, the node runs as `/bin/sh -c wrapper sh <node> <dir>
  // <listen> <single> <snapshot interval>`. `environment` ("NAME=value")
  // is added to the node's own, for the Raft settings' overrides.
  NodeProcess(const std::string& dir, const std::string& listen, bool single, const std::string& wrapper = "",
              const std::vector<std::string>& environment = {}) {
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    testsupport::ChildSpec spec;
    spec.argv = {KORVAND_RAFT_TEST_NODE_BINARY, dir, listen, single ? "1" : "0", "200"};
    if (!wrapper.empty()) spec.argv.insert(spec.argv.begin(), {"/bin/sh", "-c", wrapper, "sh"});
    if (!environment.empty()) {
      spec.env = environment;  // first: a name found twice reads as its first
      for (char** e = environ; *e; ++e) spec.env->push_back(*e);
    }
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

// A loopback address on a free port below the range the system gives out to
// outgoing connections: a node restarted on it after a kill finds it free,
// where a port the system picked may meanwhile be the local end of another
// process's connection.
inline std::string addressOutsideEphemeralRange() {
  static uint16_t next = static_cast<uint16_t>(20000 + getpid() % 10000);
  for (int tries = 0; tries < 1000; ++tries) {
    uint16_t port = next;
    next = static_cast<uint16_t>(next >= 31999 ? 20000 : next + 1);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool free = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) close(fd);
    if (free) return "127.0.0.1:" + std::to_string(port);
  }
  return "127.0.0.1:0";
}

// Restarts a node on the address it had; a port another process still
// holds for a moment is tried again until it is free.
inline std::unique_ptr<NodeProcess> restartAt(const std::string& dir, const std::string& addr, bool single,
                                              const std::vector<std::string>& environment = {}) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto node = std::make_unique<NodeProcess>(dir, addr, single, "", environment);
    if (node->addr() == addr || std::chrono::steady_clock::now() >= deadline) return node;
    node.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace korvand::raft_test
