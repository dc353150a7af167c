// Liveness announcements: the record's text forms and rules, the
// "/announce" endpoint through a real server, and gossip exchanges between
// two handlers.
#include <gtest/gtest.h>

#include "meta/errors.h"
#include "meta/httpapi/testing/membership.h"

namespace korvand::meta::httpapi {
namespace {

using namespace std::chrono_literals;
using testing::MemberNode;
using testing::MemberStore;
using testing::errorJSON;
using testing::Reply;

// The odd 5 ns make lost precision visible: a stamped time must print as `07:30:00.000000005Z`,
// and comparisons with whole or half seconds have to allow for them.
const Time kNow = Time::fromCivil({.year = 2026, .month = 12, .day = 16, .hour = 7, .minute = 30, .second = 0,
                                   .nanos = 5});
constexpr int64_t kSecond = 1'000'000'000;

// Fixes the package clock for the test and puts the system clock back after.
class FixedClock : public ::testing::Test {
 protected:
  FixedClock() {
    // The callback takes the lock because nodes under test may read the clock from their server or
    // gossip threads while the test thread calls `advance`.
    setClock([this] {
      std::lock_guard lock(mu_);
      return clock_;
    });
  }
  // The callback captured `this`, so it has to be replaced before `mu_` and `clock_` are gone. A
  // destructor body runs before its members are destroyed, and nodes held by derived fixtures are
  // already gone by then.
  ~FixedClock() override { setClock([] { return Time::now(); }); }
  void advance(int64_t ns) {
    std::lock_guard lock(mu_);
    clock_ = clock_.add(ns);
  }

