// What large replies of meta nodes and data nodes cost the control client to
// decode, beside the document parser on the same bytes, and what they cost
// korvand-ctl itself.
//
// Decode: bodies of about 100 MB, built in memory with a fixed pattern, of
// the expected shapes (a show-shards list, a cluster view, an entropy status,
// a copy-shard status list) and of shapes a meta node should never send (a
// bare array where an object is due, an unknown member holding a huge array,
// an unknown array of small objects, millions of unknown members, one huge
// string). Ours: `UnmarshalJSON` into the record the reply is read into.
// Peer: `jsonio::parse` of the same bytes into a whole document. The two
// take turns in rounds; each side's round runs in a child forked after the
// body is built, so the body is shared and counts the same for both. The
// child reports its decode time, its resident size just before decoding
// (the body's share) and its peak resident size; a child past the time limit
// is killed and reported as such. The results are kept, not freed: the child
// exits right after, and the time is the decode's, not the teardown's.
//
// End to end: korvand-ctl's show, entropy show, show-shards and
// copy-shard-status against a scripted stub peer answering each shape (the
// expected shape being the command's own records), and against a chunked
// body that never ends; one run each, with the tool's peak resident size,
// wall time, exit status and first line of standard error.
//
// Every child runs under an address-space limit (16 GiB by default), so that
// a decoder that runs away fails there rather than taking the machine.
//
// Usage: korvand_bench_replies [-size MB] [-rounds N] [-limit seconds]
//                              [-mem-limit GiB] [-skip-e2e | -only-e2e]
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "meta/control/access_records.h"
#include "meta/control/control.h"
#include "pkg/jsonio/reader.h"
#include "tests/ctl/testing/runner.h"
#include "tests/fakes/http_stub.h"

