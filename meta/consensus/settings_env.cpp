/*
 * Overrides Raft settings in place from environment variables whose names are derived from the
 * setting names. For each row of a fixed table, the loader builds the variable name from the split
 * words, asks the caller's lookup for its text, and lets the type of the row's target pointer
 * choose the parser. The first failure ends the pass with an error, and rows already applied keep
 * their new values.
 */
#include "meta/consensus/settings_env.h"

#include <cctype>
#include <variant>

#include "pkg/strconv/utf8.h"

namespace korvand::meta::consensus {
namespace {

enum class CharClass { Lower, Upper, Digit, Other };

// Setting names are ASCII; other letters count as "other", which keeps them
// inside one run.
CharClass classOf(char32_t r) {
  if (r >= 'a' && r <= 'z') return CharClass::Lower;
  if (r >= 'A' && r <= 'Z') return CharClass::Upper;
  if (r >= '0' && r <= '9') return CharClass::Digit;
  return CharClass::Other;
}

// The pointers lead into the caller's settings, so a row is valid only as long as they are. The
// variant's alternative selects the parser; typeName serves only the error text and must be kept
// in step by hand.
struct Setting {
  const char* name;
  const char* typeName;
  std::variant<RaftSettings::Duration*, int64_t*, uint64_t*, bool*> value;
};

}  // namespace

std::vector<std::string> splitWords(std::string_view name) {
  std::vector<std::string> runs;
  std::vector<CharClass> runClass;
  // Invalid UTF-8 is not split at all: the whole name comes back as one word.
  if (!strconv::validUTF8(name)) return {std::string(name)};
  for (size_t pos = 0; pos < name.size();) {
    strconv::DecodedRune r = strconv::decodeRune(name.substr(pos));
    CharClass c = classOf(r.rune);
    if (runs.empty() || runClass.back() != c) {
      runs.emplace_back();
      runClass.push_back(c);
    }
    runs.back().append(name.substr(pos, r.width));
    pos += r.width;
  }
  // "HeartbeatTimeout" arrives as "H", "eartbeat", "T", "imeout"; moving each capital leaves "",
  // "Heartbeat", "", "Timeout", and the emptied runs are dropped below. Upper runs are pure ASCII,
  // so moving one byte moves a whole letter.
  for (size_t i = 0; i + 1 < runs.size(); ++i) {
    if (runClass[i] == CharClass::Upper && runClass[i + 1] == CharClass::Lower && !runs[i].empty()) {
      runs[i + 1].insert(runs[i + 1].begin(), runs[i].back());
      runs[i].pop_back();
    }
  }
  std::vector<std::string> words;
  for (auto& run : runs) {
    if (!run.empty()) words.push_back(std::move(run));
  }
  return words;
}

std::string raftEnvName(std::string_view setting) {
  std::string joined;
  for (const std::string& word : splitWords(setting)) {
    if (!joined.empty()) joined += "_";
    joined += word;
  }
  std::string out = "ZOZORUVU_RAFT_" + joined;
  for (char& c : out) {
    // A dash is a run of its own, so "a-b" is joined as "a_-_b" and ends as "A___B".
    if (c == '-') c = '_';
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

Error loadConfigEnvOverrides(RaftSettings& s, const GetEnv& getenv, const RaftValueParsers& parsers) {
  const Setting settings[] = {
      {"HeartbeatTimeout", "Duration", &s.heartbeatTimeout},
      {"ElectionTimeout", "Duration", &s.electionTimeout},
      {"CommitTimeout", "Duration", &s.commitTimeout},
      {"MaxAppendEntries", "int", &s.maxAppendEntries},
      {"ShutdownOnRemove", "bool", &s.shutdownOnRemove},
      {"DisableBootstrapAfterElect", "bool", &s.disableBootstrapAfterElect},
      {"TrailingLogs", "uint64", &s.trailingLogs},
      {"SnapshotInterval", "Duration", &s.snapshotInterval},
      {"SnapshotThreshold", "uint64", &s.snapshotThreshold},
      {"EnableSingleNode", "bool", &s.enableSingleNode},
      {"LeaderLeaseTimeout", "Duration", &s.leaderLeaseTimeout},
      {"StartAsLeader", "bool", &s.startAsLeader},
  };
  for (const Setting& setting : settings) {
    std::string variable = raftEnvName(setting.name);
    const char* raw = getenv(variable.c_str());
    if (!raw || !*raw) continue;
    std::string_view value = raw;
    auto parseInto = [&](const auto& parse, auto* target) {
      // An unset parser counts as a failed parse. The target is written only on success, so a bad
      // value leaves that setting as it was.
      if (!parse) return false;
      auto parsed = parse(value);
      if (parsed) *target = static_cast<std::remove_pointer_t<decltype(target)>>(*parsed);
      return parsed.has_value();
    };
    bool ok = std::visit(
        [&](auto* target) {
          using T = std::remove_pointer_t<decltype(target)>;
          if constexpr (std::is_same_v<T, RaftSettings::Duration>) return parseInto(parsers.parseDuration, target);
          else if constexpr (std::is_same_v<T, int64_t>) return parseInto(parsers.parseInt, target);
          else if constexpr (std::is_same_v<T, uint64_t>) return parseInto(parsers.parseUint64, target);
          else return parseInto(parsers.parseBool, target);
        },
        setting.value);
    if (!ok)
      return errorf("failed to apply {} to {} using type {} and value '{}'", variable, setting.name, setting.typeName,
                    value);
  }
  return {};
}

}  // namespace korvand::meta::consensus
