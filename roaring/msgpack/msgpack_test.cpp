// The MessagePack stream form of whole bitmaps: byte fixtures after
// de-framing, round trips of every container kind, sinks and sources in
// memory and plain, chunk boundaries and hostile input, one case per check
// of the reader.
#include <gtest/gtest.h>
#include <snappy.h>

#include <random>

#include "roaring/testing/msgpack.h"

namespace korvand::roaring {
namespace {

using namespace testing;

std::string nospace(std::string s) {
  std::erase(s, ' ');
  return s;
}

TEST(MsgpackForm, ByteFixtures) {
  Bitmap empty;
  EXPECT_EQ(hex(plainStream(empty)),
            "84a46b65797390af6e656564436f70794f6e577269746590ab636f70794f6e5772697465c2a7636f6e7365727a90");
  EXPECT_EQ(plainStream(empty).size(), 46u);

  Bitmap small = BitmapOf(std::vector<uint32_t>{5, 200, 1000});
  EXPECT_EQ(hex(plainStream(small)),
            nospace("84 a46b65797391 00 af6e656564436f70794f6e5772697465 91 c2 ab636f70794f6e5772697465 c2"
                    " a7636f6e7365727a 91 82a17401a17281a7636f6e74656e7493 05ccc8cd03e8"));

  auto run = newRunContainer16Range(10, 15);
  EXPECT_EQ(hex(str(MarshalMsg(*run, {}))),
            nospace("82 a2697691 82 a57374617274 0a a46c617374 0f a463617264 06"));

  // A full bitmap container; then one with a zero word.
  bitmapContainer full;
  fill(full.words(), ~uint64_t{0});
  full.cardinality = 65536;
  std::string words;
  for (int i = 0; i < bitmapWords; ++i) words += "cfffffffffffffffff";
  const std::string head = nospace("82 ab63617264696e616c697479 d200010000 a6626974 6d6170 dc0400");
  EXPECT_EQ(hex(str(MarshalMsg(full, {}))), head + words);
  full.bitmap[1] = 0;
  full.cardinality -= 64;
  const std::string ones = "cfffffffffffffffff";
  std::string rest;
  for (int i = 2; i < bitmapWords; ++i) rest += ones;
  EXPECT_EQ(hex(str(MarshalMsg(full, {}))),
            nospace("82 ab63617264696e616c697479 d20000ffc0 a6626974 6d6170 dc0400") + ones + "00" + rest);
}

TEST(MsgpackForm, EnvelopeWithoutTypeIsABitmapContainer) {
  Bitmap b;
  std::string env = fixmap({{"r", bitmapMap(1024, 1024, 1)}});
  ASSERT_TRUE(readStream(b, frame(top(uints({7}), falses(1), {env}))));
  EXPECT_EQ(b.highlowcontainer.getContainerAtIndex(0)->containerType(), contype::bitmap);
  EXPECT_EQ(b.GetCardinality(), 1024u);
  EXPECT_TRUE(b.Contains((7u << 16) + 64));
}

Bitmap randomBitmap(std::mt19937& rng, bool copyOnWrite) {
  Bitmap b;
  b.SetCopyOnWrite(copyOnWrite);
  std::uniform_int_distribution<int> kind(0, 3);
  for (uint32_t key = 0; key < 40; key += 1 + rng() % 3) {
    uint32_t base = key << 16;
    switch (kind(rng)) {
      case 0:  // array
        for (int i = 0, n = 1 + rng() % 4000; i < n; ++i) b.Add(base + rng() % 65536);
        break;
      case 1:  // bitmap
        for (int i = 0; i < 20000; ++i) b.Add(base + rng() % 65536);
        break;
      case 2: {  // runs
        uint32_t start = rng() % 60000;
        b.AddRange(base + start, base + start + 1 + rng() % 5000);
        b.AddRange(base + 65000, base + 65536);
        break;
      }
      default:
        b.Add(base + 65535);
    }
  }
  b.RunOptimize();
  return b;
}

TEST(MsgpackForm, RandomBitmapsRoundTrip) {
  std::mt19937 rng(42);
  for (int round = 0; round < 12; ++round) {
    bool copyOnWrite = round % 2 == 1;
    Bitmap b = randomBitmap(rng, copyOnWrite);
    if (copyOnWrite && round % 4 == 1) {
      Bitmap shared = b.Clone();  // marks the shared containers
      (void)shared;
    }
    std::string stream = writeStream(b);
    Bitmap got;
    ASSERT_TRUE(readStream(got, stream)) << round;
    const auto& want = b.highlowcontainer;
    const auto& have = got.highlowcontainer;
    ASSERT_EQ(have.keys, want.keys);
    EXPECT_EQ(have.needCopyOnWrite, want.needCopyOnWrite);
    EXPECT_EQ(have.copyOnWrite, want.copyOnWrite);
    for (int i = 0; i < want.size(); ++i) {
      const container& w = *want.getContainerAtIndex(i);
      const container& h = *have.getContainerAtIndex(i);
      EXPECT_EQ(h.containerType(), w.containerType()) << i;
      EXPECT_TRUE(h.equals(w)) << i;
    }
    EXPECT_TRUE(got.Equals(b));
  }
}

// Containers read from a stream change like any others, each on its own:
// changes to one bitmap read from a stream show in no other read from it,
// and the changed bitmap writes and reads back as it now is.
TEST(MsgpackForm, ReadContainersChangeOnTheirOwn) {
  Bitmap b;
  for (uint32_t v = 0; v < 3000; v += 3) b.Add(v);              // an array container
  for (uint32_t v = 65536; v < 65536 + 20000; v += 2) b.Add(v);  // a bitmap container
  const std::string stream = writeStream(b);
  Bitmap first, second;
  ASSERT_TRUE(readStream(first, stream));
  ASSERT_TRUE(readStream(second, stream));
  first.Add(1);
  first.Remove(3);
  first.Add(3001);  // past the array's last value
  first.Add(65537);
  EXPECT_TRUE(first.Contains(1) && !first.Contains(3) && first.Contains(3001) && first.Contains(65537));
  EXPECT_TRUE(second.Equals(b));
  Bitmap again;
  ASSERT_TRUE(readStream(again, writeStream(first)));
  EXPECT_TRUE(again.Equals(first));
  EXPECT_EQ(again.GetCardinality(), b.GetCardinality() + 2);
}

// A sink in memory has the stream built in its own memory, chunk by chunk;
// it holds the same bytes a plain sink is handed, for containers in one
// chunk or across several, chunks stored as they are and compressed, after
// bytes the sink held already and however much room it has to spare.
TEST(MsgpackForm, SinksInMemoryHoldTheBytesPlainSinksAreHanded) {
  std::mt19937 rng(5);
  std::vector<Bitmap> bitmaps(4);
  for (int i = 0; i < 300000; ++i) bitmaps[0].Add(rng() % (150u << 16));  // arrays, stored chunks
  for (int i = 0; i < 2000000; ++i) bitmaps[1].Add(rng() % (60u << 16));  // bitmaps, stored chunks
  for (uint32_t v = 0; v < (300u << 16); v += 7 + rng() % 20) {
    bitmaps[2].AddRange(v, v + 1 + rng() % 5);  // runs of all sizes, compressed chunks
  }
  bitmaps[2].RunOptimize();
  for (uint32_t v = 0; v < 40000; ++v) bitmaps[3].Add(v * 3);  // one small chunk
  for (Bitmap& b : bitmaps) {
    plainSink plain;
    ASSERT_TRUE(b.WriteToMsgpack(plain));
    stringSink memory;
    memory.out = "before";
    ASSERT_TRUE(b.WriteToMsgpack(memory));
    ASSERT_EQ(memory.out.size(), 6 + plain.out.size());
    EXPECT_TRUE(memory.out.substr(6) == plain.out);
    EXPECT_EQ(memory.out.substr(0, 6), "before");
    // With no more spare room than the stream takes, or a little less, the
    // last containers are written aside and copied in.
    for (size_t shortBy : {0, 1, 5000}) {
      stringSink reserved;
      reserved.out.reserve(plain.out.size() - std::min(shortBy, plain.out.size()));
      ASSERT_TRUE(b.WriteToMsgpack(reserved));
      EXPECT_TRUE(reserved.out == plain.out) << shortBy;
    }
    for (size_t piece : {0, 100}) {
      Bitmap got;
      ASSERT_TRUE(readStream(got, plain.out, piece));
      EXPECT_TRUE(got.Equals(b));
    }
  }
}

TEST(MsgpackForm, LargeBitmapSpansManyChunks) {
  Bitmap b;
  for (uint32_t key = 0; key < 64; ++key) {
    for (uint32_t v = 0; v < 65536; v += 3) b.Add((key << 16) + v);
  }
  std::string stream = writeStream(b);
  EXPECT_GT(deframe(stream).value().size(), 4 * framedMaxBlock);
  Bitmap got;
  ASSERT_TRUE(readStream(got, stream));
  EXPECT_TRUE(got.Equals(b));
}

// The reader decodes as chunks arrive: a value split at any byte, across
// chunks of any size, reads the same, and input after the stream's value is
// left unread, even when it is no chunk at all.
TEST(MsgpackForm, ChunkBoundariesCarryNoMeaning) {
  Bitmap b;
  for (uint32_t key = 0; key < 30000; ++key) b.Add(key << 16 | (key * 7 % 65536));  // keys past one chunk
  for (uint32_t v = 0; v < 65536; v += 2) b.Add((40000u << 16) + v);                 // a bitmap container
  b.AddRange(50000u << 16, (50000u << 16) + 70000);                                  // a run container
  for (uint32_t v = 0; v < 65536; v += 23) b.Add((60000u << 16) + v);                // a long array container
  b.RunOptimize();
  const std::string plain = plainStream(b);
  for (size_t piece : {1, 2, 3, 5, 64, 4099, 40000}) {
    stringSink sink;
    framedWriter w(sink);
    for (size_t at = 0; at < plain.size(); at += piece) {
      ASSERT_FALSE(w.write(bytesOf(plain).subspan(at, std::min(piece, plain.size() - at))));
    }
    for (size_t sourcePiece : {0, 1, 1000}) {
      Bitmap got = BitmapOf(std::vector<uint32_t>{9});
      ASSERT_TRUE(readStream(got, sink.out + "\x02not a chunk", sourcePiece)) << piece << " " << sourcePiece;
      EXPECT_TRUE(got.Equals(b)) << piece << " " << sourcePiece;
    }
  }
  // Cut short at every chunk boundary of the tiniest framing, a value ends
  // inside the input.
  stringSink sink;
  framedWriter w(sink);
  std::string head = plain.substr(0, 200);
  for (char c : head) ASSERT_FALSE(w.write(bytesOf(std::string_view(&c, 1))));
  for (size_t cut = 10; cut <= sink.out.size(); cut += 9) {
    Bitmap got;
    Result<int64_t> n = readStream(got, sink.out.substr(0, cut));
    ASSERT_FALSE(n) << cut;
    EXPECT_NE(n.error().str().find("too few bytes"), std::string::npos) << cut << ": " << n.error().str();
  }
}

// Long containers read across chunks, whatever the chunks: a value of no
// value's type anywhere in an array's or a bitmap's list is a MessagePack
// error, a stream cut inside one too few bytes, and the bitmap is left
// empty.
TEST(MsgpackForm, DamagedContainersAcrossChunksFail) {
  Bitmap b;
  for (uint32_t v = 0; v < 65536; v += 23) b.Add(v);               // an array of all three forms
  for (uint32_t v = 0; v < 65536; v += 2) b.Add((1u << 16) + v);  // a bitmap container
  const std::string plain = plainStream(b);
  auto framedIn = [](std::string_view bytes, size_t piece) {
    stringSink sink;
    framedWriter w(sink);
    for (size_t at = 0; at < bytes.size(); at += piece) {
      EXPECT_FALSE(w.write(bytesOf(bytes).subspan(at, std::min(piece, bytes.size() - at))));
    }
    return sink.out;
  };
  const size_t arrayAt = plain.find("content") + 10, wordsAt = plain.find("bitmap\xdc\x04\x00") + 9;
  auto valueAt = [&](uint32_t k) {  // where the array's value k starts
    size_t at = arrayAt;
    for (uint32_t i = 0; i < k; ++i) at += 23 * i < 128 ? 1 : 23 * i < 256 ? 2 : 3;
    return at;
  };
  struct Case {
    std::string plain;
    std::string error;  // a part of the message
  };
  std::vector<Case> cases;
  for (size_t at : {valueAt(0), valueAt(1), valueAt(6), valueAt(100), valueAt(2000), wordsAt, wordsAt + 9 * 500,
                    wordsAt + 9 * 1023}) {
    std::string bad = plain;
    bad[at] = '\xc1';  // no value's type byte
    cases.push_back({bad, "msgpack: "});
  }
  for (size_t cut : {arrayAt + 2000, wordsAt - 3, wordsAt + 5000, plain.size() - 1}) {
    cases.push_back({plain.substr(0, cut), "too few bytes"});
  }
  for (const Case& c : cases) {
    for (size_t piece : {1, 7, 64, 1000, 4097, 65536}) {
      Bitmap got = BitmapOf(std::vector<uint32_t>{9});
      Result<int64_t> n = readStream(got, framedIn(c.plain, piece));
      ASSERT_FALSE(n) << piece;
      EXPECT_NE(n.error().str().find(c.error), std::string::npos) << piece << ": " << n.error().str();
      EXPECT_TRUE(got.IsEmpty()) << piece;
    }
  }
}

// The nesting limit counts from the top of the stream's value wherever an
// unknown value sits, as a walk of the whole value does: in the top map, in
// an envelope and in a container's map.
TEST(MsgpackForm, NestingLimitCountsFromTheTop) {
  auto nested = [](int levels) { return std::string(levels, '\x91') + "\x00"; };
  for (int levels = 94; levels <= 101; ++levels) {
    const std::string deep = nested(levels);
    const std::string arrayWithExtra = fixmap({{"content", uints({4})}, {"zz", deep}});
    const std::string envelopeWithExtra = fixmap({{"t", "\x01"}, {"r", arrayMap({4})}, {"zz", deep}});
    const std::string ok = top(uints({1}), falses(1), {envelope(1, arrayMap({4}))});
    const std::string plains[] = {
        "\x85" + ok.substr(1) + "\xa2zz" + deep,
        top(uints({1}), falses(1), {envelope(1, arrayWithExtra)}),
        top(uints({1}), falses(1), {envelopeWithExtra}),
    };
    for (const std::string& plain : plains) {
      spanSource source(bytesOf(plain));
      Result<Bytes> walked = msgp::readValue(source);
      Bitmap b;
      Result<int64_t> n = readStream(b, frame(plain));
      ASSERT_EQ(n.has_value(), walked.has_value()) << levels << " " << hex(plain.substr(0, 12));
      if (!n) {
        EXPECT_EQ(n.error().str(), walked.error().str()) << levels;
      }
    }
  }
}

TEST(MsgpackForm, HostileInputIsRefused) {
  const std::string id = unhex("ff060000734e61507059");
  const std::string ok = top(uints({1}), falses(1), {envelope(1, arrayMap({4}))});
  std::string bigPlain(framedMaxBlock + 1, 'x');
  std::string bigCompressed;
  snappy::Compress(bigPlain.data(), bigPlain.size(), &bigCompressed);
  std::string badCrc = frame(ok);
  badCrc[14] = static_cast<char>(badCrc[14] ^ 1);
  std::string deep = "\x85" + ok.substr(1) + "\xa1z" + std::string(150, '\x91') + "\x00";
  std::string arrayTooLong = "\x81\xa7" "content" + unhex("dd00001001");
  for (int i = 0; i < 4097; ++i) arrayTooLong.push_back(static_cast<char>(i % 100));
  // An array container whose list is followed by bytes in the form of its
  // values, where the next envelope should be: the list ends at its count.
  Bytes values;
  msgp::appendArrayHeader(values, 32);
  for (uint64_t v = 300; v < 332; ++v) msgp::appendUint(values, v);
  std::string lookAlike;
  for (int i = 0; i < 40; ++i) lookAlike += "\xcd\x01\x2c";
  struct Case {
    const char* name;
    std::string framed;
    std::string error;  // a part of the message
  };
  const std::vector<Case> cases = {
      {"values after a list",
       frame(top(uints({1, 2}), falses(2), {envelope(1, fixmap({{"content", str(values)}})), lookAlike})),
       "attempted to decode type \"uint\" with method for \"map\""},
      {"wrong stream identifier", unhex("ff060000734e61507058") + frame(ok).substr(10), "wrong stream identifier"},
      {"no stream identifier", frame(ok).substr(10), "missing stream identifier"},
      {"reserved chunk type", id + chunk(0x02, "", ""), "reserved chunk type"},
      {"checksum mismatch", badCrc, "checksum mismatch"},
      {"chunk too large", id + chunk(0x00, bigPlain, bigCompressed), "more than 65536"},
      {"stored chunk too large", id + chunk(0x01, bigPlain, bigPlain), "out of range"},
      {"undecodable chunk", id + chunk(0x00, "", "\xff\xff\xff"), "undecodable"},
      {"cut inside a chunk", frame(ok).substr(0, frame(ok).size() - 3), "unexpected EOF"},
      {"cut inside the map", frame(ok.substr(0, ok.size() - 2)), "too few bytes"},
      {"empty input", "", "too few bytes"},
      {"list longer than the input", frame("\x81\xa4keys\xdd\xff\xff\xff\xff"), "too few bytes"},
      {"nesting too deep", frame(deep), "nested too deeply"},
      {"zero-length key", frame("\x81\xa0\xc2"), "too few bytes"},
      {"key of the wrong type", frame("\x81\x01\xc2"), "attempted to decode type"},
      {"keys of the wrong type", frame(top("\x91\xa1x", falses(1), {envelope(1, arrayMap({4}))})), "attempted"},
      {"key above 16 bits", frame(top(uints({65536}), falses(1), {envelope(1, arrayMap({4}))})), "overflows"},
      {"fewer flags than keys", frame(top(uints({1, 2}), falses(1), {envelope(1, arrayMap({4})), envelope(1, arrayMap({4}))})),
       "2 keys, 1 copy-on-write flags and 2 containers"},
      {"fewer envelopes than keys", frame(top(uints({1, 2}), falses(2), {envelope(1, arrayMap({4}))})),
       "2 keys, 2 copy-on-write flags and 1 containers"},
      {"more envelopes than keys", frame(top(uints({1}), falses(1), {envelope(1, arrayMap({4})), envelope(1, arrayMap({4}))})),
       "1 keys, 1 copy-on-write flags and 2 containers"},
      {"keys not ascending", frame(top(uints({2, 2}), falses(2), {envelope(1, arrayMap({4})), envelope(1, arrayMap({4}))})),
       "not strictly ascending at 1"},
      {"code 3", frame(top(uints({1}), falses(1), {envelope(3, arrayMap({4}))})),
       "unrecognized contype serialization code: '3'"},
      {"code above 8 bits", frame(top(uints({1}), falses(1), {envelope(256, arrayMap({4}))})), "overflows"},
      {"nil container", frame(top(uints({1}), falses(1), {envelope(1, "\xc0")})), "attempted to decode type \"nil\""},
      {"array over 4096 values", frame(top(uints({1}), falses(1), {envelope(1, arrayTooLong)})), "more than 4096"},
      {"array empty", frame(top(uints({1}), falses(1), {envelope(1, arrayMap({}))})), "empty array"},
      {"array unsorted", frame(top(uints({1}), falses(1), {envelope(1, arrayMap({5, 4}))})), "not strictly ascending"},
      {"array value above 16 bits", frame(top(uints({1}), falses(1), {envelope(1, arrayMap({70000}))})), "overflows"},
      {"bitmap of 1023 words", frame(top(uints({1}), falses(1), {envelope(0, bitmapMap(1023, 1023, 1))})), "1023 words"},
      {"bitmap count disagrees", frame(top(uints({1}), falses(1), {envelope(0, bitmapMap(5000, 1024, 1))})),
       "holds 1024 values but its header says 5000"},
      {"bitmap without count", frame(top(uints({1}), falses(1), {envelope(0, fixmap({{"bitmap", wordsOf(1024, 1)}}))})),
       "header says -1"},
      {"bitmap without words", frame(top(uints({1}), falses(1), {envelope(0, fixmap({{"cardinality", "\x01"}}))})),
       "holds 0 values but its header says 1"},
      {"bitmap empty", frame(top(uints({1}), falses(1), {envelope(0, bitmapMap(0, 1024, 0))})), "empty bitmap"},
      {"runs unsorted", frame(top(uints({1}), falses(1), {envelope(2, runMap({{10, 20}, {15, 30}}, 27))})), "sorted order"},
      {"run wraps", frame(top(uints({1}), falses(1), {envelope(2, runMap({{65535, 0}}, 2))})), "passes 65535"},
      {"run count disagrees", frame(top(uints({1}), falses(1), {envelope(2, runMap({{10, 20}}, 12))})),
       "holds 11 values but its header says 12"},
      {"no runs", frame(top(uints({1}), falses(1), {envelope(2, runMap({}, 0))})), "no runs"},
  };
  for (const Case& c : cases) {
    for (size_t piece : {0, 7, 65536}) {
      Bitmap b = BitmapOf(std::vector<uint32_t>{1, 2, 3});
      Result<int64_t> n = readStream(b, c.framed, piece);
      ASSERT_FALSE(n) << c.name << " " << piece;
      EXPECT_NE(n.error().str().find(c.error), std::string::npos) << c.name << " " << piece << ": " << n.error().str();
      EXPECT_TRUE(b.IsEmpty()) << c.name;
      EXPECT_TRUE(b.highlowcontainer.containers.empty()) << c.name;
    }
  }
  Bitmap b;
  ASSERT_TRUE(readStream(b, frame(ok)));
  EXPECT_TRUE(b.Contains((1u << 16) + 4));
}

class failingSink final : public byteSink {
 public:
  Error write(std::span<const uint8_t>) override { return Error::message("disk full"); }
};

TEST(MsgpackForm, WriteErrorsComeBackAndLeaveTheBitmap) {
  Bitmap b = BitmapOf(std::vector<uint32_t>{1, 2, 3});
  failingSink sink;
  Result<int64_t> n = b.WriteToMsgpack(sink);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().str(), "disk full");
  EXPECT_TRUE(b.highlowcontainer.conserz.empty());
  EXPECT_EQ(b.GetCardinality(), 3u);
}

}  // namespace
}  // namespace korvand::roaring
