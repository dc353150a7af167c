/*
 * Builds time-based UUIDs and renders them as text. TimeUUID splits the current time into seconds
 * and nanoseconds and hands them to FromTime, which uses one generator shared by the whole
 * process. That generator combines the time in ticks, a running counter and a node fixed at first
 * use, taken from a network interface or else from random bytes.
 */
#include "uuid/uuid.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "pkg/strconv/hex.h"

namespace korvand::uuid {

std::string UUID::String() const {
  // Into its final size at once: one is made for every request served.
  std::string text(36, '-');
  std::size_t at = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The text starts out filled with dashes, so skipping a position leaves one in place: before
    // byte 4 the position moves from 8 to 9.
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;
    text[at++] = strconv::kLowerHexDigits[bytes[i] >> 4];
    text[at++] = strconv::kLowerHexDigits[bytes[i] & 0xF];
  }
  return text;
}

// Counts ticks of 100 ns since timeBase, so one second is 10000000 ticks and 250 ns adds 2. A time
// before timeBase wraps to a huge unsigned value.
uint64_t timestamp(int64_t unixSeconds, uint32_t nanoseconds) {
  return static_cast<uint64_t>(unixSeconds - timeBase) * 10000000 + nanoseconds / 100;
}

UUID Generator::FromTime(int64_t unixSeconds, uint32_t nanoseconds) {
  uint64_t ts = timestamp(unixSeconds, nanoseconds);
  // The atomic step gives concurrent callers different numbers. Just 14 bits of it are stored
  // below, so UUIDs of the same tick repeat after 16384 calls.
  uint32_t sequence = counter_.fetch_add(1, std::memory_order_relaxed) + 1;
  UUID u;
  auto& b = u.bytes;
  b[0] = static_cast<uint8_t>(ts >> 24);
  b[1] = static_cast<uint8_t>(ts >> 16);
  b[2] = static_cast<uint8_t>(ts >> 8);
  b[3] = static_cast<uint8_t>(ts);
  b[4] = static_cast<uint8_t>(ts >> 40);
  b[5] = static_cast<uint8_t>(ts >> 32);
  b[6] = static_cast<uint8_t>(((ts >> 56) & 0x0F) | 0x10);  // version 1
  b[7] = static_cast<uint8_t>(ts >> 48);
  b[8] = static_cast<uint8_t>(((sequence >> 8) & 0x3F) | 0x80);  // variant 10
  b[9] = static_cast<uint8_t>(sequence);
  std::copy(node_.begin(), node_.end(), b.begin() + 10);
  return u;
}

// Takes the first address that has at least six bytes and is not all zero, as a loopback
// interface's is; longer ones are cut to six.
std::optional<Node> chooseNode(std::span<const std::vector<uint8_t>> hardwareAddresses) {
  for (const auto& address : hardwareAddresses) {
    if (address.size() < 6) continue;
    if (std::all_of(address.begin(), address.end(), [](uint8_t b) { return b == 0; })) continue;
    Node node;
    std::copy_n(address.begin(), 6, node.begin());
    return node;
  }
  return std::nullopt;
}

std::vector<std::vector<uint8_t>> interfaceAddresses() {
  std::vector<std::vector<uint8_t>> result;
  ifaddrs* list = nullptr;
  // On failure the empty result makes the generator fall back to a random node.
  if (::getifaddrs(&list) != 0) return result;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
    std::size_t length = std::min<std::size_t>(link->sll_halen, sizeof link->sll_addr);
    result.emplace_back(link->sll_addr, link->sll_addr + length);
  }
  ::freeifaddrs(list);
  return result;
}

namespace {

Node randomNode() {
  Node node{};
  std::size_t filled = 0;
  while (filled < node.size()) {
    ssize_t n = ::getrandom(node.data() + filled, node.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // no entropy source at all; the node stays partly zero
    }
    filled += static_cast<std::size_t>(n);
  }
  return node;
}

Generator& processGenerator() {
  static Generator generator([] {
    auto addresses = interfaceAddresses();
    if (auto node = chooseNode(addresses)) return *node;
    return randomNode();
  }());
  return generator;
}

}  // namespace

UUID FromTime(int64_t unixSeconds, uint32_t nanoseconds) {
  return processGenerator().FromTime(unixSeconds, nanoseconds);
}

UUID TimeUUID() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // Rounding down, not towards zero, keeps the nanoseconds between 0 and 999999999 even for a
  // clock before 1970.
  auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
  return FromTime(seconds.count(), static_cast<uint32_t>(nanos));
}

}  // namespace korvand::uuid
