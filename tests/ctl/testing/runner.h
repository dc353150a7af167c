// Runs a program as an operator would from a shell, for the tests of
// korvand-ctl: its arguments, the bytes on its standard input (closed after
// them), exactly the given environment and a time limit go in; its exit
// status and everything it wrote on either stream come out. Each call
// blocks the calling thread until the program has ended.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace korvand::ctl_test {

struct Invocation {
  std::vector<std::string> args;  // after the program name
  std::string input{};  // the bytes on standard input, which then ends
  std::map<std::string, std::string> env{};  // the program's whole environment
  std::chrono::milliseconds limit = std::chrono::seconds(60);
};

struct Outcome {
  int status = -1;         // the exit status, or 128 + the signal that ended it
  bool timedOut = false;   // killed at the time limit
  std::string out;
  std::string err;
  long peakKiB = 0;  // the program's largest resident size
};

// Runs `program` (a path).
Outcome runProgram(const std::string& program, const Invocation& invocation);

// Runs the korvand-ctl binary of this build.
Outcome runCtl(const Invocation& invocation);
// The path of that binary.
const std::string& ctlBinary();

}  // namespace korvand::ctl_test
