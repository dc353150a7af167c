/*
 * Runs a korvand-meta binary as a child process in a directory of its own and talks to it over
 * HTTP. The constructor settles the addresses and writes the configuration; start() launches the
 * child on them and can be called again after a stop, with the same directory and addresses. The
 * start count names the output files, so each run has its own pair and the text readers see the
 * latest one. Signals do nothing when no child is running.
 */
#include "tests/daemon/testing/meta_process.h"

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace korvand::daemon_test {

// Binds to port 0, so the kernel picks a free port, and getsockname reads it back. The socket
// never listens; it stays open to hold the port for as long as the object lives. SO_REUSEADDR has
// to be set before bind, and on Linux lets another socket that sets it too bind the same port
// meanwhile.
LoopbackPort::LoopbackPort() {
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
    // The || chain stops at the first call that fails, so errno is still that call's.
    std::fprintf(stderr, "reserve a loopback port: %s\n", std::strerror(errno));
    std::abort();
  }
  port_ = ntohs(addr.sin_port);
}

LoopbackPort::~LoopbackPort() {
  if (fd_ >= 0) ::close(fd_);
}

MetaProcess::MetaProcess(std::filesystem::path dir, std::string binary, const std::string& metaSettings,
                         const std::string& fixedHTTPAddr)
    : dir_(std::move(dir)), binary_(std::move(binary)) {
  std::filesystem::create_directories(dir_);
  tcpAddr_ = tcpPort_.address();
  // A fixed HTTP address is used as given, with no port reserved for it.
  if (fixedHTTPAddr.empty()) httpPort_.emplace();
  httpAddr_ = fixedHTTPAddr.empty() ? httpPort_->address() : fixedHTTPAddr;
  std::ofstream conf(dir_ / "korvand-meta.conf");
  // `metaSettings` comes last, so its plain keys land in the [meta] table.
  conf << "reporting-disabled = true\n"
       << "[logging]\nsuppress-logo = true\n"
       << "[meta]\n"
       << "dir = \"" << (dir_ / "meta").string() << "\"\n"
       << "bind-address = \"" << tcpAddr_ << "\"\n"
       << "http-bind-address = \"" << httpAddr_ << "\"\n"
       << metaSettings;
  httpx::ClientOptions options;
  // Redirects stay visible to the tests: executeOn needs the 307 and its Location.
  options.followRedirects = false;
  options.timeout = 10s;
  client_.emplace(options);
}

MetaProcess::~MetaProcess() { kill(SIGKILL); }

void MetaProcess::start(bool singleServer, const std::vector<std::string>& extraArgs) {
  // Counted before the paths are built: a second start writes stderr.2 and leaves stderr.1 as it
  // was.
  ++starts_;
  testsupport::ChildSpec spec;
  spec.argv = {binary_, "run", "-config", (dir_ / "korvand-meta.conf").string(), "-pidfile",
               (dir_ / "korvand-meta.pid").string()};
  if (singleServer) spec.argv.push_back("-single-server");
  spec.argv.insert(spec.argv.end(), extraArgs.begin(), extraArgs.end());
  spec.out = testsupport::openOutputFile((dir_ / ("stdout." + std::to_string(starts_))).string());
  spec.err = testsupport::openOutputFile((dir_ / ("stderr." + std::to_string(starts_))).string());
  child_ = testsupport::ChildProcess(spec);
  ::close(spec.out);
  ::close(spec.err);
}

void MetaProcess::signal(int sig) const {
  if (!running()) return;
  // Before its handler is in place, either signal would end the process by default action instead
  // of a clean shutdown, so this waits for the log line that announces it. After 60s the signal is
  // sent regardless.
  if (sig == SIGINT || sig == SIGTERM) {
    (void)waitUntil([&] { return stderrText().find("Listening for signals") != std::string::npos; }, 60s, 20ms);
  }
  child_.signal(sig);
  // The tests stop a node to cut it off: it must be stopped before they go on.
  if (sig == SIGSTOP) (void)child_.waitStopped(10s);
}

// Unlike signal(), does not wait for the child to be ready, but waits up to 60s for it to exit.
void MetaProcess::kill(int sig) {
  if (!running()) return;
  child_.signal(sig);
  (void)child_.wait(60s);
}

Answer MetaProcess::call(const std::string& method, const std::string& target, std::string body,
                         const std::string& contentType, const std::string& host) {
  httpx::ClientRequest req;
  req.method = method;
  req.url = "http://" + (host.empty() ? httpAddr_ : host) + target;
  if (!contentType.empty()) req.header.set("Content-Type", contentType);
  req.body = std::move(body);
  auto res = client_->send(std::move(req));
  // A request that got no answer has status 0 and only the error text set.
  if (!res) return Answer{0, "", "", std::string(res.error().text())};
  // strtoull turns text without a leading number into index 0.
  uint64_t index = std::strtoull(std::string(res->header.get("ZozoruVU-MetaIndex")).c_str(), nullptr, 10);
  return Answer{res->status, res->body, std::string(res->header.get("Location")), "", index};
}

bool MetaProcess::waitForPing(std::chrono::milliseconds limit) {
  // A refused connection gives status 0, so it is just another try until the limit.
  return waitUntil([&] { return get("/ping").status == 200; }, limit, 50ms);
}

std::string MetaProcess::stderrText() const { return readFile(dir_ / ("stderr." + std::to_string(starts_))); }
std::string MetaProcess::stdoutText() const { return readFile(dir_ / ("stdout." + std::to_string(starts_))); }

}  // namespace korvand::daemon_test
