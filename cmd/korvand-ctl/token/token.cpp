/*
 * Takes the lifetime from -exp, has NewToken make the token from the configured settings, and
 * prints it alone on one line.
 */
#include "cmd/korvand-ctl/token/token.h"

#include <chrono>
#include <ostream>

namespace korvand::cmd::korvand_ctl::token {

Error TokenCommand::Run(const cli::Words& args) {
  flag::FlagSet flags("token");
  const int64_t* exp = flags.Duration("exp", std::chrono::nanoseconds(std::chrono::minutes(1)).count(),
                                      "token will expire after this duration");
  if (Error err = parse(flags, args,
                        cli::synopsis("-auth-type jwt -secret <shared secret> token [options]", "Generates a signed JWT token"))) return err;
  // The flag holds nanoseconds, 60,000,000,000 by default. A failure returns before anything
  // reaches standard output.
  auto token = meta::control::NewToken(c.AuthType, c.Username, c.SharedSecret, std::chrono::nanoseconds(*exp));
  if (!token) return token.error();
  Stdout << *token << '\n' << std::flush;
  return {};
}

}  // namespace korvand::cmd::korvand_ctl::token
