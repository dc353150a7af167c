// A full backup of a 1 GiB shard set through the korvand-ctl binary, beside
// `tar cf - <the same files> | pigz -p N > file`, in the same run.
//
// Eight shards of fixed-seed sample data (about 3:1 at the default level)
// lie on disk, one file each. A data-node stand-in in this process answers
// the shard status and snapshot requests and streams each shard's archive (a
// tar of its file, made once by tar) from disk with sendfile, so that it
// never holds an archive. A single-server korvand-meta holds the data node,
// one database and eight shard groups of one shard each, made through the
// meta client. Ours: `korvand-ctl backup -strategy full DIR`, which
// compresses with one worker per processor (N) and syncs every archive
// before naming it. The peer: `tar cf - -C shards 1 .. 8 | pigz -p N > file`.
//
// Both are bound by the compressor on the same N cores, so the same rounds
// also time the compressors alone over the same archives into a discarding
// sink: ours (the parallel gzip writer, one stream per shard, as the command
// makes them) and `pigz -p N -c <archives>` to /dev/null. Rounds alternate
// which side goes first; the medians of the wall times, their ratio (peer
// time over ours, so above 1 is faster; target at least 0.8 for the backup)
// and the processor time of each side are printed. Ours syncs each archive
// before naming it, so the peer is also shown with one sync of its file.
//
//   korvand_bench_backup [--size=BYTES] [--rounds=N] [--dir=PATH]
//
// The files go to a new directory inside PATH (the temporary directory by
// default), which is removed at the end.
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "bench/support/peers.h"
#include "meta/client/client.h"
#include "pkg/iopool/iopool.h"
#include "pkg/pgzip/testing/sample_data.h"
#include "pkg/pgzip/writer.h"
#include "pkg/stream/fd.h"
#include "pkg/stream/stream.h"
#include "rpc/frames.h"
#include "rpc/records.h"
#include "rpc/types.h"
#include "tcp/conn.h"
#include "tcp/socket_conn.h"
#include "tests/daemon/testing/meta_process.h"
#include "tlv/tlv.h"
#include "yamux/session.h"

namespace {

using namespace korvand;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kShards = 8;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "korvand_bench_backup: %s\n", what.c_str());
  std::exit(1);
}

bool recvAll(int fd, char* data, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, data, n, 0);
    if (r <= 0) return false;
    data += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// ---- The data-node stand-in ----

// A data node's cluster port for a backup: status and snapshot requests on
// the multiplexed session, each archive streamed from its file on a
// single-use connection.
class StandIn {
 public:
  explicit StandIn(iopool::IoPool& io) : io_(io) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      die("stand-in cannot listen");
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
  // The shard's archive, served from now on.
  void serve(uint64_t shardID, const std::string& path) {
    std::lock_guard lock(mu_);
    archives_[shardID] = {path, fs::file_size(path)};
  }

 private:
  struct Archive {
    std::string path;
    uint64_t size = 0;
  };
  std::optional<Archive> find(uint64_t shardID) const {
    std::lock_guard lock(mu_);
    auto it = archives_.find(shardID);
    if (it == archives_.end()) return std::nullopt;
    return it->second;
  }

