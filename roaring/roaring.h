// Bitmap: a compressed set of unsigned 32-bit values. Each value's high half
// selects a container in the key/container array, its low half is stored in
// that container. Copies (`Clone`) share containers when the copy-on-write
// switch is on, and a shared container is copied on its first change.
//
// Not safe for concurrent use; whoever owns a bitmap serialises all use.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "roaring/roaring_array.h"
#include "roaring/value_store.h"

namespace korvand::roaring {

struct Statistics {
  uint64_t Cardinality = 0;
  uint64_t Containers = 0;
  uint64_t ArrayContainers = 0;
  uint64_t ArrayContainerBytes = 0;
  uint64_t ArrayContainerValues = 0;
  uint64_t BitmapContainers = 0;
  uint64_t BitmapContainerBytes = 0;
  uint64_t BitmapContainerValues = 0;
  uint64_t RunContainers = 0;
  uint64_t RunContainerBytes = 0;
  uint64_t RunContainerValues = 0;
};

class IntIterable {
 public:
  virtual ~IntIterable() = default;
  virtual bool HasNext() = 0;
  virtual uint32_t Next() = 0;
};

class ManyIntIterable {
 public:
  virtual ~ManyIntIterable() = default;
  virtual int NextMany(std::span<uint32_t> out) = 0;
};

// Where the portable writer puts its bytes and the stream reader takes them.
class byteSink {
 public:
  virtual ~byteSink() = default;
  virtual Error write(std::span<const uint8_t> bytes) = 0;
};

class byteSource {
 public:
  virtual ~byteSource() = default;
  // Up to out.size() bytes; 0 at the end of the stream, or an error.
  virtual Result<size_t> read(std::span<uint8_t> out) = 0;
};


class Bitmap {
 public:
  void Add(uint32_t x);
  void AddInt(int x) { Add(static_cast<uint32_t>(x)); }
  bool CheckedAdd(uint32_t x);
  void AddMany(std::span<const uint32_t> values);
  void AddRange(uint64_t start, uint64_t end);
  void Remove(uint32_t x);
  bool CheckedRemove(uint32_t x);
  void RemoveRange(uint64_t start, uint64_t end);
  void Flip(uint64_t start, uint64_t end);
  void FlipInt(int start, int end) {
    Flip(static_cast<uint64_t>(static_cast<int64_t>(start)), static_cast<uint64_t>(static_cast<int64_t>(end)));
  }
  bool Contains(uint32_t x) const;
  bool ContainsInt(int x) const { return Contains(static_cast<uint32_t>(x)); }
  bool IsEmpty() const { return highlowcontainer.size() == 0; }
  uint64_t GetCardinality() const;
  uint64_t Rank(uint32_t x) const;
  Result<uint32_t> Select(uint32_t position) const;
  // Both 0 on an empty bitmap.
  uint32_t Minimum() const;
  uint32_t Maximum() const;
  bool Equals(const Bitmap& other) const { return highlowcontainer.equals(other.highlowcontainer); }
  Bitmap Clone();
  void Clear() { highlowcontainer.clear(); }
  std::vector<uint32_t> ToArray() const;
  std::string String() const;
  uint64_t GetSizeInBytes() const;
  Statistics Stats() const;
  std::unique_ptr<IntIterable> Iterator() const;
  std::unique_ptr<IntIterable> ReverseIterator() const;
  std::unique_ptr<ManyIntIterable> ManyIterator() const;
  void RunOptimize() { highlowcontainer.runOptimize(); }
  bool HasRunCompression() const { return highlowcontainer.hasRunCompression(); }
  void SetCopyOnWrite(bool on) { highlowcontainer.copyOnWrite = on; }
  bool GetCopyOnWrite() const { return highlowcontainer.copyOnWrite; }

  // Set algebra; the argument keeps its values.
  void And(Bitmap& other);
  void Or(Bitmap& other);
  void Xor(Bitmap& other);
  void AndNot(Bitmap& other);
  uint64_t AndCardinality(const Bitmap& other) const;
  uint64_t OrCardinality(const Bitmap& other) const;
  bool Intersects(const Bitmap& other) const;
  // In-place union that may leave bitmap containers uncounted, and the
  // repair that counts them; used by FastOr.
  Bitmap& lazyOR(Bitmap& other);
  void repairAfterLazy();

  // The portable format.
  Result<int64_t> WriteTo(byteSink& sink) const;
  Result<std::string> ToBytes() const;
  Result<std::string> MarshalBinary() const;
  Result<std::string> ToBase64() const;
  Result<int64_t> ReadFrom(byteSource& source);
  Error UnmarshalBinary(std::span<const uint8_t> bytes);
  Result<int64_t> FromBase64(std::string_view text);
  // Replaces the content by the bitmap in buffer; empty after an error. The
  // containers view the buffer in place and hold owner, which must keep the
  // buffer alive and unchanged; a container is copied out on its first
  // change, so the buffer is never written.
  Result<int64_t> FromBuffer(std::span<const uint8_t> buffer, bufferOwner owner);
  // As above over a copy of the buffer taken first, so the caller may drop
  // or change it afterwards.
  Result<int64_t> FromBuffer(std::span<const uint8_t> buffer);
  uint64_t GetSerializedSizeInBytes() const;

  // The MessagePack stream form inside framed compressed chunks. Both count
  // 0 bytes. A failed read leaves the bitmap empty.
  Result<int64_t> WriteToMsgpack(byteSink& sink);
  Result<int64_t> ReadFromMsgpack(byteSource& source);

  roaringArray highlowcontainer;

 private:
  ContainerPtr addRangeIn(int index, uint16_t key, int first, int last);
};

Bitmap NewBitmap();
// Bitmap holding the given values.
Bitmap BitmapOf(std::span<const uint32_t> values);
Bitmap And(Bitmap& x1, Bitmap& x2);
Bitmap AndNot(Bitmap& x1, Bitmap& x2);
Bitmap lazyOR(Bitmap& x1, Bitmap& x2);
Bitmap FastOr(std::span<Bitmap* const> bitmaps);

// The whole-bitmap operations of a run container, which reads as the values
// 0 to 65535.
Bitmap And(const runContainer16& rc, const Bitmap& b);
Bitmap Or(const runContainer16& rc, Bitmap& b);
Bitmap Xor(const runContainer16& rc, Bitmap& b);

}  // namespace korvand::roaring
