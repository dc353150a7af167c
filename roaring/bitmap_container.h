// The dense container kind: one bit per value of the chunk in 1024 words,
// with a count of the set bits. A count of -1 means "not counted yet": only
// the lazy unions leave it, and only further lazy unions and the repair at
// the end of a many-way union may see it.
#pragma once

#include "roaring/container.h"
#include "roaring/value_store.h"

namespace korvand::roaring {

inline constexpr int bitmapWords = 1024;

class bitmapContainer final : public container {
 public:
  bitmapContainer() : container(contype::bitmap), bitmap(bitmapWords, 0) {}
  explicit bitmapContainer(valueStore<uint64_t> words, int count)
      : container(contype::bitmap), cardinality(count), bitmap(std::move(words)) {}
  // Words beside the container (withValuesBeside), not set.
  bitmapContainer(valueStore<uint64_t>::besideTag tag, uint64_t* words, size_t n, int count) noexcept
      : container(contype::bitmap), cardinality(count), bitmap(tag, words, n) {}

  std::string String() const override;
  std::array<ContainerPtr, 2> addOffset(uint16_t offset) const override;
  ContainerPtr and_(const container& other) const override;
  int andCardinality(const container& other) const override;
  ContainerPtr andNot(const container& other) const override;
  ContainerPtr clone() const override;
  bool contains(uint16_t x) const override { return (bitmap[x / 64] >> (x % 64)) & 1; }
  bool equals(const container& other) const override;
  void fillLeastSignificant16bits(std::span<uint32_t> out, size_t i, uint32_t mask) const override;
  int getCardinality() const override { return cardinality; }
  std::unique_ptr<manyIterable> getManyIterator() const override;
  std::unique_ptr<shortIterable> getReverseIterator() const override;
  std::unique_ptr<shortIterable> getShortIterator() const override;
  int getSizeInBytes() const override { return bitmapWords * 8; }
  bool iadd(uint16_t x) override {
    bitmap.makeOwned();
    return addOwned(x);
  }
  // iadd for a container whose words are its own, not a view.
  bool addOwned(uint16_t x) {
    uint64_t& w = bitmap.ownedData()[x / 64];
    uint64_t bit = uint64_t{1} << (x % 64);
    bool added = (w & bit) == 0;
    w |= bit;
    cardinality += added;
    return added;
  }
  ContainerPtr iaddRange(int first, int endx) override;
  ContainerPtr iaddReturnMinimized(uint16_t x) override;
  ContainerPtr iand(const container& other) override;
  ContainerPtr iandNot(const container& other) override;
  ContainerPtr inot(int first, int endx) override;
  bool intersects(const container& other) const override;
  ContainerPtr ior(const container& other) override;
  bool iremove(uint16_t x) override;
  ContainerPtr iremoveRange(int first, int endx) override;
  ContainerPtr iremoveReturnMinimized(uint16_t x) override;
  bool isFull() const override { return cardinality == maxCapacity; }
  ContainerPtr lazyIOR(const container& other) override;
  ContainerPtr lazyOR(const container& other) const override;
  uint16_t maximum() const override;
  uint16_t minimum() const override;
  ContainerPtr not_(int first, int endx) const override;
  int numberOfRuns() const override;
  ContainerPtr or_(const container& other) const override;
  int orCardinality(const container& other) const override;
  int rank(uint16_t x) const override;
  Result<int64_t> readFrom(byteSource& source) override;
  int selectInt(uint16_t x) const override;
  int serializedSizeInBytes() const override { return bitmapWords * 8; }
  ContainerPtr toEfficientContainer() override;
  Result<int64_t> writeTo(byteSink& sink) const override;
  ContainerPtr xor_(const container& other) const override;

  int NextSetBit(int i) const;
  int PrevSetBit(int i) const;
  int getCardinalityInRange(int start, int end) const;
  void computeCardinality();
  uint64_t bitValue(uint16_t x) const { return (bitmap[x / 64] >> (x % 64)) & 1; }
  void loadData(const arrayContainer& array);
  boost::intrusive_ptr<arrayContainer> toArrayContainer() const;
  void fillArray(std::span<uint16_t> out) const;

  ContainerPtr orArray(const arrayContainer& other) const;
  int orArrayCardinality(const arrayContainer& other) const;
  ContainerPtr orBitmap(const bitmapContainer& other) const;
  ContainerPtr iorArray(const arrayContainer& other);
  ContainerPtr iorBitmap(const bitmapContainer& other);
  ContainerPtr lazyIORArray(const arrayContainer& other);
  ContainerPtr lazyORArray(const arrayContainer& other) const;
  ContainerPtr lazyIORBitmap(const bitmapContainer& other);
  ContainerPtr lazyORBitmap(const bitmapContainer& other) const;
  ContainerPtr xorArray(const arrayContainer& other) const;
  ContainerPtr xorBitmap(const bitmapContainer& other) const;
  ContainerPtr andArray(const arrayContainer& other) const;
  int andArrayCardinality(const arrayContainer& other) const;
  ContainerPtr andBitmap(const bitmapContainer& other) const;
  bool intersectsArray(const arrayContainer& other) const;
  // Defined here to be inlined: two dense sets mostly share a value within
  // their first words, and the test then costs less than a call. Eight words
  // between tests: one branch per step instead of per word.
  bool intersectsBitmap(const bitmapContainer& other) const {
    const uint64_t* x = bitmap.data();
    const uint64_t* y = other.bitmap.data();
    for (int k = 0; k < bitmapWords; k += 8) {
      uint64_t common = 0;
#pragma GCC unroll 8
      for (int j = 0; j < 8; ++j) common |= x[k + j] & y[k + j];
      if (common != 0) return true;
    }
    return false;
  }
  ContainerPtr iandBitmap(const bitmapContainer& other);
  ContainerPtr iandArray(const arrayContainer& other);
  ContainerPtr andNotArray(const arrayContainer& other) const;
  ContainerPtr andNotBitmap(const bitmapContainer& other) const;
  ContainerPtr iandNotArray(const arrayContainer& other);
  ContainerPtr iandNotBitmapSurely(const bitmapContainer& other);
  // Pairings with a run operand that live on the bitmap side.
  ContainerPtr iandRun16(const runContainer16& other);
  ContainerPtr andNotRun16(const runContainer16& other) const;
  ContainerPtr iandNotRun16(const runContainer16& other);

