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
#include "roaring/msgpack/wire.h"
#include "roaring/run_container.h"

namespace korvand::roaring {

using Rest = Result<std::span<const uint8_t>>;

// The five codec operations of each type. The stream encoders write the
// value's bytes to the sink in one block (the array's map, the stream form,
// in blocks of about 65,536 bytes); the stream decoders read one whole value
// from the source and fail on a key of length zero, which the byte decoders
// skip. Container decoders check what they read as any stored container is
// checked.
size_t Msgsize(const arrayContainer& c);
size_t Msgsize(const bitmapContainer& c);
size_t Msgsize(const runContainer16& c);
size_t Msgsize(const interval16& c);
size_t Msgsize(const containerSerz& c);
size_t Msgsize(const roaringArray& ra);
size_t Msgsize(contype t);
size_t Msgsize(const bitmapContainerShortIterator& it);
size_t Msgsize(const runIterator16& it);
size_t Msgsize(const addHelper16& ah);

msgp::Bytes MarshalMsg(const arrayContainer& c, msgp::Bytes b);
msgp::Bytes MarshalMsg(const bitmapContainer& c, msgp::Bytes b);
msgp::Bytes MarshalMsg(const runContainer16& c, msgp::Bytes b);
msgp::Bytes MarshalMsg(interval16 c, msgp::Bytes b);
msgp::Bytes MarshalMsg(const containerSerz& e, msgp::Bytes b);
msgp::Bytes MarshalMsg(const roaringArray& ra, msgp::Bytes b);
msgp::Bytes MarshalMsg(contype t, msgp::Bytes b);
msgp::Bytes MarshalMsg(const bitmapContainerShortIterator& it, msgp::Bytes b);
msgp::Bytes MarshalMsg(const runIterator16& it, msgp::Bytes b);
msgp::Bytes MarshalMsg(const addHelper16& ah, msgp::Bytes b);

Rest UnmarshalMsg(arrayContainer& c, std::span<const uint8_t> bytes);
Rest UnmarshalMsg(bitmapContainer& c, std::span<const uint8_t> bytes);
Rest UnmarshalMsg(runContainer16& c, std::span<const uint8_t> bytes);
Rest UnmarshalMsg(interval16& c, std::span<const uint8_t> bytes);
Rest UnmarshalMsg(containerSerz& e, std::span<const uint8_t> bytes);
Rest UnmarshalMsg(roaringArray& ra, std::span<const uint8_t> bytes);
Rest UnmarshalMsg(contype& t, std::span<const uint8_t> bytes);
Rest UnmarshalMsg(bitmapContainerShortIterator& it, std::span<const uint8_t> bytes);
Rest UnmarshalMsg(runIterator16& it, std::span<const uint8_t> bytes);
Rest UnmarshalMsg(addHelper16& ah, std::span<const uint8_t> bytes);

Error EncodeMsg(const arrayContainer& c, byteSink& sink);
Error EncodeMsg(const bitmapContainer& c, byteSink& sink);
Error EncodeMsg(const runContainer16& c, byteSink& sink);
Error EncodeMsg(interval16 c, byteSink& sink);
Error EncodeMsg(const containerSerz& e, byteSink& sink);
// The array's map with the envelopes taken from its `conserz`.
Error EncodeMsg(const roaringArray& ra, byteSink& sink);
Error EncodeMsg(contype t, byteSink& sink);
Error EncodeMsg(const bitmapContainerShortIterator& it, byteSink& sink);
Error EncodeMsg(const runIterator16& it, byteSink& sink);
Error EncodeMsg(const addHelper16& ah, byteSink& sink);

Error DecodeMsg(arrayContainer& c, byteSource& source);
Error DecodeMsg(bitmapContainer& c, byteSource& source);
Error DecodeMsg(runContainer16& c, byteSource& source);
Error DecodeMsg(interval16& c, byteSource& source);
Error DecodeMsg(containerSerz& e, byteSource& source);
// Reads one map into the array's keys, flags and `conserz`; the
// containers are left to the caller.
Error DecodeMsg(roaringArray& ra, byteSource& source);
Error DecodeMsg(contype& t, byteSource& source);
Error DecodeMsg(bitmapContainerShortIterator& it, byteSource& source);
Error DecodeMsg(runIterator16& it, byteSource& source);
Error DecodeMsg(addHelper16& ah, byteSource& source);

}  // namespace korvand::roaring
