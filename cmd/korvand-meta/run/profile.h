// The process's CPU and heap profiles, started by the server's Open and
// written out by its Close. One profile pair per process.
#pragma once

#include <string>

#include "pkg/errors/errors.h"

namespace korvand::cmd::korvand_meta::run {

// Starts the profiles whose path is not empty. A file that cannot be created
// is reported on standard error ("cpuprofile: ..." or "memprofile: ...") and
// ends the process with status 1.
void startProfile(const std::string& cpuPath, const std::string& memPath);
// Stops the running profiles; the heap profile is written into its file now.
void stopProfile();

}  // namespace korvand::cmd::korvand_meta::run