 private:
  std::mutex mu_;  // guards clock_
  Time clock_ = kNow;
};

// ---- The record ----

using AnnouncementRecord = FixedClock;

// The input differs from the written form on purpose: a key in capitals, a time with an offset, an
// unknown key and context keys out of order. Writing it back must give one fixed form, whatever
// came in.
TEST_F(AnnouncementRecord, JSONKeepsKeyOrderContextAndNestedTables) {
  std::string in =
      R"({"TCPADDR":"d1:8088","httpAddr":"d1:8086","httpScheme":"https","time":"2026-12-16T08:30:00.5+01:00",)"
      R"("nodeType":"data","status":"joined","version":"1.8","unknown":true,)"
      R"("context":{"z":[1,2.5,"<x>"],"gossip":{"m1:8089":{"tcpAddr":"m1:8089","nodeType":"meta"}},"a":{"b":null}}})";
  Announcement a;
  // An `Error` is true when it holds a failure, so `ASSERT_FALSE` on a call here and below means
  // that it succeeded.
  ASSERT_FALSE(a.UnmarshalJSON(in));
  EXPECT_EQ(a.TCPAddr, "d1:8088") << "keys match regardless of case";
  // 08:30:00.5 at +01:00 is 07:30:00.5 in UTC. `kNow` is 07:30:00 plus 5 ns, hence half a second
  // less 5 ns.
  EXPECT_EQ(a.Time, kNow.add(kSecond / 2 - 5));
  ASSERT_TRUE(a.Gossip);
  EXPECT_EQ(a.Gossip->at("m1:8089").NodeType, "meta");
  // The unknown top-level key is dropped, while unknown context keys are kept and sorted around
  // `gossip`. The nested record had two fields but is written with all of them, its unset time as
  // year 1, and `<` and `>` come out as unicode escapes.
  EXPECT_EQ(a.MarshalJSON(),
            R"({"tcpAddr":"d1:8088","httpAddr":"d1:8086","httpScheme":"https","time":"2026-12-16T07:30:00.5Z",)"
            R"("nodeType":"data","status":"joined","context":{"a":{"b":null},"gossip":{"m1:8089":{"tcpAddr":)"
            R"("m1:8089","httpAddr":"","httpScheme":"","time":"0001-01-01T00:00:00Z","nodeType":"meta",)"
            R"("status":"","context":null,"version":""}},"z":[1,2.5,"\u003cx\u003e"]},"version":"1.8"})");

  // A null context counts as none, and a record without one still writes the key, as null.
  Announcement bare;
  ASSERT_FALSE(bare.UnmarshalJSON(R"({"tcpAddr":"x:1","context":null})"));
  EXPECT_FALSE(bare.HasContext);
  EXPECT_TRUE(bare.MarshalJSON().find(R"("context":null)") != std::string::npos);
}

TEST_F(AnnouncementRecord, DecodeFailures) {
  // The last two times leave the four-digit years when converted: the first becomes 23:00 on the
  // last day before year 0, the second 00:59:59 on the first day of year 10000.
  for (const char* in : {"", "[]", R"({"tcpAddr":5})", R"({"time":"yesterday"})", R"({"context":[1]})",
                         R"({"context":{"gossip":{"k":7}}})", R"({"context":{"gossip":[]}})",
                         // In range as written, but not once seen in UTC.
                         R"({"time":"0000-01-01T00:00:00+01:00"})", R"({"time":"9999-12-31T23:59:59-01:00"})"}) {
    Announcement a;
    EXPECT_TRUE(a.UnmarshalJSON(in)) << in;
  }
  // Tables nested in tables end somewhere.
  std::string deep = R"({"tcpAddr":"x:1"})";
  // Each pass wraps the record in one more table, and `}}}` closes the gossip, context and record
  // objects. The test only shows that 20 levels are too many, not where the limit lies.
  for (int i = 0; i < 20; ++i) deep = R"({"tcpAddr":"x:1","context":{"gossip":{"k":)" + deep + "}}}";
  Announcement a;
  EXPECT_TRUE(a.UnmarshalJSON(deep));
}

// `validate` changes the record in place. `mergeAnnouncements` relies on that, since it uses the
// cleaned `TCPAddr` as the table key; without it, one node could fill several entries by varying
// case or blanks.
TEST_F(AnnouncementRecord, ValidateFillsDefaultsAndNormalises) {
  Announcement a;
  a.TCPAddr = "  D1.Example:8088\t";
  a.HTTPAddr = " H:1 ";
  a.NodeType = " DATA";
  ASSERT_FALSE(a.validate());
  EXPECT_EQ(a.TCPAddr, "d1.example:8088");
  EXPECT_EQ(a.HTTPAddr, "h:1");
  EXPECT_EQ(a.NodeType, "data");
  EXPECT_EQ(a.HTTPScheme, "http");
  EXPECT_EQ(a.Version, "unknown");
  EXPECT_EQ(a.Time, kNow) << "stamped with the package clock";

  Announcement b;
  b.NodeType = "data";
  // Blanks alone are trimmed to nothing, so they count as a missing address. The node type is set
  // so that only the address can be at fault.
  b.TCPAddr = "  ";
  EXPECT_TRUE(b.validate().is(ErrAnnouncementAddress));
  Announcement c;
  c.TCPAddr = "x:1";
  EXPECT_TRUE(c.validate().is(ErrAnnouncementNodeType));
  EXPECT_EQ(c.Version, "") << "the version is filled only after both checks pass";
}

// The limit is inclusive: an entry 30 s old is expired under a 30 s limit, and a limit one
// nanosecond longer still keeps it.
TEST_F(AnnouncementRecord, ExpiresExactlyAtItsTimeToLive) {
  Announcement a;
  a.Time = kNow.add(-30 * kSecond);
  EXPECT_TRUE(a.expired(30 * kSecond));
  EXPECT_FALSE(a.expired(30 * kSecond + 1));
}

// Two empty addresses must not match, because `mergeAnnouncements` compares with an empty string
// when no service is set, and announcements may leave out `httpAddr`. A match there would refuse
// them as our own.
TEST(AddressComparison, IgnoresBlanksAndCaseButNeverMatchesEmpty) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"host:1", "host:1", true}, {" HOST:1 ", "host:1", true}, {"host:1", "host:2", false},
      {"", "", false},           {"", "host:1", false},        {"host:1", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(addrEqual(c.a, c.b), c.equal) << c.a << " vs " << c.b;
  Announcement a;
  a.TCPAddr = "d1:8088";
  a.HTTPAddr = "d1:8086";
  // Either address is enough to claim a record, so a node recognises itself whichever of the two
  // fields carries its address.
  EXPECT_TRUE(a.ownedBy("D1:8086"));
  EXPECT_TRUE(a.ownedBy("d1:8088 "));
  EXPECT_FALSE(a.ownedBy("d2:8088"));
}

TEST_F(AnnouncementRecord, LiteralShowsEveryField) {
  Announcement a;
  a.HTTPAddr = "h:1";
  // This must fail, as there is no TCP address. By then the scheme and time have been filled in
  // but not the version, which is the half-filled state that the literal below shows and that
  // `mergeAnnouncements` puts in its error text.
  ASSERT_TRUE(a.validate());
  EXPECT_EQ(a.literal(),
            R"(meta.Announcement{TCPAddr:"", HTTPAddr:"h:1", HTTPScheme:"http", )"
            R"(Time:time.Date(2026, time.December, 16, 7, 30, 0, 5, time.UTC), NodeType:"", Status:"", )"
            R"(Context:map[string]interface {}(nil), Version:""})");
}

// ---- The endpoint ----

class AnnounceEndpoint : public FixedClock {
 protected:
  Reply announce(MemberNode& node, const std::string& body) { return node.send("POST", "/announce", body); }

