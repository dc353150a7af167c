/*
 * Checks header fields, query values, URL parsing, form values, credentials and pattern routing in
 * memory, with no server or socket. Requests are filled in by hand, with setBody standing in for a
 * body off the wire, and routed handlers get a stub writer and report through a captured string.
 * Cases kept in tables print the key that failed.
 */
#include "pkg/httpx/header.h"

#include <gtest/gtest.h>

#include "pkg/httpx/http.h"
#include "pkg/httpx/router.h"

namespace korvand::httpx {
namespace {

// A word starts only after a dash: the underscore in "x_forwarded-for2" is a token character and
// leaves the "f" small. A space or a colon is not one, so those two keys come back untouched.
TEST(CanonicalKey, CapitalisesEachWord) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"zozoruvu-metaindex", "Zozoruvu-Metaindex"}, {"ZozoruVU-MetaIndex", "Zozoruvu-Metaindex"},
      {"content-type", "Content-Type"},             {"X-ZOZORUVU-VERSION", "X-Zozoruvu-Version"},
      {"request-id", "Request-Id"},                 {"bad key", "bad key"},
      {"x_forwarded-for2", "X_forwarded-For2"},     {"x-ok-then:bad", "x-ok-then:bad"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalKey(c.in), c.want) << c.in;
}

// Both spellings add to one field, so get gives the earlier "gzip" and values holds two entries
// until set leaves only "br".
TEST(Header, SetReplacesAndAddAppends) {
  Header h;
  h.add("accept-encoding", "gzip");
  h.add("Accept-Encoding", "deflate");
  EXPECT_EQ(h.get("ACCEPT-ENCODING"), "gzip");
  EXPECT_EQ(h.values("accept-encoding").size(), 2u);
  h.set("accept-encoding", "br");
  EXPECT_EQ(h.values("Accept-Encoding"), std::vector<std::string>{"br"});
  h.del("accept-encoding");
  EXPECT_FALSE(h.has("Accept-Encoding"));
}

// A field is found by any spelling of its key that has the same canonical
// form, and by no other: keys that are not tokens are kept and matched as
// they came, and letters match only letters of the other case.
TEST(Header, LookupsMatchTheCanonicalFormOnly) {
  Header h;
  h.add("x-zozoruvu-version", "1");
  h.add("bad key", "2");
  // The caret is a token character, so this key is folded to "A^b", and a lookup of "A^B" folds to
  // the same.
  h.add("a^b", "3");
  struct Case {
    const char* key;
    const char* want;  // empty: no such field
  } cases[] = {
      {"X-Zozoruvu-Version", "1"}, {"X-ZOZORUVU-VERSION", "1"}, {"x-zozoruvu-version", "1"},
      {"X-Zozoruvu-Versio", ""},   {"X-Zozoruvu-Versionx", ""}, {"bad key", "2"},
      {"Bad Key", ""},             {"BAD KEY", ""},             {"A^B", "3"},
      {"a~b", ""},  // '^' and '~' differ by the bit that is case in letters
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(h.get(c.key), c.want) << c.key;
    EXPECT_EQ(h.has(c.key), *c.want != '\0') << c.key;
  }
  h.del("x-ZOZORUVU-version");
  // The space keeps this key from being folded, so it names no stored field and "bad key"
  // survives.
  h.del("bad KEY");
  EXPECT_FALSE(h.has("X-Zozoruvu-Version"));
  EXPECT_EQ(h.get("bad key"), "2");
}

TEST(Values, EncodeOrdersByNameAndEscapes) {
  auto [v, err] = parseQuery("u=alice&p=s%20ecret&a=1&a=2");
  ASSERT_FALSE(err);
  // Replaces the decoded "s ecret"; the brackets are escaped as %5B and %5D, and u, though parsed
  // first, is encoded last.
  v.set("p", "[REDACTED]");
  EXPECT_EQ(v.encode(), "a=1&a=2&p=%5BREDACTED%5D&u=alice");
  EXPECT_EQ(v.get("a"), "1");
}

// The bad pair costs only itself: parsing goes on to b.
TEST(Values, BadEscapeIsReportedAndSkipped) {
  auto [v, err] = parseQuery("a=%zz&b=2");
  EXPECT_EQ(err.text(), "invalid URL escape \"%zz\"");
  EXPECT_FALSE(v.has("a"));
  EXPECT_EQ(v.get("b"), "2");
}

TEST(URL, ParseAndResolve) {
  auto u = parseURL("https://[::1]:8091/execute?index=3");
  ASSERT_TRUE(u) << u.error().text();
  EXPECT_EQ(u->host, "[::1]:8091");
  EXPECT_EQ(u->hostName(), "::1");
  EXPECT_EQ(u->target, "/execute?index=3");
  auto plain = parseURL("http://example:80");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->target, "/");
  EXPECT_EQ(parseURL("ftp://x/").error().text(), "parse \"ftp://x/\": unsupported protocol scheme \"ftp\"");
  // A leading slash replaces path and query together, so index=3 is gone.
  auto r = resolveReference(*u, "/join");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->string(), "https://[::1]:8091/join");
  auto other = resolveReference(*u, "http://other:1/x");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->string(), "http://other:1/x");
}

TEST(Request, FormTakesBodyValuesFirst) {
  Request r;
  r.method = "POST";
  r.rawQuery = "name=fromquery&only=q";
  r.header.set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  r.setBody("name=frombody");
  EXPECT_EQ(r.formValue("name"), "frombody");
  EXPECT_EQ(r.formValue("only"), "q");
  // The body is still set, but a GET's form is taken from the query alone.
  r.method = "GET";
  EXPECT_EQ(r.formValue("name"), "fromquery");
}

// Only the first colon separates name from password, so the password keeps its own.
TEST(Request, BasicAuth) {
  Request r;
  r.header.set("Authorization", "Basic YWxpY2U6cGE6c3M=");  // alice:pa:ss
  auto creds = r.basicAuth();
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->first, "alice");
  EXPECT_EQ(creds->second, "pa:ss");
  r.header.set("Authorization", "Basic !!!");
  EXPECT_FALSE(r.basicAuth());
  r.header.set("Authorization", "Bearer abc");
  EXPECT_FALSE(r.basicAuth());
}

TEST(PatternRouter, CapturesSegments) {
  PatternRouter router;
  std::string seen;
  router.handle("GET", "/acl/grants/{id}", [&](Request&, ResponseWriter&, const PathVars& vars) {
    seen = vars.at("id");
  });
  router.handle("GET", "/acl/grants", [&](Request&, ResponseWriter&, const PathVars&) { seen = "list"; });
  struct NullWriter : ResponseWriter {
    Header h;
    Header& header() override { return h; }
    void writeHeader(int) override {}
    void write(std::string_view) override {}
  } w;
  Request r;
  r.method = "GET";
  r.path = "/acl/grants/3";
  EXPECT_TRUE(router.serve(r, w));
  EXPECT_EQ(seen, "3");
  r.path = "/acl/grants";
  EXPECT_TRUE(router.serve(r, w));
  EXPECT_EQ(seen, "list");
  // The trailing slash leaves an empty segment, which {id} does not capture, and the literal route
  // does not match it either.
  r.path = "/acl/grants/";
  EXPECT_FALSE(router.serve(r, w));
  r.method = "DELETE";
  r.path = "/acl/grants/3";
  EXPECT_FALSE(router.serve(r, w));
  // Looks at the path alone, so a known path is told apart from a method it has no route for.
  EXPECT_TRUE(router.matchesPath("/acl/grants/3"));
}

}  // namespace
}  // namespace korvand::httpx
