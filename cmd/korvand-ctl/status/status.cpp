/*
 * Three commands that each ask the meta client for one answer and print it as a table. Each Run
 * parses its options, makes a single request, writes tab-separated cells into a tabwriter and
 * returns the result of its flush. Option and request errors return before a table exists, so a
 * failed call leaves no half-printed one, except that copy-shard-status still prints a partial
 * answer. The helpers in the unnamed namespace turn times and owner lists into cell text.
 */
#include "cmd/korvand-ctl/status/status.h"

#include <fmt/format.h>

#include <ostream>

#include "pkg/tabwriter/tabwriter.h"
#include "pkg/timeutil/local.h"
#include "pkg/timeutil/offset_time.h"
#include "pkg/timeutil/time.h"

namespace korvand::cmd::korvand_ctl::status {
namespace {

using meta::control::ShardOwner;
using timeutil::OffsetTime;

// Both time helpers render a time in the offset it carries, not in the local zone of the machine
// running the command.
std::string longForm(const OffsetTime& t) { return timeutil::formatRFC3339(t.time(), t.offsetSeconds(), true); }

std::string readable(const OffsetTime& t) { return timeutil::formatReadable(t.time(), t.offsetSeconds()); }

std::string element(const LocalShardOwner& o) { return fmt::format("{{ID:{} TCPAddr:{}}}", o.ID, o.TCPAddr); }

// The detailed form. Doubled braces in the format string print as single ones, and an owner
// without an error shows <nil>, so the Err field is never blank.
std::string element(const ShardOwner& o) {
  return fmt::format("{{ID:{} TCPAddr:{} State:{} LastModified:{} Size:{} Err:{}}}", o.ID, o.TCPAddr, o.State,
                     readable(o.LastModified), o.Size, o.Err ? std::string(o.Err.text()) : "<nil>");
}

std::string owners(const std::vector<ShardOwner>& list, bool verbose) {
  std::vector<std::string> elements;
  // Copying an owner into a LocalShardOwner selects the two-field overload: ID 4 at d1:8088 prints
  // as {ID:4 TCPAddr:d1:8088}.
  for (const ShardOwner& o : list) elements.push_back(verbose ? element(o) : element(LocalShardOwner{o.ID, o.TCPAddr}));
  return cli::wordList(elements);
}

}  // namespace

Error NodesCommand::Run(const cli::Words& args) {
  flag::FlagSet flags("show");
  if (Error err = cli::parseOptions(flags, args, cli::synopsis("show", "Lists nodes with the cluster"), Stdout,
                                    Stdout)) {
    return err;
  }
  // This command takes no operands, so a stray word ends it with the usage text before any request
  // is made.
  if (!flags.Args().empty()) {
    flags.Usage();
    return errorf("Unexpected extra arguments: {}\n", cli::wordList(flags.Args()));
  }
  auto cluster = client().ShowCluster();
  if (!cluster) return cluster.error();

  tabwriter::Writer table(Stdout, 0, 8, 1, '\t');
  table << "Data Nodes\n==========\n"
        << "ID\tTCP Address\tVersion\n";
  for (const auto& node : cluster->DataNodes) table << fmt::format("{}\t{}\t{}\n", node.ID, node.TCPAddr, node.Version);
  table << "\nMeta Nodes\n==========\n"
        << "TCP Address\tVersion\n";
  // The HTTP address, under the heading operators know.
  for (const auto& node : cluster->MetaNodes) table << fmt::format("{}\t{}\n", node.Addr, node.Version);
  // The records go before the table is laid out, so that a large answer is
  // never held as records and as aligned text at once.
  *cluster = {};
  return table.flush();
}

Error ShardsCommand::Run(const cli::Words& args) {
  flag::FlagSet flags("show-shards");
  const bool* verbose = flags.Bool("v", false, "displays detailed shard info");
  if (Error err = parse(flags, args,
                        cli::synopsis("show-shards", "Lists every shard of the cluster with its time range and owners"))) {
    return err;
  }
  // The flag is read through its pointer only after parsing; before that it would still hold the
  // default, false.
  auto shards = client().ShowShards(*verbose);
  if (shards.err) return shards.err;

  tabwriter::Writer table(Stdout, 4, 4, 2, ' ');
  table << "Shards\n==========\n"
        << "ID\tDatabase\tRetention Policy\tDesired Replicas\tShard Group\tStart\tEnd\tExpires\tOwners\n";
  for (const auto& shard : shards.shards) {
    // A truncated shard ends where it was cut, shown in UTC and marked.
    const std::string end = shard.TruncatedAt.isZero()
                                ? longForm(shard.EndTime)
                                : timeutil::formatRFC3339(shard.TruncatedAt.time(), 0, true) + "*";
    // A zero expiry gives an empty cell, but its tab is still written, so the owners stay under
    // their own heading.
    const std::string expires = shard.ExpireTime.isZero() ? "" : longForm(shard.ExpireTime);
    table << fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", shard.ID, shard.Database, shard.RetentionPolicy,
                         shard.ReplicaN, shard.ShardGroupID, longForm(shard.StartTime), end, expires,
                         owners(shard.Owners, *verbose));
  }
  shards.shards = {};  // see NodesCommand
  return table.flush();
}

Error Command::Run(const cli::Words& args) {
  flag::FlagSet flags("copy-shard-status");
  if (Error err = parse(flags, args,
                        cli::synopsis("copy-shard-status", "Displays status of any in-progress copy shard operations"))) {
    return err;
  }
  auto copies = client().CopyShardStatus();
  // An error ends the command only when no status came with it. With an error and two statuses,
  // the warning and both rows are printed and Run returns the flush result, not that error. With
  // neither, the heading stands alone.
  if (copies.err && copies.statuses.empty()) return copies.err;

  tabwriter::Writer table(Stdout, 0, 8, 1, '\t');
  // Some data nodes did not answer: what the others reported still shows.
  if (copies.err) table << "WARNING: Partial Response.  Could not return status from all nodes.\n";
  table << "Source\tDest\tDatabase\tPolicy\tShardID\tTotalSize\tCurrentSize\tStartedAt\n";
  for (const auto& copy : copies.statuses) {
    table << fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", copy.Source, copy.Dest, copy.Database, copy.Policy,
                         copy.ShardID, copy.TotalSize, copy.CurrentSize, readable(copy.StartedAt));
  }
  copies.statuses = {};  // see NodesCommand
  return table.flush();
}

}  // namespace korvand::cmd::korvand_ctl::status
