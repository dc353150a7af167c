// 1 GiB shard archives through the control client over loopback, in both
// directions: a snapshot download (BackupShard) into a sink that only counts,
// and a restore (RestoreShard) from a source that hands out a repeated
// pattern. The data-node stand-in streams: it sends the archive from one
// 1 MiB block and reads a restore into one, so neither side ever holds the
// archive. The peer is a plain blocking socket copy of the same bytes with the
// same sink, source and buffer size, between two threads. Rounds alternate
// ours and the peer's; the medians and their ratio (ours over the peer's
// throughput) are printed per direction with the processor time per GiB of
// each side (the machine's load moves the throughput; the processor time
// much less), then the process's peak memory.
//
//   korvand_bench_shard_transfer [rounds] [MiB]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "bench/support/peers.h"
#include "meta/control/client.h"
#include "pkg/iopool/iopool.h"
#include "pkg/stream/stream.h"
#include "rpc/frames.h"
#include "rpc/records.h"
#include "rpc/types.h"
#include "tcp/conn.h"
#include "tcp/socket_conn.h"
#include "tlv/tlv.h"
#include "yamux/session.h"

namespace {

using namespace korvand;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr size_t kBlock = size_t{1} << 20;

const std::string& block() {
  static const std::string b = [] {
    std::string out(kBlock, '\0');
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>((i * 2654435761u) >> 13);
    return out;
  }();
  return b;
}

// ---- The data-node stand-in ----

void sendAll(int fd, const char* data, size_t n);
bool recvAll(int fd, char* data, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, data, n, 0);
    if (r <= 0) return false;
    data += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// A data node's cluster port for these exchanges. Single-use connections are
// served with blocking sockets on a thread each, exactly as the peer's server
// end, so that the two sides differ only in their client; the multiplexed
// session of the snapshot request is handed to the stream multiplexer.
class StandIn {
 public:
  StandIn(iopool::IoPool& io, uint64_t archiveSize) : io_(io), archiveSize_(archiveSize) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::perror("stand-in listen");
      std::exit(1);
    }
    addr_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~StandIn() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
  }
  const std::string& addr() const { return addr_; }

 private:
  void acceptLoop() {
    while (true) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      unsigned char header = 0;
      if (!recvAll(fd, reinterpret_cast<char*>(&header), 1)) {
        ::close(fd);
      } else if (header == rpc::MuxHeaderRaw) {
        std::thread([this, fd] { serveSingle(fd); }).detach();
      } else {
        asio::ip::tcp::socket socket(io_.context(), asio::ip::tcp::v4(), fd);
        yamux::Config config = yamux::DefaultConfig();
        config.LogOutput = [](std::string_view) {};
        auto session = yamux::Server(tcp::makePlainConn(std::move(socket)), config);
        if (session) asio::co_spawn((*session)->executor(), serveSession(*session, archiveSize_), asio::detached);
      }
    }
  }

  static asio::awaitable<void> serveSession(yamux::SessionPtr session, uint64_t archiveSize) {
    while (true) {
      auto stream = co_await session->AcceptStream();
      if (!stream) co_return;
      asio::co_spawn(session->executor(), answerSnapshots(*stream, archiveSize), asio::detached);
    }
  }

  // Every pooled request is taken for a snapshot request and answered with
  // the archive's path and size.
  static asio::awaitable<void> answerSnapshots(yamux::StreamPtr stream, uint64_t archiveSize) {
    tcp::Conn& io = *stream;
    while (auto request = co_await tlv::ReadTLV(io)) {
      rpc::CreateShardSnapshotResponse reply{.Path = "/snapshots/1", .Size = archiveSize};
      std::string out;
      (void)tlv::EncodeTLV(out, rpc::CreateShardSnapshotResponseMessage, rpc::encoding(reply));
      if (co_await io.writeAll(asio::buffer(out))) break;
    }
    stream->Close();
  }

  void serveSingle(int fd) {
    char head[9];
    if (recvAll(fd, head, sizeof head)) {
      uint64_t length = 0;
      for (int i = 1; i < 9; ++i) length = (length << 8) | static_cast<unsigned char>(head[i]);
      std::string value(length, '\0');
      if (length < 4096 && recvAll(fd, value.data(), value.size())) {
        if (head[0] == rpc::DownloadShardSnapshotRequestMessage) {
          for (uint64_t left = archiveSize_; left > 0;) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(left, kBlock));
            sendAll(fd, block().data(), n);
            left -= n;
          }
        } else if (head[0] == rpc::RestoreShardRequestMessage) {
          rpc::RestoreShardRequest restore;
          if (!restore.UnmarshalBinary(value)) {
            std::vector<char> sink(kBlock);
            uint64_t left = restore.Size;
            while (left > 0) {
              ssize_t n = ::recv(fd, sink.data(), std::min<uint64_t>(left, kBlock), 0);
              if (n <= 0) break;
              left -= static_cast<uint64_t>(n);
            }
            if (left == 0) {
              std::string out;
              (void)tlv::EncodeTLV(out, rpc::RestoreShardResponseMessage, rpc::encoding(rpc::RestoreShardResponse{}));
              sendAll(fd, out.data(), out.size());
            }
          }
        }
      }
    }
    ::shutdown(fd, SHUT_WR);
    char drain[256];
    while (::recv(fd, drain, sizeof drain, 0) > 0) {
    }
    ::close(fd);
  }

  iopool::IoPool& io_;
  uint64_t archiveSize_;
  int listener_ = -1;
  std::string addr_;
  std::thread acceptor_;
};

