/*
 * Compares two ways of turning a restore request's JSON body into an encoded import command: the
 * body reader under test, and a reference that parses the whole record before encoding it. The
 * table tests hand their cases to one helper, which runs both on the same bytes and requires the
 * same verdict and, on success, identical command bytes. Each case also states its verdict, so
 * both readers agreeing on a wrong one still fails. The last test sends megabytes through and
 * decodes the command again to look at the payload itself.
 */
#include "meta/httpapi/restore_body.h"

#include <gtest/gtest.h>

#include "meta/control/control.h"
#include "meta/internal/envelope.h"
#include "meta/internal/meta.pb.h"
#include "pkg/jsonio/base64.h"

namespace korvand::meta::httpapi {
namespace {

// The command as the endpoint made it by reading the whole record and
// encoding its payload: what the body reader must match byte for byte.
Result<std::string> recordCommand(std::string_view json) {
  control::RestoreMetaOptions options;
  // The comparison uses this error only as a verdict and as failure text; its kind is not held
  // against the body reader's.
  if (Error err = control::UnmarshalJSON(json, options)) return fail(err);
  pinternal::ImportDataCommand payload;
  // The setters run whether or not the body named the field, so an empty object yields the command
  // of a record with default values. Nothing of `force` is copied: a bad value there can fail the
  // parse, but a good one leaves no trace in the bytes.
  payload.set_data(options.Data);
  payload.set_database(options.Database);
  payload.set_retentionpolicy(options.RetentionPolicy);
  payload.set_shardid(options.ShardID);
  payload.set_newdatabase(options.NewDatabase);
  payload.set_newretentionpolicy(options.NewRetentionPolicy);
  payload.set_newreplicationfactor(options.NewReplicationFactor);
  return internal::encodeCommand(internal::CommandType::ImportDataCommand, std::nullopt, payload);
}

// A depth of 2 gives "[[]]". Callers put the result inside an object, which adds one level: 9999
// here makes 10000 in all and is accepted, 10000 makes 10001 and is refused.
std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The body is a std::string because it may hold a NUL. A plain literal would end there, so such a
// case passes its length too, 11 bytes for the one below.
struct Case {
  std::string name;
  std::string body;
  bool accepted;
};

void expectSameAsRecordReader(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto want = recordCommand(c.body);
    auto got = importCommandFromBody(c.body);
    // A wrong verdict returns from this helper and skips the rest of the table. It has to: the
    // lines after it read a value or an error according to `accepted`, which is only valid once
    // both verdicts are known to match it.
    ASSERT_EQ(static_cast<bool>(want), c.accepted) << (want ? "" : want.error().text());
    ASSERT_EQ(static_cast<bool>(got), c.accepted) << (got ? "" : got.error().text());
    if (c.accepted) {
      EXPECT_EQ(*got, *want);
    } else {
      // Callers see one error kind for any refused body, whether the JSON is malformed or a field
      // has the wrong type.
      EXPECT_TRUE(got.error().is(ErrInvalidRestoreBody)) << got.error().text();
    }
  }
}

// No case says which of several matching keys wins; the reference decides that. The values make a
// wrong pick visible: "AAEC" decodes to the bytes 0, 1, 2 and "AAAA" to three zeros, so taking the
// other member changes the command.
TEST(RestoreBody, ReadsFieldsAsTheRecordReaderDoes) {
  expectSameAsRecordReader({
      {"data alone", R"({"data":"AAEC"})", true},
      {"every field",
       R"({"data":"AAEC","force":true,"database":"db","retention-policy":"rp","shard-id":7,"new-database":"nd",)"
       R"("new-retention-policy":"nrp","new-replication-factor":2})",
       true},
      {"keys in other letter case", R"({"DATA":"AAEC","Database":"db","SHARD-ID":3})", true},
      {"a key with a letter that folds to s", "{\"\xC5\xBFhard-id\":4,\"data\":\"AAEC\"}", true},
      {"an exact key before one in other case", R"({"data":"AAEC","Data":"AAAA"})", true},
      {"an exact key after one in other case", R"({"Data":"AAAA","data":"AAEC"})", true},
      {"two keys in other case", R"({"Data":"AAEC","DATA":"AAAA"})", true},
      {"a repeated key", R"({"data":"AAAA","data":"AAEC","database":"a","database":"b"})", true},
      {"escaped keys", R"({"d\u0061ta":"AAEC","d\u0061tabase":"x"})", true},
      {"null data", R"({"data":null,"database":"x"})", true},
      {"no data", R"({"database":"x"})", true},
      {"empty object", "{}", true},
      {"empty data", R"({"data":""})", true},
      {"padded data", R"({"data":"AA=="})", true},
      {"data of one padded group", R"({"data":"AAE="})", true},
      {"data with escaped slash", R"({"data":"AA\/C"})", true},
      {"data with escaped line breaks", R"({"data":"AAEC\r\nAAEC\n"})", true},
      {"data with a unicode escape", R"({"data":"\u0041AEC"})", true},
      {"largest shard id", R"({"data":"AAEC","shard-id":18446744073709551615})", true},
      {"negative replication factor", R"({"data":"AAEC","new-replication-factor":-1})", true},
      {"white space everywhere", " \t\r\n{ \"data\" : \"AAEC\" ,\n\"database\"\t:\"x\" } \r\n", true},
      {"byte order mark", "\xEF\xBB\xBF{\"data\":\"AAEC\"}", true},
  });
}

// Skipping a member must not mean accepting anything in it. Numbers are held to the range of a
// double as well as to the grammar: 1e308 fits and 1e-400 may vanish towards zero, but 1e400 is
// refused.
TEST(RestoreBody, ChecksMembersItDoesNotReadAsTheParserDoes) {
  expectSameAsRecordReader({
      {"values of every kind", R"({"x":[1,{"a":[true,false,null]},"s\u00e9",{}],"y":{"z":-1.5e3},"data":"AAEC"})",
       true},
      {"text beyond ASCII", "{\"\xC3\xA9\":\"\xC3\xBC\",\"data\":\"AAEC\"}", true},
      {"bytes that are no UTF-8 in a string", "{\"x\":\"\xFF\xFE\",\"data\":\"AAEC\"}", true},
      {"a surrogate pair", R"({"x":"\ud83d\ude00","data":"AAEC"})", true},
      {"numbers", R"({"a":1e308,"b":-0,"c":0.5E-3,"d":1e-400,"e":123456789012345678901234567890,"f":0})", true},
      {"as deep as allowed", "{\"x\":" + nested(9999) + "}", true},
      {"deeper than allowed", "{\"x\":" + nested(10000) + "}", false},
      {"a lone first half of a surrogate pair", R"({"x":"\ud800"})", false},
      {"a lone second half", R"({"x":"\udc00"})", false},
      {"a first half followed by no second", R"({"x":"\ud800\u0041"})", false},
      {"a short unicode escape", R"({"x":"\u12"})", false},
      {"an unknown escape", R"({"x":"\q"})", false},
      {"a raw tab in a string", "{\"x\":\"a\tb\"}", false},
      {"a raw NUL in a string", std::string("{\"x\":\"a\0b\"}", 11), false},
      {"a leading zero", R"({"x":01})", false},
      {"a point without digits", R"({"x":1.})", false},
      {"a minus alone", R"({"x":-})", false},
      {"a leading point", R"({"x":.5})", false},
      {"an exponent without digits", R"({"x":1e})", false},
      {"a number too large", R"({"x":1e400})", false},
      {"a negative number too large", R"({"x":-1e400})", false},
      {"a cut literal", R"({"x":tru})", false},
      {"a literal in capitals", R"({"x":NULL})", false},
      {"a trailing comma in an array", R"({"x":[1,]})", false},
      {"elements without comma", R"({"x":[1 2]})", false},
      {"a member without value", R"({"x":{"a"}})", false},
      {"a trailing comma in an object", R"({"x":{"a":1,}})", false},
      {"a key that is no string", R"({"x":{1:2}})", false},
      {"brackets that do not match", R"({"x":[1}})", false},
  });
}

// Several refusals sit right beside an accepted form in the first table. "AAE" lacks the padding
// that "AAE=" has, and an escaped tab inside the data is refused although escaped carriage returns
// and line feeds are passed over.
TEST(RestoreBody, RefusesWhatTheRecordReaderRefuses) {
  expectSameAsRecordReader({
      {"nothing", "", false},
      {"white space only", "   \n", false},
      {"an open brace", "{", false},
      {"an array", "[]", false},
      {"a string", R"("data")", false},
      {"null", "null", false},
      {"something after the object", R"({"data":"AAEC"} x)", false},
      {"a second object", R"({"data":"AAEC"}{})", false},
      {"a trailing comma", R"({"data":"AAEC",})", false},
      {"a comma alone", "{,}", false},
      {"no colon", R"({"data" "AAEC"})", false},
      {"single quotes", "{'data':'AAEC'}", false},
      {"a byte that is no UTF-8 outside strings", "{\xFF}", false},
      {"half a byte order mark", "\xEF\xBB{}", false},
      {"data of a cut group", R"({"data":"AAE"})", false},
      {"padding inside a group", R"({"data":"AA=C"})", false},
      {"data after padding", R"({"data":"AA==AAAA"})", false},
      {"data outside the alphabet", R"({"data":"!!!!"})", false},
      {"escaped data outside the alphabet", R"({"data":"AA\tC"})", false},
      {"data that is a number", R"({"data":1})", false},
      {"data that is an array", R"({"data":["AAEC"]})", false},
      {"data that is an object", R"({"data":{}})", false},
      {"data that is true", R"({"data":true})", false},
      {"force that is text", R"({"data":"AAEC","force":"yes"})", false},
      {"a negative shard id", R"({"data":"AAEC","shard-id":-1})", false},
      {"a fractional shard id", R"({"data":"AAEC","shard-id":1.5})", false},
      {"a replication factor that is text", R"({"data":"AAEC","new-replication-factor":"2"})", false},
      {"a database that is a number", R"({"data":"AAEC","database":5})", false},
  });
}

// The body is about 4 MiB, since base64 turns the 3145728 data bytes into 4194304 characters.
TEST(RestoreBody, LargeDataIsDecodedWhole) {
  std::string data(3 << 20, '\0');
  // Multiplying by 7 alone repeats every 256 bytes. Adding i / 4096 shifts each 4096-byte block by
  // one, so offset 0 holds 0 and offset 4096 holds 1, and a block lost or swapped with its
  // neighbour changes the data.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
  control::RestoreMetaOptions options;
  options.Data = data;
  options.Database = "db";
  options.ShardID = 12;
  std::string body = control::MarshalJSON(options);
  auto got = importCommandFromBody(body);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, recordCommand(body).value());
  // Decoding the command checks it against the original values, without relying on the reference,
  // which could share a mistake with the body reader.
  auto command = internal::Command::decode(*got);
  ASSERT_TRUE(command) << command.error().text();
  pinternal::ImportDataCommand payload;
  // An Error that tests true is a failure, so false means the payload was read.
  ASSERT_FALSE(command->readPayload(payload));
  EXPECT_EQ(payload.data(), data);
  EXPECT_EQ(payload.database(), "db");
  EXPECT_EQ(payload.shardid(), 12u);
}

}  // namespace
}  // namespace korvand::meta::httpapi
