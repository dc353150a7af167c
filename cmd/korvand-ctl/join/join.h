// "join": adds the meta node and the data node running on this host to a
// cluster, through a meta node of that cluster. It is not told which nodes
// run here: it probes the standard ports (8091 for a meta node's HTTP API,
// 8088 for a data node's HTTP service) on every address of the host and
// adds the first node of each kind that answers. "leave" shares the
// discovery.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/korvand-ctl/config/config.h"
#include "pkg/errors/errors.h"

struct ifaddrs;

namespace korvand::cmd::korvand_ctl::join {

inline constexpr std::string_view kMetaPort = "8091";
inline constexpr std::string_view kDataPort = "8088";

class Command {
 public:
  Command(config::Config settings, std::ostream& out, std::ostream& err)
      : c(std::move(settings)), Stdout(out), Stderr(err) {}

  // `args`: [-v] [addr].
  Error Run(const std::vector<std::string>& args);

  config::Config c;
  bool verbose = false;  // -v
  std::ostream& Stdout;
  std::ostream& Stderr;
};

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

}  // namespace korvand::cmd::korvand_ctl::join