  void acceptLoop() {
    while (true) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      unsigned char header = 0;
      if (!recvAll(fd, reinterpret_cast<char*>(&header), 1)) {
        ::close(fd);
      } else if (header == rpc::MuxHeaderRaw) {
        std::thread([this, fd] { serveDownload(fd); }).detach();
      } else {
        asio::ip::tcp::socket socket(io_.context(), asio::ip::tcp::v4(), fd);
        yamux::Config config = yamux::DefaultConfig();
        config.LogOutput = [](std::string_view) {};
        auto session = yamux::Server(tcp::makePlainConn(std::move(socket)), config);
        if (session) asio::co_spawn((*session)->executor(), serveSession(*session), asio::detached);
      }
    }
  }

  asio::awaitable<void> serveSession(yamux::SessionPtr session) {
    while (true) {
      auto stream = co_await session->AcceptStream();
      if (!stream) co_return;
      asio::co_spawn(session->executor(), answer(*stream), asio::detached);
    }
  }

  // Status and snapshot requests; every shard has the same last-modified
  // time, which does not matter to a full backup.
  asio::awaitable<void> answer(yamux::StreamPtr stream) {
    tcp::Conn& io = *stream;
    while (auto request = co_await tlv::ReadTLV(io)) {
      std::string out;
      if (request->type == rpc::ShardStatusRequestMessage) {
        rpc::ShardStatusRequest req;
        (void)req.UnmarshalBinary(request->value);
        rpc::ShardStatusResponse res;
        if (auto archive = find(req.ShardID)) {
          res.Size = archive->size;
          res.LastModified = timeutil::Time::fromUnix(1'700'000'000, 0);
        } else {
          res.Err = Error::message("shard not found");
        }
        (void)tlv::EncodeTLV(out, rpc::ShardStatusResponseMessage, rpc::encoding(res));
      } else if (request->type == rpc::CreateShardSnapshotRequestMessage) {
        rpc::CreateShardSnapshotRequest req;
        (void)req.UnmarshalBinary(request->value);
        rpc::CreateShardSnapshotResponse res;
        if (auto archive = find(req.ShardID)) {
          res.Path = "/snapshots/" + std::to_string(req.ShardID);
          res.Size = archive->size;
        } else {
          res.Err = Error::message("shard not found");
        }
        (void)tlv::EncodeTLV(out, rpc::CreateShardSnapshotResponseMessage, rpc::encoding(res));
      } else {
        break;
      }
      if (co_await io.writeAll(asio::buffer(out))) break;
    }
    stream->Close();
  }

  void serveDownload(int fd) {
    char head[9];
    if (recvAll(fd, head, sizeof head) && head[0] == rpc::DownloadShardSnapshotRequestMessage) {
      uint64_t length = 0;
      for (int i = 1; i < 9; ++i) length = (length << 8) | static_cast<unsigned char>(head[i]);
      std::string value(length, '\0');
      rpc::DownloadShardSnapshotRequest req;
      if (length < 4096 && recvAll(fd, value.data(), value.size()) && !req.UnmarshalBinary(value)) {
        if (auto archive = find(req.ShardID)) {
          int file = ::open(archive->path.c_str(), O_RDONLY);
          off_t offset = 0;
          const off_t size = static_cast<off_t>(archive->size);
          while (file >= 0 && offset < size) {
            if (::sendfile(fd, file, &offset, static_cast<size_t>(size - offset)) <= 0) break;
          }
          if (file >= 0) ::close(file);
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
  mutable std::mutex mu_;
  std::map<uint64_t, Archive> archives_;
  int listener_ = -1;
  std::string addr_;
  std::thread acceptor_;
};

// ---- Timing ----

struct Times {
  double wall = 0, processor = 0;
};

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

double processorSeconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double ownProcessorSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return processorSeconds(u);
}

// Runs `args` with stdout on `out` (/dev/null when empty) and stderr in
// `errPath`; the wall time from the spawn to its exit, and the processor
// time of it and of the children it waited for.
Times spawnAndWait(const std::vector<std::string>& args, const std::string& errPath) {
  const auto t0 = Clock::now();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) die("cannot start " + args[0]);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Times t{seconds(t0), processorSeconds(usage)};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string err;
    if (FILE* f = std::fopen(errPath.c_str(), "r")) {
      char buf[4096];
      size_t n = std::fread(buf, 1, sizeof buf, f);
      err.assign(buf, n);
      std::fclose(f);
    }
    die(args[0] + " failed: " + err);
  }
  return t;
}

class DiscardSink final : public stream::Sink {
 public:
  stream::Written write(std::string_view bytes) override { return {bytes.size(), {}}; }
};

// Our compressor alone: one stream per archive, `threads` workers, into a
// discarding sink. The bench process's own processor time counts.
Times compressAlone(const std::vector<std::string>& archives, int threads) {
  const auto t0 = Clock::now();
  const double p0 = ownProcessorSeconds();
  std::vector<char> buffer(1 << 20);
  for (const std::string& path : archives) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) die("open " + path);
    stream::FdSource source(fd, path);
    DiscardSink out;
    auto writer = pgzip::Writer::create(out, {.threads = threads});
    if (!writer) die(writer.error().str());
    if (Result<uint64_t> n = stream::copy(source, **writer, buffer); !n) die(n.error().str());
    if (Error e = (*writer)->close()) die(e.str());
    writer->reset();
    ::close(fd);
  }
  return {seconds(t0), ownProcessorSeconds() - p0};
}

struct Side {
  std::vector<double> wall, processor;
  void add(Times t) {
    wall.push_back(t.wall);
    processor.push_back(t.processor);
  }
  double medianWall() const { return bench::median(wall); }
  double medianProcessor() const { return bench::median(processor); }
};