  // Members are built in this order and destroyed in reverse, so the pool and the store outlive
  // the node that is built on them.
  iopool::IoPool io{1};
  MemberStore store;
  MemberNode meta{store, io};
};

// Only a sender of type `meta` gets a body back; any other type gets 204. The content type is set
// before that choice, so it is present on the empty answer too.
TEST_F(AnnounceEndpoint, ADataNodeIsStoredAndAnswered204) {
  Reply r = announce(meta, R"({"tcpAddr":" D1:8088 ","httpAddr":"d1:8086","nodeType":"data","status":"ok"})");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.header.get("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "");
  // The table is keyed by the normalised address, so ` D1:8088 ` is found under `d1:8088`.
  Announcements table = meta.h().announcements();
  ASSERT_EQ(table.size(), 1u);
  const Announcement& a = table.at("d1:8088");
  EXPECT_EQ(a.Time, kNow) << "an announcement without a time is stamped on arrival";
  EXPECT_EQ(a.Status, "ok");
  EXPECT_EQ(a.Version, "unknown");
}

// Decoding, validation and the own-address check all come before `mergeAnnouncements` touches the
// table, which is why it is still empty after every case here.
TEST_F(AnnounceEndpoint, RefusedAnnouncements) {
  // Our address is refused in either field: `localhost:8089` is this node's raft address, and one
  // case gives it as the HTTP address, with a blank and in capitals.
  struct Case {
    std::string body;
    std::string error;  // empty: the decoder's own text
  } cases[] = {
      {R"({"httpAddr":"d1:8086","nodeType":"data"})", R"(announcement must have non-empty \"addr\" field)"},
      {R"({"tcpAddr":"d1:8088"})", R"(announcement must have non-empty \"nodeType\" field)"},
      {R"({"tcpAddr":"d1:8088","nodeType":"data","httpAddr":" LOCALHOST:8089"})",
       "Cannot accept announcement with our addr"},
      {R"({"tcpAddr":"localhost:8089","nodeType":"meta"})", "Cannot accept announcement with our addr"},
      {"not json", ""},
      {R"({"tcpAddr":"d1:8088","nodeType":"data","time":"noon"})", ""},
  };
  for (const Case& c : cases) {
    Reply r = announce(meta, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    if (c.error.empty()) {
      // `{"error":""}` is 12 characters long, so the size check asks for more than that.
      EXPECT_TRUE(r.body.starts_with(R"({"error":")") && r.body.size() > 12) << r.body;
    } else {
      EXPECT_EQ(r.body, errorJSON(c.error)) << c.body;
    }
  }
  EXPECT_TRUE(meta.h().announcements().empty());

  (void)meta.h().Close();
  // The body is valid, so the refusal comes from the closed check alone, which `serveAnnounce`
  // makes before it reads the body.
  Reply r = announce(meta, R"({"tcpAddr":"d1:8088","nodeType":"data"})");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, errorJSON("server closed"));
}

// The table is bounded: an address longer than any "host:port" is refused,
// and past the count bound the oldest entries go, so that a flood of
// distinct addresses never makes every gossip exchange carry them all.
TEST_F(AnnounceEndpoint, TheTableIsBoundedInAddressesAndCount) {
  // The suffix `:8088` is 5 characters, so `longest` is exactly `kMaxAnnouncedAddress` long and
  // `tooLong` is one more.
  const std::string longest = std::string(kMaxAnnouncedAddress - 5, 'h') + ":8088";
  const std::string tooLong = std::string(kMaxAnnouncedAddress - 4, 'h') + ":8088";
  EXPECT_EQ(announce(meta, R"({"tcpAddr":")" + longest + R"(","nodeType":"data"})").status, 204);
  for (const std::string& body :
       {R"({"tcpAddr":")" + tooLong + R"(","nodeType":"data"})",
        R"({"tcpAddr":"d:1","httpAddr":")" + tooLong + R"(","nodeType":"data"})"}) {
    Reply r = announce(meta, body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, errorJSON("announcement address too long"));
  }
  // The entry itself is valid and only its key is too long. Keys come from the sender and are not
  // covered by `validate`, so the merge has to check them itself. The sender `m2:8089` is not
  // stored either, which leaves `longest` as the single entry.
  Reply gossiped = announce(meta, R"({"tcpAddr":"m2:8089","nodeType":"meta","context":{"gossip":{")" + tooLong +
                                      R"(":{"tcpAddr":"d:1","nodeType":"data"}}}})");
  EXPECT_EQ(gossiped.status, 400);
  EXPECT_TRUE(gossiped.body.starts_with(R"({"error":"invalid announcement )")) << gossiped.body;
  EXPECT_EQ(meta.h().announcements().size(), 1u);

  // Each a second later than the one before: the first ones are the oldest.
  const size_t posts = kMaxAnnouncements + 100;
  for (size_t i = 0; i < posts; ++i) {
    // The posts carry no time and are stamped on arrival, so moving the clock gives each its own
    // age and makes the order of eviction certain.
    advance(kSecond);
    ASSERT_EQ(announce(meta, R"({"tcpAddr":"d)" + std::to_string(i) + R"(:8088","nodeType":"data"})").status, 204);
  }
  // With `longest`, the table was offered `kMaxAnnouncements` + 101 entries, so 101 had to go:
  // `longest` and `d0` to `d99`. That leaves `d100` as the oldest.
  Announcements table = meta.h().announcements();
  EXPECT_EQ(table.size(), kMaxAnnouncements);
  EXPECT_FALSE(table.contains(longest)) << "the oldest went first";
  EXPECT_FALSE(table.contains("d0:8088"));
  EXPECT_FALSE(table.contains("d99:8088"));
  EXPECT_TRUE(table.contains("d100:8088"));
  EXPECT_TRUE(table.contains("d" + std::to_string(posts - 1) + ":8088"));
  // An announcement older than all the others is still stored, in place of another.
  ASSERT_EQ(announce(meta, R"({"tcpAddr":"old:8088","nodeType":"data","time":"2000-01-01T00:00:00Z"})").status, 204);
  table = meta.h().announcements();
  EXPECT_EQ(table.size(), kMaxAnnouncements);
  EXPECT_TRUE(table.contains("old:8088"));
  // `trim` passes over the sender just stored, although it is the oldest of all, and takes the
  // next oldest, `d100`. Without that exception the new entry would be dropped at once.
  EXPECT_FALSE(table.contains("d100:8088"));
}

