// A capture of an output stream for the tests of the run command and the
// daemon's entry, which log from several threads while the test reads.
#pragma once

#include <mutex>
#include <sstream>
#include <string>

namespace korvand::cmd::korvand_meta::run::testing {

// A stream buffer that many threads may write into and one may read.
class SharedOutput : public std::stringbuf {
 public:
  std::string text();

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int_type overflow(int_type c) override;

 private:
  std::recursive_mutex mu_;  // guards the buffer; writes may re-enter through overflow
};

}  // namespace korvand::cmd::korvand_meta::run::testing
