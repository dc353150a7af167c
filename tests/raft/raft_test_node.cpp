// One meta node's Raft layer in its own process, driven line by line on
// standard input, for the multi-process tests. Usage:
//   raft_test_node <dir> <listen address> <single 0|1> <snapshot interval ms>
// Prints "addr <address>" once listening, then answers each command with one line:
//   leader          → "1" or "0"
//   set <k> <v>     → "ok" or "err <text>"
//   add <address>   → "ok" or "err <text>"
//   remove <address> → "ok" or "err <text>"
//   keys            → the keys, space-separated
//   dump <file>     → writes the keys to <file>, one a line; "ok"
//   restores        → how many snapshots were restored since start
//   writers <file> [n] → starts n writer threads (4 by default) that keep
//                     submitting "set" commands with keys unique to this
//                     process and append every acknowledged key to <file>; "ok"
//   quiet           → stops the writers; "ok"
// With KORVAND_RAFT_TEST_APPLIED=<file>, every applied command is appended to
// <file>.<pid> as "<index> <key>", and every restored snapshot as
// "restore <index>". Dials leave from the listen address, so that a test can
// cut nodes apart with routing rules on their source addresses.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "meta/consensus/state.h"
#include "meta/consensus/testing/key_value_machine.h"
#include "pkg/iopool/iopool.h"
#include "tcp/socket_conn.h"
#include "tcp/timeout.h"

using namespace korvand;
namespace asio = boost::asio;

namespace {

// Appends whole lines with one write each: a line is either in the file or
// not, whenever the process is killed.
class LineFile {
 public:
  explicit LineFile(const std::string& path) : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)) {}
  ~LineFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  void add(const std::string& line) {
    std::string out = line + "\n";
    if (fd_ >= 0 && ::write(fd_, out.data(), out.size()) != static_cast<ssize_t>(out.size())) std::abort();
  }

 private:
  int fd_;
};

class RecordingMachine : public meta::consensus::testing::KeyValueMachine {
 public:
  explicit RecordingMachine(const char* path) {
    if (path) file_ = std::make_unique<LineFile>(std::string(path) + "." + std::to_string(::getpid()));
  }
  Error apply(uint64_t term, uint64_t index, std::string_view data) override {
    Error err = KeyValueMachine::apply(term, index, data);
    if (file_) {
      std::istringstream in{std::string(data)};
      std::string verb, key;
      in >> verb >> key;
      file_->add(std::to_string(index) + " " + key);
    }
    return err;
  }
  Error restore(std::string_view data) override {
    Error err = KeyValueMachine::restore(data);
    if (file_ && !err) file_->add("restore " + std::string(data.substr(0, data.find('\n'))));
    return err;
  }

 private:
  std::unique_ptr<LineFile> file_;
};

// Plain TCP from a fixed source address.
class SourceBoundDialer final : public meta::consensus::RaftDialer {
 public:
  explicit SourceBoundDialer(asio::ip::address source) : source_(source) {}

  asio::awaitable<Result<tcp::ConnPtr>> dial(const std::string& address, std::chrono::milliseconds timeout) override {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await asio::co_spawn(strand, tcp::withTimeout(connect(strand, address), timeout), asio::use_awaitable);
  }