void printRow(const char* what, const Side& ours, const Side& peer, const char* target) {
  std::printf("%-34s %8.3f %8.3f %7.2fx %-14s %8.2f %8.2f %7.2fx\n", what, ours.medianWall(), peer.medianWall(),
              peer.medianWall() / ours.medianWall(), target, ours.medianProcessor(), peer.medianProcessor(),
              peer.medianProcessor() / ours.medianProcessor());
}

void printLoad() {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3) std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
}

uint64_t directoryBytes(const fs::path& dir, const std::string& suffix) {
  uint64_t total = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().string().ends_with(suffix)) total += fs::file_size(e.path());
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  uint64_t size = uint64_t{1} << 30;
  int rounds = 5;
  fs::path base = fs::temp_directory_path();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--size=", 0) == 0) size = std::stoull(arg.substr(7));
    else if (arg.rfind("--rounds=", 0) == 0) rounds = std::stoi(arg.substr(9));
    else if (arg.rfind("--dir=", 0) == 0) base = arg.substr(6);
    else die("unknown argument " + arg);
  }
  for (const char* program : {"pigz", "tar"}) {
    if (!bench::installed(program)) {
      std::printf("korvand_bench_backup: %s is not installed (scripts/install-deps installs it); skipped\n", program);
      return 0;
    }
  }
  // A directory of its own inside the given one, removed at the end.
  fs::create_directories(base);
  std::string made = (base / "korvand-bench-backup.XXXXXX").string();
  if (::mkdtemp(made.data()) == nullptr) die("cannot make a directory in " + base.string());
  const fs::path dir = made;
  fs::create_directories(dir / "shards");
  fs::create_directories(dir / "archives");

  // The shard files, and each shard's archive as a data node would serve it.
  const uint64_t perShard = size / kShards;
  std::vector<std::string> archives, shardNames;
  for (int id = 1; id <= kShards; ++id) {
    const std::string name = std::to_string(id);
    fs::create_directories(dir / "shards" / name);
    const std::string path = (dir / "shards" / name / "000000001-000000001.tsm").string();
    {
      pgzip::testing::SampleData sample(20260101 + static_cast<uint64_t>(id));
      const std::string bytes = sample.take(perShard);
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0) die("open " + path);
      stream::FdSink sink(fd, path);
      if (Error e = stream::writeAll(sink, bytes)) die(e.str());
      ::close(fd);
    }
    const std::string archive = (dir / "archives" / (name + ".tar")).string();
    if (std::system(("tar cf '" + archive + "' -C '" + (dir / "shards").string() + "' " + name).c_str()) != 0)
      die("tar of shard " + name);
    archives.push_back(archive);
    shardNames.push_back(name);
  }

  testsupport::ScratchDir scratch;
  daemon_test::MetaProcess node(scratch.path() / "meta", KORVAND_META_BINARY);
  node.start(/*singleServer=*/true);
  if (!node.waitForPing(std::chrono::seconds(60))) die("korvand-meta did not start:\n" + node.stderrText());

  iopool::IoPool io{2};
  StandIn dataNode(io);
  std::vector<uint64_t> shardIDs;  // in the order of `archives`
  {
    auto client = meta::client::Client::NewClient(services::meta::Config{}, nullptr, "");
    (void)client->SetMetaServers({node.httpAddr()});
    if (Error err = client->Open()) die("meta client: " + err.str());
    if (auto made = client->CreateDataNode(dataNode.addr()); !made) die("create data node: " + made.error().str());
    if (auto db = client->CreateDatabase("bench"); !db) die("create database: " + db.error().str());
    for (int i = 0; i < kShards; ++i) {
      auto group = client->CreateShardGroup("bench", "autogen",
                                            timeutil::Time::fromUnix(1'600'000'000 + int64_t{i} * 7 * 86400, 0));
      if (!group) die("create shard group: " + group.error().str());
      if ((*group)->Shards.size() != 1) die("a shard group of one shard was expected");
      shardIDs.push_back((*group)->Shards[0].ID);
      dataNode.serve(shardIDs.back(), archives[static_cast<size_t>(i)]);
    }
    (void)client->Close();
  }

  const int processors = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const std::string n = std::to_string(processors);
  const std::string errPath = (dir / "stderr").string();
  const std::string peerOut = (dir / "peer.tar.gz");
  std::string shardList;
  for (const std::string& name : shardNames) shardList += " " + name;
  const std::string peerPipeline =
      "tar cf - -C '" + (dir / "shards").string() + "'" + shardList + " | pigz -p " + n + " > '" + peerOut + "'";
  std::string archiveList;
  for (const std::string& a : archives) archiveList += " '" + a + "'";

  int run = 0;
  auto ours = [&] {
    const fs::path out = dir / ("ours-" + std::to_string(run++));
    fs::create_directories(out);
    // The stand-in's work (in this process) counts to our side, as tar's
    // reading counts to the peer's.
    const double standIn = ownProcessorSeconds();
    Times t = spawnAndWait({KORVAND_CTL_BINARY, "-bind", node.httpAddr(), "backup", "-strategy", "full", out.string()},
                           errPath);
    t.processor += ownProcessorSeconds() - standIn;
    return std::pair{t, out};
  };

  // One checked run first: every archive of ours holds exactly what the
  // stand-in served, and the peer's output holds the shard files.
  uint64_t oursCompressed = 0, peerCompressed = 0;
  {
    auto [t, out] = ours();
    for (size_t i = 0; i < shardIDs.size(); ++i) {
      const std::string id = std::to_string(shardIDs[i]);
      std::string found;
      for (const auto& e : fs::directory_iterator(out))
        if (e.path().string().ends_with(".s" + id + ".tar.gz")) found = e.path().string();
      if (found.empty()) die("no archive of shard " + id + " in " + out.string());
      if (std::system(("pigz -dc '" + found + "' | cmp -s - '" + archives[i] + "'").c_str()) != 0)
        die("the archive of shard " + id + " differs from what was served");
    }
    oursCompressed = directoryBytes(out, ".tar.gz");
    fs::remove_all(out);
    (void)spawnAndWait({"sh", "-c", peerPipeline}, errPath);
    if (std::system(("pigz -dc '" + peerOut + "' | tar tf - | grep -c tsm | grep -qx " + std::to_string(kShards))
                        .c_str()) != 0)
      die("the peer's archive does not hold the shard files");
    peerCompressed = fs::file_size(peerOut);
    fs::remove(peerOut);
  }

  std::printf("backup of %d shards, %llu bytes of sample data (%.2f:1 ours, %.2f:1 pigz), %d rounds, N = %d\n",
              kShards, static_cast<unsigned long long>(perShard * kShards),
              static_cast<double>(perShard * kShards) / static_cast<double>(oursCompressed),
              static_cast<double>(perShard * kShards) / static_cast<double>(peerCompressed), rounds, processors);
  printLoad();

  Side oursBackup, peerBackup, peerSynced, oursCompressor, peerCompressor;
  for (int r = 0; r < rounds; ++r) {
    auto runOurs = [&] {
      auto [t, out] = ours();
      oursBackup.add(t);
      fs::remove_all(out);
    };
    auto runPeer = [&] {
      const Times t = spawnAndWait({"sh", "-c", peerPipeline}, errPath);
      peerBackup.add(t);
      // Ours syncs every archive before naming it; the same durability costs
      // the peer one sync of its file, timed apart.
      const Times synced = spawnAndWait({"sync", peerOut}, errPath);
      peerSynced.add({t.wall + synced.wall, t.processor + synced.processor});
      fs::remove(peerOut);
    };
    auto runOurCompressor = [&] { oursCompressor.add(compressAlone(archives, processors)); };
    auto runPeerCompressor = [&] {
      peerCompressor.add(spawnAndWait({"sh", "-c", "pigz -p " + n + " -c" + archiveList + " > /dev/null"}, errPath));
    };
    if (r % 2 == 0) {
      runOurs();
      runPeer();
      runOurCompressor();
      runPeerCompressor();
    } else {
      runPeerCompressor();
      runOurCompressor();
      runPeer();
      runOurs();
    }
    std::printf("round %d: backup ours %.3f s, tar | pigz %.3f s; compressors ours %.3f s, pigz %.3f s\n", r + 1,
                oursBackup.wall.back(), peerBackup.wall.back(), oursCompressor.wall.back(),
                peerCompressor.wall.back());
  }
  std::printf("%-34s %8s %8s %8s %-14s %8s %8s %8s\n", "medians", "ours s", "peer s", "ratio", "", "ours cpu",
              "peer cpu", "ratio");
  printRow("backup / tar | pigz > file", oursBackup, peerBackup, "(target 0.80)");
  printRow("backup / the same, then sync file", oursBackup, peerSynced, "");
  printRow("compressor alone (the bound)", oursCompressor, peerCompressor, "");
  std::printf("our backup reaches %.2f of our compressor's rate; tar | pigz %.2f of pigz's\n",
              oursCompressor.medianWall() / oursBackup.medianWall(),
              peerCompressor.medianWall() / peerBackup.medianWall());
  printLoad();
  fs::remove_all(dir);
  return 0;
}
