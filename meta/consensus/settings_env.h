// Environment overrides of the Raft settings: ZOZORUVU_RAFT_ joined by "_"
// to the words of a setting's name, upper-cased ("HeartbeatTimeout" is read
// from ZOZORUVU_RAFT_HEARTBEAT_TIMEOUT). Missing or empty variables change
// nothing; the first value that does not parse stops the overrides with
// "failed to apply <variable> to <setting> using type <type> and value '<value>'".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "meta/consensus/settings.h"
#include "pkg/errors/errors.h"

namespace korvand::meta::consensus {

// How each kind of value is read; the defaults use the project's number,
// boolean and duration parsing.
struct RaftValueParsers {
  std::function<Result<bool>(std::string_view)> parseBool;
  std::function<Result<std::chrono::nanoseconds>(std::string_view)> parseDuration;
  std::function<Result<int64_t>(std::string_view)> parseInt;      // signed, the platform's int width
  std::function<Result<uint64_t>(std::string_view)> parseUint64;  // unsigned 64-bit
};
RaftValueParsers defaultRaftValueParsers();

using GetEnv = std::function<const char*(const char*)>;

Error loadConfigEnvOverrides(RaftSettings& settings, const GetEnv& getenv,
                             const RaftValueParsers& parsers = defaultRaftValueParsers());

// A name split into its words: runs of lower-case letters, upper-case
// letters, digits and other characters, where an upper-case run followed by
// a lower-case one gives its last letter to it ("HTTPAddr" → "HTTP", "Addr").
std::vector<std::string> splitWords(std::string_view name);
// "ZOZORUVU_RAFT_" + the words joined by "_", "-" as "_", upper-cased.
std::string raftEnvName(std::string_view setting);

}  // namespace korvand::meta::consensus