// ---- Sink and source shared by both sides ----

class CountingSink final : public stream::Sink {
 public:
  stream::Written write(std::string_view bytes) override {
    count += bytes.size();
    return {bytes.size(), {}};
  }
  uint64_t count = 0;
};

// `size` bytes of the repeated block, copied out as a reader would.
class PatternSource final : public stream::Source {
 public:
  explicit PatternSource(uint64_t size) : left_(size) {}
  Result<stream::Chunk> read(std::span<char> buffer) override {
    size_t n = static_cast<size_t>(std::min<uint64_t>({buffer.size(), left_, kBlock - offset_}));
    std::memcpy(buffer.data(), block().data() + offset_, n);
    offset_ = (offset_ + n) % kBlock;
    left_ -= n;
    return stream::Chunk{n, left_ == 0};
  }

 private:
  uint64_t left_;
  size_t offset_ = 0;
};

// ---- The peer: a blocking socket copy between two threads ----

struct SocketPair {
  int client = -1, server = -1;
  SocketPair() {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::perror("listen");
      std::exit(1);
    }
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      std::perror("connect");
      std::exit(1);
    }
    server = ::accept(listener, nullptr, nullptr);
    ::close(listener);
  }
  ~SocketPair() {
    ::close(client);
    ::close(server);
  }
};

void sendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) {
      std::perror("send");
      std::exit(1);
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
}

// The server sends `size` bytes; the client reads them into the sink.
uint64_t peerDownload(uint64_t size) {
  SocketPair pair;
  std::thread server([&] {
    for (uint64_t left = size; left > 0;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, kBlock));
      sendAll(pair.server, block().data(), n);
      left -= n;
    }
    ::shutdown(pair.server, SHUT_WR);
  });
  std::vector<char> buffer(kBlock);
  CountingSink sink;
  while (true) {
    ssize_t n = ::recv(pair.client, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    (void)sink.write({buffer.data(), static_cast<size_t>(n)});
  }
  server.join();
  return sink.count;
}