// The whole body is compared, so key order, escaping and the closing newline are all fixed here.
// The sender is merged before the answer is built and therefore finds itself in the table it gets
// back.
TEST_F(AnnounceEndpoint, AMetaNodeGetsThisNodesAnnouncementAndTable) {
  ASSERT_EQ(announce(meta, R"({"tcpAddr":"d1:8088","nodeType":"data","version":"1.8"})").status, 204);
  Reply r = announce(meta, R"({"tcpAddr":"m2:8089","httpAddr":"m2:8091","nodeType":"meta"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header.get("Content-Type"), "application/json");
  std::string entry = [](std::string addr, std::string type, std::string http, std::string version) {
    return R"(")" + addr + R"(":{"tcpAddr":")" + addr + R"(","httpAddr":")" + http +
           R"(","httpScheme":"http","time":"2026-12-16T07:30:00.000000005Z","nodeType":")" + type +
           R"(","status":"","context":null,"version":")" + version + R"("})";
  }("d1:8088", "data", "", "1.8");
  std::string entry2 = R"("m2:8089":{"tcpAddr":"m2:8089","httpAddr":"m2:8091","httpScheme":"http",)"
                       R"("time":"2026-12-16T07:30:00.000000005Z","nodeType":"meta","status":"","context":null,)"
                       R"("version":"unknown"})";
  // Our own record is sent without `validate`, so its scheme is empty and its time is year 1. The
  // receiver fills in both, which spares the two nodes from having to agree on the time.
  EXPECT_EQ(r.body, R"({"tcpAddr":"localhost:8089","httpAddr":"localhost:8091","httpScheme":"",)"
                    R"("time":"0001-01-01T00:00:00Z","nodeType":"meta","status":"","context":{"gossip":{)" +
                        entry + "," + entry2 + R"(}},"version":"1.2.3"})" + "\n");
}

