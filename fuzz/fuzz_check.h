// What every fuzz target shares: its own invariants (when one does not hold,
// the input shows a fault, and the process stops so that the fuzzer keeps
// the input) and a quiet protocol-buffer runtime.
#pragma once

#include <cstdio>
#include <cstdlib>

#include <google/protobuf/stubs/logging.h>

#define FUZZ_CHECK(condition)                                                          \
  do {                                                                                 \
    if (!(condition)) {                                                                \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                    \
    }                                                                                  \
  } while (0)

// The runtime logs, but does not refuse, invalid UTF-8 in a text field; at
// fuzzing rates that would drown the output. Call first in every input.
inline void quietProtobufLogs() {
  static const bool quiet = [] {
    google::protobuf::SetLogHandler(nullptr);
    return true;
  }();
  (void)quiet;
}
