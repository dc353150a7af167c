// Series-ID sets: a compressed bitmap of series IDs behind a reader/writer
// lock. The lock is part of the interface (Lock, RLock, ...) so that a
// caller can hold it across several of the NoLock operations; every other
// operation locks for itself. The bitmap holds 32-bit values: an ID going
// in is cut to its low 32 bits, and members come out widened with zero high
// bits, so a set is exact only for IDs below 2^32.
//
// An operation on two sets locks each of them once, in address order, so
// that no two operations can wait on each other whatever their direction;
// handed the same set twice, it locks it once.
//
// Beside the set: SeriesIDSliceIterator, which hands out a plain array of
// IDs from its front and can turn what is left into a set.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "roaring/roaring.h"

namespace korvand::korvanql {
class Expr;
}

namespace korvand::tsdb {

struct SeriesIDElem {
  uint64_t SeriesID = 0;
  std::shared_ptr<const korvanql::Expr> Expr;  // may be null
};

// Hands out series IDs one by one; ID 0 marks the end.
class SeriesIDIterator {
 public:
  virtual ~SeriesIDIterator() = default;
  virtual Error Close() = 0;
  virtual Result<SeriesIDElem> Next() = 0;
};

// The ascending members of a set; valid while the set's read lock is held.
using SeriesIDSetIterable = roaring::IntIterable;

class SeriesIDSet;

// A collection of sets the storage engine can walk.
class SeriesIDSets {
 public:
  virtual ~SeriesIDSets() = default;
  virtual Error ForEach(const std::function<void(SeriesIDSet*)>& fn) = 0;
};

class SeriesIDSet {
 public:
  // NewSeriesIDSet.
  SeriesIDSet();
  explicit SeriesIDSet(std::span<const uint64_t> ids);
  SeriesIDSet(std::initializer_list<uint64_t> ids) : SeriesIDSet(std::span<const uint64_t>(ids.begin(), ids.size())) {}
  SeriesIDSet(const SeriesIDSet&) = delete;
  SeriesIDSet& operator=(const SeriesIDSet&) = delete;

  // The lock, for callers of the NoLock operations.
  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  void RLock() { mu_.lock_shared(); }
  void RUnlock() { mu_.unlock_shared(); }
  // A BasicLockable whose lock and unlock take and release the read lock.
  struct ReadLocker {
    SeriesIDSet* set;
    void lock() { set->RLock(); }
    void unlock() { set->RUnlock(); }
  };
  ReadLocker RLocker() { return ReadLocker{this}; }

  // Memory held: the bitmap's size plus the set record's 32 bytes.
  int64_t Bytes();
  void Add(uint64_t id);
  void AddNoLock(uint64_t id);
  void AddMany(std::span<const uint64_t> ids);
  void AddMany(std::initializer_list<uint64_t> ids) { AddMany(std::span<const uint64_t>(ids.begin(), ids.size())); }
  bool Contains(uint64_t id);
  bool ContainsNoLock(uint64_t id) const;
  void Remove(uint64_t id);
  void RemoveNoLock(uint64_t id);
  uint64_t Cardinality();

  // This set becomes the union of itself and the others; nothing another
  // thread adds or removes meanwhile is lost.
  void Merge(std::span<SeriesIDSet* const> others);
  void Merge(std::initializer_list<SeriesIDSet*> others) {
    Merge(std::span<SeriesIDSet* const>(others.begin(), others.size()));
  }
  // Adds the other's members to this set.
  void MergeInPlace(SeriesIDSet& other);
  bool Equals(SeriesIDSet& other);
  // New sets; both inputs keep their members.
  std::unique_ptr<SeriesIDSet> And(SeriesIDSet& other);
  std::unique_ptr<SeriesIDSet> AndNot(SeriesIDSet& other);
  // Removes the other's members from this set.
  void Diff(SeriesIDSet& other);

  // fn(id) for every member in ascending order; fn must not change this set.
  void ForEach(const std::function<void(uint64_t)>& fn);
  void ForEachNoLock(const std::function<void(uint64_t)>& fn) const;
  std::string String();
  std::unique_ptr<SeriesIDSet> Clone();
  std::unique_ptr<SeriesIDSet> CloneNoLock() const;
  // The caller holds the read lock for the iterator's whole life.
  std::unique_ptr<SeriesIDSetIterable> Iterator() const;

  // Replaces the members by the bitmap in the portable format; on an error
  // the members are unchanged.
  Error UnmarshalBinary(std::span<const uint8_t> bytes);
  // As UnmarshalBinary, but the set may keep using `bytes` instead of a copy
  // of them: it holds a share of them for as long as it does.
  Error UnmarshalBinaryUnsafe(std::shared_ptr<const std::string> bytes);
  Result<int64_t> WriteTo(roaring::byteSink& sink);

  void Clear();
  void ClearNoLock();
  std::vector<uint64_t> Slice();

 private:
  explicit SeriesIDSet(roaring::Bitmap bitmap);
  class PairLock;

  // Guards bitmap_.
  mutable std::shared_mutex mu_;
  std::unique_ptr<roaring::Bitmap> bitmap_;
};

class SeriesIDSliceIterator final : public SeriesIDIterator {
 public:
  explicit SeriesIDSliceIterator(std::vector<uint64_t> ids) : ids_(std::move(ids)) {}

  Error Close() override { return {}; }
  // The next ID, or ID 0 once the array is used up.
  Result<SeriesIDElem> Next() override;
  // A set of the IDs not handed out yet; the iterator does not move.
  std::unique_ptr<tsdb::SeriesIDSet> SeriesIDSet() const;

 private:
  std::vector<uint64_t> ids_;
  std::size_t next_ = 0;  // ids_ before it are handed out
};

}  // namespace korvand::tsdb