// A gossiped entry wins only with a strictly later time. Otherwise copies of the same
// announcement, passed round by several nodes, would keep overwriting each other.
TEST_F(AnnounceEndpoint, GossipedEntriesReplaceOnlyOlderOnes) {
  auto withGossip = [](const std::string& entries) {
    return R"({"tcpAddr":"m2:8089","nodeType":"meta","context":{"gossip":{)" + entries + "}}}";
  };
  auto entry = [](const std::string& addr, const std::string& time, const std::string& status) {
    return R"(")" + addr + R"(":{"tcpAddr":")" + addr + R"(","nodeType":"data","time":")" + time +
           R"(","status":")" + status + R"("})";
  };
  ASSERT_EQ(announce(meta, withGossip(entry("d1:8088", "2026-12-16T07:00:00Z", "first") + "," +
                                      entry("d2:8088", "2026-12-16T07:00:00Z", "first")))
                .status,
            200);
  // The three entries take one path each: an equal time keeps `first`, one second later replaces
  // it, and our own address is skipped without failing the exchange.
  ASSERT_EQ(announce(meta, withGossip(entry("d1:8088", "2026-12-16T07:00:00Z", "same time") + "," +
                                      entry("d2:8088", "2026-12-16T07:00:01Z", "later") + "," +
                                      entry("localhost:8089", "2026-12-16T07:00:01Z", "ours")))
                .status,
            200);
  Announcements table = meta.h().announcements();
  EXPECT_EQ(table.at("d1:8088").Status, "first");
  EXPECT_EQ(table.at("d2:8088").Status, "later");
  EXPECT_FALSE(table.contains("localhost:8089")) << "our own entry is never taken from gossip";
  EXPECT_FALSE(table.at("m2:8089").Gossip) << "the stored sender keeps no gossip";
  EXPECT_EQ(table.size(), 3u);
}