 private:
  asio::awaitable<Result<tcp::ConnPtr>> connect(asio::strand<asio::any_io_executor> strand, std::string address) {
    size_t colon = address.rfind(':');
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(address.substr(0, colon), ec);
    if (ec || colon == std::string::npos) co_return fail(errorf("dial {}: not an IP address and port", address));
    asio::ip::tcp::endpoint to(ip, static_cast<unsigned short>(std::stoi(address.substr(colon + 1))));
    asio::ip::tcp::socket socket(strand);
    socket.open(to.protocol(), ec);
    if (!ec) socket.bind(asio::ip::tcp::endpoint(source_, 0), ec);
    if (!ec) std::tie(ec) = co_await socket.async_connect(to, asio::as_tuple(asio::use_awaitable));
    const char header = static_cast<char>(meta::consensus::kMuxHeader);
    if (!ec) std::tie(ec, std::ignore) = co_await asio::async_write(socket, asio::buffer(&header, 1),
                                                                     asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(errorf("dial {}: {}", address, ec.message()));
    co_return tcp::makePlainConn(std::move(socket));
  }

  asio::ip::address source_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: raft_test_node <dir> <listen address> <single 0|1> <snapshot interval ms>\n";
    return 2;
  }
  iopool::IoPool pool(2);
  auto listener = meta::consensus::TcpRaftListener::listen(pool.executor(), argv[2]);
  if (!listener) {
    std::cerr << listener.error().str() << "\n";
    return 1;
  }
  RecordingMachine fsm(std::getenv("KORVAND_RAFT_TEST_APPLIED"));
  meta::consensus::RaftStateConfig config;
  config.dir = argv[1];
  config.addr = (*listener)->address();
  config.singleServer = std::string(argv[3]) == "1";
  config.settings.heartbeatTimeout = std::chrono::milliseconds(300);
  config.settings.electionTimeout = std::chrono::milliseconds(300);
  config.settings.snapshotInterval = std::chrono::milliseconds(std::stoi(argv[4]));
  // ZOZORUVU_RAFT_* overrides apply, as on a real node: a test sets them
  // per process.
  config.clusterTracing = std::getenv("KORVAND_RAFT_TEST_TRACE") != nullptr;
  config.internalSharedSecret = "test-secret";
  config.network = pool.executor();
  config.dialer = std::make_shared<SourceBoundDialer>(
      asio::ip::make_address(config.addr.substr(0, config.addr.rfind(':'))));
  config.logger = logger::Logger::make(logger::Encoding::Logfmt, logger::Level::Info, logger::stderrWriter());
  meta::consensus::RaftState raft(config);
  if (Error err = raft.open(fsm, *listener)) {
    std::cerr << "open: " << err.str() << "\n";
    return 1;
  }
  std::cout << "addr " << config.addr << std::endl;

  std::atomic<bool> quiet{false};
  std::vector<std::thread> writers;
  std::unique_ptr<LineFile> acked;
  auto stopWriters = [&] {
    quiet = true;
    for (auto& t : writers) t.join();
    writers.clear();
  };
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string verb, a, b;
    in >> verb >> a >> b;
    if (verb == "leader") {
      std::cout << (raft.isLeader() ? "1" : "0") << std::endl;
    } else if (verb == "set" || verb == "add" || verb == "remove") {
      Error err = verb == "set"   ? raft.apply("set " + a + " " + b)
                  : verb == "add" ? raft.addPeer(a)
                                  : raft.removePeer(a);
      std::cout << (err ? "err " + err.str() : std::string("ok")) << std::endl;
    } else if (verb == "keys" || verb == "dump") {
      std::string out;
      char separator = verb == "keys" ? ' ' : '\n';
      for (const auto& [k, v] : fsm.values()) {
        if (!out.empty()) out += separator;
        out += k;
      }
      if (verb == "keys") {
        std::cout << out << std::endl;
      } else {
        std::ofstream(a) << out << "\n";
        std::cout << "ok" << std::endl;
      }
    } else if (verb == "restores") {
      std::cout << fsm.restores() << std::endl;
    } else if (verb == "writers" && writers.empty()) {
      acked = std::make_unique<LineFile>(a);
      quiet = false;
      int count = b.empty() ? 4 : std::stoi(b);
      for (int w = 0; w < count; ++w) {
        writers.emplace_back([&, w] {
          std::string prefix = "p" + std::to_string(::getpid()) + "-" + std::to_string(w) + "-";
          for (uint64_t n = 0; !quiet;) {
            if (!raft.isLeader()) {
              std::this_thread::sleep_for(std::chrono::milliseconds(20));
              continue;
            }
            // A key is never submitted twice: a write that failed may
            // still have been committed.
            std::string key = prefix + std::to_string(n++);
            if (!raft.apply("set " + key + " v")) acked->add(key);
          }
        });
      }
      std::cout << "ok" << std::endl;
    } else if (verb == "quiet") {
      stopWriters();
      std::cout << "ok" << std::endl;
    } else {
      std::cout << "err unknown command" << std::endl;
    }
  }
  stopWriters();
  raft.close();
  (*listener)->close();
  return 0;
}