namespace {

using namespace korvand;
using Clock = std::chrono::steady_clock;
namespace control = meta::control;
using tests::fakes::HttpStub;
using tests::fakes::StubAnswer;

constexpr double kMB = 1e6;

struct Options {
  size_t size = 100'000'000;
  int rounds = 5;
  std::chrono::seconds limit{60};
  // The address space every child may take, so that a runaway case fails
  // its allocation instead of drawing the machine's out-of-memory killer;
  // zero for none.
  uint64_t memoryGiB = 16;
  bool decode = true;
  bool endToEnd = true;
};

// ---- bodies ------------------------------------------------------------------

// Appends elements, comma-separated, until `body` holds at least `until`
// bytes; `element(body, i)` writes the i-th, counting from 1.
template <typename Element>
void appendUntil(std::string& body, size_t until, Element element) {
  for (uint64_t i = 1; body.size() < until; ++i) {
    if (i > 1) body += ',';
    element(body, i);
  }
}

std::string begin(size_t size, std::string_view head) {
  std::string body;
  body.reserve(size + 4096);
  body += head;
  return body;
}

// `head`, elements up to `size` bytes, then `tail`.
template <typename Element>
std::string bodyOf(size_t size, std::string_view head, Element element, std::string_view tail) {
  std::string body = begin(size, head);
  appendUntil(body, size, element);
  body += tail;
  return body;
}

void shard(std::string& out, uint64_t i) {
  fmt::format_to(std::back_inserter(out),
                 R"({{"id":"{}","database":"db{}","retention-policy":"autogen","replica-n":2,)"
                 R"("shard-group-id":"{}","start-time":"2021-03-04T05:00:00Z","end-time":"2021-03-04T06:00:00Z",)"
                 R"("expire-time":"0001-01-01T00:00:00Z","truncated-at":"0001-01-01T00:00:00Z",)"
                 R"("owners":[{{"id":"4"}},{{"id":"5"}}]}})",
                 i, i % 7, i / 4);
}

void dataNode(std::string& out, uint64_t i) {
  fmt::format_to(std::back_inserter(out),
                 R"({{"id":{},"version":"1.9.0","tcpAddr":"10.{}.{}.{}:8088","httpAddr":"10.{}.{}.{}:8086",)"
                 R"("httpScheme":"http","status":"joined"}})",
                 i, i >> 16 & 255, i >> 8 & 255, i & 255, i >> 16 & 255, i >> 8 & 255, i & 255);
}

void entropyShard(std::string& out, uint64_t i) {
  fmt::format_to(std::back_inserter(out),
                 R"({{"id":"{}","database":"db","retention_policy":"rp","start_time":"0","end_time":"0",)"
                 R"("expires":"0","status":"diff"}})",
                 i);
}

void copyStatus(std::string& out, uint64_t i) {
  fmt::format_to(std::back_inserter(out),
                 R"({{"source":"10.0.{}.{}:8088","dest":"10.1.{}.{}:8088","database":"db{}","policy":"autogen",)"
                 R"("shardID":{},"totalSize":1048576,"currentSize":524288,"startedAt":"2021-03-04T05:00:00Z"}})",
                 i >> 8 & 255, i & 255, i >> 8 & 255, i & 255, i % 7, i);
}

void quotedNumber(std::string& out, uint64_t i) { fmt::format_to(std::back_inserter(out), R"("{}")", i); }

const char kMetaNodes[] =
    R"([{"id":1,"version":"1.9.0","addr":"10.0.0.1:8091","httpScheme":"http","tcpAddr":"10.0.0.1:8089"}])";

std::string shardsBody(size_t size) { return bodyOf(size, "[", shard, "]"); }

std::string clusterBody(size_t size) {
  std::string body = begin(size, R"({"data":[)");
  appendUntil(body, size, dataNode);
  body += R"(],"meta":)";
  body += kMetaNodes;
  body += "}";
  return body;
}

// Most of it shards, then a tenth each of queued and processing shard IDs.
std::string entropyBody(size_t size) {
  std::string body = begin(size, R"({"shards":[)");
  appendUntil(body, size / 10 * 8, entropyShard);
  body += R"(],"queued_shards":[)";
  appendUntil(body, size / 10 * 9, quotedNumber);
  body += R"(],"processing_shards":[)";
  appendUntil(body, size, quotedNumber);
  body += "]}";
  return body;
}

std::string copyBody(size_t size) { return bodyOf(size, "[", copyStatus, "]"); }

void zero(std::string& out, uint64_t) { out += '0'; }

std::string numbersBody(size_t size) { return bodyOf(size, "[", zero, "]"); }

std::string unknownArrayBody(size_t size) { return bodyOf(size, R"({"data":[],"x":[)", zero, "]}"); }

std::string smallObjectsBody(size_t size) {
  return bodyOf(size, R"({"x":[)", [](std::string& out, uint64_t) { out += R"({"a":0})"; }, "]}");
}

std::string manyMembersBody(size_t size) {
  return bodyOf(
      size, "{", [](std::string& out, uint64_t i) { fmt::format_to(std::back_inserter(out), R"("a{}":0)", i - 1); },
      "}");
}

std::string longStringBody(size_t size) {
  std::string body = begin(size, R"({"x":")");
  body.append(size > body.size() ? size - body.size() : 0, 'a');
  body += "\"}";
  return body;
}

// ---- decode: one side's round in a child ---------------------------------------

using Decode = Error (*)(std::string_view);

// The results are statics, which the child's _exit never destroys.
template <typename T>
Error ours(std::string_view body) {
  static T kept;
  return control::UnmarshalJSON(body, kept);
}

Error peer(std::string_view body) {
  static jsonio::Json kept;
  auto parsed = jsonio::parse(body);
  if (!parsed) return parsed.error();
  kept = std::move(*parsed);
  return {};
}

// What a child writes back: plain bytes, one write.
struct Report {
  double seconds = 0;
  long beforeKiB = 0;
  long peakKiB = 0;
  bool failed = false;
  char error[101] = {};
};

struct Round {
  bool killed = false;
  std::string died;  // the child ended without a report
  Report report;
};

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Caps the address space of this process and of what it starts while the
// guard lives (children inherit it); the soft limit is put back after.
class AddressSpaceGuard {
 public:
  explicit AddressSpaceGuard(uint64_t gib) {
    ::getrlimit(RLIMIT_AS, &saved_);
    if (gib == 0) return;
    rlimit capped = saved_;
    capped.rlim_cur = std::min<rlim_t>(saved_.rlim_max, static_cast<rlim_t>(gib) << 30);
    set_ = ::setrlimit(RLIMIT_AS, &capped) == 0;
  }
  ~AddressSpaceGuard() {
    if (set_) ::setrlimit(RLIMIT_AS, &saved_);
  }
  AddressSpaceGuard(const AddressSpaceGuard&) = delete;
  AddressSpaceGuard& operator=(const AddressSpaceGuard&) = delete;

