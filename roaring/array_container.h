// The sparse container kind: the sorted low halves of at most 4096 values.
// Every operation that would take it past 4096 values returns a bitmap
// container instead (`iadd` alone keeps the kind).
#pragma once

#include <vector>

#include "roaring/container.h"
#include "roaring/setutil.h"
#include "roaring/value_store.h"

namespace korvand::roaring {

class arrayContainer final : public container {
 public:
  arrayContainer() : container(contype::array) {}
  explicit arrayContainer(std::vector<uint16_t> values) : container(contype::array), content(std::move(values)) {}
  explicit arrayContainer(valueStore<uint16_t> values) : container(contype::array), content(std::move(values)) {}
  // Values beside the container (withValuesBeside), not set.
  arrayContainer(valueStore<uint16_t>::besideTag tag, uint16_t* values, size_t n) noexcept
      : container(contype::array), content(tag, values, n) {}

  std::string String() const override;
  std::array<ContainerPtr, 2> addOffset(uint16_t offset) const override;
  ContainerPtr and_(const container& other) const override;
  int andCardinality(const container& other) const override;
  ContainerPtr andNot(const container& other) const override;
  ContainerPtr clone() const override;
  bool contains(uint16_t x) const override { return binarySearch(content, x) >= 0; }
  bool equals(const container& other) const override;
  void fillLeastSignificant16bits(std::span<uint32_t> out, size_t i, uint32_t mask) const override;
  int getCardinality() const override { return static_cast<int>(content.size()); }
  std::unique_ptr<manyIterable> getManyIterator() const override;
  std::unique_ptr<shortIterable> getReverseIterator() const override;
  std::unique_ptr<shortIterable> getShortIterator() const override;
  int getSizeInBytes() const override { return 2 * getCardinality(); }
  bool iadd(uint16_t x) override {
    size_t n = content.size();
    if (n > 0 && n < arrayDefaultMaxSize && content.back() < x) {  // ascending additions append
      content.push_back(x);
      return true;
    }
    return insert(x);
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
  bool isFull() const override { return false; }
  ContainerPtr lazyIOR(const container& other) override;
  ContainerPtr lazyOR(const container& other) const override;
  uint16_t maximum() const override { return content.empty() ? 0 : content.back(); }
  uint16_t minimum() const override { return content.empty() ? 0 : content.front(); }
  ContainerPtr not_(int first, int endx) const override;
  int numberOfRuns() const override;
  ContainerPtr or_(const container& other) const override;
  int orCardinality(const container& other) const override;
  int rank(uint16_t x) const override;
  Result<int64_t> readFrom(byteSource& source) override;
  int selectInt(uint16_t x) const override { return x < content.size() ? content[x] : 0; }
  int serializedSizeInBytes() const override { return 2 * getCardinality(); }
  ContainerPtr toEfficientContainer() override;
  Result<int64_t> writeTo(byteSink& sink) const override;
  ContainerPtr xor_(const container& other) const override;

  // Conversions and the pairings with another array.
  boost::intrusive_ptr<bitmapContainer> toBitmapContainer() const;
  ContainerPtr notClose(int first, int last) const;
  ContainerPtr inotClose(int first, int last);
  ContainerPtr orArray(const arrayContainer& other) const;
  ContainerPtr iorArray(const arrayContainer& other);
  ContainerPtr lazyorArray(const arrayContainer& other) const;
  ContainerPtr andArray(const arrayContainer& other) const;
  ContainerPtr xorArray(const arrayContainer& other) const;
  ContainerPtr andNotArray(const arrayContainer& other) const;
  // Pairings with a bitmap operand that live on the array side.
  ContainerPtr iandBitmap(const bitmapContainer& other);
  ContainerPtr iorBitmap(const bitmapContainer& other);
  ContainerPtr andNotBitmap(const bitmapContainer& other) const;
  ContainerPtr iandNotBitmap(const bitmapContainer& other);
  // Pairings with a run operand that live on the array side.
  ContainerPtr iorRun16(const runContainer16& other);
  ContainerPtr andNotRun16(const runContainer16& other) const;
  ContainerPtr iandNotRun16(const runContainer16& other);

  valueStore<uint16_t> content;  // strictly increasing

 private:
  // Inserts x at its place unless present; true if it was absent.
  bool insert(uint16_t x);
};

// An array container of n values that are not set yet, in one allocation
// with them: for a maker that writes every value, in ascending order.
inline boost::intrusive_ptr<arrayContainer> newArrayContainerUnfilled(size_t n) {
  return withValuesBeside<arrayContainer, uint16_t>(n);
}

// Writes into buffer the values of [startRange, lastRange) that are not among
// the members values[startIndex..lastIndex], then copies the buffer into the
// values from startIndex on.
void negateRange(std::span<uint16_t> values, std::span<uint16_t> buffer, int startIndex, int lastIndex,
                 int startRange, int lastRange);

// Iterators hold their own view of the values, taken when they were made.
class shortIterator final : public shortIterable {
 public:
  explicit shortIterator(std::span<const uint16_t> values) : slice(values) {}
  bool hasNext() override { return loc < static_cast<int64_t>(slice.size()); }
  uint16_t next() override { return slice[loc++]; }

 private:
  std::span<const uint16_t> slice;
  int64_t loc = 0;
};

class reverseIterator final : public shortIterable {
 public:
  explicit reverseIterator(std::span<const uint16_t> values)
      : slice(values), loc(static_cast<int64_t>(values.size()) - 1) {}
  bool hasNext() override { return loc >= 0; }
  uint16_t next() override { return slice[loc--]; }

 private:
  std::span<const uint16_t> slice;
  int64_t loc;
};

class manyIterator final : public manyIterable {
 public:
  explicit manyIterator(std::span<const uint16_t> values) : slice(values) {}
  int nextMany(uint32_t high, std::span<uint32_t> buf) override;

 private:
  std::span<const uint16_t> slice;
  int64_t loc = 0;
};

}  // namespace korvand::roaring
