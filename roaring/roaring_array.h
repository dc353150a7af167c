// The key/container array of a bitmap: strictly ascending 16-bit keys, the
// container of each key, and a copy-on-write mark per entry. A marked
// container may be referenced from another array (or view a caller's buffer)
// and is never changed in place: in-place changes go through
// `getWritableContainerAtIndex`, which copies a marked container first.
//
// Not safe for concurrent change. `appendCopy` and `clone` write the marks of
// their source, but only where a mark was not set yet.
#pragma once

#include <vector>

#include "roaring/container.h"

namespace korvand::roaring {

// The envelope of one container in the MessagePack stream form: its type
// code and the container's own encoded map, held unparsed.
struct containerSerz {
  uint8_t t = 0;
  std::vector<uint8_t> r;
};

class roaringArray {
 public:
  int size() const { return static_cast<int>(keys.size()); }
  uint16_t getKeyAtIndex(int i) const { return keys[i]; }
  const ContainerPtr& getContainerAtIndex(int i) const { return containers[i]; }
  bool needsCopyOnWrite(int i) const { return needCopyOnWrite[i]; }
  void setNeedsCopyOnWrite(int i) { needCopyOnWrite[i] = true; }

  // Index of key, else -(insertion point) - 1.
  int getIndex(uint16_t key) const;
  int binarySearch(int begin, int end, uint16_t key) const;
  // As getIndex, for lookups of any key: first tries the place the key has
  // when the keys run consecutively from the first (as in dense bitmaps),
  // and searches only when that misses.
  int findKey(uint16_t key) const {
    int n = size();
    if (n > 0) {
      unsigned guess = static_cast<unsigned>(key) - keys[0];  // wraps past n below the first key
      if (guess < static_cast<unsigned>(n) && keys[guess] == key) return static_cast<int>(guess);
    }
    return binarySearch(0, n, key);
  }
  // First index after pos whose key is not below min, else size().
  int advanceUntil(uint16_t min, int pos) const;
  // The container of key, or nullptr; the array keeps owning it.
  container* getContainer(uint16_t key) const;
  const ContainerPtr& getWritableContainerAtIndex(int i) {
    if (needCopyOnWrite[i]) [[unlikely]] copyOutAtIndex(i);
    return containers[i];
  }

  void appendContainer(uint16_t key, ContainerPtr c, bool mark);
  void insertNewKeyValueAt(int i, uint16_t key, ContainerPtr c);
  void replaceKeyAndContainerAtIndex(int i, uint16_t key, ContainerPtr c, bool mark);
  void setContainerAtIndex(int i, ContainerPtr c);
  // Appends source's entry i: shared when both arrays copy on write or the
  // source's entry is marked, else a copy.
  void appendCopy(roaringArray& source, int i);
  void appendCopyMany(roaringArray& source, int begin, int end);
  void removeAtIndex(int i);
  void removeIndexRange(int begin, int end);
  void resize(int n);
  void clear();
  roaringArray clone();
  bool equals(const roaringArray& other) const;
  void runOptimize();
  bool hasRunCompression() const;
  void markAllAsNeedingCopyOnWrite();
  // The run container [start, last]; both within 0..65535.
  static ContainerPtr rangeOfOnes(int start, int last);

  std::vector<uint16_t> keys;
  std::vector<ContainerPtr> containers;
  std::vector<uint8_t> needCopyOnWrite;  // a byte per entry: setting one never rewrites a neighbour
  bool copyOnWrite = false;
  // Scratch list of the MessagePack stream form, empty between calls.
  std::vector<containerSerz> conserz;

 private:
  // Replaces the shared container i by a copy of its own.
  void copyOutAtIndex(int i);
};

}  // namespace korvand::roaring