 private:
  rlimit saved_{};
  bool set_ = false;
};

Round runChild(Decode decode, std::string_view body, const Options& o) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("fork");
    std::exit(1);
  }
  if (pid == 0) {
    ::close(fds[0]);
    AddressSpaceGuard guard(o.memoryGiB);
    Report r;
    r.beforeKiB = residentKiB();
    const auto start = Clock::now();
    Error err = decode(body);
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    r.peakKiB = usage.ru_maxrss;
    r.failed = static_cast<bool>(err);
    if (err) {
      std::string_view text = err.text().substr(0, sizeof r.error - 1);
      std::memcpy(r.error, text.data(), text.size());
    }
    (void)!::write(fds[1], &r, sizeof r);
    ::_exit(0);
  }
  ::close(fds[1]);
  Round round;
  pollfd p{fds[0], POLLIN, 0};
  bool reported = false;
  if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(o.limit).count())) <= 0) {
    ::kill(pid, SIGKILL);
    round.killed = true;
  } else {
    // A child that dies before reporting closes the pipe: the read gets 0.
    reported = ::read(fds[0], &round.report, sizeof round.report) == sizeof round.report;
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!round.killed && !reported) {
    round.died = WIFSIGNALED(status) ? fmt::format("died of signal {}", WTERMSIG(status))
                                     : fmt::format("exited {} without a report", WEXITSTATUS(status));
  }
  return round;
}

