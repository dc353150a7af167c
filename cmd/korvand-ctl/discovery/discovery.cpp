// What join and leave share: the candidate hosts, the host name, the probe
// clients' options and the wrapping of error texts.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "cmd/korvand-ctl/discovery/discovery.h"
#include "logger/logger.h"
#include "pkg/strconv/utf8.h"

namespace korvand::cmd::korvand_ctl::discovery {
namespace {

// The IPv4 form of an address (an IPv4-mapped IPv6 address has one), or
// false.
bool ipv4Of(const sockaddr* sa, in_addr& out) {
  if (sa == nullptr) return false;
  if (sa->sa_family == AF_INET) {
    out = reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
    return true;
  }
  if (sa->sa_family == AF_INET6) {
    const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (!IN6_IS_ADDR_V4MAPPED(&v6)) return false;
    std::memcpy(&out, v6.s6_addr + 12, 4);
    return true;
  }
  return false;
}

bool multicast(const in_addr& a) { return (ntohl(a.s_addr) & 0xf0000000u) == 0xe0000000u; }

// Lines are measured in characters, not bytes, so that a message naming a
// non-ASCII database or path wraps where it reads 76 wide. A byte that
// starts no valid sequence counts as one.
size_t characters(std::string_view text) {
  size_t n = 0;
  while (!text.empty()) {
    text.remove_prefix(strconv::decodeRune(text).width);
    ++n;
  }
  return n;
}

}  // namespace

std::vector<std::string> addrsOf(const ifaddrs* list) {
  // The interfaces in the order the system first names them, each with its
  // addresses in the system's order. An address with a label ("eth0:1")
  // belongs to the interface before the colon: a colon is never part of an
  // interface's own name.
  std::vector<std::pair<std::string, std::vector<std::string>>> interfaces;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    std::string name = it->ifa_name == nullptr ? "" : it->ifa_name;
    if (size_t colon = name.find(':'); colon != std::string::npos) name.resize(colon);
    auto known = std::find_if(interfaces.begin(), interfaces.end(), [&](const auto& i) { return i.first == name; });
    if (known == interfaces.end()) known = interfaces.insert(interfaces.end(), {name, {}});
    in_addr v4{};
    if (!ipv4Of(it->ifa_addr, v4) || multicast(v4)) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &v4, text, sizeof text) != nullptr) known->second.push_back(text);
  }
  std::vector<std::string> hosts{"localhost"};
  for (auto& [name, addresses] : interfaces) hosts.insert(hosts.end(), addresses.begin(), addresses.end());
  return hosts;
}

Result<std::vector<std::string>> findAddrs() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return fail(errorf("list network interfaces: {}", std::strerror(errno)));
  std::vector<std::string> hosts = addrsOf(list);
  ::freeifaddrs(list);
  return hosts;
}

std::string hostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

std::vector<std::string> wrap(std::string_view text, size_t width) {
  if (characters(text) < width) return {std::string(text)};
  std::vector<std::string_view> words;
  for (size_t at = 0;;) {
    const size_t space = text.find(' ', at);
    words.push_back(text.substr(at, space == std::string_view::npos ? std::string_view::npos : space - at));
    if (space == std::string_view::npos) break;
    at = space + 1;
  }
  std::vector<std::string> lines;
  std::vector<std::string_view> line;
  size_t filled = 0;  // the characters of the line's words; spaces do not count
  auto close = [&] {
    std::string joined;
    for (size_t i = 0; i < line.size(); ++i) {
      if (i > 0) joined.push_back(' ');
      joined += line[i];
    }
    lines.push_back(std::move(joined));
    line.clear();
    filled = 0;
  };
  for (std::string_view word : words) {
    const size_t length = characters(word);
    if (filled + length >= width && !line.empty()) close();
    line.push_back(word);
    filled += length;
    // A word that fits no line is printed once, alone.
    if (filled >= width) close();
  }
  if (!line.empty()) close();
  return lines;
}

std::vector<meta::control::ClientOption> probeOptions() {
  return {meta::control::WithTimeout(std::chrono::milliseconds(250)),
          meta::control::WithOutputLogger(logger::Logger::nop()), meta::control::WithErrorLogger(logger::Logger::nop())};
}

}  // namespace korvand::cmd::korvand_ctl::discovery
