/*
 * Turns the command line into settings and runs one command with them. Main::Run parses the global
 * options into a config::Config, lets applyConfigFile fill the gaps from a file, finds the row for
 * the first remaining word and calls it with the streams and random source. The auth type is
 * checked before the file is read, and the file is read before the command is looked up, which
 * decides the error a user sees first. exitStatus then turns the returned Error into the process
 * status.
 */
#include "cmd/korvand-ctl/entry.h"

#include <algorithm>
#include <iostream>

#include <fmt/format.h>

#include "cmd/korvand-ctl/cli/cli.h"
#include "logger/logger.h"
#include "pkg/flag/flag.h"
#include "pkg/tlsconfig/tlsconfig.h"

#ifndef KORVAND_VERSION
// Used as a set: a build that defines KORVAND_VERSION has to define the branch and the commit too,
// or buildRecord does not compile.
#define KORVAND_VERSION ""
#define KORVAND_BRANCH ""
#define KORVAND_COMMIT ""
#endif

namespace korvand::cmd::korvand_ctl {
namespace {

std::string globalUsage(const std::vector<CommandRow>& commands) {
  std::string text =
      "Usage: korvand-ctl [options] <command> [options] [<args>]\n"
      "\n"
      "Available commands are:\n";
  for (const CommandRow& row : commands) text += fmt::format("   {:<20}{}\n", row.name, row.description);
  text += "\nOptions:\n";
  return text;
}

// Changes only A to Z, whatever the locale; other bytes, including those of multi-byte characters,
// pass through.
std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return text;
}

// Completes `settings` from a meta node's configuration file.
Error applyConfigFile(const std::string& path, const logger::Logger& log, const meta::EnvLookup& getenv,
                      config::Config& settings) {
  auto file = meta::ParseConfig(path, log);
  if (!file) return errorf("parse config: {}", file.error());
  // Overrides go in before validation, so a variable can supply a value the file lacks, such as
  // the meta directory.
  if (Error err = file->ApplyEnvOverrides(getenv)) return errorf("apply env config: {}", err);
  if (Error err = file->Validate()) return err;
  // The top-level address, not the HTTP API's own: an empty -bind with a
  // file names the node as the file's operator meant it.
  if (settings.Addr.empty()) settings.Addr = file->BindAddress;
  // A secret given as an option wins over the file and its environment overrides.
  if (settings.SharedSecret.empty()) settings.SharedSecret = file->Meta->SharedSecret;
  // Without TLS, or with verification skipped, the table is not parsed, so a bad cipher name in it
  // does not stop the command.
  if (settings.UseTLS && !settings.SkipTLSVerification) {
    auto tls = tlsconfig::parse(file->TLS);
    if (!tls) return tls.error();
    settings.TLS = *tls;
  }
  return {};
}

}  // namespace

BuildRecord buildRecord() { return {KORVAND_VERSION, KORVAND_BRANCH, KORVAND_COMMIT}; }

Main::Main() : Stdin(&std::cin), Stdout(&std::cout), Stderr(&std::cerr), Commands(commandTable()) {}

Error Main::Run(const std::vector<std::string>& args) {
  flag::FlagSet flags("korvand-ctl");
  const std::string* bind = flags.String("bind", "localhost:8091", "Bind HTTP address of a meta node");
  const bool* bindTLS = flags.Bool("bind-tls", false, "Use TLS");
  const bool* skipVerify = flags.Bool("k", false, "Skip certficate verification (ignored without -bind-tls)");
  const std::string* configPath = flags.String("config", "", "Config file path");
  const std::string* authType = flags.String("auth-type", "none", "Type of authentication to use (none, basic, jwt)");
  const std::string* user = flags.String("user", "", "User name (ignored without -auth-type basic | jwt)");
  const std::string* password =
      flags.String("pwd", "", "Password for basic authentication (ignored without -auth-type basic)");
  const std::string* secret = flags.String("secret", "", "JWT shared secret (ignored without -auth-type jwt)");
  // Help ends here as well, and so exits with status 2 like a rejected option.
  if (cli::parseOptions(flags, args, globalUsage(Commands), *Stdout, *Stderr)) return cli::ErrBadOption;

  config::Config settings;
  settings.Addr = *bind;
  settings.UseTLS = *bindTLS;
  settings.SkipTLSVerification = *skipVerify;
  settings.Username = *user;
  settings.Password = *password;
  settings.SharedSecret = *secret;
  if (const std::string type = lowerCase(*authType); type == "jwt") {
    settings.AuthType = meta::control::AuthType::JWT;
  } else if (type == "basic") {
    settings.AuthType = meta::control::AuthType::Basic;
  } else if (type != "none") {
    *Stdout << "invalid -auth-type: " << *authType << '\n';
    flags.Usage();
    return cli::ErrShown;
  }

  // The loader logs to standard output, so its lines come ahead of the command's own output.
  const logger::Logger log = logger::New(config::streamWriter(*Stdout));
  if (!configPath->empty()) {
    if (Error err = applyConfigFile(*configPath, log, Getenv, settings)) return err;
  }

  const std::vector<std::string>& words = flags.Args();
  // The emptiness test guards front(), and a row found here means there is a first word to skip
  // when commandArgs is built.
  const CommandRow* row = words.empty() ? nullptr : cli::findRow<CommandRow>(Commands, words.front());
  if (row == nullptr) {
    flags.Usage();
    return cli::ErrShown;
  }
  const std::vector<std::string> commandArgs(words.begin() + 1, words.end());
  Error err = row->run(settings, Context{*Stdin, *Stdout, *Stderr, Random, flags.Defaults()}, commandArgs);
  // These results are returned without a prefix because exitStatus prints nothing for them.
  if (!err || err.is(cli::ErrBadOption) || err.is(cli::ErrShown)) return err;
  return errorf("{}: {}", row->name, err);
}

int exitStatus(const Error& result, std::ostream& err) {
  if (!result) return 0;
  if (result.is(cli::ErrBadOption)) return 2;
  if (result.is(cli::ErrShown)) return 1;
  // The newline is added even when the text already ends in one, which then leaves an empty line.
  err << result.text() << '\n' << std::flush;
  return 1;
}

}  // namespace korvand::cmd::korvand_ctl