template <typename T>
T median(std::vector<T> v) {
  if (v.empty()) return T{};
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Side {
  std::vector<double> seconds;
  std::vector<double> peakMB, beforeMB, ownMB;
  int killed = 0;
  std::string outcome;  // of the first round that reported

  void add(const Round& r) {
    if (r.killed) {
      ++killed;
      return;
    }
    if (!r.died.empty()) {
      if (outcome.empty()) outcome = r.died;
      return;
    }
    seconds.push_back(r.report.seconds);
    peakMB.push_back(r.report.peakKiB * 1024.0 / kMB);
    beforeMB.push_back(r.report.beforeKiB * 1024.0 / kMB);
    ownMB.push_back((r.report.peakKiB - r.report.beforeKiB) * 1024.0 / kMB);
    if (outcome.empty()) outcome = r.report.failed ? fmt::format("error: {}", r.report.error) : "ok";
  }
};

struct DecodeCase {
  const char* name;
  const char* what;
  std::string (*build)(size_t);
  const char* record;
  Decode decode;
};

const DecodeCase kDecodeCases[] = {
    {"a. shards", "a show-shards list", shardsBody, "std::vector<Shard>", ours<std::vector<control::Shard>>},
    {"a. cluster", "a cluster view", clusterBody, "Cluster", ours<control::Cluster>},
    {"a. entropy", "an entropy status", entropyBody, "EntropyStatusBody", ours<control::EntropyStatusBody>},
    {"a. copies", "a copy-shard status list", copyBody, "std::vector<CopyShardStatus>",
     ours<std::vector<control::CopyShardStatus>>},
    {"b. array", "[0,0,...] where an object is due", numbersBody, "Cluster", ours<control::Cluster>},
    {"c. unknown array", R"({"data":[],"x":[0,0,...]})", unknownArrayBody, "Cluster", ours<control::Cluster>},
    {"d. unknown objects", R"({"x":[{"a":0},...]})", smallObjectsBody, "Cluster", ours<control::Cluster>},
    {"e. many members", R"({"a0":0,"a1":0,...})", manyMembersBody, "Cluster", ours<control::Cluster>},
    {"f. long string", R"({"x":"aaaa..."})", longStringBody, "Cluster", ours<control::Cluster>},
};

void printSide(const char* name, const Side& s, int rounds) {
  std::string done = fmt::format("{}/{}", s.seconds.size(), rounds);
  if (s.killed > 0) done += fmt::format(" ({} killed)", s.killed);
  if (s.seconds.empty()) {
    std::printf("  %-5s %8s %9s %9s %9s  %-16s %s\n", name, "-", "-", "-", "-", done.c_str(),
                s.killed > 0 && s.outcome.empty() ? "killed at the time limit" : s.outcome.c_str());
    return;
  }
  std::printf("  %-5s %8.3f %9.1f %9.1f %9.1f  %-16s %s\n", name, median(s.seconds), median(s.peakMB),
              median(s.beforeMB), median(s.ownMB), done.c_str(), s.outcome.c_str());
}

std::string guardText(const Options& o) {
  return o.memoryGiB == 0 ? std::string("unlimited")
                          : fmt::format("{} GiB (a child past it fails to allocate and aborts)", o.memoryGiB);
}

std::string ratio(double a, double b) { return b > 0 ? fmt::format("{:.2f}x", a / b) : std::string("-"); }

void decodePart(const Options& o) {
  std::printf("== Decode: %.1f MB bodies, %d rounds, time limit %lld s, address space %s; MB = 10^6 bytes\n",
              o.size / kMB, o.rounds, static_cast<long long>(o.limit.count()), guardText(o).c_str());
  std::printf("   ours = control::UnmarshalJSON into the record, peer = jsonio::parse into a document.\n");
  std::printf("   Medians of the rounds that finished; 'before' is the child's VmRSS just before\n");
  std::printf("   decoding (the body's share), 'own' the peak less that.\n\n");
  for (const DecodeCase& c : kDecodeCases) {
    const std::string body = c.build(o.size);
    std::printf("%s: %s, %.1f MB, ours into %s\n", c.name, c.what, body.size() / kMB, c.record);
    std::printf("  %-5s %8s %9s %9s %9s  %-16s %s\n", "side", "time s", "peak MB", "before MB", "own MB", "rounds",
                "outcome");
    Side oursSide, peerSide;
    for (int r = 0; r < o.rounds; ++r) {
      // Each round the other side goes first.
      if (r % 2 == 0) {
        oursSide.add(runChild(c.decode, body, o));
        peerSide.add(runChild(peer, body, o));
      } else {
        peerSide.add(runChild(peer, body, o));
        oursSide.add(runChild(c.decode, body, o));
      }
    }
    printSide("ours", oursSide, o.rounds);
    printSide("peer", peerSide, o.rounds);
    if (!oursSide.seconds.empty()) {
      const double t = median(oursSide.seconds);
      std::string line = fmt::format("  ours/peer: time {}, peak {}, own {}; ours {:.1f} MB/s",
                                     peerSide.seconds.empty() ? "-" : ratio(t, median(peerSide.seconds)),
                                     peerSide.seconds.empty() ? "-" : ratio(median(oursSide.peakMB), median(peerSide.peakMB)),
                                     peerSide.seconds.empty() ? "-" : ratio(median(oursSide.ownMB), median(peerSide.ownMB)),
                                     t > 0 ? body.size() / kMB / t : 0.0);
      std::printf("%s\n", line.c_str());
    }
    std::printf("\n");
    std::fflush(stdout);
  }
}

// ---- end to end: a body that never ends ------------------------------------------

// A loopback HTTP/1.1 server whose answer to every path but `fixedPath` is a
// chunked body that starts with `head` and then repeats `element`, comma
// separated, until the client goes away or the server stops. `fixedPath`
// gets `fixedBody`, whole.
class EndlessServer {
 public:
  EndlessServer(std::string head, std::string element, std::string fixedPath, std::string fixedBody)
      : head_(std::move(head)), fixedPath_(std::move(fixedPath)), fixedBody_(std::move(fixedBody)) {
    std::string data;
    while (data.size() < 65536) data += "," + element;
    repeated_ = chunk(data);
    first_ = chunk(head_ + element);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::perror("endless server");
      std::exit(1);
    }
    address_ = fmt::format("127.0.0.1:{}", ntohs(addr.sin_port));
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~EndlessServer() {
    stopping_ = true;
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    ::close(listener_);
  }
  EndlessServer(const EndlessServer&) = delete;
  EndlessServer& operator=(const EndlessServer&) = delete;

  const std::string& address() const { return address_; }

 private:
  static std::string chunk(std::string_view data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); }

  static bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  void acceptLoop() {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      open_.insert(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Reads requests (GETs, without bodies) and answers them, until the
  // endless answer stops.
  void serve(int fd) {
    std::string buffer;
    char in[16384];
    while (!stopping_) {
      const size_t end = buffer.find("\r\n\r\n");
      if (end == std::string::npos) {
        const ssize_t n = ::recv(fd, in, sizeof in, 0);
        if (n <= 0) break;
        buffer.append(in, static_cast<size_t>(n));
        continue;
      }
      const std::string head = buffer.substr(0, end);
      buffer.erase(0, end + 4);
      const size_t from = head.find(' ') + 1;
      std::string path = head.substr(from, head.find(' ', from) - from);
      path = path.substr(0, path.find('?'));
      if (path == fixedPath_) {
        if (!sendAll(fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                                     fixedBody_.size(), fixedBody_))) {
          break;
        }
        continue;
      }
      bool ok = sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n") &&
                sendAll(fd, first_);
      while (ok && !stopping_) ok = sendAll(fd, repeated_);
      break;
    }
    std::lock_guard lock(mu_);
    open_.erase(fd);
    ::close(fd);
  }

  std::string head_, fixedPath_, fixedBody_, first_, repeated_;
  std::string address_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::set<int> open_;
  std::vector<std::thread> workers_;
};

// ---- end to end: the commands ------------------------------------------------------

struct Command {
  const char* name;
  std::vector<std::string> args;
  const char* path;  // where the large reply is asked for
  std::string (*expected)(size_t);
  // The endless body's opening and its repeated record, of the expected shape.
  const char* endlessHead;
  void (*endlessElement)(std::string&, uint64_t);
};

// entropy show asks the meta node for its data nodes first and, with none
// that has an HTTP address, asks the meta node's own address for the status.
constexpr char kNoDataNodes[] = R"({"data":null,"meta":null})";

const Command kCommands[] = {
    {"show", {"show"}, "/show-cluster", clusterBody, R"({"data":[)", dataNode},
    {"entropy show", {"entropy", "show"}, "/shard-repair/status", entropyBody, R"({"shards":[)", entropyShard},
    {"show-shards", {"show-shards"}, "/show-shards", shardsBody, "[", shard},
    {"copy-shard-status", {"copy-shard-status"}, "/copy-shard-status", copyBody, "[", copyStatus},
};

struct EndToEndShape {
  const char* name;
  std::string (*build)(size_t);  // null: the command's own records
  bool endless = false;
};

const EndToEndShape kEndToEndShapes[] = {
    {"a. expected", nullptr},
    {"b. array", numbersBody},
    {"c. unknown array", unknownArrayBody},
    {"d. unknown objects", smallObjectsBody},
    {"e. many members", manyMembersBody},
    {"f. long string", longStringBody},
    {"g. endless chunked", nullptr, true},
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::string truncated(std::string line, size_t most) {
  if (line.size() > most) {
    line.resize(most);
    line.append("...");
  }
  return line;
}

// The first line of standard error is often a retry's log line; the tool's
// own error is then its last, shown beneath.
void printRow(const char* shape, const Command& c, const ctl_test::Outcome& out, double seconds) {
  const std::string exit = out.timedOut ? std::string("killed") : std::to_string(out.status);
  const std::vector<std::string> err = lines(out.err);
  std::printf("%-19s %-18s %8.1f %8.2f %6s  %s\n", shape, c.name, out.peakKiB * 1024.0 / kMB, seconds, exit.c_str(),
              err.empty() ? "" : truncated(err.front(), 100).c_str());
  if (err.size() > 1) {
    std::printf("%63s  last of %zu lines: %s\n", "", err.size(), truncated(err.back(), 100).c_str());
  }
  std::fflush(stdout);
}

// A stub peer in a child process of its own, scripted there by `script`,
// which also builds the bodies. korvand-ctl is forked from this process, and
// a program's peak resident size counts what it shared with its parent
// until exec: bodies held here would be counted in every peak.
class StubProcess {
 public:
  explicit StubProcess(const std::function<void(HttpStub&)>& script) {
    int ready[2];
    int stop[2];
    if (::pipe(ready) != 0 || ::pipe(stop) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(stop[1]);
      {
        HttpStub stub;
        script(stub);
        const std::string address = stub.address();
        (void)!::write(ready[1], address.data(), address.size());
        ::close(ready[1]);
        char c = 0;
        (void)!::read(stop[0], &c, 1);  // until the parent closes its end
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(stop[0]);
    stop_ = stop[1];
    char buffer[256];
    const ssize_t n = ::read(ready[0], buffer, sizeof buffer);
    if (n > 0) address_.assign(buffer, static_cast<size_t>(n));
    ::close(ready[0]);
  }
  ~StubProcess() {
    if (stop_ >= 0) ::close(stop_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  StubProcess(const StubProcess&) = delete;
  StubProcess& operator=(const StubProcess&) = delete;

  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
  std::string address_;
};

ctl_test::Outcome runCommand(const std::string& address, const Command& c, const Options& o, double& seconds) {
  std::vector<std::string> args{"-bind", address};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const auto start = Clock::now();
  AddressSpaceGuard guard(o.memoryGiB);
  ctl_test::Outcome out = ctl_test::runCtl({args, "", {{"TZ", "UTC"}}, o.limit});
  seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return out;
}

void endToEndPart(const Options& o) {
  std::printf("== End to end: korvand-ctl against a scripted stub, %.1f MB replies, time limit %lld s, address space %s,\n"
              "   one run each\n",
              o.size / kMB, static_cast<long long>(o.limit.count()), guardText(o).c_str());
  std::printf("   A reply the client cannot read is asked again until the call's 10 s deadline (the\n");
  std::printf("   tool has no option to change it), so every failed decode is repeated for 10 s.\n");
  std::printf("   The stub serves from a process of its own; this one holds %.1f MB, a floor under every peak.\n\n",
              residentKiB() * 1024.0 / kMB);
  std::printf("%-19s %-18s %8s %8s %6s  %s\n", "shape", "command", "peak MB", "seconds", "exit", "stderr, first line");
  for (const EndToEndShape& shape : kEndToEndShapes) {
    for (const Command& c : kCommands) {
      const bool entropy = std::string_view(c.path) == "/shard-repair/status";
      double seconds = 0;
      ctl_test::Outcome out;
      if (shape.endless) {
        std::string element;
        c.endlessElement(element, 1);
        EndlessServer server(c.endlessHead, element, entropy ? "/show-cluster" : "", kNoDataNodes);
        out = runCommand(server.address(), c, o, seconds);
      } else {
        StubProcess stub([&](HttpStub& s) {
          if (entropy) s.script("/show-cluster", StubAnswer::json(200, kNoDataNodes));
          s.script(c.path, StubAnswer::json(200, shape.build != nullptr ? shape.build(o.size) : c.expected(o.size)));
        });
        out = runCommand(stub.address(), c, o, seconds);
      }
      printRow(shape.name, c, out, seconds);
    }
  }
  std::printf("\n");
}

bool parseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool valued = arg == "-size" || arg == "-rounds" || arg == "-limit" || arg == "-mem-limit";
    if (valued && i + 1 >= argc) return false;
    if (arg == "-size") {
      o.size = static_cast<size_t>(std::atof(argv[++i]) * kMB);
    } else if (arg == "-rounds") {
      o.rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "-limit") {
      o.limit = std::chrono::seconds(std::max(1, std::atoi(argv[++i])));
    } else if (arg == "-mem-limit") {
      o.memoryGiB = static_cast<uint64_t>(std::max(0, std::atoi(argv[++i])));
    } else if (arg == "-skip-e2e") {
      o.endToEnd = false;
    } else if (arg == "-only-e2e") {
      o.decode = false;
    } else {
      return false;
    }
  }
  return o.size > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parseOptions(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: korvand_bench_replies [-size MB] [-rounds N] [-limit seconds] [-mem-limit GiB]\n"
                 "                             [-skip-e2e | -only-e2e]\n");
    return 2;
  }
  if (o.decode) decodePart(o);
  if (o.endToEnd) endToEndPart(o);
  return 0;
}
