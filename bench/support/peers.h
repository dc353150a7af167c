// Helpers of the benchmarks that measure a peer program beside our own code:
// whether a program is installed, starting and stopping it, loopback ports,
// and the median of rounds.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace korvand::bench {

inline bool installed(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

inline bool portAccepts(int port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
  return !ec;
}

// A loopback port free at the moment of asking.
inline int freePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// A peer program run for the life of this object: started with `argv`
// (looked up on the PATH), its output in `logPath` when one is given, and
// stopped with SIGTERM and waited for at the end.
class PeerProcess {
 public:
  explicit PeerProcess(std::vector<std::string> argv, const std::string& logPath = {}) {
    pid_ = fork();
    if (pid_ != 0) return;
    // A benchmark that ends early (it exits on a failure) takes its peer
    // with it: a peer left running would keep the ports, and whatever it
    // inherited, such as a lock the benchmark was run under.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (!logPath.empty()) {
      int out = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, 1);
      dup2(out, 2);
    }
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  ~PeerProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

 private:
  pid_t pid_ = -1;
};

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace korvand::bench
