#include "bench/longpoll/clients.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

}  // namespace korvand::bench::longpoll
