// Parsing and canonical text of the SHOW statements on the system's state.
#include "korvanql/show_system_statements.h"

#include <utility>

#include "korvanql/parser.h"
#include "korvanql/scanner.h"

namespace korvand::korvanql {

namespace {

// An optional "FOR 'module'".
Result<std::string> parseModule(Parser& p) {
  // The token after the statement's keywords decides. Any token other than FOR is put back, so
  // that whatever reads on from here still sees it, and the empty string stands for no module.
  if (p.ScanIgnoreWhitespace().tok != Token::FOR) {
    p.Unscan();
    return std::string();
  }
  return p.parseString();
}

// The module is written only when there is one, so SHOW STATS stays bare, while a module named
// indexer gives SHOW STATS FOR 'indexer'.
void appendModule(std::string& out, std::string_view statement, const std::string& module) {
  out += statement;
  if (module.empty()) return;
  out += " FOR ";
  appendQuotedString(out, module);
}

}  // namespace

Result<std::unique_ptr<ShowRetentionPoliciesStatement>> Parser::parseShowRetentionPoliciesStatement() {
  auto stmt = std::make_unique<ShowRetentionPoliciesStatement>();
  if (ScanIgnoreWhitespace().tok != Token::ON) {
    // ON is optional, and the token read in its place belongs to whatever follows the statement.
    Unscan();
    return stmt;
  }
  // Once ON has been read, a name is required, and its parse error becomes the statement's.
  auto db = ParseIdent();
  if (!db) return fail(db.error());
  stmt->Database = std::move(*db);
  return stmt;
}

Result<std::unique_ptr<ShowStatsStatement>> Parser::parseShowStatsStatement() {
  auto module = parseModule(*this);
  if (!module) return fail(module.error());
  auto stmt = std::make_unique<ShowStatsStatement>();
  stmt->Module = std::move(*module);
  return stmt;
}

Result<std::unique_ptr<ShowDiagnosticsStatement>> Parser::parseShowDiagnosticsStatement() {
  auto module = parseModule(*this);
  if (!module) return fail(module.error());
  auto stmt = std::make_unique<ShowDiagnosticsStatement>();
  stmt->Module = std::move(*module);
  return stmt;
}

void ShowRetentionPoliciesStatement::appendTo(std::string& out) const {
  out += "SHOW RETENTION POLICIES";
  // An empty name is how the parser records a missing ON, so the clause is left out again.
  if (Database.empty()) return;
  out += " ON ";
  appendQuotedIdent(out, Database);
}

void ShowStatsStatement::appendTo(std::string& out) const { appendModule(out, "SHOW STATS", Module); }

void ShowDiagnosticsStatement::appendTo(std::string& out) const { appendModule(out, "SHOW DIAGNOSTICS", Module); }

}  // namespace korvand::korvanql
