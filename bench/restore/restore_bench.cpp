// A restore of a 1 GiB shard set (8 archives of fixed-seed sample data,
// about 3:1, compressed as the backup command compresses them) through the
// restore command in process: the metadata import on a real single-server
// korvand-meta, then every archive decompressed and streamed to a data-node
// stand-in that reads each restore into one 1 MiB buffer and discards it.
// The peer is `pigz -dc` of the same archive files into a pipe whose reader
// discards. Rounds alternate (who goes first too); the medians of wall time,
// throughput of decompressed bytes and processor time are printed with the
// ratio (peer time over ours: above 1 means ours is faster). Beside them, our
// decompressor alone into a discarding sink, the bound both sides share.
//
//   korvand_bench_restore [rounds] [MiB] [archives]
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/peers.h"
#include "cmd/korvand-ctl/restore/restore.h"
#include "cmd/korvand/backup_util/manifest.h"
#include "cmd/korvand/backup_util/names.h"
#include "meta/data.h"
#include "meta/internal/envelope.h"
#include "meta/internal/meta.pb.h"
#include "pkg/httpx/client.h"
#include "pkg/pgzip/reader.h"
#include "pkg/pgzip/testing/sample_data.h"
#include "pkg/pgzip/writer.h"
#include "pkg/stream/fd.h"
#include "rpc/frames.h"
#include "rpc/records.h"
#include "rpc/types.h"
#include "tests/daemon/testing/meta_process.h"
#include "tlv/tlv.h"

// Builds a backup directory, points a running meta node at an in-process fake data node, then
// times three ways of decompressing the same archives. main first has writeBackup create the
// files, then replaces the node's data-node list with StandIn's address, which is how the restore
// command finds where to send shards. Each round appends one Times to each vector, and medianOf
// reduces these to the printed figures. Every measurement checks its byte count against the same
// expected total, and any failure ends the process through die, so a partial run never prints
// medians.
extern char** environ;

namespace {

using namespace korvand;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kBlock = size_t{1} << 20;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

double seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Adds user and system time. For example, 2 s + 1 s and 700000 + 600000 microseconds give 4.3.
double processorSeconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
// RUSAGE_SELF covers all threads of the process, so during a restore this includes the work of the
// StandIn threads as well as the command's own.
double ownProcessorSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return processorSeconds(u);
}

// Loops because recv may return fewer bytes than asked. False means the peer closed or an error
// came before n bytes arrived; data may then be partly filled.
bool recvAll(int fd, char* data, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, data, n, 0);
    if (r <= 0) return false;
    data += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}
void sendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would end the whole benchmark.
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return;
    data += w;
    n -= static_cast<size_t>(w);
  }
}

