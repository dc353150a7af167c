// HTTP as bytes on a socket, for requests that a well-behaved client would
// never send (oversized fields, stalled bodies) and for holding many
// connections open at once.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvand::daemon_test {

// A connected TCP socket to "ip:port", or -1.
inline int dialRaw(const std::string& address) {
  size_t colon = address.rfind(':');
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(address.c_str() + colon + 1)));
  if (inet_pton(AF_INET, address.substr(0, colon).c_str(), &addr.sin_addr) != 1) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Sends all of `bytes`; false when the peer stopped taking them.
inline bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// What arrives on `fd` until the peer closes or `limit` passes.
inline std::string readUntilClosed(int fd, std::chrono::milliseconds limit) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char chunk[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  return out;
}

// One request on a connection of its own: the bytes that came back before
// the peer closed (send "Connection: close"), or before `limit`.
inline std::string rawExchange(const std::string& address, std::string_view request,
                               std::chrono::milliseconds limit) {
  int fd = dialRaw(address);
  if (fd < 0) return {};
  // The reply may come before the whole request has gone (a refusal): what
  // was sent matters less than what came back.
  (void)sendAll(fd, request);
  std::string reply = readUntilClosed(fd, limit);
  ::close(fd);
  return reply;
}

// The status of "HTTP/1.1 200 OK...", or 0.
inline int statusOf(std::string_view reply) {
  if (!reply.starts_with("HTTP/1.") || reply.size() < 12) return 0;
  return std::atoi(std::string(reply.substr(9, 3)).c_str());
}

// Whether `bytes` hold one whole reply (a header and the body its
// Content-Length gives; a reply without one ends with its header).
inline bool wholeReply(std::string_view bytes) {
  size_t end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return false;
  std::string_view head = bytes.substr(0, end);
  size_t at = head.find("\r\nContent-Length: ");
  size_t length = at == std::string_view::npos ? 0 : std::strtoull(head.data() + at + 18, nullptr, 10);
  return bytes.size() >= end + 4 + length;
}

// A POST to /restore-meta of `length` bytes, `prefix`, then `filler` bytes,
// then `suffix`, sent in pieces on a connection of its own; the status of
// the reply. The sending stops as soon as a reply comes, as a client's does
// on a refusal.
inline int postRestore(const std::string& address, const std::string& prefix, char filler, const std::string& suffix,
                       size_t length) {
  int fd = dialRaw(address);
  if (fd < 0) return 0;
  bool sent = sendAll(fd, "POST /restore-meta HTTP/1.1\r\nHost: meta\r\nConnection: close\r\n"
                          "Content-Type: application/json\r\nContent-Length: " +
                              std::to_string(length) + "\r\n\r\n") &&
              sendAll(fd, prefix);
  const std::string piece(1 << 20, filler);
  bool answered = false;
  for (size_t left = length - prefix.size() - suffix.size(); sent && left > 0;) {
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, 0) > 0) {
      answered = true;
      break;
    }
    size_t n = std::min(left, piece.size());
    sent = sendAll(fd, std::string_view(piece).substr(0, n));
    left -= n;
  }
  if (sent && !answered) sent = sendAll(fd, suffix);
  std::string reply = readUntilClosed(fd, std::chrono::seconds(120));
  ::close(fd);
  return sent || answered ? statusOf(reply) : 0;
}

// Raises this process's descriptor limit to at least `wanted`; false when
// the hard limit is lower.
inline bool raiseDescriptorLimit(size_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) return false;
    limit.rlim_cur = wanted;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  }
  return true;
}

// Many client connections to one address, each opened with its first bytes
// sent, read together through epoll.
class Crowd {
 public:
  explicit Crowd(std::string address) : address_(std::move(address)), epoll_(epoll_create1(EPOLL_CLOEXEC)) {}
  ~Crowd() {
    for (int fd : fds_) ::close(fd);
    ::close(epoll_);
  }
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;

  // Opens `count` more connections, sending `first` on each; false when
  // one could not be opened.
  bool open(size_t count, std::string_view first) {
    for (size_t i = 0; i < count; ++i) {
      int fd = dialRaw(address_);
      if (fd < 0) return false;
      if (!first.empty() && !sendAll(fd, first)) {
        ::close(fd);
        return false;
      }
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u32 = static_cast<uint32_t>(fds_.size());
      ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
      fds_.push_back(fd);
      received_.emplace_back();
      ended_.push_back(false);
    }
    return true;
  }
  size_t size() const { return fds_.size(); }
  const std::string& received(size_t i) const { return received_[i]; }
  bool ended(size_t i) const { return ended_[i]; }

  // Reads until `done` holds for every connection in [from, to), or
  // `limit` passes; returns how many it holds for.
  template <typename Done>
  size_t readUntil(size_t from, size_t to, Done done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<epoll_event> events(512);
    char chunk[65536];
    auto count = [&] {
      size_t n = 0;
      for (size_t i = from; i < to; ++i) n += done(received_[i], ended_[i]) ? 1 : 0;
      return n;
    };
    size_t held = count();
    while (held < to - from && std::chrono::steady_clock::now() < deadline) {
      int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 50);
      for (int e = 0; e < n; ++e) {
        uint32_t i = events[e].data.u32;
        for (;;) {
          ssize_t got = ::recv(fds_[i], chunk, sizeof chunk, MSG_DONTWAIT);
          if (got > 0) {
            received_[i].append(chunk, static_cast<size_t>(got));
            continue;
          }
          if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            ended_[i] = true;
            ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fds_[i], nullptr);
          }
          break;
        }
      }
      held = count();
    }
    return held;
  }

 private:
  std::string address_;
  int epoll_;
  std::vector<int> fds_;
  std::vector<std::string> received_;
  std::vector<bool> ended_;
};

}  // namespace korvand::daemon_test
