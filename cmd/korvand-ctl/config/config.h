// The settings of one korvand-ctl run: how to reach a meta node and how to
// authenticate, from the global options and optionally a meta node's
// configuration file. Every command receives a copy and turns it into a
// control client. A plain value; the client it builds is the caller's.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "logger/writer.h"
#include "meta/control/client.h"
#include "pkg/tlsconfig/tlsconfig.h"

namespace korvand::cmd::korvand_ctl::config {

struct Config {
  std::string Addr;  // the meta node's HTTP address, host:port
  bool UseTLS = false;  // towards meta nodes and data nodes
  std::optional<tlsconfig::Settings> TLS;  // from the file's `tls` table
  bool SkipTLSVerification = false;
  meta::control::AuthType AuthType = meta::control::AuthType::None;
  std::string Username;
  std::string Password;
  std::string SharedSecret;

  // A control client for `Addr` with, in this order: the TLS settings, an
  // output and an error logger over the given streams, the credentials,
  // then `extra`. Later options act on what earlier ones set up.
  meta::control::Client NewControlClient(std::ostream& out, std::ostream& err,
                                         std::vector<meta::control::ClientOption> extra = {}) const;

  // These settings for another node: `addr` in place of Addr and no TLS
  // settings object, so that TLS, if on, takes the defaults; the
  // credentials and TLS switches stay.
  Config WithAddr(std::string addr) const;
};

// Log lines on `stream`. The process's own standard output and error are
// written through their descriptors, so that the "auto" format can tell a
// terminal, after the stream's pending text, so that lines keep their place
// among what the command prints.
logger::WriterPtr streamWriter(std::ostream& stream);

}  // namespace korvand::cmd::korvand_ctl::config
