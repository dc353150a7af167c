// The statement keyword tree and the one built for the language. The order
// in which Language is filled is the order of every node's expected list.
#include "korvanql/parse_tree.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "korvanql/admin_statements.h"
#include "korvanql/parser.h"
#include "korvanql/policy_statements.h"
#include "korvanql/schema_statements.h"
#include "korvanql/show_system_statements.h"

namespace korvand::korvanql {

namespace {

// Building a tree wrongly is a programming error, so the process ends instead of returning a
// Result. The death tests match this text on stderr.
[[noreturn]] void conflict(Token tok) {
  std::fprintf(stderr, "conflict for token %s\n", std::string(toString(tok)).c_str());
  std::abort();
}

}  // namespace

// Returns the existing node or adds one, so repeated Group calls for one path share a node and its
// keyword enters Keys only once. Nodes live on the heap behind unique_ptr, so returned references
// stay valid while further tokens are added.
ParseTree& ParseTree::child(Token tok) {
  if (auto found = Tokens.find(tok); found != Tokens.end()) return *found->second;
  // A token may be a handler or a child of a node, not both. Parse looks in Tokens first, so a
  // child added here would hide the handler.
  if (Handlers.contains(tok)) conflict(tok);
  // The map entry starts as a null pointer and is filled through the reference on the next line.
  auto& node = Tokens[tok];
  node = std::make_unique<ParseTree>();
  Keys.emplace_back(toString(tok));
  return *node;
}

// Stricter than child: adding the same handler token twice is a conflict as well. The check comes
// before both changes, so Keys gains one entry per accepted token.
void ParseTree::Handle(Token tok, StatementHandler fn) {
  if (Tokens.contains(tok) || Handlers.contains(tok)) conflict(tok);
  Handlers[tok] = fn;
  Keys.emplace_back(toString(tok));
}

// Walks down one node per keyword and does no backtracking. For SHOW TAG KEYS it moves from the
// root to the SHOW node, then to the TAG node, where KEYS is found among the handlers. The handler
// therefore starts reading right after the last keyword of its path.
Result<std::unique_ptr<Statement>> ParseTree::Parse(Parser& p) const {
  const ParseTree* node = this;
  for (;;) {
    const ScannedToken t = p.ScanIgnoreWhitespace();
    if (auto child = node->Tokens.find(t.tok); child != node->Tokens.end()) {
      node = child->second.get();
      continue;
    }
    if (auto handler = node->Handlers.find(t.tok); handler != node->Handlers.end()) return handler->second(p);
    // The token that fits nowhere is reported at its own position, with the keywords of the node
    // reached so far and not those of the root.
    return fail(newParseError(tokstr(t.tok, t.lit), node->Keys, t.pos).toError());
  }
}

// Copies the nodes recursively; the handlers are plain function pointers and can simply be copied.
// Keys is copied as a whole because Tokens iterates in token order, which need not be the order in
// which the keywords were added.
std::unique_ptr<ParseTree> ParseTree::Clone() const {
  auto copy = std::make_unique<ParseTree>();
  copy->Handlers = Handlers;
  for (const auto& [tok, child] : Tokens) copy->Tokens[tok] = child->Clone();
  copy->Keys = Keys;
  return copy;
}

// ---- The language ---------------------------------------------------------------

namespace {

// StatementHandler is a plain function pointer and cannot capture anything, so the flag is a
// template argument and each value gives a function of its own.
template <bool kExact>
Result<std::unique_ptr<Statement>> measurementCardinality(Parser& p) {
  return p.parseShowMeasurementCardinalityStatement(kExact);
}

// For statements that are complete with their last keyword. Nothing more is read, so whatever
// follows is left to the caller; ParseQuery then insists on a semicolon or the end.
template <typename T>
Result<std::unique_ptr<Statement>> newStatement(Parser&) {
  return std::make_unique<T>();
}

// A handler from a parse method that returns a concrete statement type.
template <auto Method>
Result<std::unique_ptr<Statement>> by(Parser& p) {
  // The concrete statement type differs by Method, and a Result of a derived pointer is not the
  // handler's return type, so the error or the owned pointer is rewrapped below.
  auto statement = (p.*Method)();
  if (!statement) return fail(statement.error());
  return std::unique_ptr<Statement>(std::move(*statement));
}

// Needs its own wrapper because the template above calls methods without arguments.
Result<std::unique_ptr<Statement>> selectStatement(Parser& p) {
  auto statement = p.parseSelectStatement(targetRequirement::targetNotRequired);
  if (!statement) return fail(statement.error());
  return std::unique_ptr<Statement>(std::move(*statement));
}

// Keep the order of these calls when editing: it shows up word for word in the "expected" part of
// error messages.
void buildLanguage(ParseTree& root) {
  using T = Token;
  root.Handle(T::SELECT, selectStatement);
  root.Handle(T::DELETE, by<&Parser::parseDeleteStatement>);

  root.Group(T::SHOW).With([](ParseTree& show) {
    show.Group(T::CONTINUOUS).Handle(T::QUERIES, newStatement<ShowContinuousQueriesStatement>);
    show.Handle(T::DATABASES, newStatement<ShowDatabasesStatement>);
    show.Handle(T::DIAGNOSTICS, by<&Parser::parseShowDiagnosticsStatement>);
    show.Group(T::FIELD).With([](ParseTree& field) {
      // KEY and KEYS are separate tokens, so singular and plural lead to different parsers without
      // any lookahead.
      field.Handle(T::KEY, by<&Parser::parseShowFieldKeyCardinalityStatement>);
      field.Handle(T::KEYS, by<&Parser::parseShowFieldKeysStatement>);
    });
    show.Group(T::GRANTS).Handle(T::FOR, by<&Parser::parseGrantsForUserStatement>);
    // The second Group call finds the node made by the first, so both handlers sit side by side.
    // After EXACT the word CARDINALITY is still unread when the handler runs; on the other path it
    // has already been consumed. The flag tells the parser which case it is in.
    show.Group(T::MEASUREMENT).Handle(T::EXACT, measurementCardinality<true>);
    show.Group(T::MEASUREMENT).Handle(T::CARDINALITY, measurementCardinality<false>);
    show.Handle(T::MEASUREMENTS, by<&Parser::parseShowMeasurementsStatement>);
    show.Handle(T::QUERIES, newStatement<ShowQueriesStatement>);
    show.Group(T::RETENTION).Handle(T::POLICIES, by<&Parser::parseShowRetentionPoliciesStatement>);
    show.Handle(T::SERIES, by<&Parser::parseShowSeriesStatement>);
    show.Group(T::SHARD).Handle(T::GROUPS, newStatement<ShowShardGroupsStatement>);
    show.Handle(T::SHARDS, newStatement<ShowShardsStatement>);
    show.Handle(T::STATS, by<&Parser::parseShowStatsStatement>);
    show.Handle(T::SUBSCRIPTIONS, newStatement<ShowSubscriptionsStatement>);
    show.Group(T::TAG).With([](ParseTree& tag) {
      tag.Handle(T::KEY, by<&Parser::parseShowTagKeyCardinalityStatement>);
      tag.Handle(T::KEYS, by<&Parser::parseShowTagKeysStatement>);
      tag.Handle(T::VALUES, by<&Parser::parseShowTagValuesStatement>);
    });
    show.Handle(T::USERS, newStatement<ShowUsersStatement>);
  });

  root.Group(T::CREATE).With([](ParseTree& create) {
    create.Group(T::CONTINUOUS).Handle(T::QUERY, by<&Parser::parseCreateContinuousQueryStatement>);
    create.Handle(T::DATABASE, by<&Parser::parseCreateDatabaseStatement>);
    create.Handle(T::USER, by<&Parser::parseCreateUserStatement>);
    create.Group(T::RETENTION).Handle(T::POLICY, by<&Parser::parseCreateRetentionPolicyStatement>);
    create.Handle(T::SUBSCRIPTION, by<&Parser::parseCreateSubscriptionStatement>);
  });

  root.Group(T::DROP).With([](ParseTree& drop) {
    drop.Group(T::CONTINUOUS).Handle(T::QUERY, by<&Parser::parseDropContinuousQueryStatement>);
    drop.Handle(T::DATABASE, by<&Parser::parseDropDatabaseStatement>);
    drop.Handle(T::MEASUREMENT, by<&Parser::parseDropMeasurementStatement>);
    drop.Group(T::RETENTION).Handle(T::POLICY, by<&Parser::parseDropRetentionPolicyStatement>);
    drop.Handle(T::SERIES, by<&Parser::parseDropSeriesStatement>);
    drop.Handle(T::SHARD, by<&Parser::parseDropShardStatement>);
    drop.Handle(T::SUBSCRIPTION, by<&Parser::parseDropSubscriptionStatement>);
    drop.Handle(T::USER, by<&Parser::parseDropUserStatement>);
  });

  root.Handle(T::EXPLAIN, by<&Parser::parseExplainStatement>);
  root.Handle(T::GRANT, by<&Parser::parseGrantStatement>);
  root.Handle(T::REVOKE, by<&Parser::parseRevokeStatement>);
  // Group with two tokens walks or creates both levels at once, ALTER and then RETENTION below it.
  root.Group(T::ALTER, T::RETENTION).Handle(T::POLICY, by<&Parser::parseAlterRetentionPolicyStatement>);
  root.Group(T::SET, T::PASSWORD).Handle(T::FOR, by<&Parser::parseSetPasswordUserStatement>);
  root.Group(T::KILL).Handle(T::QUERY, by<&Parser::parseKillQueryStatement>);
}

}  // namespace

// Must stay defined above languageBuilt: objects in one source file are initialised in order of
// definition, and filling the tree needs it constructed.
ParseTree Language;

namespace {
// Language is filled during static initialisation, before any parse.
const bool languageBuilt = (buildLanguage(Language), true);
}  // namespace

}  // namespace korvand::korvanql