// A data node's cluster port for shard restores (single-use connections,
// type 39): a blocking thread per connection reads the announced bytes
// into one buffer and answers success.
class StandIn {
 public:
  // Port 0 lets the kernel pick a free port, and getsockname overwrites the address with the real
  // one. The socket is listening before addr_ is set, so a client that has the address can connect
  // even if the acceptor thread has not run yet.
  StandIn() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      die("stand-in: cannot listen");
    }
    addr_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~StandIn() {
    ::shutdown(listener_, SHUT_RDWR);
    // The shutdown above makes the blocked accept fail, which ends acceptLoop. The descriptor is
    // closed only after the join, so its number cannot be reused while the loop still calls accept
    // on it.
    acceptor_.join();
    ::close(listener_);
  }
  const std::string& addr() const { return addr_; }
  uint64_t received() const { return received_.load(); }

 private:
  void acceptLoop() {
    while (true) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::thread([this, fd] { serve(fd); }).detach();
    }
  }
  // Reads in wire order: one header byte, one type byte, an eight-byte length, the encoded
  // request, then request.Size raw bytes. Input that does not match falls through to the shutdown
  // below and gets no answer. This thread owns fd and closes it.
  void serve(int fd) {
    char header = 0;
    char head[9];
    if (recvAll(fd, &header, 1) && header == rpc::MuxHeaderRaw && recvAll(fd, head, sizeof head) &&
        head[0] == rpc::RestoreShardRequestMessage) {
      uint64_t length = 0;
      // Big-endian: six zero bytes, then 1 and 44 give 1 * 256 + 44 = 300. The cast to unsigned
      // char matters, since a negative char would be sign-extended and set all the upper bits.
      for (int i = 1; i < 9; ++i) length = (length << 8) | static_cast<unsigned char>(head[i]);
      std::string value(length, '\0');
      rpc::RestoreShardRequest request;
      if (length < 4096 && recvAll(fd, value.data(), value.size()) && !request.UnmarshalBinary(value)) {
        std::vector<char> sink(kBlock);
        uint64_t left = request.Size;
        while (left > 0) {
          // Capped at what is left, so the loop never reads past the announced size.
          ssize_t n = ::recv(fd, sink.data(), std::min<uint64_t>(left, kBlock), 0);
          if (n <= 0) break;
          left -= static_cast<uint64_t>(n);
        }
        // Counts what really arrived: a size of 100 cut off with 30 left adds 70. It is added
        // before the answer is sent, so a client that has seen success also finds its bytes in
        // received().
        received_ += request.Size - left;
        if (left == 0) {
          std::string out;
          (void)tlv::EncodeTLV(out, rpc::RestoreShardResponseMessage, rpc::encoding(rpc::RestoreShardResponse{}));
          sendAll(fd, out.data(), out.size());
        }
      }
    }
    ::shutdown(fd, SHUT_WR);
    // Reads until the peer closes. Closing a TCP socket with unread input can send a reset, which
    // may destroy the answer before the peer has read it.
    char drain[256];
    while (::recv(fd, drain, sizeof drain, 0) > 0) {
    }
    ::close(fd);
  }

  int listener_ = -1;
  std::string addr_;
  std::thread acceptor_;
  // Atomic because the connection threads add to it while the benchmark thread reads it.
  std::atomic<uint64_t> received_{0};
};

// Replaces the node's whole metadata with data, so the caller must start from a current copy to
// keep the rest.
Error setData(const std::string& httpAddr, const meta::Data& data) {
  auto bytes = data.MarshalBinary();
  if (!bytes) return bytes.error();
  pinternal::SetDataCommand p;
  p.set_data(*bytes);
  auto body = meta::internal::encodeCommand(meta::internal::CommandType::SetDataCommand, 2, p);
  if (!body) return body.error();
  httpx::ClientOptions options;
  options.timeout = 10s;
  httpx::Client client(options);
  httpx::ClientRequest req;
  req.method = "POST";
  req.url = "http://" + httpAddr + "/execute";
  req.header.set("Content-Type", "application/octet-stream");
  req.body = std::move(*body);
  auto res = client.send(req);
  if (!res) return res.error();
  auto response = meta::internal::decodeResponse(res->body);
  if (!response) return response.error();
  // A delivered request can still be refused: the command's own failure arrives as text inside a
  // decoded response.
  if (!response->Error.empty()) return Error::message(response->Error);
  return {};
}

// Does not own the descriptor; writeBackup closes it after the gzip writer has finished.
struct FileSink final : stream::Sink {
  explicit FileSink(int f) : fd(f) {}
  stream::Written write(std::string_view bytes) override {
    // write may accept only part of the bytes, so it continues from done. On failure the count
    // still tells how much went out.
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return {done, Error::message("write failed")};
      done += static_cast<size_t>(n);
    }
    return {done, {}};
  }
  int fd;
};

