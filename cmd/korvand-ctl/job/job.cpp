/*
 * Measures elapsed time on the steady clock, so wall-clock changes cannot distort a duration.
 */
#include "cmd/korvand-ctl/job/job.h"

namespace korvand::cmd::korvand_ctl::job {

int64_t elapsedSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace korvand::cmd::korvand_ctl::job
