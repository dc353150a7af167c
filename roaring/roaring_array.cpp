/*
 * Searches, shares, copies and removes the entries of three parallel vectors (key, container,
 * mark), which must keep equal lengths because one index serves all three. A search yields an
 * index or an encoded insertion point for a later insert. Sharing begins in `appendCopy` and
 * `clone`, which mark the entry on both sides, and ends in `copyOutAtIndex`, run by writable
 * access before an in-place change. Key order is not checked on append or insert, yet the searches
 * depend on it, so callers must keep it.
 */
#include "roaring/roaring_array.h"

#include "roaring/kinds.h"

namespace korvand::roaring {

int roaringArray::getIndex(uint16_t key) const {
  int n = size();
  // The last key is tried first, which saves the search when values arrive in ascending order. An
  // empty array gives -1, the code for insertion at 0.
  if (n == 0 || keys[n - 1] == key) return n - 1;
  return binarySearch(0, n, key);
}

int roaringArray::binarySearch(int begin, int end, uint16_t key) const {
  int low = begin, high = end - 1;
  // Halves only while at least 17 entries remain; the rest is scanned in order.
  while (low + 16 <= high) {
    int mid = low + (high - low) / 2;
    if (keys[mid] < key) {
      low = mid + 1;
    } else if (keys[mid] > key) {
      high = mid - 1;
    } else {
      return mid;
    }
  }
  for (; low <= high; ++low) {
    if (keys[low] == key) return low;
    if (keys[low] > key) break;
  }
  // In keys {10, 20, 30}, a search for 25 stops at index 2 and returns -3.
  return -(low + 1);
}

int roaringArray::advanceUntil(uint16_t min, int pos) const {
  // The qualified name picks the free function; unqualified, the member would hide it.
  return korvand::roaring::advanceUntil(keys, pos, size(), min);
}

container* roaringArray::getContainer(uint16_t key) const {
  int i = findKey(key);
  if (i < 0) return nullptr;
  return containers[i].get();
}

void roaringArray::copyOutAtIndex(int i) {
  // Other holders keep the old container; only this entry's reference moves to the clone.
  containers[i] = containers[i]->clone();
  needCopyOnWrite[i] = false;
}

void roaringArray::appendContainer(uint16_t key, ContainerPtr c, bool mark) {
  keys.push_back(key);
  containers.push_back(std::move(c));
  needCopyOnWrite.push_back(mark);
}

void roaringArray::insertNewKeyValueAt(int i, uint16_t key, ContainerPtr c) {
  // The new entry starts unmarked, so c must not be shared with another array.
  keys.insert(keys.begin() + i, key);
  containers.insert(containers.begin() + i, std::move(c));
  needCopyOnWrite.insert(needCopyOnWrite.begin() + i, false);
}

void roaringArray::replaceKeyAndContainerAtIndex(int i, uint16_t key, ContainerPtr c, bool mark) {
  keys[i] = key;
  containers[i] = std::move(c);
  needCopyOnWrite[i] = mark;
}

void roaringArray::setContainerAtIndex(int i, ContainerPtr c) { containers[i] = std::move(c); }

void roaringArray::appendCopy(roaringArray& source, int i) {
  bool shared = (copyOnWrite && source.copyOnWrite) || source.needsCopyOnWrite(i);
  if (!shared) {
    appendContainer(source.keys[i], source.containers[i]->clone(), false);
    return;
  }
  appendContainer(source.keys[i], source.containers[i], true);
  // Written only when not set yet: readers under a shared lock may call this
  // on one source at once, and a set mark is then left alone.
  if (!source.needCopyOnWrite[i]) source.needCopyOnWrite[i] = true;
}

void roaringArray::appendCopyMany(roaringArray& source, int begin, int end) {
  for (int i = begin; i < end; ++i) appendCopy(source, i);
}

void roaringArray::removeAtIndex(int i) { removeIndexRange(i, i + 1); }

void roaringArray::removeIndexRange(int begin, int end) {
  if (end <= begin) return;
  int n = size();
  int removed = end - begin;
  for (int i = end; i < n; ++i) {
    keys[i - removed] = keys[i];
    // Marks move with their entries, or a shared container could be changed in place.
    containers[i - removed] = std::move(containers[i]);
    needCopyOnWrite[i - removed] = needCopyOnWrite[i];
  }
  resize(n - removed);
}

void roaringArray::resize(int n) {
  for (size_t i = n; i < containers.size(); ++i) containers[i].reset();
  keys.resize(n);
  containers.resize(n);
  needCopyOnWrite.resize(n);
}

void roaringArray::clear() {
  resize(0);
  copyOnWrite = false;
}

roaringArray roaringArray::clone() {
  roaringArray copy;
  copy.copyOnWrite = copyOnWrite;
  copy.keys = keys;
  if (copyOnWrite) {
    copy.containers = containers;
    copy.needCopyOnWrite.assign(keys.size(), 1);
    for (size_t i = 0; i < needCopyOnWrite.size(); ++i) {
      if (!needCopyOnWrite[i]) needCopyOnWrite[i] = true;
    }
    return copy;
  }
  copy.containers.reserve(containers.size());
  for (const ContainerPtr& c : containers) copy.containers.push_back(c->clone());
  copy.needCopyOnWrite.assign(keys.size(), 0);
  return copy;
}

bool roaringArray::equals(const roaringArray& other) const {
  // Equal keys also mean equal lengths, so indexing the other array below stays in range.
  if (other.keys != keys) return false;
  for (size_t i = 0; i < containers.size(); ++i) {
    if (!containers[i]->equals(*other.containers[i])) return false;
  }
  return true;
}

void roaringArray::runOptimize() {
  // Marks stay as they were, so a shared entry is still copied before its next change.
  for (ContainerPtr& c : containers) c = c->toEfficientContainer();
}

bool roaringArray::hasRunCompression() const {
  for (const ContainerPtr& c : containers) {
    if (c->containerType() == contype::run) return true;
  }
  return false;
}

void roaringArray::markAllAsNeedingCopyOnWrite() { needCopyOnWrite.assign(keys.size(), 1); }

ContainerPtr roaringArray::rangeOfOnes(int start, int last) {
  // Checked before the casts, which would turn 65536 into 0.
  if (start < 0 || start > 0xffff || last < 0 || last > 0xffff) {
    fatalf("rangeOfOnes called with [{}, {}] outside 0..65535", start, last);
  }
  return newRunContainer16Range(static_cast<uint16_t>(start), static_cast<uint16_t>(last));
}

}  // namespace korvand::roaring