// The backup directory: db0/autogen with one hour-long group and one
// shard per archive, each archive `each` bytes of sample data.
std::vector<std::string> writeBackup(const fs::path& dir, int archives, uint64_t each) {
  const std::string base = "20240101T000000Z";
  meta::Data data;
  services::meta::RetentionPolicyInfo rp;
  rp.Name = "autogen";
  rp.ReplicaN = 1;
  // In nanoseconds: 3600 * 10^9 = 3.6 * 10^12, which needs the 64-bit literal.
  rp.ShardGroupDuration = 3600LL * 1'000'000'000;
  std::vector<services::meta::ShardGroupInfo> groups;
  cmd::backup_util::Manifest manifest;
  std::vector<std::string> paths;
  pgzip::testing::SampleData sample(7);
  for (int i = 0; i < archives; ++i) {
    services::meta::ShardGroupInfo g;
    g.ID = static_cast<uint64_t>(i) + 1;
    // Groups touch without overlapping: group 0 starts at 1600000000 and ends at 1600003600, where
    // group 1 starts.
    g.StartTime = timeutil::Time::fromUnix(1'600'000'000 + int64_t{i} * 3600, 0);
    g.EndTime = g.StartTime.add(rp.ShardGroupDuration);
    // One shard per group under the same ID, so g.ID also serves as the shard number in the file
    // name and the manifest.
    g.Shards.push_back({g.ID, {{1}}});
    groups.push_back(g);
    std::string content = sample.take(each);
    std::string name = cmd::backup_util::ShardFileName(base, g.ID);
    fs::path path = dir / name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) die("cannot create " + path.string());
    FileSink sink(fd);
    auto writer = pgzip::Writer::create(sink, {});
    if (!writer) die(writer.error().str());
    if (auto w = (*writer)->write(content); w.error) die(w.error.str());
    // The writer must be closed before the descriptor, because finishing the gzip stream still
    // writes to it.
    if (Error e = (*writer)->close()) die(e.str());
    ::close(fd);
    // The size recorded is the decompressed length, not the size of the file on disk.
    manifest.Files.push_back({"db0", "autogen", g.ID, name, static_cast<int64_t>(each), 1});
    paths.push_back(path.string());
  }
  rp.ShardGroups = std::move(groups);
  services::meta::DatabaseInfo db;
  db.Name = "db0";
  db.DefaultRetentionPolicy = "autogen";
  db.RetentionPolicies.push_back(std::move(rp));
  data.Databases.push_back(std::move(db));
  // IDs run from 1 to archives, so the highest group and shard IDs are both that count.
  data.MaxShardGroupID = data.MaxShardID = static_cast<uint64_t>(archives);
  auto bytes = data.MarshalBinary();
  if (!bytes) die(bytes.error().str());
  manifest.Meta = {cmd::backup_util::MetaFileName(base), static_cast<int64_t>(bytes->size())};
  // The temporary stream is flushed and closed at the end of this statement.
  std::ofstream(dir / manifest.Meta.FileName, std::ios::binary) << *bytes;
  if (Error e = manifest.Save((dir / cmd::backup_util::ManifestFileName(base)).string())) die(e.str());
  return paths;
}

struct Times {
  double wall = 0, processor = 0;
};

// Our restore of the whole directory under a new database name.
Times oursRestore(const std::string& metaAddr, const fs::path& dir, int round, const StandIn& node,
                  uint64_t expected) {
  cmd::korvand_ctl::config::Config settings;
  settings.Addr = metaAddr;
  std::ostringstream out, err;
  cmd::korvand_ctl::restore::Command command(settings, out, err);
  cmd::korvand_ctl::restore::CommandArgs args;
  args.Dir = dir.string();
  args.Database = "db0";
  // Databases from earlier rounds stay on the meta node, so each round needs a name of its own.
  args.NewDatabase = "round" + std::to_string(round);
  // The counter runs on across rounds, so only the difference belongs to this restore.
  const uint64_t before = node.received();
  const double p0 = ownProcessorSeconds();
  const auto t0 = Clock::now();
  if (Error e = command.Init(args)) die("init: " + e.str());
  if (Error e = command.Do()) die("restore: " + e.str() + "\n" + out.str());
  Times t{seconds(t0), ownProcessorSeconds() - p0};
  // Catches a restore that reports success without moving all the data, which would otherwise look
  // fast.
  if (node.received() - before != expected) die("the stand-in did not receive every byte:\n" + out.str());
  return t;
}

