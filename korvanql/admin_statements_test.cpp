/*
 * Parses administrative and SHOW system statements from text and checks what comes out: the
 * canonical text or the exact error, the parsed members and the privileges required. The tables
 * pair an input with the text expected, and checkRows goes through them; parseOne yields an
 * Outcome that holds either a statement or an error, and as views its statement as a concrete
 * type. The checks on members come after the tables because a canonical text alone does not show
 * which type or value was stored. Password statements have a test of their own, which searches
 * both texts and errors for the secret.
 */
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "korvanql/admin_statements.h"
#include "korvanql/parser.h"
#include "korvanql/show_system_statements.h"
#include "korvanql/testing/statements.h"

namespace korvand::korvanql {
namespace {

using testing::as;
using testing::checkRows;
using testing::Outcome;
using testing::parseOne;
using testing::privileges;

// ---- Administrative statements ---------------------------------------------------

TEST(AdminStatements, PrivilegeStatements) {
  // A third value of true marks the second text as an error message and not a canonical text.
  // Positions count characters from 1: in GRANT READ TO bob the word TO starts at char 12. READ
  // and WRITE need a database, so ON is the sole word expected after them, while ALL may also go
  // straight to TO or FROM and then becomes the admin form.
  checkRows({
      {"GRANT ALL ON mydb TO bob", "GRANT ALL PRIVILEGES ON mydb TO bob"},
      {"grant all privileges to bob", "GRANT ALL PRIVILEGES TO bob"},
      {"GRANT ALL TO bob", "GRANT ALL PRIVILEGES TO bob"},
      {"GRANT READ ON \"my db\" TO \"user\"", "GRANT READ ON \"my db\" TO \"user\""},
      {"GRANT WRITE ON db TO bob", "GRANT WRITE ON db TO bob"},
      {"REVOKE READ ON mydb FROM bob", "REVOKE READ ON mydb FROM bob"},
      {"REVOKE ALL PRIVILEGES ON mydb FROM bob", "REVOKE ALL PRIVILEGES ON mydb FROM bob"},
      {"REVOKE ALL FROM bob", "REVOKE ALL PRIVILEGES FROM bob"},
      {"GRANT READ TO bob", "found TO, expected ON at line 1, char 12", true},
      {"REVOKE ALL bob", "found bob, expected ON, FROM at line 1, char 12", true},
      {"GRANT ALL bob", "found bob, expected ON, TO at line 1, char 11", true},
      {"REVOKE WRITE FROM bob", "found FROM, expected ON at line 1, char 14", true},
      {"GRANT ALL ON db FROM bob", "found FROM, expected TO at line 1, char 17", true},
      {"REVOKE READ ON db TO bob", "found TO, expected FROM at line 1, char 19", true},
      {"GRANT NONE ON db TO bob", "found NONE, expected READ, WRITE, ALL [PRIVILEGES] at line 1, char 7", true},
      {"GRANT READ ON 5 TO bob", "found 5, expected identifier at line 1, char 15", true},
  });
  // ALL without the word PRIVILEGES gives the same privilege as the long form, and the database
  // after ON is what DefaultDatabase reports.
  const Outcome grant = parseOne("GRANT ALL ON mydb TO bob");
  EXPECT_EQ(as<GrantStatement>(grant).Privilege, Privilege::AllPrivileges);
  EXPECT_EQ(as<GrantStatement>(grant).DefaultDatabase(), "mydb");
  const Outcome revoke = parseOne("REVOKE READ ON mydb FROM bob");
  EXPECT_EQ(as<RevokeStatement>(revoke).Privilege, Privilege::ReadPrivilege);
  EXPECT_EQ(as<RevokeStatement>(revoke).DefaultDatabase(), "mydb");
  // Without ON the same leading words produce a different type, one that holds a user and no
  // privilege or database.
  EXPECT_EQ(as<GrantAdminStatement>(parseOne("GRANT ALL TO bob")).User, "bob");
  EXPECT_EQ(as<RevokeAdminStatement>(parseOne("REVOKE ALL FROM bob")).User, "bob");
  // The admin forms name no database.
  EXPECT_EQ(dynamic_cast<const HasDefaultDatabase*>(parseOne("GRANT ALL TO bob").statement.get()), nullptr);
}

// Covers the WITH options, which follow one another as DURATION, REPLICATION, SHARD DURATION and
// NAME. An option that comes again, or after a later one, ends the statement as far as the parser
// is concerned, so the error asks for a semicolon.
TEST(AdminStatements, CreateDatabase) {
  // The end of the input is reported two places past the last character here: CREATE DATABASE db
  // WITH is 23 characters long and gives char 25. Durations print in hours, minutes and seconds
  // whatever unit was typed, so 7d becomes 168h0m0s and 90s becomes 1m30s. INF is kept as 0, which
  // prints as 0s for DURATION but as nothing for SHARD DURATION, where 0 also stands for an option
  // that was not given. The replication factor may be as large as 2^31 - 1.
  checkRows({
      {"CREATE DATABASE db", "CREATE DATABASE db"},
      {"CREATE DATABASE \"db-1\"", "CREATE DATABASE \"db-1\""},
      {"CREATE DATABASE db WITH", "found EOF, expected DURATION, NAME, REPLICATION, SHARD at line 1, char 25", true},
      {"CREATE DATABASE db WITH REPLICATION 0", "invalid value 0: must be 1 <= n <= 2147483647 at line 1, char 37",
       true},
      {"CREATE DATABASE db WITH SHARD 1h", "found 1h, expected DURATION at line 1, char 31", true},
      {"CREATE DATABASE db WITH NAME rp DURATION 1h", "found DURATION, expected ; at line 1, char 33", true},
      {"CREATE DATABASE db WITH DURATION 1h DURATION 2h", "found DURATION, expected ; at line 1, char 37", true},
      {"CREATE DATABASE db WITH DURATION 1x", "invalid duration at line 1, char 34", true},
      {"CREATE DATABASE db WITH DURATION 1h REPLICATION 2 SHARD DURATION 30m NAME rp",
       "CREATE DATABASE db WITH DURATION 1h0m0s REPLICATION 2 SHARD DURATION 30m0s NAME rp"},
      {"create database db with duration 7d", "CREATE DATABASE db WITH DURATION 168h0m0s"},
      {"CREATE DATABASE db WITH DURATION 90s", "CREATE DATABASE db WITH DURATION 1m30s"},
      {"CREATE DATABASE db WITH DURATION INF", "CREATE DATABASE db WITH DURATION 0s"},
      // A WITH clause whose only option prints nothing does not read back.
      {"CREATE DATABASE db WITH SHARD DURATION INF", "CREATE DATABASE db WITH", false, false},
      {"CREATE DATABASE db WITH REPLICATION 2147483647", "CREATE DATABASE db WITH REPLICATION 2147483647"},
      {"CREATE DATABASE db WITH NAME \"rp 1\"", "CREATE DATABASE db WITH NAME \"rp 1\""},
      {"CREATE DATABASE database", "found DATABASE, expected identifier at line 1, char 17", true},
  });
  const Outcome all = parseOne("CREATE DATABASE db WITH DURATION 1h REPLICATION 2 SHARD DURATION 30m NAME rp");
  const auto& db = as<CreateDatabaseStatement>(all);
  EXPECT_TRUE(db.RetentionPolicyCreate);
  // Durations are held in nanoseconds: 1h is 3600 seconds times 10^9.
  EXPECT_EQ(db.RetentionPolicyDuration, std::optional<int64_t>(3600000000000));
  EXPECT_EQ(db.RetentionPolicyReplication, std::optional<int64_t>(2));
  // 30m is 1800 seconds times 10^9.
  EXPECT_EQ(db.RetentionPolicyShardGroupDuration, 1800000000000);
  EXPECT_EQ(db.RetentionPolicyName, "rp");

  const auto& plain = as<CreateDatabaseStatement>(parseOne("CREATE DATABASE db"));
  EXPECT_FALSE(plain.RetentionPolicyCreate);
  EXPECT_FALSE(plain.RetentionPolicyDuration.has_value());
  EXPECT_FALSE(plain.RetentionPolicyReplication.has_value());
  const auto& inf = as<CreateDatabaseStatement>(parseOne("CREATE DATABASE db WITH DURATION INF"));
  EXPECT_EQ(inf.RetentionPolicyDuration, std::optional<int64_t>(0));
  const auto& shardInf = as<CreateDatabaseStatement>(parseOne("CREATE DATABASE db WITH SHARD DURATION INF"));
  EXPECT_TRUE(shardInf.RetentionPolicyCreate);
  EXPECT_EQ(shardInf.RetentionPolicyShardGroupDuration, 0);
}

TEST(AdminStatements, CreateDatabaseSpansPrintInHoursMinutesAndSeconds) {
  // Below one second a span prints in a single unit with a fraction, so 1500 ns is 1.5µs and
  // 1500000 ns is 1.5ms. From one second up it uses hours, minutes and seconds, and trailing zeros
  // of the fraction are dropped: 2500000000 ns is 2.5s. A negative span carries one sign in front
  // of the whole text.
  const std::pair<int64_t, const char*> spans[] = {
      {999, "999ns"}, {1500, "1.5µs"}, {1500000, "1.5ms"}, {2500000000, "2.5s"}, {-3600000000000, "-1h0m0s"},
  };
  for (const auto& [ns, text] : spans) {
    // The statement is filled in by hand, so the printer is tested on exact nanosecond counts, a
    // negative one included, without going through the parser.
    CreateDatabaseStatement s;
    s.Name = "db";
    // Marks the WITH clause as given, as a parse of such a statement would; the expected text
    // contains WITH.
    s.RetentionPolicyCreate = true;
    s.RetentionPolicyDuration = ns;
    EXPECT_EQ(s.String(), std::string("CREATE DATABASE db WITH DURATION ") + text);
  }
}

TEST(AdminStatements, UsersPasswordsQueriesAndShards) {
  // Rows with a redacted password end in false, false: the first says the text is no error, the
  // second that it is not expected to read back, since [REDACTED] is not a quoted string. Where a
  // password is due, the token found is hidden whatever its kind, be it a number, a bare word or
  // the end of the input; keywords elsewhere, such as READ after WITH, are still named. Query ids
  // reach 2^64 - 1, and a minus sign is a token of its own, so DROP SHARD -1 fails at the sign.
  // Keywords such as database or drop serve as names when quoted.
  checkRows({
      {"CREATE USER bob WITH PASSWORD 'x' WITH ALL", "found EOF, expected PRIVILEGES at line 1, char 44", true},
      {"CREATE USER bob WITH PASSWORD 'x' WITH ALL PRIVILEGES",
       "CREATE USER bob WITH PASSWORD [REDACTED] WITH ALL PRIVILEGES", false, false},
      {"CREATE USER \"bob smith\" WITH PASSWORD 'x'", "CREATE USER \"bob smith\" WITH PASSWORD [REDACTED]", false, false},
      {"CREATE USER bob PASSWORD 'x'", "found PASSWORD, expected WITH at line 1, char 17", true},
      {"CREATE USER bob WITH 'x'", "found [REDACTED], expected PASSWORD at line 1, char 22", true},
      {"CREATE USER bob WITH PASSWORD 'x' WITH READ", "found READ, expected ALL at line 1, char 40", true},
      {"SET PASSWORD FOR bob = 'x'", "SET PASSWORD FOR bob = [REDACTED]", false, false},
      {"SET PASSWORD FOR bob 'x'", "found [REDACTED], expected = at line 1, char 22", true},
      {"SET PASSWORD FOR bob = 5", "found [REDACTED], expected string at line 1, char 24", true},
      {"SET PASSWORD FOR bob = sekrit", "found [REDACTED], expected string at line 1, char 24", true},
      {"SET PASSWORD FOR bob =", "found [REDACTED], expected string at line 1, char 23", true},
      {"CREATE USER bob WITH PASSWORD sekrit", "found [REDACTED], expected string at line 1, char 31", true},
      {"CREATE USER bob WITH PASSWORD \"sekrit\" WITH ALL PRIVILEGES",
       "found [REDACTED], expected string at line 1, char 31", true},
      {"DROP USER bob", "DROP USER bob"},
      {"DROP USER \"drop\"", "DROP USER \"drop\""},
      {"KILL QUERY abc", "found abc, expected integer at line 1, char 12", true},
      {"KILL QUERY 42 ON node7", "KILL QUERY 42 ON node7"},
      {"KILL QUERY 42 ON \"\"", "KILL QUERY 42"},
      {"KILL QUERY 18446744073709551615", "KILL QUERY 18446744073709551615"},
      {"KILL QUERY 42 ON", "found EOF, expected identifier at line 1, char 18", true},
      {"DROP SHARD 7", "DROP SHARD 7"},
      {"DROP SHARD -1", "found -, expected integer at line 1, char 12", true},
      {"DROP DATABASE database", "found DATABASE, expected identifier at line 1, char 15", true},
      {"DROP DATABASE \"database\"", "DROP DATABASE \"database\""},
      {"SHOW GRANTS FOR bob", "SHOW GRANTS FOR bob"},
      {"SHOW GRANTS FOR", "found EOF, expected identifier at line 1, char 17", true},
      {"SHOW USERS", "SHOW USERS"},
      {"SHOW USERS bob", "found bob, expected ; at line 1, char 12", true},
  });
  const auto& admin = as<CreateUserStatement>(parseOne("CREATE USER bob WITH PASSWORD 'p\\'w' WITH ALL PRIVILEGES"));
  EXPECT_EQ(admin.Name, "bob");
  EXPECT_EQ(admin.Password, "p'w");
  EXPECT_TRUE(admin.Admin);
  const auto& set = as<SetPasswordUserStatement>(parseOne("SET PASSWORD FOR bob = 'pw'"));
  EXPECT_EQ(set.Name, "bob");
  EXPECT_EQ(set.Password, "pw");
  const auto& kill = as<KillQueryStatement>(parseOne("KILL QUERY 42 ON node7"));
  EXPECT_EQ(kill.QueryID, 42U);
  EXPECT_EQ(kill.Host, "node7");
  // An empty quoted host is stored just like a missing ON, which is why the canonical text above
  // drops the clause.
  EXPECT_EQ(as<KillQueryStatement>(parseOne("KILL QUERY 42 ON \"\"")).Host, "");
  EXPECT_EQ(as<DropShardStatement>(parseOne("DROP SHARD 7")).ID, 7U);
}

// Tries the secret in the password's place and in wrong places, as a quoted string, an
// unterminated one, one with a bad escape, a bare word, a quoted identifier and a number with
// letters behind it.
TEST(AdminStatements, PasswordsNeverReachTextsOrErrors) {
  const char* texts[] = {
      "CREATE USER bob WITH PASSWORD 'sekrit'",
      "CREATE USER bob WITH PASSWORD 'sekrit' WITH ALL PRIVILEGES",
      "CREATE USER bob WITH 'sekrit'",
      "CREATE USER bob WITH PASSWORD 'sekrit",
      "CREATE USER bob WITH PASSWORD 'sek\\rit'",
      "CREATE USER bob WITH PASSWORD 'x' WITH 'sekrit'",
      "CREATE USER bob WITH PASSWORD 'x' WITH ALL 'sekrit'",
      "CREATE USER 'sekrit' WITH PASSWORD 'x'",
      "SET PASSWORD FOR bob = 'sekrit'",
      "SET PASSWORD FOR bob 'sekrit'",
      "SET PASSWORD FOR bob = 'sekrit",
      "SET PASSWORD FOR bob = 'sek\\rit'",
      "SET PASSWORD FOR 'sekrit' = 'x'",
      "SET PASSWORD FOR bob = sekrit",
      "CREATE USER bob WITH PASSWORD sekrit WITH ALL PRIVILEGES",
      "CREATE USER bob WITH PASSWORD \"sekrit\"",
      "CREATE USER bob WITH PASSWORD 12345sekrit",
  };
  for (const char* text : texts) {
    const Outcome o = parseOne(text);
    // A text that parses is judged by its canonical form and one that fails by its error, so both
    // ways out are covered by the same checks.
    const std::string shown = o.statement ? o.statement->String() : o.error;
    EXPECT_EQ(shown.find("sekrit"), std::string::npos) << text << " shows " << shown;
    // The inputs with a bad escape spell the secret as sek\rit, which the search for sekrit would
    // miss if the raw text were shown; this looks for their first part.
    EXPECT_EQ(shown.find("sek\\"), std::string::npos) << text << " shows " << shown;
    // The marker must be present as well, so an empty text or an error that leaves out the token
    // found does not pass.
    EXPECT_NE(shown.find("[REDACTED]"), std::string::npos) << text << " shows " << shown;
  }
  // Elsewhere a string found is shown as it is.
  EXPECT_EQ(parseOne("DROP USER 'bob'").error, "found bob, expected identifier at line 1, char 11");
}

// The right comes from the shared base class, which none of the statement types overrides, so a
// new administrative statement belongs in this list too.
TEST(AdminStatements, AllRequireTheAdministratorRight) {
  const char* texts[] = {"CREATE DATABASE db",
                         "CREATE DATABASE db WITH NAME rp",
                         "DROP DATABASE db",
                         "CREATE USER bob WITH PASSWORD 'x'",
                         "DROP USER bob",
                         "SET PASSWORD FOR bob = 'x'",
                         "GRANT READ ON db TO bob",
                         "GRANT ALL TO bob",
                         "REVOKE WRITE ON db FROM bob",
                         "REVOKE ALL FROM bob",
                         "KILL QUERY 1",
                         "DROP SHARD 1",
                         "SHOW GRANTS FOR bob",
                         "SHOW USERS"};
  for (const char* text : texts) {
    const Outcome o = parseOne(text);
    // ASSERT leaves the test at once, which matters because the next check dereferences the
    // statement.
    ASSERT_NE(o.statement, nullptr) << text;
    // The three parts are the admin or user marker, the database and the privilege. The middle one
    // stays empty even for GRANT READ ON db, since the database named there plays no part in the
    // right to run the statement.
    EXPECT_EQ(privileges(*o.statement), "admin//ALL PRIVILEGES") << text;
  }
}

// ---- SHOW system statements -------------------------------------------------------

TEST(ShowSystemStatements, SyntaxAndCanonicalText) {
  // FOR takes a quoted string and not an identifier, so a bare cluster is an error. An empty
  // string counts as no module and the clause disappears from the output. The escape rows check
  // that a quote, a backslash and a newline are escaped again on printing. SHOW CONTINUOUS QUERIES
  // has no ON clause, unlike SHOW RETENTION POLICIES.
  checkRows({
      {"SHOW RETENTION POLICIES", "SHOW RETENTION POLICIES"},
      {"show retention policies on mydb", "SHOW RETENTION POLICIES ON mydb"},
      {"SHOW RETENTION POLICIES ON \"my db\"", "SHOW RETENTION POLICIES ON \"my db\""},
      {"SHOW RETENTION POLICIES ON", "found EOF, expected identifier at line 1, char 28", true},
      {"SHOW STATS", "SHOW STATS"},
      {"SHOW STATS FOR 'cluster'", "SHOW STATS FOR 'cluster'"},
      {"SHOW STATS FOR cluster", "found cluster, expected string at line 1, char 16", true},
      {"SHOW DIAGNOSTICS FOR 42", "found 42, expected string at line 1, char 22", true},
      {"SHOW STATS FOR ''", "SHOW STATS"},
      {"SHOW DIAGNOSTICS", "SHOW DIAGNOSTICS"},
      {"SHOW DIAGNOSTICS FOR 'it\\'s'", "SHOW DIAGNOSTICS FOR 'it\\'s'"},
      {"SHOW DIAGNOSTICS FOR 'a\\\\b\\nc'", "SHOW DIAGNOSTICS FOR 'a\\\\b\\nc'"},
      {"SHOW CONTINUOUS QUERIES", "SHOW CONTINUOUS QUERIES"},
      {"SHOW CONTINUOUS QUERIES ON mydb", "found ON, expected ; at line 1, char 25", true},
      {"SHOW QUERIES", "SHOW QUERIES"},
      {"SHOW SHARD GROUPS", "SHOW SHARD GROUPS"},
      {"SHOW SHARDS", "SHOW SHARDS"},
      {"SHOW DATABASES", "SHOW DATABASES"},
  });
  EXPECT_EQ(as<ShowRetentionPoliciesStatement>(parseOne("show retention policies on mydb")).Database, "mydb");
  // Without ON the default database is the empty string, which is also what the privilege test
  // below shows between its slashes.
  EXPECT_EQ(as<ShowRetentionPoliciesStatement>(parseOne("SHOW RETENTION POLICIES")).DefaultDatabase(), "");
  EXPECT_EQ(as<ShowRetentionPoliciesStatement>(parseOne("SHOW RETENTION POLICIES ON d")).DefaultDatabase(), "d");
  EXPECT_EQ(as<ShowStatsStatement>(parseOne("SHOW STATS FOR 'cluster'")).Module, "cluster");
  EXPECT_EQ(as<ShowDiagnosticsStatement>(parseOne("SHOW DIAGNOSTICS FOR 'it\\'s'")).Module, "it's");
  // These statements are told apart by their dynamic type; SHOW SHARD GROUPS and SHOW SHARDS begin
  // alike and must not end up as the same one.
  EXPECT_NE(dynamic_cast<const ShowShardGroupsStatement*>(parseOne("SHOW SHARD GROUPS").statement.get()), nullptr);
  EXPECT_NE(dynamic_cast<const ShowShardsStatement*>(parseOne("SHOW SHARDS").statement.get()), nullptr);
  EXPECT_NE(dynamic_cast<const ShowDatabasesStatement*>(parseOne("SHOW DATABASES").statement.get()), nullptr);
}

TEST(ShowSystemStatements, Privileges) {
  // The expected texts read as marker, database and privilege. Naming a database with ON fills the
  // middle part, so SHOW RETENTION POLICIES ON mydb needs READ on mydb, whereas without ON the
  // part is empty. SHOW DATABASES is open to a user with no privileges at all.
  const std::pair<const char*, const char*> cases[] = {
      {"SHOW CONTINUOUS QUERIES", "user//READ"},
      {"SHOW DATABASES", "user//NO PRIVILEGES"},
      {"SHOW QUERIES", "user//READ"},
      {"SHOW RETENTION POLICIES", "user//READ"},
      {"SHOW RETENTION POLICIES ON mydb", "user/mydb/READ"},
      {"SHOW STATS", "admin//ALL PRIVILEGES"},
      {"SHOW STATS FOR 'x'", "admin//ALL PRIVILEGES"},
      {"SHOW SHARD GROUPS", "admin//ALL PRIVILEGES"},
      {"SHOW SHARDS", "admin//ALL PRIVILEGES"},
      {"SHOW DIAGNOSTICS", "admin//ALL PRIVILEGES"},
  };
  for (const auto& [text, want] : cases) {
    const Outcome o = parseOne(text);
    // Stops the test before a missing statement would be dereferenced.
    ASSERT_NE(o.statement, nullptr) << text;
    EXPECT_EQ(privileges(*o.statement), want) << text;
  }
}

}  // namespace
}  // namespace korvand::korvanql
