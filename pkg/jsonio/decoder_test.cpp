/*
 * Checks the streaming decoder against the document parser and then on its own. The first tests
 * step over whole texts with `skip` and require the same outcome, error wording included, as
 * `parse` gives, first on chosen texts and then on randomly damaged ones. The later tests decode
 * into a `Record` or a list, and pin down key matching, nulls, error texts, the precedence of
 * failures and what stays unchanged when reading fails.
 */
#include "pkg/jsonio/decoder.h"

#include <random>

#include <gtest/gtest.h>

#include "pkg/jsonio/reader.h"

namespace korvand::jsonio {
namespace {

// The outcome of stepping over the whole text, as decode reports it.
std::string skipped(std::string_view text) {
  // The reader reports no error of its own, so whatever comes back is the verdict of `finish` on
  // the text.
  Error err = decode(text, [](Decoder& d) {
    d.skip();
    return Error();
  });
  return err ? err.str() : "ok";
}

// The outcome of building the document.
std::string parsedOutcome(std::string_view text) {
  auto r = parse(text);
  return r ? "ok" : r.error().str();
}

TEST(Decoder, AcceptsAndRefusesWhatTheDocumentParserDoesWithItsWords) {
  // One level more than the decoder allows. The last case reaches the same depth differently: its
  // object counts as a level around kMaxDepth arrays.
  const std::string deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  // Texts containing a NUL byte are built with an explicit length, as they would otherwise be cut
  // at it. The split in "a\xff" "b" keeps the "b" from being read as another hex digit of the
  // escape.
  const std::string cases[] = {
      "", " ", "{}", "[]", " [ ] ", "{ }", "0", "-0", "-", "01", "1.", "1.5", ".5", "1e", "1e+", "1E-2", "1e400",
      "-1e400", "1e-400", "123456789012345678901234567890", "18446744073709551615", "18446744073709551616",
      "-9223372036854775808", "-9223372036854775809", std::string(400, '9'), "0.0e500", "true", "tru", "truex",
      "false", "nul", "null", "nulll", "\"", "\"abc", "\"a\\\"b\"", "\"\\x\"", "\"\\u12\"", "\"\\u12g4\"",
      "\"\\ud800\"", "\"\\ud800\\u0041\"", "\"\\ud800\\udc00\"", "\"\\udc00\"", "\"\\u0000\"", "\"tab\there\"",
      "\"\x7f\"", "\"a\xff" "b\"", "\xff", "\xEF\xBB\xBF{}", " \xEF\xBB\xBF{}", "[1,]", "[,1]", "[1 2]", "[1,,2]",
      "{\"a\":1,}", "{\"a\" 1}", "{\"a\":}", "{1:2}", "{\"a\":1 \"b\":2}", "{\"a\":1}}", "{\"a\":1}]", "[}",
      "{]", "[[[]]", "{} x", "{}{}", "[\"x\" ,\t\n\r 3 ]", "{\"a\":[{\"b\":{}}],\"c\":[[],[1,{\"d\":null}]]}",
      "/* c */ {}", "{\"a\":1e309}", "[0.1e-999999999999]", std::string("7\0x", 3), std::string("[1] \0]", 6),
      std::string("[1\0]", 4), std::string("\0", 1), std::string("\"a\0\"", 4), deep,
      "{\"x\":" + std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']') + "}",
  };
  for (const std::string& text : cases) {
    // The nested cases are very long, so a failure prints just the start of the text.
    EXPECT_EQ(skipped(text), parsedOutcome(text)) << text.substr(0, 80);
  }
}

TEST(Decoder, AgreesWithTheDocumentParserOnMangledDocuments) {
  const std::string seeds[] = {
      R"({"data":[{"id":1,"version":"1.9.0","tcpAddr":"10.0.0.1:8088","status":"joined"}],"meta":null})",
      R"([{"id":"7","owners":[{"id":"4","size":-12,"last-modified":"2021-03-04T05:00:00Z"}],"x":[1.5e3,true,false]}])",
      "{\"s\":\"\\u00e9\\ud83d\\ude00\\n\\\"\",\"k\\u0041\":[[],{},\"\xc3\xa9\"]}",
  };
  // Mostly characters with a meaning in JSON, so that edits tend to hit the grammar, plus a
  // control byte and a byte that is invalid in UTF-8.
  const std::string alphabet = "{}[],:\"\\ -+.eE0123456789abcdefnrtlsux\x01\xff";
  // A fixed seed gives the same sequence of raw values on every run, so a failing text comes up
  // again.
  std::mt19937 random(20261224);
  for (const std::string& seed : seeds) {
    for (int round = 0; round < 3000; ++round) {
      std::string text = seed;
      const int edits = 1 + static_cast<int>(random() % 3);
      // Erasing can empty the text, and the modulo below needs a size above zero.
      for (int e = 0; e < edits && !text.empty(); ++e) {
        const size_t at = random() % text.size();
        switch (random() % 3) {
          case 0: text[at] = alphabet[random() % alphabet.size()]; break;
          // `erase` stops at the end of the text, so a count of up to 3 is fine at the last byte.
          case 1: text.erase(at, 1 + random() % 3); break;
          default: text.insert(at, 1, alphabet[random() % alphabet.size()]); break;
        }
      }
      ASSERT_EQ(skipped(text), parsedOutcome(text)) << text;
    }
  }
}

// `size` and `tags` start from values a fresh int64_t or vector would not have, so a test can tell
// a field that was left alone from one that was reset.
struct Record {
  std::string name;
  int64_t size = -1;
  uint32_t port = 0;
  bool on = false;
  double ratio = 0;
  std::vector<std::string> tags{"kept"};
  timeutil::Time at;
};

Error readRecord(Decoder& d, Record& r) {
  // `readMembers` expects its caller to have checked for an object. Peeking again for the message
  // is fine because `peek` does not consume the value. On broken text this error is made as well,
  // but `finish` drops it in favour of the text's failure.
  if (d.peek() != Kind::Object) return errorf("not an object: {}", typeName(d.peek()));
  return readMembers(d, field("name", r.name), field("size", r.size), field("port", r.port), field("on", r.on),
                     field("ratio", r.ratio), field("tags", r.tags), field("at", r.at));
}

Error decodeRecord(std::string_view text, Record& r) {
  return decode(text, [&](Decoder& d) { return readRecord(d, r); });
}

TEST(Decoder, ReadsMembersByKeyAndStepsOverTheRest) {
  Record r;
  // The "name" members nested in "x" must be stepped over with it and not reach the record.
  // "ratio" is written as an integer to cover the conversion to double.
  ASSERT_FALSE(decodeRecord(R"({"x":{"name":"no","y":[{"name":"no"}]},"NAME":"folded","Size":7,"port":8088,)"
                            R"("on":true,"ratio":2,"tags":["a","b"],"at":"2021-03-04T05:00:00Z","z":"\u0041"})",
                            r));
  EXPECT_EQ(r.name, "folded");
  EXPECT_EQ(r.size, 7);
  EXPECT_EQ(r.port, 8088u);
  EXPECT_TRUE(r.on);
  EXPECT_EQ(r.ratio, 2.0);
  EXPECT_EQ(r.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.at.unixSeconds(), 1614834000);
}

TEST(Decoder, AnExactKeyWinsOverFoldedOnesWhereverItStands) {
  // The exact key stands first, last and in the middle. A folded key before it is overwritten, and
  // one after it is skipped because `readMembers` remembers the exact match.
  for (std::string_view text : {R"({"name":"exact","NAME":"folded"})", R"({"NAME":"folded","name":"exact"})",
                                R"({"Name":"first","name":"exact","nAME":"last"})"}) {
    Record r;
    ASSERT_FALSE(decodeRecord(text, r)) << text;
    EXPECT_EQ(r.name, "exact") << text;
  }
  Record r;
  // With no exact key among them, a later folded one replaces the earlier.
  ASSERT_FALSE(decodeRecord(R"({"NAME":"first","Name":"second"})", r));
  EXPECT_EQ(r.name, "second");
}

TEST(Decoder, NullLeavesAFieldAndEmptiesAList) {
  Record r;
  r.name = "before";
  // The two scalars keep what they held, while the list loses its initial "kept".
  ASSERT_FALSE(decodeRecord(R"({"name":null,"size":null,"tags":null})", r));
  EXPECT_EQ(r.name, "before");
  EXPECT_EQ(r.size, -1);
  EXPECT_TRUE(r.tags.empty());
}

TEST(Decoder, AValueOfTheWrongKindIsNamedWithItsField) {
  // The numbers sit just outside their types: 9223372036854775808 is one more than int64_t holds,
  // 4294967296 is 2^32, and -1 is below the uint32_t minimum. The last case says "boolean" where
  // the field error above it says "bool", as it goes through `typeName`.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"name":5})", R"(json: cannot unmarshal number 5 into field "name" of type string)"},
      {R"({"name":[1]})", R"(json: cannot unmarshal array into field "name" of type string)"},
      {R"({"size":"7"})", R"(json: cannot unmarshal string into field "size" of type int64)"},
      {R"({"size":1.5})", R"(json: cannot unmarshal number 1.5 into field "size" of type int64)"},
      {R"({"size":9223372036854775808})",
       R"(json: cannot unmarshal number 9223372036854775808 into field "size" of type int64)"},
      {R"({"port":-1})", R"(json: cannot unmarshal number -1 into field "port" of type uint32)"},
      {R"({"port":4294967296})", R"(json: cannot unmarshal number 4294967296 into field "port" of type uint32)"},
      {R"({"on":"true"})", R"(json: cannot unmarshal string into field "on" of type bool)"},
      {R"({"ratio":{}})", R"(json: cannot unmarshal object into field "ratio" of type float64)"},
      {R"({"tags":"a"})", R"(json: cannot unmarshal string into field "tags" of type []string)"},
      {R"({"tags":["a",null]})", R"(json: cannot unmarshal null into field "tags" of type string)"},
      {R"({"at":false})", R"(json: cannot unmarshal bool into field "at" of type time)"},
      {R"([1])", "not an object: array"},
      {R"(true)", "not an object: boolean"},
  };
  for (const auto& [text, want] : cases) {
    Record r;
    Error err = decodeRecord(text, r);
    ASSERT_TRUE(err) << text;
    EXPECT_EQ(err.str(), want) << text;
  }
}

