// "token": prints a bearer token signed with the shared secret for the
// configured user, valid for -exp. It contacts no server and builds no
// client: the settings hold all that signing needs.
#pragma once

#include "cmd/korvand-ctl/cli/command.h"

namespace korvand::cmd::korvand_ctl::token {

struct TokenCommand : cli::Command { using cli::Command::Command; Error Run(const cli::Words& args); };

}  // namespace korvand::cmd::korvand_ctl::token
