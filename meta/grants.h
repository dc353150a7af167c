// Fine-grained access rules as the cluster state holds them: restrictions
// protect the series their selector matches, grants open protected series to
// users and roles. Only the records live here; their validation, JSON forms
// and the state's operations on them belong to the access-control code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvand::meta {

// "exact", "prefix", "dynamic" or "regex".
using MatchString = std::string;

// How one name (database or measurement) is matched; both fields empty
// places no limit. `Kind` is the match kind (JSON key "match"); a member may
// not share its class's name.
struct Match {
  MatchString Kind;
  std::string Value;
  bool operator==(const Match&) const = default;
};

struct Tag {
  std::string Key;
  MatchString Match;
  std::string Value;
  bool operator==(const Tag&) const = default;
};

using Tags = std::vector<Tag>;

struct Selector {
  meta::Match Database;
  meta::Match Measurement;
  std::vector<Tag> Tags;  // kept in the order given
  bool operator==(const Selector&) const = default;
};

struct FGARole {
  std::string Name;
  bool operator==(const FGARole&) const = default;
};
using FGARoles = std::vector<FGARole>;

struct FGAUser {
  std::string Name;
  bool operator==(const FGAUser&) const = default;
};
using FGAUsers = std::vector<FGAUser>;

struct Grant {
  uint64_t ID = 0;
  meta::Selector Selector;
  std::vector<std::string> Permissions;  // "read" and/or "write"
  FGARoles Roles;
  FGAUsers Users;
  bool operator==(const Grant&) const = default;
};

struct Restriction {
  uint64_t ID = 0;
  meta::Selector Selector;
  std::vector<std::string> Permissions;
  bool operator==(const Restriction&) const = default;
};

}  // namespace korvand::meta