TEST(Decoder, TheTextsOwnFailureComesBeforeAReadersError) {
  Record r;
  // The reader fails at "name"; the text is broken further on.
  Error err = decodeRecord(R"({"name":5,"size":})", r);
  ASSERT_TRUE(err);
  // The type error for "name" must give way to the missing value after "size", which is found when
  // `finish` scans the text again.
  EXPECT_EQ(err.str(), parsedOutcome(R"({"name":5,"size":})"));
  EXPECT_TRUE(err.text().starts_with("invalid JSON: ")) << err.str();
  // Nesting too deep in a member nobody reads, after a reader's error.
  const std::string deep = R"({"name":5,"x":)" + std::string(kMaxDepth + 1, '[') +
                           std::string(kMaxDepth + 1, ']') + "}";
  // The reader stops at "name" with the excessive nesting still ahead, so that too comes to light
  // in the second scan.
  err = decodeRecord(deep, r);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.str(), "exceeded max depth");
  // Truncated text while the reader is inside a list.
  err = decodeRecord(R"({"tags":["a","b)", r);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.str(), "unexpected end of JSON input");
}

TEST(Decoder, StringsAreDecodedWithEscapesAndRepairedUTF8) {
  // The surrogate pair makes one four-byte character. The bytes ED A0 80 would encode a surrogate,
  // which UTF-8 forbids, so each of the three becomes its own U+FFFD.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"("plain")", "plain"},
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u00e9\u20ac")", "\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {"\"a\xff" "b\"", "a\xef\xbf\xbd" "b"},
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xc3\xa9\"", "\xc3\xa9"},
  };
  for (const auto& [text, want] : cases) {
    std::string got;
    ASSERT_FALSE(decode(text, [&](Decoder& d) { return readValue(d, "s", got); })) << text;
    EXPECT_EQ(got, want) << text;
    // The document parser reads the same text.
    EXPECT_EQ(parse(text)->get<std::string>(), want) << text;
  }
}