// The merge depends on the table being walked in key order: `a:1` is stored, `b:1` fails for want
// of a node type, and `c:1` is never reached.
TEST_F(AnnounceEndpoint, AnInvalidGossipedEntryStopsTheMergeWhereItIs) {
  std::string body = R"({"tcpAddr":"m2:8089","nodeType":"meta","context":{"gossip":{)"
                     R"("a:1":{"tcpAddr":"a:1","nodeType":"data"},)"
                     R"("b:1":{"tcpAddr":"b:1","httpAddr":"B:2"},)"
                     R"("c:1":{"tcpAddr":"c:1","nodeType":"data"}}}})";
  Reply r = announce(meta, body);
  EXPECT_EQ(r.status, 400);
  // The address shows as `b:2` although `B:2` was sent, because the text is made from the copy
  // that `validate` has already changed.
  EXPECT_EQ(r.body, errorJSON(R"(invalid announcement meta.Announcement{TCPAddr:\"b:1\", HTTPAddr:\"b:2\", )"
                              R"(HTTPScheme:\"http\", Time:time.Date(2026, time.December, 16, 7, 30, 0, 5, )"
                              R"(time.UTC), NodeType:\"\", Status:\"\", Context:map[string]interface {}(nil), )"
                              R"(Version:\"\"})"));
  Announcements table = meta.h().announcements();
  EXPECT_TRUE(table.contains("a:1")) << "entries merged before the bad one stay";
  EXPECT_FALSE(table.contains("c:1"));
  EXPECT_FALSE(table.contains("m2:8089")) << "the sender is not stored";
}

// ---- Exchanges between meta nodes ----

class GossipExchange : public FixedClock {
 protected:
  // `raftAddr` and `httpAddr` are the names the nodes announce and recognise themselves by, while
  // `address()` is where requests really go. Only the first node is given a peer, so whatever the
  // second learns comes from being called.
  GossipExchange() {
    first.service.raftAddr = "m1:8089";
    first.service.httpAddr = "m1:8091";
    second.service.raftAddr = "m2:8089";
    second.service.httpAddr = "m2:8091";
    firstStore.otherMeta = {second.address()};
  }

  iopool::IoPool io{1};
  MemberStore firstStore;
  MemberStore secondStore;
  MemberNode first{firstStore, io, [](MetaConfig& m) { m.AnnouncementExpiration = toml::Duration(30 * kSecond); }};
  MemberNode second{secondStore, io};
};

TEST_F(GossipExchange, BothSidesLearnEachOtherAndWhatTheOtherHeard) {
  ASSERT_EQ(first.send("POST", "/announce", R"({"tcpAddr":"d1:8088","nodeType":"data"})").status, 204);
  ASSERT_EQ(second.send("POST", "/announce", R"({"tcpAddr":"d2:8088","nodeType":"data"})").status, 204);
  // One call serves both directions. The first node posts itself with `d1`; the second merges
  // these and answers with `d1`, `d2` and `m1`. The first then keeps its own `d1`, adds `d2`,
  // skips `m1` as itself and stores `m2` as the sender.
  ASSERT_FALSE(first.h().gossipAnnouncements());

  Announcements atFirst = first.h().announcements();
  Announcements atSecond = second.h().announcements();
  for (const char* addr : {"d1:8088", "d2:8088"}) {
    EXPECT_TRUE(atFirst.contains(addr)) << addr;
    EXPECT_TRUE(atSecond.contains(addr)) << addr;
  }
  EXPECT_EQ(atFirst.at("m2:8089").HTTPAddr, "m2:8091");
  EXPECT_EQ(atFirst.at("m2:8089").Version, "1.2.3");
  EXPECT_EQ(atSecond.at("m1:8089").Time, kNow) << "a meta node's announcement takes the receiver's clock";
  EXPECT_FALSE(atFirst.contains("m1:8089"));
  EXPECT_FALSE(atSecond.contains("m2:8089"));
}

