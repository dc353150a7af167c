// What join and leave share: the nodes of this host are found, not named.
// They probe the standard ports (8091 for a meta node's HTTP API, 8088 for a
// data node's HTTP service) on every address of the host, and act on the
// first node of each kind that answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "meta/control/client.h"
#include "pkg/errors/errors.h"

struct ifaddrs;

namespace korvand::cmd::korvand_ctl::discovery {

inline constexpr std::string_view kMetaPort = "8091";
inline constexpr std::string_view kDataPort = "8088";

// The hosts to probe: "localhost", then the IPv4 address of every address
// of every interface, in the order the system lists them, multicast ones
// left out. Interface state is not looked at: loopback, link-local and
// addresses of interfaces that are down all count.
Result<std::vector<std::string>> findAddrs();

// findAddrs over a listing in the form getifaddrs gives it.
std::vector<std::string> addrsOf(const ifaddrs* list);

// The system's host name, or "localhost"; for messages only.
std::string hostName();

// `text` in lines shorter than `width` characters (not bytes), split at single spaces
// (so consecutive spaces give empty words); a word too long for any line
// stands alone on its own.
std::vector<std::string> wrap(std::string_view text, size_t width);

// The control-client options of the probes: a 250 ms overall timeout and
// loggers that discard everything, since a candidate where nothing listens
// is the usual case.
std::vector<meta::control::ClientOption> probeOptions();

// What `probe` answers for the first candidate at `port` where it succeeds;
// none when no candidate does.
template <typename Probe>
auto findNode(const std::vector<std::string>& candidates, std::string_view port, Probe probe)
    -> std::optional<typename std::invoke_result_t<Probe, std::string>::value_type> {
  for (const std::string& host : candidates) {
    if (auto found = probe(host + ":" + std::string(port))) return std::move(*found);
  }
  return std::nullopt;
}

}  // namespace korvand::cmd::korvand_ctl::discovery
