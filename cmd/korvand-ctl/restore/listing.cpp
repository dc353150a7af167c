// The listings of "restore -list": what a backup holds, over its metadata
// restricted to the database, retention policy and shard in force.
#include <ostream>

#include <fmt/format.h>

#include "cmd/korvand-ctl/restore/restore.h"
#include "pkg/tabwriter/tabwriter.h"

namespace korvand::cmd::korvand_ctl::restore {
namespace {

using services::meta::DatabaseInfo;
using services::meta::RetentionPolicyInfo;
using services::meta::ShardGroupInfo;
using timeutil::Time;

// Whole seconds in the time's zone; metadata times are UTC ("...Z").
std::string when(Time t) { return t.rfc3339(); }

// The span and count of a set of groups. Every group counts, deleted and
// truncated ones too, with its stored end.
struct Span {
  // A zero time means that no group has been added yet.
  Time begin;
  Time end;
  int64_t shards = 0;
  int64_t size = 0;

  // Widens the span to cover `group`. Begin and end are compared separately, as groups may
  // overlap: hours 0-10 and then 5-8 leave the span at 0-10, with the shards of both counted.
  // `size` is left to the caller, since the sizes are held by Command.
  void add(const ShardGroupInfo& group) {
    if (begin.isZero() || group.StartTime.before(begin)) begin = group.StartTime;
    if (end.isZero() || group.EndTime.after(end)) end = group.EndTime;
    shards += static_cast<int64_t>(group.Shards.size());
  }
};

}  // namespace

// Each name and each rule ends in a tab, which closes its cell, so both rows have as many cells as
// there are columns. The rows printed below must keep the same number and order of cells.
void writeHeaders(tabwriter::Writer& w, const std::vector<std::string_view>& columns) {
  std::string names;
  std::string rules;
  for (std::string_view column : columns) {
    names.append(column).push_back('\t');
    rules.append("--------\t");
  }
  w << names + "\n" << rules + "\n";
}

// A shard that the metadata knows but the backup has no entry for is passed on as null, so it
// still gets its row in the listing.
int64_t Command::shardSize(uint64_t shardID) const {
  auto found = shards.find(shardID);
  return backup_util::Entry::SizeOrZero(found == shards.end() ? nullptr : &found->second);
}

// Picks the narrowest listing that the options allow: a shard ID wins over a database, and a
// database with a policy over a database alone. A policy without a database falls through to
// showAll. Do has already restricted metaData to the same options.
Error Command::show() {
  tabwriter::Writer w(Stdout, 0, 8, 1, '\t');
  if (ca.ShardID != 0) {
    showShard(w);
  } else if (!ca.Database.empty()) {
    if (!ca.RetentionPolicy.empty()) {
      showRetentionPolicy(w);
    } else {
      showDatabase(w);
    }
  } else {
    showAll(w);
  }
  // Rows written to `w` may be held back until this flush, so its error is the result of the whole
  // listing.
  return w.flush();
}

void Command::showShard(tabwriter::Writer& w) {
  writeHeaders(w, {"Shard ID", "Database", "Retention Policy", "Begin Time", "End Time", "Size"});
  for (const DatabaseInfo& db : metaData.Databases) {
    for (const RetentionPolicyInfo& rp : db.RetentionPolicies) {
      for (const ShardGroupInfo& group : rp.ShardGroups) {
        for (const auto& shard : group.Shards) {
          // The ID is compared again here, so the listing does not depend on how closely the
          // metadata was restricted.
          if (shard.ID != ca.ShardID) continue;
          w << fmt::format("{}\t{}\t{}\t{}\t{}\t{}\n", shard.ID, db.Name, rp.Name, when(group.StartTime),
                           when(group.EndTime), shardSize(shard.ID));
        }
      }
    }
  }
}

// The loops test no names: they print all that metaData holds and rely on Do having cut it down to
// the one policy.
void Command::showRetentionPolicy(tabwriter::Writer& w) {
  // The heading goes straight to Stdout before anything is put in `w`, so it stands above the
  // table and does not affect its column widths.
  Stdout << fmt::format("Database:         {}\n", ca.Database) << fmt::format("Retention Policy: {}\n", ca.RetentionPolicy)
         << "\n";
  writeHeaders(w, {"Shard Group", "Shard ID", "Begin Time", "End Time", "Size"});
  for (const DatabaseInfo& db : metaData.Databases) {
    for (const RetentionPolicyInfo& rp : db.RetentionPolicies) {
      for (const ShardGroupInfo& group : rp.ShardGroups) {
        for (const auto& shard : group.Shards) {
          // Times belong to the group, so shards of one group repeat them, while the size is the
          // shard's own.
          w << fmt::format("{}\t{}\t{}\t{}\t{}\n", group.ID, shard.ID, when(group.StartTime), when(group.EndTime),
                           shardSize(shard.ID));
        }
      }
    }
  }
}

void Command::showDatabase(tabwriter::Writer& w) {
  Stdout << "Database: " << fmt::format(" {}\n", ca.Database);
  writeHeaders(w, {"Retention Policy", "Shards", "Begin Time", "End Time", "Size"});
  for (const DatabaseInfo& db : metaData.Databases) {
    for (const RetentionPolicyInfo& rp : db.RetentionPolicies) {
      // A fresh span for each policy. A policy without groups still gets a row, with 0 shards,
      // size 0 and zero times.
      Span span;
      for (const ShardGroupInfo& group : rp.ShardGroups) {
        span.add(group);
        for (const auto& shard : group.Shards) span.size += shardSize(shard.ID);
      }
      w << fmt::format("{}\t{}\t{}\t{}\t{}\n", rp.Name, span.shards, when(span.begin), when(span.end), span.size);
    }
  }
}

void Command::showAll(tabwriter::Writer& w) {
  writeHeaders(w, {"Database", "Retention Policies", "Shards", "Begin Time", "End Time", "Size"});
  for (const DatabaseInfo& db : metaData.Databases) {
    // One span runs over all policies of the database: policies with 2 and 3 shards give one row
    // with 2 policies and 5 shards.
    Span span;
    for (const RetentionPolicyInfo& rp : db.RetentionPolicies) {
      for (const ShardGroupInfo& group : rp.ShardGroups) {
        span.add(group);
        for (const auto& shard : group.Shards) span.size += shardSize(shard.ID);
      }
    }
    w << fmt::format("{}\t{}\t{}\t{}\t{}\t{}\n", db.Name, db.RetentionPolicies.size(), span.shards, when(span.begin),
                     when(span.end), span.size);
  }
}

}  // namespace korvand::cmd::korvand_ctl::restore
