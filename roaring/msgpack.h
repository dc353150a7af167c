// The MessagePack codecs of the bitmap's stream form. Each container kind
// has a byte encoder (`MarshalMsg`, appending to the given bytes after
// making room for `Msgsize` more) and a byte decoder (`UnmarshalMsg`,
// returning the bytes after the value); the key/container array has the
// stream codecs that write and read the whole form. Encoders write every
// field, keys in a fixed order; decoders accept keys in any order, skip
// unknown ones and keep a field whose key is absent.
#pragma once

#include "roaring/array_container.h"
#include "roaring/bitmap_container.h"
#include "roaring/msgpack_wire.h"
#include "roaring/run_container.h"

namespace korvand::roaring {

size_t Msgsize(const arrayContainer& c);
size_t Msgsize(const bitmapContainer& c);
size_t Msgsize(const runContainer16& c);
size_t Msgsize(const interval16& c);
size_t Msgsize(const containerSerz& c);
size_t Msgsize(const roaringArray& ra);

msgp::Bytes MarshalMsg(const arrayContainer& c, msgp::Bytes b);
msgp::Bytes MarshalMsg(const bitmapContainer& c, msgp::Bytes b);
msgp::Bytes MarshalMsg(const runContainer16& c, msgp::Bytes b);
msgp::Bytes MarshalMsg(interval16 c, msgp::Bytes b);

Result<std::span<const uint8_t>> UnmarshalMsg(arrayContainer& c, std::span<const uint8_t> bytes);
Result<std::span<const uint8_t>> UnmarshalMsg(bitmapContainer& c, std::span<const uint8_t> bytes);
Result<std::span<const uint8_t>> UnmarshalMsg(runContainer16& c, std::span<const uint8_t> bytes);
Result<std::span<const uint8_t>> UnmarshalMsg(interval16& c, std::span<const uint8_t> bytes);

// The array's map, envelopes taken from its `conserz`, written through a
// buffer that goes to the sink in blocks of up to 65,536 bytes.
Error EncodeMsg(const roaringArray& ra, byteSink& sink);
// Reads one map into the array's keys, flags and `conserz`; the
// containers are left to the caller.
Error DecodeMsg(roaringArray& ra, byteSource& source);

}  // namespace korvand::roaring