// pigz -dc of the archives into a pipe that this process drains.
Times peerDecompress(const std::vector<std::string>& paths, uint64_t expected) {
  int pipeFds[2];
  // With O_CLOEXEC pigz does not inherit the original pipe ends. The copy that adddup2 places on
  // descriptor 1 does not carry the flag and stays open.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  std::vector<std::string> args{"pigz", "-dc"};
  args.insert(args.end(), paths.begin(), paths.end());
  std::vector<char*> argv;
  // These pointers refer into args, which must not change from here until the spawn.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // RUSAGE_CHILDREN accumulates over all children already waited for, so pigz's share is a
  // difference, and the second reading must come after waitpid.
  rusage before{};
  ::getrusage(RUSAGE_CHILDREN, &before);
  const auto t0 = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "pigz", &actions, nullptr, argv.data(), environ) != 0) die("cannot start pigz");
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  std::vector<char> buffer(kBlock);
  uint64_t got = 0;
  // The parent's write end is closed by now; otherwise read would never report end of file after
  // pigz exits.
  while (true) {
    ssize_t n = ::read(pipeFds[0], buffer.data(), buffer.size());
    if (n <= 0) break;
    got += static_cast<uint64_t>(n);
  }
  ::close(pipeFds[0]);
  // Waiting comes after draining: pigz would block on a full pipe, and both processes would wait
  // forever.
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double wall = seconds(t0);
  rusage after{};
  ::getrusage(RUSAGE_CHILDREN, &after);
  if (got != expected || status != 0) die("pigz gave " + std::to_string(got) + " bytes");
  return {wall, processorSeconds(after) - processorSeconds(before)};
}

// Our decompressor alone over the same files into a discarding sink.
Times decompressOnly(const std::vector<std::string>& paths, uint64_t expected) {
  const double p0 = ownProcessorSeconds();
  const auto t0 = Clock::now();
  uint64_t got = 0;
  std::vector<char> buffer(kBlock);
  for (const std::string& path : paths) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    stream::FdSource source(fd, path);
    auto reader = pgzip::Reader::open(source);
    if (!reader) die(reader.error().str());
    while (true) {
      auto chunk = (*reader)->read(buffer);
      if (!chunk) die(chunk.error().str());
      // Added before the end check, since the last chunk may carry bytes too.
      got += chunk->count;
      if (chunk->end) break;
    }
    // Destroys the reader while the descriptor it reads through is still open.
    reader->reset();
    ::close(fd);
  }
  if (got != expected) die("decompressed " + std::to_string(got));
  return {seconds(t0), ownProcessorSeconds() - p0};
}

