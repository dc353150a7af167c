#include "meta/raft_settings_env.h"

namespace korvand::meta {

// The project's parsing of booleans, integers with base prefixes and
// duration text is wired in here.
RaftValueParsers defaultRaftValueParsers() { return {}; }

}  // namespace korvand::meta