TEST(Decoder, KeysWithEscapesOrInvalidBytesAreMatchedDecoded) {
  Record r;
  // The escape rules out reading the key in place, so it goes through the decoded copy before
  // matching.
  ASSERT_FALSE(decodeRecord(R"({"n\u0061me":"escaped"})", r));
  EXPECT_EQ(r.name, "escaped");
  r = {};
  // The invalid byte is decoded to U+FFFD and stays part of the key, so the key matches no field
  // and its value is skipped.
  ASSERT_FALSE(decodeRecord("{\"name\xff\":\"no\",\"\\u017fize\":3}", r));
  EXPECT_EQ(r.name, "");
  EXPECT_EQ(r.size, 3);  // U+017F folds to "s"
}

TEST(Decoder, NumbersTakeTheFormsOfTheDocumentParser) {
  // "-0" is read as a signed integer and loses its sign, while "1.0" and "1e2" are doubles printed
  // in their shortest form. The last two lie one beyond the unsigned and signed 64-bit ranges and
  // become rounded doubles.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"0", "0"}, {"-0", "0"}, {"42", "42"}, {"-42", "-42"}, {"1.0", "1"}, {"1e2", "100"}, {"2.5E-1", "0.25"},
      {"18446744073709551615", "18446744073709551615"}, {"18446744073709551616", "1.8446744073709552e+19"},
      {"-9223372036854775809", "-9.223372036854776e+18"},
  };
  for (const auto& [text, want] : cases) {
    Number n;
    ASSERT_FALSE(decode(text, [&](Decoder& d) {
      n = d.number();
      return Error();
    })) << text;
    EXPECT_EQ(n.text(), want) << text;
  }
}

