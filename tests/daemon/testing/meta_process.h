// A real korvand-meta process on loopback ports in a scratch directory, for
// the process-level tests and the benchmark: its configuration, its output
// streams in files, HTTP calls to it, signals and its exit status.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "pkg/httpx/client.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_dir.h"

namespace korvand::daemon_test {

using namespace std::chrono_literals;

// A port on 127.0.0.1 held for as long as this object lives. A port that is
// only picked free and released can be handed out again before the process
// meant for it binds it: to a later pick in this or another process, or as
// the local port of an outgoing connection. So the socket stays bound, with
// address reuse on and never listening: the kernel gives the port to no one
// else, while a node started on it (its listeners reuse addresses too) can
// still bind and listen there, and bind again after a restart.
class LoopbackPort {
 public:
  LoopbackPort();
  ~LoopbackPort();
  LoopbackPort(const LoopbackPort&) = delete;
  LoopbackPort& operator=(const LoopbackPort&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

using testsupport::waitUntil;

using testsupport::readFile;

struct Answer {
  int status = 0;  // 0: no answer
  std::string body;
  std::string location;
  std::string error;
  uint64_t index = 0;  // the node's metadata index, from the response header
};

class MetaProcess {
 public:
  // The node's directory is `dir`/meta; its configuration and output files
  // sit beside it. The ports are picked now and kept across restarts.
  // `metaSettings` are more lines of the [meta] table. A `fixedHTTPAddr`
  // (such as the standard "127.0.0.1:8091", for the tools that look for a
  // node there) replaces the picked HTTP port; the caller makes sure it is
  // free.
  MetaProcess(std::filesystem::path dir, std::string binary, const std::string& metaSettings = "",
              const std::string& fixedHTTPAddr = "");
  ~MetaProcess();
  MetaProcess(const MetaProcess&) = delete;
  MetaProcess& operator=(const MetaProcess&) = delete;

  void start(bool singleServer, const std::vector<std::string>& extraArgs = {});

  bool running() const { return child_.running(); }
  pid_t pid() const { return child_.pid(); }
  // Until the node logs that it listens for signals, SIGINT and SIGTERM end
  // it at once; an orderly shutdown is asked only after that line. SIGSTOP
  // returns once the node is stopped.
  void signal(int sig) const;
  // Waits for the process to end; its exit status, 128+signal when a signal
  // ended it, or none when it still runs after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit) { return child_.wait(limit); }
  void kill(int sig);

  Answer call(const std::string& method, const std::string& target, std::string body = {},
              const std::string& contentType = {}, const std::string& host = {});
  Answer get(const std::string& target) { return call("GET", target); }

  // Waits until "/ping" answers 200, which needs a Raft leader.
  bool waitForPing(std::chrono::milliseconds limit);

  const std::string& tcpAddr() const { return tcpAddr_; }
  const std::string& httpAddr() const { return httpAddr_; }
  std::filesystem::path metaDir() const { return dir_ / "meta"; }
  std::filesystem::path dir() const { return dir_; }
  std::string stderrText() const;
  std::string stdoutText() const;

 private:
  std::filesystem::path dir_;
  std::string binary_;
  // Held until the last start of the node is over.
  LoopbackPort tcpPort_;
  std::optional<LoopbackPort> httpPort_;  // none for a fixed address
  std::string tcpAddr_;
  std::string httpAddr_;
  std::optional<httpx::Client> client_;
  testsupport::ChildProcess child_;
  int starts_ = 0;
};

}  // namespace korvand::daemon_test
