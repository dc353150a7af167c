// Every reply decoder of the control client against replies of odd shapes:
// unknown members of every kind are stepped over, a wrong whole value is
// the decoder's clear error, and nesting too deep is refused, whatever the
// record.
#include <functional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "meta/control/access_records.h"
#include "meta/control/client.h"
#include "meta/control/control.h"
#include "pkg/jsonio/reader.h"

namespace korvand::meta::control {
namespace {

// One decoder, with what it read summed up in a line.
struct Decoding {
  // Names the entry in each failure message, since one loop runs every decoder.
  std::string name;
  // The reply's expected shape with `extra` spliced in as its first member
  // (of the reply, or of its first record for list replies).
  std::function<std::string(std::string_view extra)> reply;
  // Yields the summary line or the decoder's error, so that decoders of unrelated record types fit
  // in one table.
  std::function<Result<std::string>(std::string_view text)> decode;
  std::string summary;      // of reply("")
  std::string wrongValue;   // a whole value of the wrong kind
  std::string wrongError;   // and its error
};

// Adapts a reader that fills a `T` into the uniform `decode` form. `T` leaves the signature here:
// callers see only text going in and a summary or an error coming out.
template <typename T, typename Summary>
std::function<Result<std::string>(std::string_view)> decoding(Error (*read)(std::string_view, T&), Summary summary) {
  // Captured by value, as the returned function outlives this call.
  return [read, summary](std::string_view text) -> Result<std::string> {
    // A fresh record for each call, so nothing from an earlier reply can make a later one pass.
    T out{};
    // A failed read returns before `summary` runs, so the summaries below index only into records
    // whose decoding succeeded.
    if (Error err = read(text, out)) return fail(err);
    return summary(out);
  };
}

// Gives each record's `UnmarshalJSON` the exact function type that `decoding` takes; the type of
// `out` decides which one is called.
template <typename T>
Error unmarshal(std::string_view text, T& out) {
  return UnmarshalJSON(text, out);
}

// Builds the table that all the tests walk. A new entry needs a reply that decodes to its summary
// when nothing is spliced in, and a wrong value whose outermost kind differs from that reply's.
// The known members follow the splice directly, so a non-empty `extra` must end with its own
// comma.
std::vector<Decoding> decodings() {
  std::vector<Decoding> all;
  all.push_back({"cluster",
                 [](std::string_view x) {
                   // In the format string a doubled brace prints one brace and `{}` takes `extra`.
                   // With "" the reply starts `{"data":`, with `"x":[0],` it starts
                   // `{"x":[0],"data":`.
                   return fmt::format(R"({{{}"data":[{{"id":4,"tcpAddr":"d:8088"}}],"meta":[{{"id":1,"addr":"m:8091"}}]}})",
                                      x);
                 },
                 decoding<Cluster>(unmarshal<Cluster>,
                                   [](const Cluster& c) {
                                     return fmt::format("{} {} {} {}", c.DataNodes.size(), c.DataNodes[0].TCPAddr,
                                                        c.MetaNodes.size(), c.MetaNodes[0].Addr);
                                   }),
                 "1 d:8088 1 m:8091", "[0,0]", "json: cannot unmarshal array into control.Cluster"});
  // The wrong value is a well-formed single shard: a bare record must not be taken for a list of
  // one. List decoders say "a list" in their error where object decoders name a type.
  all.push_back({"shards",
                 [](std::string_view x) {
                   // A list has no members of its own, so `extra` goes into the first record. The
                   // second record shows that reading goes on properly after the stepped-over
                   // members: the count must still be 2.
                   return fmt::format(R"([{{{}"id":"7","database":"db","owners":[{{"id":"4"}}]}},{{"id":"8"}}])", x);
                 },
                 decoding<std::vector<Shard>>(unmarshal<std::vector<Shard>>,
                                              [](const std::vector<Shard>& s) {
                                                return fmt::format("{} {} {} {}", s.size(), s[0].ID, s[0].Database,
                                                                   s[0].Owners.at(0).ID);
                                              }),
                 "2 7 db 4", R"({"id":"7"})", "json: cannot unmarshal object into a list"});
  all.push_back({"copy status",
                 [](std::string_view x) { return fmt::format(R"([{{{}"source":"a:1","shardID":9}}])", x); },
                 decoding<std::vector<CopyShardStatus>>(unmarshal<std::vector<CopyShardStatus>>,
                                                        [](const std::vector<CopyShardStatus>& s) {
                                                          return fmt::format("{} {} {}", s.size(), s[0].Source,
                                                                             s[0].ShardID);
                                                        }),
                 "1 a:1 9", "true", "json: cannot unmarshal boolean into a list"});
  all.push_back({"entropy status",
                 [](std::string_view x) {
                   return fmt::format(R"({{{}"shards":[{{"id":"3","status":"diff"}}],"queued_shards":["5"]}})", x);
                 },
                 decoding<EntropyStatusBody>(unmarshal<EntropyStatusBody>,
                                             [](const EntropyStatusBody& b) {
                                               return fmt::format("{} {} {}", b.Shards.at(0).ID, b.Shards[0].Status,
                                                                  b.QueuedShards.at(0));
                                             }),
                 "3 diff 5", "[0]", "json: cannot unmarshal array into control.EntropyStatus"});
  // This reader already has the signature `decoding` takes, so it needs no `unmarshal`. It hands
  // back the list from inside the reply's outer object, and its kind error names that outer object
  // rather than a user.
  all.push_back({"users",
                 [](std::string_view x) {
                   return fmt::format(R"({{{}"users":[{{"name":"ann","permissions":{{"db":["ReadData"]}}}}]}})", x);
                 },
                 decoding<std::vector<User>>(UnmarshalUsersAnswer,
                                             [](const std::vector<User>& u) {
                                               return fmt::format("{} {}", u.at(0).Name,
                                                                  u[0].Permissions.at("db").size());
                                             }),
                 "ann 1", "[0]", "json: cannot unmarshal array into control.answer"});
  all.push_back({"grants and their roles",
                 [](std::string_view x) {
                   return fmt::format(R"({{{}"grants":[{{"id":2,"roles":[{{"name":"ops"}}],"users":[{{"name":"bo"}}]}}]}})",
                                      x);
                 },
                 decoding<std::vector<Grant>>(UnmarshalGrantsAnswer,
                                              [](const std::vector<Grant>& g) {
                                                // Roles arrive as objects with a name, yet an
                                                // element of `Roles` prints directly as "ops"; users
                                                // stay records and are asked for `Name`.
                                                return fmt::format("{} {} {}", g.at(0).ID, g[0].Roles.at(0),
                                                                   g[0].Users.at(0).Name);
                                              }),
                 "2 ops bo", "\"grants\"", "json: cannot unmarshal string into control.answer"});
  all.push_back({"restrictions",
                 [](std::string_view x) {
                   return fmt::format(R"({{{}"restrictions":[{{"id":5,"database":{{"match":"exact","value":"db"}}}}]}})",
                                      x);
                 },
                 decoding<std::vector<Restriction>>(UnmarshalRestrictionsAnswer,
                                                    [](const std::vector<Restriction>& r) {
                                                      // The reply's top-level `database` object is found
                                                      // under `Selector` in the record.
                                                      return fmt::format("{} {}", r.at(0).ID,
                                                                         r[0].Selector.Database.Value);
                                                    }),
                 "5 db", "[0]", "json: cannot unmarshal array into control.answer"});
  all.push_back({"data node status",
                 [](std::string_view x) {
                   return fmt::format(R"({{{}"nodeType":"data","tcpAddr":"d:8088","metaAddrs":["m:8091"]}})", x);
                 },
                 decoding<DataNodeStatus>(unmarshal<DataNodeStatus>,
                                          [](const DataNodeStatus& s) {
                                            // The reply's `metaAddrs` member lands in
                                            // `MetaHTTPAddrs`.
                                            return fmt::format("{} {} {}", s.NodeType, s.TCPAddr,
                                                               s.MetaHTTPAddrs.at(0));
                                          }),
                 "data d:8088 m:8091", "7", "json: cannot unmarshal number into control.DataNodeStatus"});
  all.push_back({"error answer",
                 [](std::string_view x) { return fmt::format(R"({{{}"error":"no leader"}})", x); },
                 [](std::string_view text) -> Result<std::string> {
                   // Written out by hand because this decoder also takes a status and returns its
                   // result instead of filling a reference. The 503 in the summary comes from this
                   // argument; the body supplies only the message.
                   auto api = errorFromResponse(text, 503);
                   if (!api) return fail(api.error());
                   return fmt::format("{} {}", api->Code, api->Message);
                 },
                 "503 no leader", "[0]", "json: cannot unmarshal array into control.Error"});
  return all;
}

// Unknown members of every shape, spliced in front of the known ones.
const std::pair<std::string_view, std::string> kUnknownMembers[] = {
    {"a huge array", R"("x":[0,0,0,0,0,0,0,0,0,0,0,0],)"},
    {"an array of small objects", R"("x":[{"a":0},{"a":0},{"a":[{"b":{}}]}],)"},
    {"many small members", R"("a0":0,"a1":"1","a2":null,"a3":true,"a4":{},"a5":[],)"},
    {"a long string", "\"x\":\"" + std::string(100000, 'a') + "\\\"\\u00e9\","},
};

TEST(ReplyShapes, UnknownMembersOfEveryShapeAreSteppedOver) {
  for (const Decoding& d : decodings()) {
    // The plain reply is checked first, so a failure further down can be put down to the spliced
    // member alone.
    auto plain = d.decode(d.reply(""));
    ASSERT_TRUE(plain) << d.name << ": " << plain.error().str();
    EXPECT_EQ(*plain, d.summary) << d.name;
    for (const auto& [shape, extra] : kUnknownMembers) {
      // `extra` is a format argument, so its own braces are copied as they are. The long string
      // holds an escaped quote near its end: a skip that stopped at the first quote character
      // would leave the rest to be read as members.
      auto got = d.decode(d.reply(extra));
      ASSERT_TRUE(got) << d.name << " with " << shape << ": " << got.error().str();
      EXPECT_EQ(*got, d.summary) << d.name << " with " << shape;
    }
  }
}

TEST(ReplyShapes, AWrongWholeValueIsTheDecodersClearError) {
  for (const Decoding& d : decodings()) {
    auto got = d.decode(d.wrongValue);
    ASSERT_FALSE(got) << d.name;
    EXPECT_EQ(got.error().str(), d.wrongError) << d.name;
    // A huge value of the wrong kind gives the same words.
    const std::string huge = d.wrongValue.starts_with('[')
                                 ? "[" + fmt::format("{}", fmt::join(std::vector<int>(200000, 0), ",")) + "]"
                                 : d.wrongValue;
    // For the array cases this is 200000 zeros, about 400 KB; for the others it is the same short
    // value again. The error must depend on the outermost kind, not on the size or the contents.
    got = d.decode(huge);
    ASSERT_FALSE(got) << d.name;
    EXPECT_EQ(got.error().str(), d.wrongError) << d.name;
  }
}

TEST(ReplyShapes, NestingTooDeepIsRefusedAnywhere) {
  // Brackets are balanced, so depth is the only thing wrong with the text, and the count follows
  // the reader's limit.
  const std::string deep = std::string(jsonio::kMaxDepth + 1, '[') + std::string(jsonio::kMaxDepth + 1, ']');
  for (const Decoding& d : decodings()) {
    // First as the whole reply, then inside an unknown member. For decoders expecting an object
    // the first is also of the wrong kind, yet the depth error must win; the second shows that
    // stepping over a value still counts its depth.
    for (const std::string& text : {deep, d.reply(R"("x":)" + deep + ",")}) {
      auto got = d.decode(text);
      ASSERT_FALSE(got) << d.name;
      EXPECT_EQ(got.error().str(), "exceeded max depth") << d.name;
    }
  }
}

TEST(ReplyShapes, BrokenTextIsReportedAsTheDocumentParserWordsIt) {
  for (const Decoding& d : decodings()) {
    const std::string whole = d.reply(R"("x":[{"a":0}],)");
    // Each cut leaves the outermost bracket open, so no prefix is a complete value. The error
    // answer is 35 bytes long and is cut at 11, after `{"x":[{"a":`, at 17, inside the name
    // `"error"`, and at 34, where only the closing brace is gone.
    for (size_t cut : {whole.size() / 3, whole.size() / 2, whole.size() - 1}) {
      const std::string text = whole.substr(0, cut);
      auto got = d.decode(text);
      ASSERT_FALSE(got) << d.name << ": " << text;
      // The expected words come from parsing the same text as a plain document, so rewording the
      // parser needs no change here, but a decoder that words such an error its own way fails.
      EXPECT_EQ(got.error().str(), jsonio::parse(text).error().str()) << d.name << ": " << text;
    }
  }
}

}  // namespace
}  // namespace korvand::meta::control