  std::span<uint64_t> words() { return {bitmap.data(), bitmapWords}; }
  std::span<const uint64_t> words() const { return {bitmap.data(), bitmapWords}; }

  // First, where an array container keeps its count too (the first field
  // of its values): the count of a bitmap then reads either with one load.
  int cardinality = 0;
  valueStore<uint64_t> bitmap;  // bitmapWords words
};

// A bitmap container with the given count whose words are not set, in one
// allocation with them: for a maker that writes every word, such as a reader.
inline boost::intrusive_ptr<bitmapContainer> newBitmapContainerUnfilled(int count) {
  return withValuesBeside<bitmapContainer, uint64_t>(bitmapWords, count);
}
boost::intrusive_ptr<arrayContainer> newArrayContainerFromBitmap(const bitmapContainer& bc);
// [firstOfRun, lastOfRun], last included.
boost::intrusive_ptr<bitmapContainer> newBitmapContainerwithRange(int firstOfRun, int lastOfRun);
boost::intrusive_ptr<bitmapContainer> newBitmapContainerFromRun(const runContainer16& rc);

// Word utilities, on word arrays of any length; ranges are bits [start, end).
bool bitmapEquals(std::span<const uint64_t> a, std::span<const uint64_t> b);
int clz(uint64_t word);
void fill(std::span<uint64_t> words, uint64_t value);
void fillRange(std::span<uint64_t> words, int start, int end, uint64_t value);
void setBitmapRange(std::span<uint64_t> words, int start, int end);
void resetBitmapRange(std::span<uint64_t> words, int start, int end);
void flipBitmapRange(std::span<uint64_t> words, int start, int end);
int setBitmapRangeAndCardinalityChange(std::span<uint64_t> words, int start, int end);
int resetBitmapRangeAndCardinalityChange(std::span<uint64_t> words, int start, int end);
int flipBitmapRangeAndCardinalityChange(std::span<uint64_t> words, int start, int end);
int wordCardinalityForBitmapRange(std::span<const uint64_t> words, int start, int end);
void fillArrayOf(std::span<uint16_t> out, std::span<const uint64_t> words);
void fillArrayAND(std::span<uint16_t> out, std::span<const uint64_t> words1, std::span<const uint64_t> words2);
void fillArrayANDNOT(std::span<uint16_t> out, std::span<const uint64_t> words1, std::span<const uint64_t> words2);
void fillArrayXOR(std::span<uint16_t> out, std::span<const uint64_t> words1, std::span<const uint64_t> words2);
int selectBitPosition(uint64_t w, int j);
// The number of runs of set bits in the 1024 words.
size_t countRunsOfWords(const uint64_t* words);
// out[k] = x[k] op y[k] for all 1024 words of a container; out may be x.
enum class wordOp : uint8_t { andOp, orOp, xorOp, andNotOp };
void combineWordArrays(uint64_t* out, const uint64_t* x, const uint64_t* y, wordOp op);

class bitmapContainerShortIterator final : public shortIterable {
 public:
  explicit bitmapContainerShortIterator(const bitmapContainer* c) : ptr(c), i(c->NextSetBit(0)) {}
  bool hasNext() override { return i >= 0; }
  uint16_t next() override;

 private:
  friend struct iteratorCodec;
  const bitmapContainer* ptr;
  int i;
  // A container the iterator was decoded into, which it owns; ptr then
  // points at it.
  boost::intrusive_ptr<bitmapContainer> decoded;
};

class reverseBitmapContainerShortIterator final : public shortIterable {
 public:
  explicit reverseBitmapContainerShortIterator(const bitmapContainer* c)
      : ptr(c), i(c->cardinality != 0 ? c->maximum() : -1) {}
  bool hasNext() override { return i >= 0; }
  uint16_t next() override;

 private:
  const bitmapContainer* ptr;
  int i;
};

class bitmapContainerManyIterator final : public manyIterable {
 public:
  explicit bitmapContainerManyIterator(const bitmapContainer* c) : ptr(c) {}
  int nextMany(uint32_t high, std::span<uint32_t> buf) override;

 private:
  const bitmapContainer* ptr;
  int base = -1;
  uint64_t bitset = 0;
};

}  // namespace korvand::roaring
