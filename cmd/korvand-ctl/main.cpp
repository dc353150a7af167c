// korvand-ctl: the cluster control tool.
#include <chrono>
#include <iostream>

#include "cmd/korvand-ctl/entry.h"

// argv + 1 drops the program name, so Run gets just the operator's words.
int main(int argc, char** argv) {
  korvand::cmd::korvand_ctl::Main program;
  program.Random.seed(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  const korvand::Error err = program.Run(std::vector<std::string>(argv + 1, argv + argc));
  // Flushed before exitStatus is handed std::cerr, so earlier output comes out first.
  std::cout.flush();
  return korvand::cmd::korvand_ctl::exitStatus(err, std::cerr);
}
