/*
 * Takes wire bytes apart from the front, with each successful read shortening the view it reads
 * from. A caller reads a key and then either reads or skips its value, since the next key starts
 * only after it. Skipping a group goes back and forth between skip and skipGroup, which count the
 * open groups to limit the recursion.
 */
#include "pkg/protowire/wire.h"

namespace korvand::protowire {
namespace {

template <typename T>
Error errorOf(const Result<T>& result) {
  return result ? Error{} : result.error();
}

}  // namespace

Result<uint64_t> readVarint(std::string_view& in) {
  uint64_t value = 0;
  // Seven bits a byte, lowest first: 96 01 gives 22 + (1 << 7) = 150. The tenth byte has shift 63,
  // so only its lowest bit fits and the rest are dropped.
  for (int shift = 0; shift < 70; shift += 7) {
    if (in.empty()) return fail(ErrUnexpectedEOF);
    auto byte = static_cast<uint8_t>(in.front());
    in.remove_prefix(1);
    if (shift < 64) value |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return value;
  }
  return fail(ErrIntegerOverflow);
}

Result<Key> Reader::key() {
  auto tag = varint();
  if (!tag) return fail(tag.error());
  // The low three bits are the wire type: 0x1a is 26, so field 3, type 2.
  Key key{*tag >> 3, static_cast<int>(*tag & 7)};
  if (key.number == 0) return fail(errorf("proto: illegal tag 0 (wire type {})", key.wireType));
  if (key.number > kMaxFieldNumber) return fail(errorf("proto: invalid field number {}", key.number));
  return key;
}

Result<std::string_view> Reader::lengthDelimited() {
  auto length = varint();
  if (!length) return fail(length.error());
  return take(*length);
}

Result<std::string_view> Reader::take(uint64_t n) {
  // Compared before anything is cut, so a huge length fails and leaves the view as it was.
  if (rest_.size() < n) return fail(ErrUnexpectedEOF);
  std::string_view out = rest_.substr(0, n);
  rest_.remove_prefix(n);
  return out;
}

Error Reader::skip(const Key& key, int depth) {
  switch (key.wireType) {
    case kWireVarint:
      return errorOf(varint());
    case kWireFixed64:
      return errorOf(take(8));
    case kWireFixed32:
      return errorOf(take(4));
    case kWireLengthDelimited:
      return errorOf(lengthDelimited());
    case kWireStartGroup:
      return skipGroup(key.number, depth);
    default:  // an end of group with no group open among them
      return errorf("proto: can't skip unknown wire type {}", key.wireType);
  }
}

Error Reader::skipGroup(uint64_t number, int depth) {
  // Depth counts the groups already open: the hundredth nested group is at 99 and passes, the next
  // is refused.
  if (depth >= kMaxDepth) return Error::message("proto: exceeded maximum recursion depth");
  while (true) {
    if (atEnd()) return ErrUnexpectedEOF;
    auto inner = key();
    if (!inner) return inner.error();
    // End keys must be caught here, since skip refuses them.
    if (inner->wireType == kWireEndGroup) {
      if (inner->number == number) return {};
      return Error::message("proto: mismatched end group");
    }
    if (Error err = skip(*inner, depth + 1)) return err;
  }
}

}  // namespace korvand::protowire
