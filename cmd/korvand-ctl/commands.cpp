/*
 * Ties each command name to the type that carries it out. A row holds an instantiation of
 * cli::run, which builds the command from the settings and the context, calls its Run with the
 * words and destroys it when Run returns. Building the table therefore creates no command and
 * contacts no node; that waits until a row's function is called.
 */
#include "cmd/korvand-ctl/commands.h"

#include "cmd/korvand-ctl/add/add.h"
#include "cmd/korvand-ctl/backup/backup.h"
#include "cmd/korvand-ctl/copy/copy.h"
#include "cmd/korvand-ctl/entropy/entropy.h"
#include "cmd/korvand-ctl/join/join.h"
#include "cmd/korvand-ctl/kill/kill.h"
#include "cmd/korvand-ctl/ldap/ldap.h"
#include "cmd/korvand-ctl/leave/leave.h"
#include "cmd/korvand-ctl/remove/remove.h"
#include "cmd/korvand-ctl/restore/restore.h"
#include "cmd/korvand-ctl/status/status.h"
#include "cmd/korvand-ctl/token/token.h"
#include "cmd/korvand-ctl/truncate/truncate.h"
#include "cmd/korvand-ctl/update/update.h"

namespace korvand::cmd::korvand_ctl {

using cli::run;

// The table is built anew on each call and belongs to the caller, so a pointer to a row, such as
// cli::findRow returns, is valid only while that vector lives. Names must stay unique, because a
// lookup stops at the first match and a second row of the same name would never run. A row
// compiles only if its type can be built from settings and a context and its Run returns something
// convertible to Error.
std::vector<CommandRow> commandTable() {
  // The last four rows stand out of alphabetical order, as operators know
  // the list. A new command is a row here and its type: a `cli::Command`
  // with a `Run` over the words after its name.
  return {
      {"add-data", "Add a data node", run<add::DataCommand>},
      {"add-meta", "Add a meta node", run<add::MetaCommand>},
      {"backup", "Backup a cluster", run<backup::Command>},
      {"copy-shard", "Copy a shard between data nodes", run<copy::ShardCommand>},
      {"copy-shard-status", "Show all active copy shard tasks", run<status::Command>},
      {"join", "Join a meta or data node", run<join::Command>},
      {"kill-copy-shard", "Abort an in-progress shard copy", run<kill::ShardCommand>},
      {"ldap", "Various LDAP operations", run<ldap::Command>},
      {"leave", "Remove a meta or data node", run<leave::Command>},
      {"remove-data", "Remove a data node", run<remove::DataCommand>},
      {"remove-meta", "Remove a meta node", run<remove::MetaCommand>},
      {"remove-shard", "Remove a shard from a data node", run<remove::ShardCommand>},
      {"restore", "Restore a backup of a cluster", run<restore::Command>},
      {"show", "Show cluster members", run<status::NodesCommand>},
      {"show-shards", "Shows the shards in a cluster", run<status::ShardsCommand>},
      {"update-data", "Update a data node", run<update::DataCommand>},
      {"token", "Generates a signed JWT token", run<token::TokenCommand>},
      {"truncate-shards", "Truncate current shards", run<truncate::Command>},
      {"entropy", "Various entropy operations", run<entropy::Command>},
  };
}

}  // namespace korvand::cmd::korvand_ctl
