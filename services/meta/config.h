// The base configuration: three keys of the meta node's `meta` table ("dir",
// "retention-autocreate", "logging-enabled"). The meta node's configuration
// embeds this record, reads the keys and sets the defaults.
#pragma once

#include <string>
#include <string_view>

#include "monitor/diagnostics/diagnostics.h"
#include "pkg/errors/errors.h"

namespace korvand::services::meta {

struct Config {
  std::string Dir;                 // the meta directory: Raft files, node identity
  bool RetentionAutoCreate = true;  // a new database gets a default retention policy
  bool LoggingEnabled = true;       // the server and its HTTP handler get the logger

  // Fails with "Meta.Dir must be specified" for an empty `Dir`.
  Error Validate() const;
  // One row with the single column "dir"; never fails.
  Result<monitor::diagnostics::Diagnostics> Diagnostics() const;
};

// The demonstration default of `Dir`: the current user's home directory (the
// HOME variable when the user cannot be looked up) joined with
// ".zozoruvu/meta". Fails with "failed to determine current user for storage"
// when neither gives a home directory.
Result<std::string> DemoDir();
// The same from the given user home and HOME value (either may be empty).
Result<std::string> demoDirFrom(std::string_view userHome, std::string_view envHome);

}  // namespace korvand::services::meta
