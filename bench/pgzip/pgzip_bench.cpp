// Parallel gzip against pigz on 1 GiB of fixed-seed sample data that
// compresses about 3:1 (line-protocol text mixed with random blocks).
//
// Compression: our writer and `pigz -6 -p N`, for N = 1, 4 and the number
// of processors, both reading the same file and writing to /dev/null.
// Decompression: our reader and `pigz -dc` on our own output. Rounds
// alternate which side goes first; the medians of the wall times and their
// ratio (pigz time / ours, so above 1 is faster) are printed. Targets: at
// least 0.9 for compression at each N, at least 0.8 for decompression.
// Before timing, our output is checked with `pigz -dc` against the input,
// and it must be the same bytes for every N. The processor time of each
// side (user and system, all threads) is printed beside the wall time: on
// a loaded machine both sides are bound by the cores they get, and the
// processor time shows the work each one does.
//
//   korvand_bench_pgzip [--size=BYTES] [--rounds=N] [--dir=PATH]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/peers.h"
#include "pkg/pgzip/reader.h"
#include "pkg/pgzip/testing/sample_data.h"
#include "pkg/pgzip/writer.h"
#include "pkg/stream/fd.h"

namespace {

using namespace korvand;
using Clock = std::chrono::steady_clock;

// Counts and checksums what it is given, so that runs can be compared
// without keeping their output.
class DigestSink final : public stream::Sink {
 public:
  stream::Written write(std::string_view bytes) override {
    crc_ = static_cast<uint32_t>(crc32(crc_, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
    size_ += bytes.size();
    return {bytes.size(), {}};
  }
  uint32_t crc() const { return crc_; }
  uint64_t size() const { return size_; }

 private:
  uint32_t crc_ = 0;
  uint64_t size_ = 0;
};

class DiscardSink final : public stream::Sink {
 public:
  stream::Written write(std::string_view bytes) override { return {bytes.size(), {}}; }
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "korvand_bench_pgzip: %s\n", what.c_str());
  std::exit(1);
}

int openOrDie(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) die("open " + path);
  return fd;
}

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

// Wall and processor seconds of one run.
struct Times {
  double wall = 0, processor = 0;
};

// Compresses `input` with `threads` workers into `out`; wall seconds.
Times compressOurs(const std::string& input, int threads, stream::Sink& out) {
  const auto t0 = Clock::now();
  const double p0 = ownProcessorSeconds();
  const int fd = openOrDie(input, O_RDONLY);
  stream::FdSource source(fd, input);
  auto writer = pgzip::Writer::create(out, {.threads = threads});
  if (!writer) die(writer.error().str());
  std::vector<char> buffer(1 << 20);
  Result<uint64_t> n = stream::copy(source, **writer, buffer);
  if (!n) die(n.error().str());
  if (Error e = (*writer)->close()) die(e.str());
  writer->reset();  // its workers' time is counted once they have ended
  ::close(fd);
  return {seconds(t0), ownProcessorSeconds() - p0};
}

Times decompressOurs(const std::string& input) {
  const auto t0 = Clock::now();
  const double p0 = ownProcessorSeconds();
  const int fd = openOrDie(input, O_RDONLY);
  stream::FdSource source(fd, input);
  auto reader = pgzip::Reader::open(source);
  if (!reader) die(reader.error().str());
  DiscardSink out;
  std::vector<char> buffer(1 << 20);
  Result<uint64_t> n = stream::copy(**reader, out, buffer);
  if (!n) die(n.error().str());
  reader->reset();
  ::close(fd);
  return {seconds(t0), ownProcessorSeconds() - p0};
}

// Runs the peer with `args`, its output to /dev/null; wall seconds from
// the fork to its exit, and its processor seconds.
Times runPeer(const std::vector<std::string>& args) {
  const auto t0 = Clock::now();
  // Spawned rather than forked, so that the peer's start does not pay for
  // copying this process's page tables.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) die("cannot start pigz");
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("pigz failed");
  return {seconds(t0), processorSeconds(usage)};
}

struct Medians {
  Times ours, peer;
};

// Alternating rounds of two sides; the medians of their times.
template <typename Ours, typename Peer>
Medians alternate(int rounds, Ours ours, Peer peer) {
  std::vector<double> ow, op, pw, pp;
  auto record = [](Times t, std::vector<double>& wall, std::vector<double>& processor) {
    wall.push_back(t.wall);
    processor.push_back(t.processor);
  };
  for (int r = 0; r < rounds; ++r) {
    if (r % 2 == 0) {
      record(ours(), ow, op);
      record(peer(), pw, pp);
    } else {
      record(peer(), pw, pp);
      record(ours(), ow, op);
    }
  }
  return {{bench::median(ow), bench::median(op)}, {bench::median(pw), bench::median(pp)}};
}

void printRow(const std::string& what, const Medians& m, double target) {
  std::printf("%-24s %8.3f %8.3f %7.2fx  (target %.2f)   %8.3f %8.3f %7.2fx\n", what.c_str(), m.ours.wall,
              m.peer.wall, m.peer.wall / m.ours.wall, target, m.ours.processor, m.peer.processor,
              m.peer.processor / m.ours.processor);
}

void printLoad() {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3) std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::size_t size = std::size_t{1} << 30;
  int rounds = 3;
  std::string dir = (std::filesystem::temp_directory_path() / "korvand-bench-pgzip").string();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--size=", 0) == 0) size = std::stoull(arg.substr(7));
    else if (arg.rfind("--rounds=", 0) == 0) rounds = std::stoi(arg.substr(9));
    else if (arg.rfind("--dir=", 0) == 0) dir = arg.substr(6);
    else die("unknown argument " + arg);
  }
  if (!bench::installed("pigz")) {
    std::printf("korvand_bench_pgzip: pigz is not installed; skipped\n");
    return 0;
  }
  std::filesystem::create_directories(dir);
  const std::string data = dir + "/sample", ours = dir + "/sample.gz";
  {
    pgzip::testing::SampleData sample(20260101);
    const std::string bytes = sample.take(size);
    const int fd = openOrDie(data, O_WRONLY | O_CREAT | O_TRUNC);
    stream::FdSink sink(fd, data);
    if (Error e = stream::writeAll(sink, bytes)) die(e.str());
    ::close(fd);
  }
  const int processors = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::vector<int> counts = {1, 4, processors};
  if (processors <= 4) counts = {1, processors};

  // Our output, checked by the peer against the input, and the same bytes
  // for every thread count.
  {
    const int fd = openOrDie(ours, O_WRONLY | O_CREAT | O_TRUNC);
    stream::FdSink sink(fd, ours);
    compressOurs(data, processors, sink);
    ::close(fd);
  }
  if (std::system(("pigz -dc " + ours + " | cmp -s - " + data).c_str()) != 0) die("pigz -dc does not restore the input");
  const uint64_t compressedSize = std::filesystem::file_size(ours);
  DigestSink reference;
  compressOurs(data, processors, reference);

  std::printf("pgzip against pigz: %zu bytes of sample data, %.2f:1 at level 6, %d rounds, %d processors\n", size,
              static_cast<double>(size) / static_cast<double>(compressedSize), rounds, processors);
  printLoad();
  std::printf("%-24s %8s %8s %8s %15s %8s %8s %8s\n", "operation", "ours s", "pigz s", "ratio", "", "ours cpu",
              "pigz cpu", "ratio");
  for (int n : counts) {
    const Medians m = alternate(
        rounds,
        [&] {
          DigestSink digest;
          const Times t = compressOurs(data, n, digest);
          if (digest.crc() != reference.crc() || digest.size() != reference.size()) die("output differs between thread counts");
          return t;
        },
        [&] { return runPeer({"pigz", "-6", "-p", std::to_string(n), "-c", data}); });
    printRow("compress, " + std::to_string(n) + " threads", m, 0.9);
  }
  const Medians d = alternate(
      rounds, [&] { return decompressOurs(ours); }, [&] { return runPeer({"pigz", "-dc", ours}); });
  printRow("decompress", d, 0.8);
  printLoad();
  std::filesystem::remove(data);
  std::filesystem::remove(ours);
  return 0;
}
