// The entry of korvand-ctl: reads the global options, completes them from a
// meta node's configuration file when -config names one, picks the command
// by its name and runs it with the words after the name. One command per
// process, on the main thread.
#pragma once

#include <iosfwd>
#include <random>
#include <string>
#include <vector>

#include "cmd/korvand-ctl/commands.h"
#include "meta/config.h"
#include "pkg/errors/errors.h"

namespace korvand::cmd::korvand_ctl {

// The build identity. Nothing prints it.
struct BuildRecord {
  const char* version;
  const char* branch;
  const char* commit;  // the source revision, 40 hexadecimal digits
};
BuildRecord buildRecord();

class Main {
 public:
  Main();  // the process's streams and environment, the full command table

  // `args` are the program's arguments after its name.
  Error Run(const std::vector<std::string>& args);

  std::istream* Stdin;
  std::ostream* Stdout;
  std::ostream* Stderr;
  // The environment of the configuration file's overrides; empty: the
  // process's.
  meta::EnvLookup Getenv;
  std::vector<CommandRow> Commands;
  std::mt19937_64 Random;
};

// The exit status for what Main.Run returned. An error that has not yet
// been shown is printed on `err` with a newline first; the usage and option
// failures have said all they will.
int exitStatus(const Error& result, std::ostream& err);

}  // namespace korvand::cmd::korvand_ctl
