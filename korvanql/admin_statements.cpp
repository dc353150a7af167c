// Parsing and canonical text of the administrative statements.
#include "korvanql/admin_statements.h"

#include <utility>

#include <fmt/format.h>

#include "korvanql/parser.h"
#include "korvanql/scanner.h"
#include "pkg/timeutil/duration.h"

namespace korvand::korvanql {

// While a statement that carries a password is read, a string found where
// something else was expected may be the password: its error prints
// [REDACTED] in its place.
class RedactFoundStrings {
 public:
  // The old value is saved before the flag is set, so a guard inside another leaves the flag on
  // when it ends.
  explicit RedactFoundStrings(Parser& p) : p_(p), was_(p.redactFoundStrings_) { p_.redactFoundStrings_ = true; }
  // A copy would restore the flag from its own destructor, possibly while the first guard is still
  // needed.
  RedactFoundStrings(const RedactFoundStrings&) = delete;
  RedactFoundStrings& operator=(const RedactFoundStrings&) = delete;
  ~RedactFoundStrings() { p_.redactFoundStrings_ = was_; }

 private:
  Parser& p_;
  bool was_;
};

namespace {

// Shared by the password error and the canonical text of the statements that carry a password.
constexpr std::string_view kRedacted = "[REDACTED]";

// The option keyword is next: consume it. Another token is given back.
bool optionFollows(Parser& p, Token keyword) {
  // An error here means the next token is not the keyword. The list holds one token, so a single
  // Unscan restores the position for the next option to be tried.
  if (p.parseTokens({keyword})) {
    p.Unscan();
    return false;
  }
  return true;
}

}  // namespace

// ---- Parsing -------------------------------------------------------------------

Result<std::unique_ptr<CreateDatabaseStatement>> Parser::parseCreateDatabaseStatement() {
  // Starts at the database name, so the keywords before it must already be consumed.
  auto stmt = std::make_unique<CreateDatabaseStatement>();
  auto name = ParseIdent();
  if (!name) return fail(name.error());
  stmt->Name = std::move(*name);

  // A token other than WITH belongs to whatever follows the statement and is given back.
  if (ScanIgnoreWhitespace().tok != Token::WITH) {
    Unscan();
    return stmt;
  }
  // WITH needs at least one option. The checks below each accept a missing option, so without this
  // one a bare WITH would pass. The token is then given back for those checks to read again.
  const ScannedToken first = ScanIgnoreWhitespace();
  if (first.tok != Token::DURATION && first.tok != Token::NAME && first.tok != Token::REPLICATION &&
      first.tok != Token::SHARD) {
    return fail(foundExpected(first, {"DURATION", "NAME", "REPLICATION", "SHARD"}));
  }
  Unscan();
  // appendTo prints the WITH clause only when this is set, whichever option was given.
  stmt->RetentionPolicyCreate = true;

  // Each option once, in this order; one out of order is left for the caller.
  if (optionFollows(*this, Token::DURATION)) {
    auto d = ParseDuration();
    if (!d) return fail(d.error());
    stmt->RetentionPolicyDuration = *d;
  }
  if (optionFollows(*this, Token::REPLICATION)) {
    // Accepts 1 up to the largest signed 32-bit value, so a replication of 0 is refused.
    auto n = ParseInt(1, 2147483647);
    if (!n) return fail(n.error());
    stmt->RetentionPolicyReplication = *n;
  }
  if (optionFollows(*this, Token::SHARD)) {
    // Once SHARD is consumed there is no way back: DURATION must follow or the statement fails.
    if (Error err = parseTokens({Token::DURATION})) return fail(err);
    auto d = ParseDuration();
    if (!d) return fail(d.error());
    stmt->RetentionPolicyShardGroupDuration = *d;
  }
  // For WITH NAME a DURATION 1h, the three checks above each give NAME back, this one consumes it,
  // and DURATION is left unread.
  if (optionFollows(*this, Token::NAME)) {
    auto rp = ParseIdent();
    if (!rp) return fail(rp.error());
    stmt->RetentionPolicyName = std::move(*rp);
  }
  return stmt;
}

Result<std::unique_ptr<DropDatabaseStatement>> Parser::parseDropDatabaseStatement() {
  auto name = ParseIdent();
  if (!name) return fail(name.error());
  auto stmt = std::make_unique<DropDatabaseStatement>();
  stmt->Name = std::move(*name);
  return stmt;
}

Result<std::unique_ptr<CreateUserStatement>> Parser::parseCreateUserStatement() {
  // Declared before the first read, so it covers the name as well: a quoted string standing where
  // the user name belongs is redacted in the error. The flag is restored on each return path.
  RedactFoundStrings redact(*this);
  auto stmt = std::make_unique<CreateUserStatement>();
  auto name = ParseIdent();
  if (!name) return fail(name.error());
  stmt->Name = std::move(*name);
  if (Error err = parseTokens({Token::WITH, Token::PASSWORD})) return fail(err);
  auto password = parsePassword();
  if (!password) return fail(password.error());
  stmt->Password = std::move(*password);
  // This second WITH is optional, but once it is consumed ALL PRIVILEGES must follow in full.
  if (ScanIgnoreWhitespace().tok != Token::WITH) {
    Unscan();
    return stmt;
  }
  if (Error err = parseTokens({Token::ALL, Token::PRIVILEGES})) return fail(err);
  stmt->Admin = true;
  return stmt;
}

// Whatever stands where the password belongs may be one mistyped without
// quotes, so the error never echoes that token.
Result<std::string> Parser::parsePassword() {
  ScannedToken t = ScanIgnoreWhitespace();
  // The guard in the callers covers strings, while an unquoted password may scan as another kind
  // of token. The placeholder therefore replaces the token whatever its kind, and only its
  // position is reported.
  if (t.tok != Token::STRING) return fail(newParseError(std::string(kRedacted), {"string"}, t.pos).toError());
  return std::move(t.lit);
}

Result<std::unique_ptr<DropUserStatement>> Parser::parseDropUserStatement() {
  auto name = ParseIdent();
  if (!name) return fail(name.error());
  auto stmt = std::make_unique<DropUserStatement>();
  stmt->Name = std::move(*name);
  return stmt;
}

Result<std::unique_ptr<SetPasswordUserStatement>> Parser::parseSetPasswordUserStatement() {
  RedactFoundStrings redact(*this);
  auto stmt = std::make_unique<SetPasswordUserStatement>();
  auto name = ParseIdent();
  if (!name) return fail(name.error());
  stmt->Name = std::move(*name);
  // With the = left out, as in bob 'secret', the string turns up here, and the guard keeps it out
  // of the error.
  if (Error err = parseTokens({Token::EQ})) return fail(err);
  auto password = parsePassword();
  if (!password) return fail(password.error());
  stmt->Password = std::move(*password);
  return stmt;
}

Result<Privilege> Parser::parsePrivilege() {
  const ScannedToken t = ScanIgnoreWhitespace();
  switch (t.tok) {
    case Token::READ: return Privilege::ReadPrivilege;
    case Token::WRITE: return Privilege::WritePrivilege;
    case Token::ALL:
      // PRIVILEGES is optional after ALL. Any other token is given back, since privilegeTarget
      // goes on to read ON, TO or FROM from the same place.
      if (ScanIgnoreWhitespace().tok != Token::PRIVILEGES) Unscan();
      return Privilege::AllPrivileges;
    default: return fail(foundExpected(t, {"READ", "WRITE", "ALL [PRIVILEGES]"}));
  }
}

// Reads a database, the given keyword and a user, in that order. A failure at the keyword or the
// user leaves the database already stored in on; both callers drop their statement in that case.
Error Parser::parseOnTarget(Token toOrFrom, std::string& on, std::string& user) {
  auto db = ParseIdent();
  if (!db) return db.error();
  on = std::move(*db);
  if (Error err = parseTokens({toOrFrom})) return err;
  auto name = ParseIdent();
  if (!name) return name.error();
  user = std::move(*name);
  return {};
}

namespace {

// What follows the privilege of GRANT or REVOKE: ON for one database, or,
// after ALL only, TO (FROM) for the administrator right.
template <typename OnResult, typename AdminResult>
Result<std::unique_ptr<Statement>> privilegeTarget(Parser& p, Token toOrFrom, OnResult (Parser::*parseOn)(),
                                                   AdminResult (Parser::*parseAdmin)()) {
  auto privilege = p.parsePrivilege();
  if (!privilege) return fail(privilege.error());
  // Kept in a variable rather than given back, because the errors at the end name it as the token
  // found.
  const ScannedToken t = p.ScanIgnoreWhitespace();
  const bool all = *privilege == Privilege::AllPrivileges;
  if (t.tok == Token::ON) {
    // The ON parser reads only the database and user, so the privilege read earlier is filled in
    // afterwards.
    auto stmt = (p.*parseOn)();
    if (!stmt) return fail(stmt.error());
    (*stmt)->Privilege = *privilege;
    return std::unique_ptr<Statement>(std::move(*stmt));
  }
  // Without the test for ALL, GRANT READ TO bob would be taken as granting the administrator
  // right.
  if (t.tok == toOrFrom && all) {
    auto stmt = (p.*parseAdmin)();
    if (!stmt) return fail(stmt.error());
    return std::unique_ptr<Statement>(std::move(*stmt));
  }
  // The keyword is offered as an alternative only where it would have been accepted: GRANT READ TO
  // bob reports that ON was expected, while GRANT ALL followed by a wrong token lists both ON and
  // TO.
  if (all) return fail(p.foundExpected(t, {"ON", std::string(toString(toOrFrom))}));
  return fail(p.foundExpected(t, {"ON"}));
}

}  // namespace

Result<std::unique_ptr<Statement>> Parser::parseGrantStatement() {
  // The keyword here and the one parseGrantOnStatement passes to parseOnTarget must stay the same;
  // privilegeTarget itself checks it only for the administrator form.
  return privilegeTarget(*this, Token::TO, &Parser::parseGrantOnStatement, &Parser::parseGrantAdminStatement);
}

// Entered after ON is consumed. Privilege is left for privilegeTarget to set.
Result<std::unique_ptr<GrantStatement>> Parser::parseGrantOnStatement() {
  auto stmt = std::make_unique<GrantStatement>();
  if (Error err = parseOnTarget(Token::TO, stmt->On, stmt->User)) return fail(err);
  return stmt;
}

// TO is already consumed by privilegeTarget, so only the user name remains.
Result<std::unique_ptr<GrantAdminStatement>> Parser::parseGrantAdminStatement() {
  auto user = ParseIdent();
  if (!user) return fail(user.error());
  auto stmt = std::make_unique<GrantAdminStatement>();
  stmt->User = std::move(*user);
  return stmt;
}

Result<std::unique_ptr<Statement>> Parser::parseRevokeStatement() {
  // Same path as GRANT, with FROM in place of TO.
  return privilegeTarget(*this, Token::FROM, &Parser::parseRevokeOnStatement, &Parser::parseRevokeAdminStatement);
}

Result<std::unique_ptr<RevokeStatement>> Parser::parseRevokeOnStatement() {
  auto stmt = std::make_unique<RevokeStatement>();
  if (Error err = parseOnTarget(Token::FROM, stmt->On, stmt->User)) return fail(err);
  return stmt;
}

// Reached only for ALL, so the statement needs no privilege field of its own to be set.
Result<std::unique_ptr<RevokeAdminStatement>> Parser::parseRevokeAdminStatement() {
  auto user = ParseIdent();
  if (!user) return fail(user.error());
  auto stmt = std::make_unique<RevokeAdminStatement>();
  stmt->User = std::move(*user);
  return stmt;
}

Result<std::unique_ptr<KillQueryStatement>> Parser::parseKillQueryStatement() {
  auto id = ParseUInt64();
  if (!id) return fail(id.error());
  auto stmt = std::make_unique<KillQueryStatement>();
  stmt->QueryID = *id;
  // ON is optional; without it Host is not set and the token goes back for the caller.
  if (ScanIgnoreWhitespace().tok != Token::ON) {
    Unscan();
    return stmt;
  }
  auto host = ParseIdent();
  if (!host) return fail(host.error());
  stmt->Host = std::move(*host);
  return stmt;
}

Result<std::unique_ptr<DropShardStatement>> Parser::parseDropShardStatement() {
  auto id = ParseUInt64();
  if (!id) return fail(id.error());
  auto stmt = std::make_unique<DropShardStatement>();
  stmt->ID = *id;
  return stmt;
}

Result<std::unique_ptr<ShowGrantsForUserStatement>> Parser::parseGrantsForUserStatement() {
  auto name = ParseIdent();
  if (!name) return fail(name.error());
  auto stmt = std::make_unique<ShowGrantsForUserStatement>();
  stmt->Name = std::move(*name);
  return stmt;
}

// ---- Canonical text ----------------------------------------------------------------

void CreateDatabaseStatement::appendTo(std::string& out) const {
  out += "CREATE DATABASE ";
  appendQuotedIdent(out, Name);
  // The options below are printed only under WITH, so they are skipped together with it.
  if (!RetentionPolicyCreate) return;
  out += " WITH";
  // The options are written in the order the parser tries them; another order would give text that
  // parseCreateDatabaseStatement does not read whole. Duration and replication are printed
  // whenever they hold a value, even a zero duration.
  if (RetentionPolicyDuration) {
    out += " DURATION ";
    timeutil::appendDuration(out, *RetentionPolicyDuration);
  }
  if (RetentionPolicyReplication) fmt::format_to(std::back_inserter(out), " REPLICATION {}", *RetentionPolicyReplication);
  // This duration is tested by value, not by presence, so 0 leaves the clause out.
  if (RetentionPolicyShardGroupDuration > 0) {
    out += " SHARD DURATION ";
    timeutil::appendDuration(out, RetentionPolicyShardGroupDuration);
  }
  if (!RetentionPolicyName.empty()) {
    out += " NAME ";
    appendQuotedIdent(out, RetentionPolicyName);
  }
}

void DropDatabaseStatement::appendTo(std::string& out) const {
  out += "DROP DATABASE ";
  appendQuotedIdent(out, Name);
}

void CreateUserStatement::appendTo(std::string& out) const {
  out += "CREATE USER ";
  appendQuotedIdent(out, Name);
  out += " WITH PASSWORD ";
  // The placeholder is written whatever the password is, so statements differing only in password
  // have the same text.
  out += kRedacted;
  if (Admin) out += " WITH ALL PRIVILEGES";
}

void DropUserStatement::appendTo(std::string& out) const {
  out += "DROP USER ";
  appendQuotedIdent(out, Name);
}

void SetPasswordUserStatement::appendTo(std::string& out) const {
  out += "SET PASSWORD FOR ";
  appendQuotedIdent(out, Name);
  out += " = ";
  out += kRedacted;
}

namespace {

// The verb and toOrFrom must bring their own spaces, as in "GRANT " and " TO ", because none are
// added around them here; only ON is padded in this function.
void appendPrivilegeOn(std::string& out, std::string_view verb, Privilege privilege, const std::string& on,
                       std::string_view toOrFrom, const std::string& user) {
  out += verb;
  out += toString(privilege);
  out += " ON ";
  appendQuotedIdent(out, on);
  out += toOrFrom;
  appendQuotedIdent(out, user);
}

}  // namespace

void GrantStatement::appendTo(std::string& out) const { appendPrivilegeOn(out, "GRANT ", Privilege, On, " TO ", User); }

void GrantAdminStatement::appendTo(std::string& out) const {
  // The privilege is fixed text, since the parser builds this statement only after ALL. PRIVILEGES
  // is written out even if the input left it off.
  out += "GRANT ALL PRIVILEGES TO ";
  appendQuotedIdent(out, User);
}

void RevokeStatement::appendTo(std::string& out) const {
  appendPrivilegeOn(out, "REVOKE ", Privilege, On, " FROM ", User);
}

void RevokeAdminStatement::appendTo(std::string& out) const {
  out += "REVOKE ALL PRIVILEGES FROM ";
  appendQuotedIdent(out, User);
}

void KillQueryStatement::appendTo(std::string& out) const {
  fmt::format_to(std::back_inserter(out), "KILL QUERY {}", QueryID);
  // An empty Host stands for a statement without ON, so printing it must not add the clause.
  if (!Host.empty()) {
    out += " ON ";
    appendQuotedIdent(out, Host);
  }
}

void DropShardStatement::appendTo(std::string& out) const { fmt::format_to(std::back_inserter(out), "DROP SHARD {}", ID); }

void ShowGrantsForUserStatement::appendTo(std::string& out) const {
  out += "SHOW GRANTS FOR ";
  appendQuotedIdent(out, Name);
}

}  // namespace korvand::korvanql
