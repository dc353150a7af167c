/*
 * Looks up the word after "ldap" in a table and runs the matching sub-command as a short-lived
 * object that borrows the parent command's client and streams. Apart from sample-config, a
 * sub-command checks its words, makes one client call and passes back the result, mostly through
 * printAnswer or printDone. Errors return through Command::Run, which puts the sub-command's name
 * before those that have not been shown yet. Configuration text is read whole and sent on as it
 * is.
 */
#include "cmd/korvand-ctl/ldap/ldap.h"

#include <istream>
#include <iterator>
#include <ostream>

#include "pkg/file/file.h"
#include "pkg/flag/flag.h"

namespace korvand::cmd::korvand_ctl::ldap {
namespace {

// Stops at "Options:" because Command::Run prints the tool's global option list right after it.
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
Error parse(flag::FlagSet& flags, const Words& args, std::string_view text, const Command& cmd) {
  // textOnly keeps the parser from adding its own option list to a text that already has one.
  return cmd.parse(flags, args, cli::Usage::textOnly(text));
}

// A configuration file's whole text, or all of standard input for "-".
Result<std::string> readConfig(const std::string& path, std::istream& in) {
  if (path != "-") return file::ReadFile(path);
  // Stream-buffer iterators skip no white space, so line ends and indentation arrive unchanged.
  // Empty input gives an empty text, not an error.
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return fail(Error::message("read standard input: input/output error"));
  return text;
}

// A call that answers a text, printed with a line end after `prefix`.
Error printAnswer(std::ostream& out, const Result<std::string>& text, std::string_view prefix = "") {
  if (!text) return text.error();
  // The line end is added here, which is why the sample configuration is stored without one.
  out << prefix << *text << '\n' << std::flush;
  return {};
}

// A call that answers nothing, then `done` on success.
Error printDone(std::ostream& out, const Error& err, std::string_view done) {
  // An Error is true when it holds a failure. `done` brings its own line end, unlike the texts
  // given to printAnswer.
  if (err) return err;
  out << done << std::flush;
  return {};
}

// Gives each sub-command type a plain function with the same signature, so the table can hold them
// without a common base class. The object lives only for this call, so its reference to `command`
// cannot outlast it.
template <typename Sub>
Error runSub(Command& command, const Words& args) {
  return Sub{command}.Run(args);
}

// `name` is both the word the user types and the prefix of the sub-command's errors.
struct SubCommandRow {
  std::string_view name;
  Error (*run)(Command&, const Words&);
};

// A new sub-command needs a row here and its own line in kUsage, which is written by hand.
constexpr SubCommandRow kSubCommands[] = {
    {"get-config", runSub<GetConfigCommand>},   {"set-config", runSub<SetConfigCommand>},
    {"sample-config", runSub<SampleConfigCommand>}, {"verify", runSub<VerifyCommand>},
    {"purge-cache", runSub<PurgeCacheCommand>}, {"warm-cache", runSub<WarmCacheCommand>},
};

}  // namespace

Error Command::Run(const std::vector<std::string>& args) {
  // With no words the lookup key is empty and matches no row, so "ldap" alone shows the usage just
  // as an unknown sub-command does.
  const SubCommandRow* row = cli::findRow<SubCommandRow>(kSubCommands, cli::word(args, 0));
  if (row == nullptr) {
    // Standard output is flushed before the option list goes to standard error, so on a terminal
    // the list appears below its "Options:" heading.
    Stdout << kUsage << '\n' << std::flush;
    Stderr << ctx.GlobalOptions << std::flush;
    return cli::ErrShown;
  }
  // A matching row means there was at least one word, so `begin() + 1` stays within `args`.
  Error err = row->run(*this, Words(args.begin() + 1, args.end()));
  // The output for these two kinds has been printed already, so they go up without a prefix. Any
  // other failure gets one, as in "verify: <reason>".
  if (!err || err.is(cli::ErrBadOption) || err.is(cli::ErrShown)) return err;
  return errorf("{}: {}", row->name, err);
}

Error GetConfigCommand::Run(const Words& args) {
  // No options are parsed here, so any extra word, even "-h", brings up the usage.
  if (!args.empty()) return cli::showUsage(kGetConfigUsage, command.Stdout);
  return printAnswer(command.Stdout, command.client().GetLDAPConfig());
}

Error SetConfigCommand::Run(const Words& args) {
  flag::FlagSet flags("set-config");
  if (Error err = parse(flags, args, kSetConfigUsage, command)) return err;
  if (flags.Args().size() != 1) return cli::showUsage(kSetConfigUsage, command.Stdout);
  auto text = readConfig(flags.Args().front(), command.Stdin);
  if (!text) return text.error();
  // Success prints nothing; the client's error is the whole result.
  return command.client().SetLDAPConfig(*text);
}

// Makes no client call and ignores extra words, so the sample can be printed without a reachable
// cluster.
Error SampleConfigCommand::Run(const Words&) { return printAnswer(command.Stdout, std::string(sampleConfig())); }

Error VerifyCommand::Run(const Words& args) {
  flag::FlagSet flags("verify");
  const std::string* configPath = flags.String(
      "ldap-config", "",
      "Path to LDAP config on disk. Use - to read from stdin. If not provided, uses the config stored on the server.");
  if (Error err = parse(flags, args, kVerifyUsage, command)) return err;
  const Words& words = flags.Args();
  // The user name and password come together or not at all; one word alone shows the usage.
  if (words.size() != 0 && words.size() != 2) return cli::showUsage(kVerifyUsage, command.Stdout);
  // Stays empty without -ldap-config, which stands for the configuration stored on the server.
  std::string text;
  if (!configPath->empty()) {
    auto read = readConfig(*configPath, command.Stdin);
    if (!read) return read.error();
    text = std::move(*read);
  }
  // Without credentials both words are passed on as empty strings.
  return printAnswer(command.Stdout, command.client().LDAPVerify(text, cli::word(words, 0), cli::word(words, 1)));
}

Error PurgeCacheCommand::Run(const Words& args) {
  flag::FlagSet flags("purge-cache");
  if (Error err = parse(flags, args, kPurgeCacheUsage, command)) return err;
  if (!flags.Args().empty()) return cli::showUsage(kPurgeCacheUsage, command.Stdout);
  return printDone(command.Stdout, command.client().LDAPCachePurge(), "LDAP cache purged successfully.\n");
}

Error WarmCacheCommand::Run(const Words& args) {
  flag::FlagSet flags("warm-cache");
  const bool* cancel = flags.Bool("cancel", false, "Cancel a running cache warm");
  const bool* status = flags.Bool("status", false, "Print status of most recent cache warm operation");
  if (Error err = parse(flags, args, kWarmCacheUsage, command)) return err;
  // The command takes options only, so a leftover word such as "status" without its dash shows the
  // usage and does not start a warm.
  if (!flags.Args().empty()) return cli::showUsage(kWarmCacheUsage, command.Stdout);
  const meta::control::Client client = command.client();
  // -status wins: asking how the last warm went must never cancel one.
  if (*status) return printAnswer(command.Stdout, client.LDAPCacheWarmStatus(), "LDAP cache warm status: ");
  if (*cancel) return printDone(command.Stdout, client.CancelLDAPCacheWarm(), "LDAP cache warm task canceled.\n");
  // Success means that the request was accepted, not that the warm has finished; -status reports
  // how it went.
  return printDone(command.Stdout, client.StartLDAPCacheWarm(), "LDAP cache warm task initialized successfully.\n");
}

}  // namespace korvand::cmd::korvand_ctl::ldap
