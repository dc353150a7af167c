// The MessagePack stream form of a bitmap, read from hostile bytes: each
// read must fail cleanly and leave the bitmap empty, or give a bitmap whose
// invariants hold and that writes and reads back equal.
//
// The first byte picks what the rest is: 0 a framed stream as it is; 1
// MessagePack bytes, framed here with correct checksums; otherwise values
// of a bitmap whose stream form is then mutated at the MessagePack level
// (the rest's first half names the positions and bytes) and re-framed, so
// that damaged input gets past the framing into the decoder.
#include <cstddef>
#include <cstdint>

#include "fuzz/roaring/bitmap_checks.h"
#include "roaring/byte_streams.h"
#include "roaring/msgpack/snappy_framing.h"

using namespace korvand::roaring;
using namespace korvand::roaring::fuzzing;

namespace {

std::string frame(std::string_view plain) {
  stringSink sink;
  framedWriter w(sink);
  FUZZ_CHECK(!w.write(bytesOf(plain)));
  return sink.out;
}

std::string deframe(std::string_view framed) {
  spanSource source(bytesOf(framed));
  framedReader r(source);
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto n = r.read(buf);
    FUZZ_CHECK(n.has_value());
    if (*n == 0) return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

void readAndCheck(std::string_view framed) {
  Bitmap b = BitmapOf(std::vector<uint32_t>{1, 70000});
  spanSource source(bytesOf(framed));
  auto n = b.ReadFromMsgpack(source);
  FUZZ_CHECK(b.highlowcontainer.conserz.empty());
  if (!n) {
    FUZZ_CHECK(b.IsEmpty());
    FUZZ_CHECK(b.highlowcontainer.containers.empty());
    FUZZ_CHECK(b.highlowcontainer.needCopyOnWrite.empty());
    return;
  }
  FUZZ_CHECK(*n == 0);
  FUZZ_CHECK(b.highlowcontainer.needCopyOnWrite.size() == b.highlowcontainer.keys.size());
  checkBitmap(b);
  stringSink again;
  FUZZ_CHECK(b.WriteToMsgpack(again).has_value());
  Bitmap back;
  spanSource source2(bytesOf(again.out));
  FUZZ_CHECK(back.ReadFromMsgpack(source2).has_value());
  FUZZ_CHECK(back.Equals(b));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0]) {
    case 0:
      readAndCheck(rest);
      return 0;
    case 1:
      readAndCheck(frame(rest));
      return 0;
    default:
      break;
  }
  // Values from the second half (pairs of bytes, each pair a high and a low
  // part; a zero high byte adds a range, for run containers), mutations
  // from the first: (position, byte) pairs.
  std::string_view edits = rest.substr(0, rest.size() / 2);
  std::string_view values = rest.substr(rest.size() / 2);
  Bitmap b;
  for (size_t i = 0; i + 2 <= values.size(); i += 2) {
    uint32_t high = static_cast<uint8_t>(values[i]) % 8;
    uint32_t low = static_cast<uint8_t>(values[i + 1]);
    if (high == 0) {
      b.AddRange(low << 8, (low << 8) + 300);
    } else if (high == 1) {
      for (uint32_t v = 0; v < 5000; ++v) b.Add((low << 16) + v * 7);
    } else {
      b.Add((high << 16) + low * 131);
    }
  }
  if (data[0] & 1) b.RunOptimize();
  stringSink sink;
  FUZZ_CHECK(b.WriteToMsgpack(sink).has_value());
  std::string plain = deframe(sink.out);
  for (size_t i = 0; i + 2 <= edits.size() && !plain.empty(); i += 2) {
    size_t at = (static_cast<uint8_t>(edits[i]) * 257u + i * 31u) % plain.size();
    plain[at] = edits[i + 1];
  }
  readAndCheck(frame(plain));
  return 0;
}
