#include "cmd/korvand-ctl/ldap/ldap.h"

#include <istream>
#include <iterator>
#include <ostream>

#include "cmd/korvand-ctl/cli/cli.h"
#include "pkg/file/file.h"
#include "pkg/flag/flag.h"

namespace korvand::cmd::korvand_ctl::ldap {
namespace {

constexpr std::string_view kUsage =
    "Usage: korvand-ctl [options] ldap <command> [options] [<args>]\n"
    "\n"
    "Available commands are:\n"
    "   get-config    Get the LDAP config for the entire cluster\n"
    "   set-config    Set the LDAP config for the entire cluster\n"
    "   sample-config Print out a sample LDAP config\n"
    "   verify        Attempt to authenticate using LDAP, and emit a verbose log\n"
    "\n"
    "   purge-cache Clear the cache on all data nodes\n"
    "   warm-cache  Download group membership from configured LDAP server and preload cache on data nodes\n"
    "\n"
    "Options:\n";

constexpr std::string_view kGetConfigUsage =
    "Usage: korvand-ctl ldap get-config\n"
    "    Prints the LDAP config of the cluster to stdout\n";

constexpr std::string_view kSetConfigUsage =
    "Usage: korvand-ctl ldap set-config CONFIG_TOML_PATH\n"
    "    Uploads the given LDAP config to the cluster.\n"
    "\n"
    "Arguments:\n"
    "    CONFIG_TOML_PATH: path to LDAP config on disk.\n"
    "                      Use - to read from stdin.\n";

constexpr std::string_view kVerifyUsage =
    "Usage: korvand-ctl ldap verify [-ldap-config LDAP_CONFIG_PATH] [USERNAME PASSWORD]\n"
    "    Emits a verbose log of attempting to connect to LDAP with the given config and credentials.\n"
    "\n"
    "Options:\n"
    "    -ldap-config: path to LDAP config on disk. Use - to read from stdin.\n"
    "                  If not provided, uses the config stored on the server.\n"
    "Arguments:\n"
    "    USERNAME, PASSWORD: credentials to use in authentication attempt.\n";

constexpr std::string_view kPurgeCacheUsage =
    "Usage: korvand-ctl ldap purge-cache\n"
    "    Instructs all data nodes in the cluster to clear their cached LDAP users and roles.\n";

constexpr std::string_view kWarmCacheUsage =
    "Usage: korvand-ctl ldap warm-cache [-cancel | -status]\n"
    "    Downloads LDAP group membership and loads the cache on all data nodes with that information.\n"
    "\n"
    "    If -cancel is provided, it cancels an in-progress cache warm.\n"
    "    If -status is provided, it prints whether a cache warm is running, or the status of the last run.\n"
    "    Otherwise, it requests a cache warm.\n";

// The usage texts list the options themselves, so a rejected option shows
// the parser's message (standard error) and the text (standard output)
// only.
void setUsage(flag::FlagSet& flags, std::string_view text, std::ostream& out, std::ostream& err) {
  flags.SetOutput(err);
  flags.Usage = [text, &out] { out << text << std::flush; };
}

Error showUsage(std::string_view text, std::ostream& out) {
  out << text << std::flush;
  return cli::ErrShown;
}

// A configuration file's whole text, or all of standard input for "-".
Result<std::string> readConfig(const std::string& path, std::istream& in) {
  if (path != "-") return file::ReadFile(path);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return fail(Error::message("read standard input: input/output error"));
  return text;
}

}  // namespace

Error Command::usage() {
  Stdout << kUsage << '\n' << std::flush;
  Stderr << globalOptions_ << std::flush;
  return cli::ErrShown;
}

Error Command::Run(const std::vector<std::string>& args) {
  if (args.empty()) return usage();
  const std::string& name = args.front();
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  Error err;
  if (name == "get-config") {
    err = GetConfigCommand(*this).Run(rest);
  } else if (name == "set-config") {
    err = SetConfigCommand(*this).Run(rest);
  } else if (name == "sample-config") {
    err = SampleConfigCommand(*this).Run(rest);
  } else if (name == "verify") {
    err = VerifyCommand(*this).Run(rest);
  } else if (name == "purge-cache") {
    err = PurgeCacheCommand(*this).Run(rest);
  } else if (name == "warm-cache") {
    err = WarmCacheCommand(*this).Run(rest);
  } else {
    return usage();
  }
  if (!err || err.is(cli::ErrBadOption) || err.is(cli::ErrShown)) return err;
  return errorf("{}: {}", name, err);
}

Error GetConfigCommand::Run(const std::vector<std::string>& args) {
  Command& cmd = command_;
  if (!args.empty()) return showUsage(kGetConfigUsage, cmd.Stdout);
  meta::control::Client client = cmd.c.NewControlClient(cmd.Stdout, cmd.Stderr);
  cli::Deferred closing([&client] { client.Close(); });
  auto text = client.GetLDAPConfig();
  if (!text) return text.error();
  cmd.Stdout << *text << '\n' << std::flush;
  return {};
}

Error SetConfigCommand::Run(const std::vector<std::string>& args) {
  Command& cmd = command_;
  flag::FlagSet flags("set-config");
  setUsage(flags, kSetConfigUsage, cmd.Stdout, cmd.Stderr);
  if (flags.Parse(args)) return cli::ErrBadOption;
  if (flags.Args().size() != 1) return showUsage(kSetConfigUsage, cmd.Stdout);
  auto text = readConfig(flags.Args().front(), cmd.Stdin);
  if (!text) return text.error();
  meta::control::Client client = cmd.c.NewControlClient(cmd.Stdout, cmd.Stderr);
  cli::Deferred closing([&client] { client.Close(); });
  return client.SetLDAPConfig(*text);
}

Error SampleConfigCommand::Run(const std::vector<std::string>&) {
  command_.Stdout << sampleConfig() << '\n' << std::flush;
  return {};
}

Error VerifyCommand::Run(const std::vector<std::string>& args) {
  Command& cmd = command_;
  flag::FlagSet flags("verify");
  const std::string* configPath = flags.String(
      "ldap-config", "",
      "Path to LDAP config on disk. Use - to read from stdin. If not provided, uses the config stored on the server.");
  setUsage(flags, kVerifyUsage, cmd.Stdout, cmd.Stderr);
  if (flags.Parse(args)) return cli::ErrBadOption;
  const std::vector<std::string>& words = flags.Args();
  if (words.size() != 0 && words.size() != 2) return showUsage(kVerifyUsage, cmd.Stdout);
  std::string text;
  if (!configPath->empty()) {
    auto read = readConfig(*configPath, cmd.Stdin);
    if (!read) return read.error();
    text = std::move(*read);
  }
  const std::string username = words.empty() ? "" : words[0];
  const std::string password = words.empty() ? "" : words[1];
  meta::control::Client client = cmd.c.NewControlClient(cmd.Stdout, cmd.Stderr);
  cli::Deferred closing([&client] { client.Close(); });
  auto log = client.LDAPVerify(text, username, password);
  if (!log) return log.error();
  cmd.Stdout << *log << '\n' << std::flush;
  return {};
}

Error PurgeCacheCommand::Run(const std::vector<std::string>& args) {
  Command& cmd = command_;
  flag::FlagSet flags("purge-cache");
  setUsage(flags, kPurgeCacheUsage, cmd.Stdout, cmd.Stderr);
  if (flags.Parse(args)) return cli::ErrBadOption;
  if (!flags.Args().empty()) return showUsage(kPurgeCacheUsage, cmd.Stdout);
  meta::control::Client client = cmd.c.NewControlClient(cmd.Stdout, cmd.Stderr);
  cli::Deferred closing([&client] { client.Close(); });
  if (Error err = client.LDAPCachePurge()) return err;
  cmd.Stdout << "LDAP cache purged successfully.\n" << std::flush;
  return {};
}

Error WarmCacheCommand::Run(const std::vector<std::string>& args) {
  Command& cmd = command_;
  flag::FlagSet flags("warm-cache");
  const bool* cancel = flags.Bool("cancel", false, "Cancel a running cache warm");
  const bool* status = flags.Bool("status", false, "Print status of most recent cache warm operation");
  setUsage(flags, kWarmCacheUsage, cmd.Stdout, cmd.Stderr);
  if (flags.Parse(args)) return cli::ErrBadOption;
  if (!flags.Args().empty()) return showUsage(kWarmCacheUsage, cmd.Stdout);
  meta::control::Client client = cmd.c.NewControlClient(cmd.Stdout, cmd.Stderr);
  cli::Deferred closing([&client] { client.Close(); });
  // -status wins: asking how the last warm went must never cancel one.
  if (*status) {
    auto text = client.LDAPCacheWarmStatus();
    if (!text) return text.error();
    cmd.Stdout << "LDAP cache warm status: " << *text << '\n' << std::flush;
    return {};
  }
  if (*cancel) {
    if (Error err = client.CancelLDAPCacheWarm()) return err;
    cmd.Stdout << "LDAP cache warm task canceled.\n" << std::flush;
    return {};
  }
  if (Error err = client.StartLDAPCacheWarm()) return err;
  cmd.Stdout << "LDAP cache warm task initialized successfully.\n" << std::flush;
  return {};
}

}  // namespace korvand::cmd::korvand_ctl::ldap
