#include "cmd/korvand-ctl/commands.h"

#include "cmd/korvand-ctl/token/token.h"

namespace korvand::cmd::korvand_ctl {
namespace {

Error notImplemented(const config::Config&, const Context&, const std::vector<std::string>&) {
  return ErrNotImplemented;
}

Error runToken(const config::Config& settings, const Context& context, const std::vector<std::string>& args) {
  return token::TokenCommand(settings, context.Stdout, context.Stderr).Run(args);
}

}  // namespace

std::vector<CommandRow> commandTable() {
  // The last four rows stand out of alphabetical order, as operators know
  // the list.
  return {
      {"add-data", "Add a data node", notImplemented},
      {"add-meta", "Add a meta node", notImplemented},
      {"backup", "Backup a cluster", notImplemented},
      {"copy-shard", "Copy a shard between data nodes", notImplemented},
      {"copy-shard-status", "Show all active copy shard tasks", notImplemented},
      {"join", "Join a meta or data node", notImplemented},
      {"kill-copy-shard", "Abort an in-progress shard copy", notImplemented},
      {"ldap", "Various LDAP operations", notImplemented},
      {"leave", "Remove a meta or data node", notImplemented},
      {"remove-data", "Remove a data node", notImplemented},
      {"remove-meta", "Remove a meta node", notImplemented},
      {"remove-shard", "Remove a shard from a data node", notImplemented},
      {"restore", "Restore a backup of a cluster", notImplemented},
      {"show", "Show cluster members", notImplemented},
      {"show-shards", "Shows the shards in a cluster", notImplemented},
      {"update-data", "Update a data node", notImplemented},
      {"token", "Generates a signed JWT token", runToken},
      {"truncate-shards", "Truncate current shards", notImplemented},
      {"entropy", "Various entropy operations", notImplemented},
  };
}

}  // namespace korvand::cmd::korvand_ctl