// The client sends `size` bytes of the source; the server reads them.
uint64_t peerRestore(uint64_t size) {
  SocketPair pair;
  uint64_t received = 0;
  std::thread server([&] {
    std::vector<char> buffer(kBlock);
    while (true) {
      ssize_t n = ::recv(pair.server, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      received += static_cast<uint64_t>(n);
    }
  });
  std::vector<char> buffer(kBlock);
  PatternSource source(size);
  for (bool end = false; !end;) {
    auto chunk = source.read(buffer);
    sendAll(pair.client, buffer.data(), chunk->count);
    end = chunk->end;
  }
  ::shutdown(pair.client, SHUT_WR);
  server.join();
  return received;
}

double gibPerSecond(uint64_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / static_cast<double>(uint64_t{1} << 30) /
         std::chrono::duration<double>(d).count();
}

// User and system time of the whole process so far, in seconds.
double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

// One round: its throughput, and the processor time it took per GiB (both
// ends count: the stand-in and the peer's server run in this process too).
struct Round {
  double gibPerSecond;
  double cpuPerGiB;
};

template <typename F>
Round timed(uint64_t expected, const char* what, F run) {
  double cpuBefore = cpuSeconds();
  auto start = Clock::now();
  uint64_t got = run();
  auto took = Clock::now() - start;
  double cpu = cpuSeconds() - cpuBefore;
  if (got != expected) {
    std::fprintf(stderr, "%s moved %llu of %llu bytes\n", what, static_cast<unsigned long long>(got),
                 static_cast<unsigned long long>(expected));
    std::exit(1);
  }
  return {gibPerSecond(expected, took), cpu / (static_cast<double>(expected) / static_cast<double>(uint64_t{1} << 30))};
}

void report(const char* direction, const std::vector<Round>& ours, const std::vector<Round>& peer) {
  auto medianOf = [](const std::vector<Round>& rounds, double Round::*field) {
    std::vector<double> values;
    for (const Round& r : rounds) values.push_back(r.*field);
    return bench::median(values);
  };
  double o = medianOf(ours, &Round::gibPerSecond), p = medianOf(peer, &Round::gibPerSecond);
  std::printf("%-9s ours %.2f GiB/s   blocking copy %.2f GiB/s   ratio %.2fx   cpu s/GiB ours %.2f, copy %.2f\n",
              direction, o, p, o / p, medianOf(ours, &Round::cpuPerGiB), medianOf(peer, &Round::cpuPerGiB));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  const uint64_t size = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024) << 20;

  iopool::IoPool io{2};
  StandIn node(io, size);
  meta::control::Client client = meta::control::NewClient("127.0.0.1:1");

  std::vector<Round> oursDown, peerDown, oursUp, peerUp;
  for (int round = 0; round < rounds; ++round) {
    // Which side goes first alternates too.
    auto ourDownload = [&] {
      return timed(size, "download", [&] {
        CountingSink sink;
        if (Error err = client.BackupShard(node.addr(), 1, sink)) {
          std::fprintf(stderr, "download: %s\n", err.str().c_str());
          std::exit(1);
        }
        return sink.count;
      });
    };
    auto ourRestore = [&] {
      return timed(size, "restore", [&] {
        PatternSource source(size);
        if (Error err = client.RestoreShard(node.addr(), "db", "rp", 1, size, source)) {
          std::fprintf(stderr, "restore: %s\n", err.str().c_str());
          std::exit(1);
        }
        return size;
      });
    };
    if (round % 2 == 0) {
      oursDown.push_back(ourDownload());
      peerDown.push_back(timed(size, "peer download", [&] { return peerDownload(size); }));
      oursUp.push_back(ourRestore());
      peerUp.push_back(timed(size, "peer restore", [&] { return peerRestore(size); }));
    } else {
      peerDown.push_back(timed(size, "peer download", [&] { return peerDownload(size); }));
      oursDown.push_back(ourDownload());
      peerUp.push_back(timed(size, "peer restore", [&] { return peerRestore(size); }));
      oursUp.push_back(ourRestore());
    }
  }
  std::printf("%d rounds of %llu MiB each way, medians:\n", rounds, static_cast<unsigned long long>(size >> 20));
  report("download", oursDown, peerDown);
  report("restore", oursUp, peerUp);
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("peak resident memory of the whole process: %ld MiB\n", usage.ru_maxrss / 1024);
  client.Close();
  io.stop();  // the stand-in's session ends before the stand-in goes
  return 0;
}
