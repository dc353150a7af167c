#include "bench/longpoll/clients.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

namespace korvand::bench::longpoll {

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "longpoll bench: %s\n", why.c_str());
  std::exit(1);
}

int connectTo(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    die(std::string("connect failed: ") + std::strerror(errno));
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void sendAll(int fd, const std::string& bytes) {
  if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) die("send failed");
}

bool wholeReply(const Received& r) {
  size_t end = r.head.find("\r\n\r\n");
  if (end == std::string::npos || !r.head.starts_with("HTTP/1.1 200")) return false;
  size_t at = r.head.find("Content-Length: ");
  if (at == std::string::npos || at > end) return false;
  uint64_t length = std::stoull(r.head.substr(at + 16));
  return r.bytes == end + 4 + length;
}

Waiters::Waiters(int port, int count, const std::string& request, int readers) : received_(count) {
  for (int k = 0; k < std::max(readers, 1); ++k) epolls_.push_back(epoll_create1(0));
  for (int i = 0; i < count; ++i) {
    int fd = connectTo(port);
    if (!request.empty()) sendAll(fd, request);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u32 = static_cast<uint32_t>(i);
    epoll_ctl(epolls_[i % epolls_.size()], EPOLL_CTL_ADD, fd, &event);
    fds_.push_back(fd);
  }
}

Waiters::~Waiters() {
  for (int fd : fds_) close(fd);
  for (int epoll : epolls_) close(epoll);
}

std::optional<Clock::time_point> Waiters::readUntil(const std::function<bool(const Received&)>& done,
                                                    std::chrono::seconds limit) {
  auto deadline = Clock::now() + limit;
  std::vector<Share> shares(epolls_.size());
  std::vector<std::thread> others;
  for (size_t k = 1; k < epolls_.size(); ++k) others.emplace_back([&, k] { shares[k] = readShare(k, done, deadline); });
  shares[0] = readShare(0, done, deadline);
  for (std::thread& t : others) t.join();
  firstDone_.reset();
  idle_ = {};
  Clock::time_point last{};
  for (const Share& share : shares) {
    if (!share.last) return std::nullopt;
    last = std::max(last, *share.last);
    if (share.first && (!firstDone_ || *share.first < *firstDone_)) firstDone_ = share.first;
    idle_ += share.idle / static_cast<int>(shares.size());
  }
  return last;
}

Waiters::Share Waiters::readShare(size_t k, const std::function<bool(const Received&)>& done,
                                  Clock::time_point deadline) {
  Share share;
  int epoll = epolls_[k];
  std::vector<bool> finished(fds_.size(), false);
  size_t remaining = 0;
  for (size_t i = k; i < fds_.size(); i += epolls_.size()) ++remaining;
  Clock::time_point last = Clock::now();
  std::vector<epoll_event> events(256);
  std::vector<char> chunk(256 << 10);
  while (remaining > 0) {
    if (Clock::now() > deadline) return share;
    auto waitStart = Clock::now();
    int n = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 100);
    share.idle += Clock::now() - waitStart;
    for (int e = 0; e < n; ++e) {
      uint32_t i = events[e].data.u32;
      if (finished[i]) continue;
      Received& r = received_[i];
      for (;;) {
        ssize_t got = recv(fds_[i], chunk.data(), chunk.size(), 0);
        if (got > 0) {
          if (r.head.size() < kHeadKept) r.head.append(chunk.data(), std::min<size_t>(got, kHeadKept - r.head.size()));
          r.bytes += static_cast<uint64_t>(got);
          continue;
        }
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
          r.ended = true;
          epoll_ctl(epoll, EPOLL_CTL_DEL, fds_[i], nullptr);
        }
        break;
      }
      if (done(r)) {
        finished[i] = true;
        last = Clock::now();
        if (!share.first) share.first = last;
        --remaining;
      } else if (r.ended) {
        die("a connection ended early: " + r.head.substr(0, 200));
      }
    }
  }
  share.last = last;
  return share;
}

namespace {

// The value of the reply header `name` (lower case), 0 when it has none.
uint64_t headerNumber(std::string_view head, std::string_view name) {
  std::string lower(head);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  size_t at = lower.find("\r\n" + std::string(name) + ":");
  if (at == std::string::npos) return 0;
  return std::strtoull(lower.c_str() + at + 3 + name.size(), nullptr, 10);
}

}  // namespace

HeldLongPolls::HeldLongPolls(int port, int count, uint64_t index, std::function<std::string(uint64_t)> request)
    : request_(std::move(request)), epoll_(epoll_create1(0)) {
  for (int i = 0; i < count; ++i) {
    int fd = connectTo(port);
    sendAll(fd, request_(index));
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u32 = static_cast<uint32_t>(i);
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
    fds_.push_back(fd);
  }
  reader_ = std::thread([this] { read(); });
}

HeldLongPolls::~HeldLongPolls() {
  stop_ = true;
  reader_.join();
  for (int fd : fds_) close(fd);
  close(epoll_);
}

void HeldLongPolls::read() {
  std::vector<Received> received(fds_.size());
  std::vector<epoll_event> events(256);
  std::vector<char> chunk(64 << 10);
  while (!stop_) {
    int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 50);
    for (int e = 0; e < n; ++e) {
      uint32_t i = events[e].data.u32;
      Received& r = received[i];
      ssize_t got;
      while ((got = recv(fds_[i], chunk.data(), chunk.size(), 0)) > 0) {
        if (r.head.size() < kHeadKept) r.head.append(chunk.data(), std::min<size_t>(got, kHeadKept - r.head.size()));
        r.bytes += static_cast<uint64_t>(got);
      }
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        die("a held long-poll's connection ended: " + r.head.substr(0, 200));
      }
      if (!wholeReply(r)) continue;
      ++answers_;
      uint64_t index = headerNumber(r.head, "zozoruvu-metaindex");
      r = Received{};
      sendAll(fds_[i], request_(index));
    }
  }
}

SlowLoris::SlowLoris(int port, int count) : port_(port) {
  auto now = Clock::now();
  for (int i = 0; i < count; ++i) {
    int fd = connectTo(port_);
    sendAll(fd, kBegun);
    // Spread over the renewal period, so that they are not all renewed at once.
    held_.push_back({fd, now - std::chrono::milliseconds(8000LL * i / count)});
  }
  trickle_ = std::thread([this] {
    while (!stop_) {
      for (Held& h : held_) {
        if (Clock::now() - h.opened > std::chrono::seconds(8)) {
          close(h.fd);
          h.fd = connectTo(port_);
          sendAll(h.fd, kBegun);
          h.opened = Clock::now();
          continue;
        }
        (void)send(h.fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      for (int slept = 0; slept < 10 && !stop_; ++slept) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
}

SlowLoris::~SlowLoris() {
  stop_ = true;
  trickle_.join();
  for (Held& h : held_) close(h.fd);
}

}  // namespace korvand::bench::longpoll
