// korvand-meta: the meta node daemon.
#include <chrono>
#include <cstdlib>
#include <iostream>

#include "cmd/korvand-meta/entry.h"

int main(int argc, char** argv) {
  // The gossip task draws its peer from the process-wide random source.
  std::srand(static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count()));
  korvand::cmd::korvand_meta::Main program;
  korvand::Error err = program.Run(std::vector<std::string>(argv + 1, argv + argc));
  if (err) {
    // A failed start leaves what it opened as it is: closing it would log
    // after the error, which must be the last line the operator sees.
    std::cerr << err.text() << std::endl;
    std::cout.flush();
    std::_Exit(1);
  }
  if (program.closeUnfinished) {
    // The close is still running on its own thread: end without tearing
    // down what it uses.
    std::cout.flush();
    std::cerr.flush();
    std::_Exit(0);
  }
  return 0;
}
