/*
 * Holds one recursive mutex around block writes, overflow and the copy that text() returns, so the
 * reader gets no half-written block.
 */
#include "cmd/korvand-meta/run/testing/shared_output.h"

namespace korvand::cmd::korvand_meta::run::testing {

std::string SharedOutput::text() {
  std::lock_guard lock(mu_);
  return str();
}

std::streamsize SharedOutput::xsputn(const char* s, std::streamsize n) {
  std::lock_guard lock(mu_);
  return std::stringbuf::xsputn(s, n);
}

SharedOutput::int_type SharedOutput::overflow(int_type c) {
  std::lock_guard lock(mu_);
  return std::stringbuf::overflow(c);
}

}  // namespace korvand::cmd::korvand_meta::run::testing
