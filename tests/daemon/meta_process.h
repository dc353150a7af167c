// A real korvand-meta process on loopback ports in a scratch directory, for
// the process-level tests and the benchmark: its configuration, its output
// streams in files, HTTP calls to it, signals and its exit status.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/httpx/client.h"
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
  LoopbackPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::fprintf(stderr, "reserve a loopback port: %s\n", std::strerror(errno));
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
  }
  ~LoopbackPort() {
    if (fd_ >= 0) ::close(fd_);
  }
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
              const std::string& fixedHTTPAddr = "")
      : dir_(std::move(dir)), binary_(std::move(binary)) {
    std::filesystem::create_directories(dir_);
    tcpAddr_ = tcpPort_.address();
    if (fixedHTTPAddr.empty()) httpPort_.emplace();
    httpAddr_ = fixedHTTPAddr.empty() ? httpPort_->address() : fixedHTTPAddr;
    std::ofstream conf(dir_ / "korvand-meta.conf");
    conf << "reporting-disabled = true\n"
         << "[logging]\nsuppress-logo = true\n"
         << "[meta]\n"
         << "dir = \"" << (dir_ / "meta").string() << "\"\n"
         << "bind-address = \"" << tcpAddr_ << "\"\n"
         << "http-bind-address = \"" << httpAddr_ << "\"\n"
         << metaSettings;
    httpx::ClientOptions options;
    options.followRedirects = false;
    options.timeout = 10s;
    client_.emplace(options);
  }
  ~MetaProcess() { kill(SIGKILL); }
  MetaProcess(const MetaProcess&) = delete;
  MetaProcess& operator=(const MetaProcess&) = delete;

  void start(bool singleServer, const std::vector<std::string>& extraArgs = {}) {
    ++starts_;
    std::vector<std::string> args{binary_, "run", "-config", (dir_ / "korvand-meta.conf").string(), "-pidfile",
                                  (dir_ / "korvand-meta.pid").string()};
    if (singleServer) args.push_back("-single-server");
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::string out = (dir_ / ("stdout." + std::to_string(starts_))).string();
    std::string err = (dir_ / ("stderr." + std::to_string(starts_))).string();
    pid_ = ::fork();
    if (pid_ == 0) {
      int in = ::open("/dev/null", O_RDONLY);
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(in, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }

  bool running() const { return pid_ > 0; }
  // Until the node logs that it listens for signals, SIGINT and SIGTERM end
  // it at once; an orderly shutdown is asked only after that line.
  void signal(int sig) const {
    if (pid_ <= 0) return;
    if (sig == SIGINT || sig == SIGTERM) {
      (void)waitUntil([&] { return stderrText().find("Listening for signals") != std::string::npos; }, 60s, 20ms);
    }
    ::kill(pid_, sig);
  }
  // Waits for the process to end; its exit status, 128+signal when a signal
  // ended it, or none when it still runs after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return lastStatus_;
    std::optional<int> result;
    waitUntil(
        [&] {
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
          result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          return true;
        },
        limit, 10ms);
    if (result) {
      pid_ = -1;
      lastStatus_ = result;
    }
    return result;
  }
  void kill(int sig) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    (void)wait(60s);
  }

  Answer call(const std::string& method, const std::string& target, std::string body = {},
              const std::string& contentType = {}, const std::string& host = {}) {
    httpx::ClientRequest req;
    req.method = method;
    req.url = "http://" + (host.empty() ? httpAddr_ : host) + target;
    if (!contentType.empty()) req.header.set("Content-Type", contentType);
    req.body = std::move(body);
    auto res = client_->send(std::move(req));
    if (!res) return Answer{0, "", "", std::string(res.error().text())};
    uint64_t index = std::strtoull(std::string(res->header.get("ZozoruVU-MetaIndex")).c_str(), nullptr, 10);
    return Answer{res->status, res->body, std::string(res->header.get("Location")), "", index};
  }
  Answer get(const std::string& target) { return call("GET", target); }

  // Waits until "/ping" answers 200, which needs a Raft leader.
  bool waitForPing(std::chrono::milliseconds limit) {
    return waitUntil([&] { return get("/ping").status == 200; }, limit, 50ms);
  }

  const std::string& tcpAddr() const { return tcpAddr_; }
  const std::string& httpAddr() const { return httpAddr_; }
  std::filesystem::path metaDir() const { return dir_ / "meta"; }
  std::filesystem::path dir() const { return dir_; }
  std::string stderrText() const { return readFile(dir_ / ("stderr." + std::to_string(starts_))); }
  std::string stdoutText() const { return readFile(dir_ / ("stdout." + std::to_string(starts_))); }

 private:
  std::filesystem::path dir_;
  std::string binary_;
  // Held until the last start of the node is over.
  LoopbackPort tcpPort_;
  std::optional<LoopbackPort> httpPort_;  // none for a fixed address
  std::string tcpAddr_;
  std::string httpAddr_;
  std::optional<httpx::Client> client_;
  pid_t pid_ = -1;
  std::optional<int> lastStatus_;
  int starts_ = 0;
};

// A scratch directory removed at the end, unless KORVAND_KEEP_SCRATCH is set.
using Scratch = testsupport::ScratchDir;

}  // namespace korvand::daemon_test
