// LineLogger: the plain text lines beside the structured log, written by the
// port multiplexer, the stream sessions, the Raft trace, the profiles and the
// run command. Each message becomes one line: the prefix, the local date and
// time ("2006/01/02 15:04:05 "), the message and a newline. The sink receives whole
// lines, one call per line, so lines from several threads never interleave.
// Copyable and safe to use from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace korvand::logger {

class LineLogger {
 public:
  using Sink = std::function<void(std::string_view line)>;

  // Writes to standard error.
  explicit LineLogger(std::string prefix);
  LineLogger(std::string prefix, Sink sink);

  void print(std::string_view message) const;

 private:
  std::string prefix_;
  Sink sink_;
};

}  // namespace korvand::logger
