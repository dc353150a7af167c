// Parsing, canonical text and privileges of the retention-policy,
// continuous-query, subscription and deletion statements.
#include "korvanql/policy_statements.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "korvanql/parser.h"
#include "korvanql/scanner.h"

namespace korvand::korvanql {

namespace {

// CREATE and ALTER pass the same bounds to ParseInt, so both accept exactly 1 to this value and
// refuse a replication of 0.
constexpr int64_t kMaxReplication = 2147483647;

}  // namespace

// ---- Retention policies ------------------------------------------------------------

// After SHARD: DURATION and a duration other than INF.
Result<int64_t> Parser::parseShardDuration() {
  if (Error err = parseTokens({Token::DURATION})) return fail(err);
  const ScannedToken t = ScanIgnoreWhitespace();
  // INF has to be caught before ParseDuration, which would turn it into 0. CREATE's canonical text
  // leaves out a shard duration of 0, so the INF would silently disappear.
  if (t.tok == Token::INF) return fail(errorAt("invalid duration INF for shard duration", t.pos));
  // The token was read only to look at it; ParseDuration must see it again.
  Unscan();
  return ParseDuration();
}

// "name ON db", the head of several statements.
Error Parser::parseNameOnDatabase(std::string& name, std::string& database) {
  // Both outputs are filled as soon as they are read, so after an error name may be set while
  // database is not. Callers drop the whole statement in that case.
  auto n = ParseIdent();
  if (!n) return n.error();
  name = std::move(*n);
  if (Error err = parseTokens({Token::ON})) return err;
  auto db = ParseIdent();
  if (!db) return db.error();
  database = std::move(*db);
  return {};
}

// DURATION and REPLICATION are required and come in this order; SHARD DURATION and DEFAULT are
// optional, also in this order. With "DEFAULT SHARD DURATION 1h" the statement ends after DEFAULT
// and SHARD is left unread for whoever reads next.
Result<std::unique_ptr<CreateRetentionPolicyStatement>> Parser::parseCreateRetentionPolicyStatement() {
  auto stmt = std::make_unique<CreateRetentionPolicyStatement>();
  if (Error err = parseNameOnDatabase(stmt->Name, stmt->Database)) return fail(err);
  if (Error err = parseTokens({Token::DURATION})) return fail(err);
  auto d = ParseDuration();
  if (!d) return fail(d.error());
  stmt->Duration = *d;
  if (Error err = parseTokens({Token::REPLICATION})) return fail(err);
  auto n = ParseInt(1, kMaxReplication);
  if (!n) return fail(n.error());
  stmt->Replication = *n;
  // An optional clause is recognised by its first token alone. A token that does not match must be
  // given back, or the check for DEFAULT, or the caller, would miss it.
  if (ScanIgnoreWhitespace().tok == Token::SHARD) {
    auto s = parseShardDuration();
    if (!s) return fail(s.error());
    stmt->ShardGroupDuration = *s;
  } else {
    Unscan();
  }
  if (ScanIgnoreWhitespace().tok == Token::DEFAULT) {
    stmt->Default = true;
  } else {
    Unscan();
  }
  return stmt;
}

// Unlike in CREATE, the options may come in any order, each at most once, and at least one is
// required.
Result<std::unique_ptr<AlterRetentionPolicyStatement>> Parser::parseAlterRetentionPolicyStatement() {
  auto stmt = std::make_unique<AlterRetentionPolicyStatement>();
  const ScannedToken name = ScanIgnoreWhitespace();
  // DEFAULT is a keyword token, so ParseIdent would refuse it as a name. Here it names the policy
  // called default; the same word after the database name is the option, as in ALTER RETENTION
  // POLICY default ON db DEFAULT.
  if (name.tok == Token::DEFAULT) {
    stmt->Name = "default";
  } else if (name.tok == Token::IDENT) {
    stmt->Name = name.lit;
  } else {
    return fail(foundExpected(name, {"identifier"}));
  }
  if (Error err = parseTokens({Token::ON})) return fail(err);
  auto db = ParseIdent();
  if (!db) return fail(db.error());
  stmt->Database = std::move(*db);

  std::set<Token> seen;
  for (;;) {
    const ScannedToken t = ScanIgnoreWhitespace();
    // The set only ever holds option keywords, because any other token leaves the function in the
    // default branch. "DURATION 1h DURATION 2h" therefore fails at the second DURATION, before its
    // value is read.
    if (seen.contains(t.tok)) {
      return fail(errorAt(fmt::format("found duplicate {} option", toString(t.tok)), t.pos));
    }
    switch (t.tok) {
      case Token::DEFAULT:
        stmt->Default = true;
        break;
      case Token::DURATION: {
        auto d = ParseDuration();
        if (!d) return fail(d.error());
        // An INF is stored as a present 0, which differs from a duration that was not given:
        // appendTo tests for presence, not for a positive value.
        stmt->Duration = *d;
        break;
      }
      case Token::REPLICATION: {
        auto n = ParseInt(1, kMaxReplication);
        if (!n) return fail(n.error());
        stmt->Replication = *n;
        break;
      }
      case Token::SHARD: {
        auto s = parseShardDuration();
        if (!s) return fail(s.error());
        stmt->ShardGroupDuration = *s;
        break;
      }
      default:
        // The first token that is no option ends the statement. It is given back for the caller
        // once an option has been read; before that it is the error.
        if (!seen.empty()) {
          Unscan();
          return stmt;
        }
        return fail(foundExpected(t, {"DURATION", "REPLICATION", "SHARD", "DEFAULT"}));
    }
    seen.insert(t.tok);
  }
}

Result<std::unique_ptr<DropRetentionPolicyStatement>> Parser::parseDropRetentionPolicyStatement() {
  auto stmt = std::make_unique<DropRetentionPolicyStatement>();
  if (Error err = parseNameOnDatabase(stmt->Name, stmt->Database)) return fail(err);
  return stmt;
}

void CreateRetentionPolicyStatement::appendTo(std::string& out) const {
  out += "CREATE RETENTION POLICY ";
  appendQuotedIdent(out, Name);
  out += " ON ";
  appendQuotedIdent(out, Database);
  out += " DURATION ";
  out += FormatDuration(Duration);
  out += " REPLICATION ";
  out += std::to_string(Replication);
  // 0 stands for no SHARD clause. The policy duration above is printed even when it is 0, because
  // its clause is required when the text is parsed.
  if (ShardGroupDuration > 0) {
    out += " SHARD DURATION ";
    out += FormatDuration(ShardGroupDuration);
  }
  if (Default) out += " DEFAULT";
}

void AlterRetentionPolicyStatement::appendTo(std::string& out) const {
  out += "ALTER RETENTION POLICY ";
  appendQuotedIdent(out, Name);
  out += " ON ";
  appendQuotedIdent(out, Database);
  // Options print in this fixed order, whatever order the text gave them in, so equal statements
  // have equal canonical text.
  if (Duration) {
    out += " DURATION ";
    out += FormatDuration(*Duration);
  }
  if (Replication) {
    out += " REPLICATION ";
    out += std::to_string(*Replication);
  }
  if (ShardGroupDuration) {
    out += " SHARD DURATION ";
    out += FormatDuration(*ShardGroupDuration);
  }
  if (Default) out += " DEFAULT";
}

void DropRetentionPolicyStatement::appendTo(std::string& out) const {
  out += "DROP RETENTION POLICY ";
  appendQuotedIdent(out, Name);
  out += " ON ";
  appendQuotedIdent(out, Database);
}

// ---- Continuous queries ------------------------------------------------------------

// One RESAMPLE part: `keyword` and a duration token (neither INF nor an
// integer); 0 when the keyword is not next.
Result<int64_t> Parser::parseResamplePart(Token keyword) {
  if (ScanIgnoreWhitespace().tok != keyword) {
    Unscan();
    return 0;
  }
  const ScannedToken t = ScanIgnoreWhitespace();
  // The member ParseDuration is not used because it accepts INF as 0, and a 0 from this function
  // means that the part is absent.
  if (t.tok != Token::DURATIONVAL) return fail(foundExpected(t, {"duration"}));
  // The qualified name picks the free function that converts text; unqualified, the member that
  // reads a token would be found. Its error has no place in the query, so the token's position is
  // added.
  auto d = korvanql::ParseDuration(t.lit);
  if (!d) return fail(errorAt(d.error().str(), t.pos));
  return *d;
}

// The parts are tried once each, EVERY before FOR. "RESAMPLE FOR 2h" gives {0, 2h}, while in
// "RESAMPLE FOR 2h EVERY 1h" the EVERY stays unread and the caller fails on it, expecting BEGIN.
Result<std::pair<int64_t, int64_t>> Parser::parseResample() {
  auto every = parseResamplePart(Token::EVERY);
  if (!every) return fail(every.error());
  auto forDuration = parseResamplePart(Token::FOR);
  if (!forDuration) return fail(forDuration.error());
  if (*every != 0 || *forDuration != 0) return std::pair{*every, *forDuration};
  // A RESAMPLE without either part is refused, and the error names the token that stands in their
  // place.
  return fail(foundExpected(ScanIgnoreWhitespace(), {"EVERY", "FOR"}));
}

Result<std::unique_ptr<CreateContinuousQueryStatement>> Parser::parseCreateContinuousQueryStatement() {
  auto stmt = std::make_unique<CreateContinuousQueryStatement>();
  if (Error err = parseNameOnDatabase(stmt->Name, stmt->Database)) return fail(err);
  if (ScanIgnoreWhitespace().tok == Token::RESAMPLE) {
    auto resample = parseResample();
    if (!resample) return fail(resample.error());
    stmt->ResampleEvery = resample->first;
    stmt->ResampleFor = resample->second;
  } else {
    Unscan();
  }
  // SELECT is consumed here, so parseSelectStatement starts at the field list. The required target
  // makes INTO mandatory, since a continuous query has to store its result somewhere.
  if (Error err = parseTokens({Token::BEGIN, Token::SELECT})) return fail(err);
  auto source = parseSelectStatement(targetRequirement::targetRequired);
  if (!source) return fail(source.error());
  stmt->Source = std::move(*source);

  // A query that is not raw must group by a time interval other than 0. The failed result is
  // tested first because it holds no interval to compare.
  if (!stmt->Source->IsRawQuery) {
    auto interval = stmt->Source->GroupByInterval();
    if (!interval || *interval == 0) {
      // Steps back over two tokens and reads on to the next one that is not whitespace, so the
      // error points at text near the end of the SELECT that was already read. The pushback gives
      // back at most three tokens in order, which limits how far this can go.
      Unscan();
      Unscan();
      const ScannedToken t = ScanIgnoreWhitespace();
      std::vector<std::string> expected{"GROUP BY time(...)"};
      // When the interval itself could not be worked out, its reason joins the expected list,
      // after the GROUP BY entry.
      if (!interval) expected.push_back(interval.error().str());
      return fail(foundExpected(t, std::move(expected)));
    }
  }
  if (Error err = parseTokens({Token::END})) return fail(err);
  // Comes after END, so syntax errors are reported before this check of the durations against each
  // other, whose own message carries no position.
  if (Error err = stmt->validate()) return fail(err);
  return stmt;
}

Error CreateContinuousQueryStatement::validate() {
  auto interval = Source->GroupByInterval();
  if (!interval) return interval.error();
  if (ResampleFor == 0) return {};
  // The FOR span must cover both the grouping interval and the EVERY period. With time(1h) and
  // EVERY 2h, FOR 90m is refused with a minimum of 2h; without EVERY its value is 0 and the
  // interval alone counts.
  const int64_t minimum = std::max(*interval, ResampleEvery);
  if (ResampleFor < minimum) {
    return errorf("FOR duration must be >= GROUP BY time duration: must be a minimum of {}, got {}",
                  FormatDuration(minimum), FormatDuration(ResampleFor));
  }
  return {};
}

// The order is fixed: read on the query's own database, write on the target's, then read on the
// other sources. A query on a that selects INTO b..m FROM c..x, c..y, a..z needs read a, write b
// and read c.
Result<ExecutionPrivileges> CreateContinuousQueryStatement::RequiredPrivileges() const {
  ExecutionPrivileges out{{false, Database, Privilege::ReadPrivilege}};
  if (Source == nullptr) return out;
  const Measurement* into = Source->Target != nullptr ? Source->Target->Measurement.get() : nullptr;
  if (into != nullptr && !into->Database.empty()) {
    out.push_back({false, into->Database, Privilege::WritePrivilege});
  } else {
    // The query writes into its own database.
    out.push_back({false, Database, Privilege::WritePrivilege});
  }
  // Each other database read, once, in FROM order.
  std::set<std::string_view> listed;
  for (const Measurement* m : Source->Sources.Measurements()) {
    // The insert runs last, so only names that pass the first two tests enter the set, and its
    // result tells whether the name is new. An empty name adds nothing here, as the read on the
    // query's own database is already listed. The set keeps views, not copies, of names held by
    // the measurements.
    if (m->Database.empty() || m->Database == Database || !listed.insert(m->Database).second) continue;
    out.push_back({false, m->Database, Privilege::ReadPrivilege});
  }
  return out;
}

void CreateContinuousQueryStatement::appendTo(std::string& out) const {
  out += fmt::format("CREATE CONTINUOUS QUERY {} ON {} ", QuoteIdent({Name}), QuoteIdent({Database}));
  // RESAMPLE is printed only together with a part, since the parser refuses it alone. Each piece
  // ends with its own blank, so BEGIN can follow directly.
  if (ResampleEvery > 0 || ResampleFor > 0) {
    out += "RESAMPLE ";
    if (ResampleEvery > 0) out += fmt::format("EVERY {} ", FormatDuration(ResampleEvery));
    if (ResampleFor > 0) out += fmt::format("FOR {} ", FormatDuration(ResampleFor));
  }
  out += "BEGIN ";
  if (Source != nullptr) Source->appendTo(out);
  out += " END";
}

Result<std::unique_ptr<DropContinuousQueryStatement>> Parser::parseDropContinuousQueryStatement() {
  auto stmt = std::make_unique<DropContinuousQueryStatement>();
  if (Error err = parseNameOnDatabase(stmt->Name, stmt->Database)) return fail(err);
  return stmt;
}

void DropContinuousQueryStatement::appendTo(std::string& out) const {
  out += fmt::format("DROP CONTINUOUS QUERY {} ON {}", QuoteIdent({Name}), QuoteIdent({Database}));
}

// ---- Subscriptions -------------------------------------------------------------------

// "name ON db.rp"; the dot follows the database name at once.
Error Parser::parseSubscriptionHead(std::string& name, std::string& database, std::string& rp) {
  if (Error err = parseNameOnDatabase(name, database)) return err;
  // Scan, unlike ScanIgnoreWhitespace, returns a blank as a token, so "db .rp" fails here. A blank
  // after the dot is accepted, because ParseIdent skips it.
  if (const ScannedToken dot = Scan(); dot.tok != Token::DOT) return foundExpected(dot, {"."});
  auto policy = ParseIdent();
  if (!policy) return policy.error();
  rp = std::move(*policy);
  return {};
}

Result<std::unique_ptr<CreateSubscriptionStatement>> Parser::parseCreateSubscriptionStatement() {
  auto stmt = std::make_unique<CreateSubscriptionStatement>();
  if (Error err = parseSubscriptionHead(stmt->Name, stmt->Database, stmt->RetentionPolicy)) return fail(err);
  if (Error err = parseTokens({Token::DESTINATIONS})) return fail(err);
  const ScannedToken mode = ScanIgnoreWhitespace();
  if (mode.tok != Token::ALL && mode.tok != Token::ANY) return fail(foundExpected(mode, {"ALL", "ANY"}));
  // The mode is kept as the keyword's table text, not as it was typed, so appendTo can print it
  // unchanged.
  stmt->Mode = std::string(toString(mode.tok));
  auto destinations = parseStringList();
  if (!destinations) return fail(destinations.error());
  stmt->Destinations = std::move(*destinations);
  return stmt;
}

Result<std::unique_ptr<DropSubscriptionStatement>> Parser::parseDropSubscriptionStatement() {
  auto stmt = std::make_unique<DropSubscriptionStatement>();
  if (Error err = parseSubscriptionHead(stmt->Name, stmt->Database, stmt->RetentionPolicy)) return fail(err);
  return stmt;
}

void CreateSubscriptionStatement::appendTo(std::string& out) const {
  out += "CREATE SUBSCRIPTION ";
  appendQuotedIdent(out, Name);
  out += " ON ";
  appendQuotedIdent(out, Database);
  out += '.';
  appendQuotedIdent(out, RetentionPolicy);
  out += " DESTINATIONS ";
  out += Mode;
  out += ' ';
  for (std::size_t i = 0; i < Destinations.size(); ++i) {
    // The separator goes before every destination but the first, which gives the comma-separated
    // form that parseStringList reads.
    if (i > 0) out += ", ";
    appendQuotedString(out, Destinations[i]);
  }
}

void DropSubscriptionStatement::appendTo(std::string& out) const {
  out += fmt::format("DROP SUBSCRIPTION {} ON {}.{}", QuoteIdent({Name}), QuoteIdent({Database}),
                     QuoteIdent({RetentionPolicy}));
}

// ---- Deletion ----------------------------------------------------------------------------

void SeriesDeletionStatement::appendWithHead(std::string& out, std::string_view head) const {
  // The head is the statement's leading words. Each clause brings its own leading blank, so one
  // that is absent leaves no gap.
  out += head;
  if (!Sources.empty()) {
    out += " FROM ";
    Sources.appendTo(out);
  }
  if (Condition != nullptr) {
    out += " WHERE ";
    Condition->appendTo(out);
  }
}

// [FROM measurements] [WHERE condition], at least one of them; the
// measurements name neither a database nor a retention policy.
Error Parser::parseSeriesSelection(SeriesDeletionStatement& stmt) {
  Sources& sources = stmt.Sources;
  std::unique_ptr<Expr>& condition = stmt.Condition;
  // The first token is kept after being given back, because the error for a selection with neither
  // clause has to name it.
  const ScannedToken first = ScanIgnoreWhitespace();
  if (first.tok == Token::FROM) {
    // The false refuses subqueries: a deletion names stored measurements, not the result of a
    // query.
    auto list = parseSources(false);
    if (!list) return list.error();
    sources = std::move(*list);
    // The last offending check stands.
    std::string problem;
    for (const Measurement* m : sources.Measurements()) {
      if (!m->Database.empty()) problem = "database not supported";
      if (!m->RetentionPolicy.empty()) problem = "retention policy not supported";
    }
    if (!problem.empty()) return errorAt(std::move(problem), Pos{});
  } else {
    Unscan();
  }
  auto where = parseCondition();
  if (!where) return where.error();
  condition = std::move(*where);
  // Without this check, a bare statement would carry neither a source nor a condition to limit
  // what it deletes. A null condition means that no WHERE was given.
  if (sources.empty() && condition == nullptr) return foundExpected(first, {"FROM", "WHERE"});
  return {};
}

Result<std::unique_ptr<DeleteSeriesStatement>> Parser::parseDeleteStatement() {
  auto stmt = std::make_unique<DeleteSeriesStatement>();
  if (Error err = parseSeriesSelection(*stmt)) return fail(err);
  return stmt;
}

Result<std::unique_ptr<DropSeriesStatement>> Parser::parseDropSeriesStatement() {
  auto stmt = std::make_unique<DropSeriesStatement>();
  if (Error err = parseSeriesSelection(*stmt)) return fail(err);
  return stmt;
}

Result<std::unique_ptr<DropMeasurementStatement>> Parser::parseDropMeasurementStatement() {
  // Only one identifier is read. In "DROP MEASUREMENT db.m" the name is db, and the dot stays
  // unread, where ParseQuery expects a semicolon.
  auto name = ParseIdent();
  if (!name) return fail(name.error());
  auto stmt = std::make_unique<DropMeasurementStatement>();
  stmt->Name = std::move(*name);
  return stmt;
}

void DropMeasurementStatement::appendTo(std::string& out) const {
  out += "DROP MEASUREMENT ";
  appendQuotedIdent(out, Name);
}

}  // namespace korvand::korvanql