TEST(Decoder, ListsChangeOnlyWhenEveryElementWasRead) {
  auto readTexts = [](std::string_view text, std::vector<std::string>& out) {
    return decode(text, [&](Decoder& d) {
      return readList(d, out, [](Decoder& d, std::string& s) { return readValue(d, "item", s); });
    });
  };
  std::vector<std::string> out{"old"};
  ASSERT_FALSE(readTexts(R"(["a","b"])", out));
  EXPECT_EQ(out, (std::vector<std::string>{"a", "b"}));
  out = {"old"};
  // "a" had already been read when the 1 was refused, yet it must not show up in `out`.
  EXPECT_EQ(readTexts(R"(["a",1])", out).str(), R"(json: cannot unmarshal number 1 into field "item" of type string)");
  EXPECT_EQ(out, std::vector<std::string>{"old"});
  // `readList` returns no error for the cut-off text; the message comes from `finish`, and `out`
  // must still be untouched.
  EXPECT_EQ(readTexts(R"(["a","b")", out).str(), "unexpected end of JSON input");
  EXPECT_EQ(out, std::vector<std::string>{"old"});
  EXPECT_EQ(readTexts(R"({"a":1})", out).str(), "json: cannot unmarshal object into a list");
  EXPECT_EQ(readTexts("false", out).str(), "json: cannot unmarshal boolean into a list");
  // Null counts as a successful read, so unlike the failures above it does replace the old
  // content.
  ASSERT_FALSE(readTexts("null", out));
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace korvand::jsonio