TEST_F(GossipExchange, AloneOrFailingExchanges) {
  firstStore.otherMeta = {};
  ASSERT_EQ(first.send("POST", "/announce", R"({"tcpAddr":"d1:8088","nodeType":"data"})").status, 204);
  EXPECT_FALSE(first.h().gossipAnnouncements()) << "a node alone sends nothing";

  firstStore.otherMeta = {second.address()};
  (void)second.h().Close();
  // The closed node answers 503 with a JSON error, and `gossipAnnouncements` returns the text of
  // its `error` field as its own failure.
  EXPECT_EQ(first.h().gossipAnnouncements().text(), "server closed");

  // Here no node is expected to listen, so the failure comes from the request itself and there is
  // no answer to read.
  firstStore.otherMeta = {"127.0.0.1:1"};
  EXPECT_TRUE(first.h().gossipAnnouncements());
}

TEST_F(GossipExchange, ExpiredEntriesGoAtTheStartOfAnExchange) {
  // Having no peers shows that expiry does not depend on an exchange: old entries are removed
  // before the peer list is looked at.
  firstStore.otherMeta = {};
  ASSERT_EQ(first.send("POST", "/announce", R"({"tcpAddr":"old:8088","nodeType":"data"})").status, 204);
  advance(10 * kSecond);
  ASSERT_EQ(first.send("POST", "/announce", R"({"tcpAddr":"new:8088","nodeType":"data"})").status, 204);
  // The clock is now 30 s past the start, so `old` is 30 s old and `new` is 20 s old, against the
  // fixture's limit of 30 s.
  advance(20 * kSecond);
  ASSERT_FALSE(first.h().gossipAnnouncements());
  Announcements table = first.h().announcements();
  EXPECT_FALSE(table.contains("old:8088")) << "30 s old: expired";
  EXPECT_TRUE(table.contains("new:8088"));
}

// The task runs exchanges until the handler closes, and Close waits for it.
TEST(GossipTask, RunsUntilTheHandlerCloses) {
  iopool::IoPool io{1};
  MemberStore firstStore;
  MemberStore secondStore;
  // The second node is declared first so that it is destroyed last, after the node whose task
  // posts to it.
  MemberNode second{secondStore, io};
  second.service.raftAddr = "m2:8089";
  MemberNode first{firstStore, io, [](MetaConfig& m) { m.GossipFrequency = toml::Duration(20'000'000); }};
  first.service.raftAddr = "m1:8089";
  // Addresses and peers are set before `startGossiping`, because the task reads them from its own
  // thread afterwards.
  firstStore.otherMeta = {second.address()};
  ASSERT_FALSE(first.h().startGossiping());

  // The long deadline only matters on a slow machine; with a period of 20 ms the loop normally
  // ends much sooner.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!second.h().announcements().contains("m1:8089") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  // The loop also ends at the deadline, so the entry is checked again before `at` is used on it
  // below.
  ASSERT_TRUE(second.h().announcements().contains("m1:8089"));
  ASSERT_FALSE(first.h().Close());
  // Once Close returned, nothing gossips any more.
  Time heard = second.h().announcements().at("m1:8089").Time;
  // 100 ms is five gossip periods, long enough for a task still running to post again and change
  // the time.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(second.h().announcements().at("m1:8089").Time, heard);
}

// The missing store is checked before the frequency, so it is reported even where gossiping is
// switched off by a zero frequency.
TEST(GossipTask, NeedsAStore) {
  Config config = NewConfig();
  auto h = handler::newHandler(config, logger::Logger::make(logger::Encoding::JSON, logger::Level::Info,
                                                            std::make_shared<logger::StringWriter>()));
  ASSERT_TRUE(h);
  EXPECT_EQ((*h)->startGossiping().text(), "no store set, cannot begin gossiping");
}

}  // namespace
}  // namespace korvand::meta::httpapi