// The resident high-water mark of this process since the last reset, in MiB
// (Linux: "VmHWM" of /proc/self/status, reset by writing 5 to clear_refs).
long residentPeakMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // Matches only at the start of the line. strtol skips the padding and stops at the unit, so
    // "VmHWM:  204800 kB" gives 204800 / 1024 = 200.
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10) / 1024;
  }
  return -1;
}
void resetResidentPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The member pointer selects the column. Wall and processor medians are taken separately and may
// come from different rounds.
double medianOf(const std::vector<Times>& rounds, double Times::*field) {
  std::vector<double> values;
  for (const Times& t : rounds) values.push_back(t.*field);
  return bench::median(values);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const uint64_t total = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024) << 20;
  const int archives = argc > 3 ? std::atoi(argv[3]) : 8;
  const uint64_t each = total / static_cast<uint64_t>(archives);
  // Recomputed from each because the division drops a remainder: 1 GiB over 3 archives is
  // 357913941 bytes each, so 1073741823 are expected, one less than asked for.
  const uint64_t expected = each * static_cast<uint64_t>(archives);
  const bool havePigz = bench::installed("pigz");

  testsupport::ScratchDir scratch;
  fs::path dir = scratch.path() / "backup";
  fs::create_directories(dir);
  std::printf("writing %d archives of %llu MiB...\n", archives, static_cast<unsigned long long>(each >> 20));
  std::vector<std::string> paths = writeBackup(dir, archives, each);
  uint64_t compressed = 0;
  for (const std::string& p : paths) compressed += fs::file_size(p);

  daemon_test::MetaProcess node(scratch.path() / "meta", KORVAND_META_BINARY);
  node.start(true);
  if (!node.waitForPing(60s)) die("the meta node did not start:\n" + node.stderrText());
  StandIn standIn;
  {
    meta::Data data;
    // The node's own snapshot is read, changed and sent back whole, so the fields not touched here
    // keep their values.
    auto snap = node.get("/?index=0");
    if (snap.status != 200 || data.UnmarshalBinary(snap.body)) die("cannot read the node's metadata");
    meta::NodeInfo n;
    n.ID = 1;
    n.TCPHost = standIn.addr();
    data.DataNodes = {n};
    // Raises the highest node ID to cover ID 1 but never lowers it.
    data.MaxNodeID = std::max<uint64_t>(data.MaxNodeID, 1);
    if (Error e = setData(node.httpAddr(), data)) die("set data node: " + e.str());
  }

  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::printf("%llu MiB in %d archives (%llu MiB compressed), load %.2f %.2f %.2f, %u processors\n",
              static_cast<unsigned long long>(expected >> 20), archives,
              static_cast<unsigned long long>(compressed >> 20), load[0], load[1], load[2],
              std::thread::hardware_concurrency());
  std::vector<Times> ours, peer, alone;
  // The sample archives were built in memory: count only the rounds.
  resetResidentPeak();
  for (int round = 0; round < rounds; ++round) {
    auto runOurs = [&] { ours.push_back(oursRestore(node.httpAddr(), dir, round, standIn, expected)); };
    auto runPeer = [&] {
      if (havePigz) peer.push_back(peerDecompress(paths, expected));
    };
    // Whoever runs second may profit from files already in the page cache, so the advantage
    // switches sides. With 5 rounds ours goes first in three of them.
    if (round % 2 == 0) {
      runOurs();
      runPeer();
    } else {
      runPeer();
      runOurs();
    }
    alone.push_back(decompressOnly(paths, expected));
    // The pigz time is cut to five characters, not rounded: 12.345678 prints as 12.34.
    std::printf("round %d: ours %.2f s%s, decompressor alone %.2f s\n", round + 1, ours.back().wall,
                havePigz ? (", pigz " + std::to_string(peer.back().wall).substr(0, 5) + " s").c_str() : "",
                alone.back().wall);
  }
  // Based on the bytes really restored, so other sizes scale: 512 MiB gives 0.5, and a 2 s median
  // then means 0.25 GiB/s.
  const double gib = static_cast<double>(expected) / static_cast<double>(uint64_t{1} << 30);
  const double o = medianOf(ours, &Times::wall), a = medianOf(alone, &Times::wall);
  std::printf("medians of %d rounds:\n", rounds);
  std::printf("  restore (ours)        %.2f s  %.2f GiB/s  processor %.2f s/GiB (stand-in included)\n", o, gib / o,
              medianOf(ours, &Times::processor) / gib);
  if (havePigz) {
    const double p = medianOf(peer, &Times::wall);
    std::printf("  pigz -dc | discard    %.2f s  %.2f GiB/s  processor %.2f s/GiB\n", p, gib / p,
                medianOf(peer, &Times::processor) / gib);
    // For example, 6 s for pigz against 4 s for ours prints 1.50x.
    std::printf("  ratio (pigz time / ours) %.2fx\n", p / o);
  } else {
    std::printf("  pigz is not installed: no peer figures\n");
  }
  std::printf("  decompressor alone    %.2f s  %.2f GiB/s  processor %.2f s/GiB\n", a, gib / a,
              medianOf(alone, &Times::processor) / gib);
  ::getloadavg(load, 3);
  std::printf("load after %.2f %.2f %.2f; peak resident memory of this process during the rounds %ld MiB\n",
              load[0], load[1], load[2], residentPeakMiB());
  return 0;
}
