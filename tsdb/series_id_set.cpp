/*
 * Keeps 32-bit series numbers in a roaring bitmap, held by a pointer that a shared mutex guards.
 * Locking methods take the mutex and then work through a NoLock twin or straight on the bitmap.
 * Operations on two sets lock through PairLock, while Merge orders and locks its whole list
 * itself. Diff, Merge and the unmarshal calls build a new bitmap and swap the pointer under the
 * exclusive lock, so a locked reader sees the old members or the new ones, not a mixture.
 */
#include "tsdb/series_id_set.h"

#include <algorithm>
#include <mutex>

#include "roaring/byte_streams.h"

namespace korvand::tsdb {

namespace {

// The size of the set record itself (its lock and its bitmap pointer), as
// reported by Bytes.
constexpr int64_t setRecordBytes = 32;

// Duplicates and order stay as given; the ID 2^32 + 3 comes out as 3, the same value as ID 3.
std::vector<uint32_t> lowHalves(std::span<const uint64_t> ids) {
  std::vector<uint32_t> values(ids.size());
  std::transform(ids.begin(), ids.end(), values.begin(), [](uint64_t id) { return static_cast<uint32_t>(id); });
  return values;
}

}  // namespace

// Holds `self` (shared or exclusive) and `other` (shared) for its lifetime,
// taken in address order; the same set twice is locked once, in the mode of
// `self`.
class SeriesIDSet::PairLock {
 public:
  // A null other_ marks the same set on both sides. A thread may not lock a std::shared_mutex it
  // already holds, not even in shared mode, so the second lock must be left out then.
  PairLock(SeriesIDSet& self, bool exclusive, SeriesIDSet& other)
      : self_(self), other_(&other == &self ? nullptr : &other), exclusive_(exclusive) {
    // With a at the lower address, a.Diff(b) locks a for writing, then b for reading; b.Diff(a)
    // locks a for reading, then b for writing. Both start at a, so neither holds b while waiting
    // for a.
    if (other_ != nullptr && other_ < &self_) {
      other_->mu_.lock_shared();
      lockSelf();
    } else {
      lockSelf();
      if (other_ != nullptr) other_->mu_.lock_shared();
    }
  }
  ~PairLock() {
    if (other_ != nullptr) other_->mu_.unlock_shared();
    exclusive_ ? self_.mu_.unlock() : self_.mu_.unlock_shared();
  }
  PairLock(const PairLock&) = delete;
  PairLock& operator=(const PairLock&) = delete;

 private:
  void lockSelf() { exclusive_ ? self_.mu_.lock() : self_.mu_.lock_shared(); }
  SeriesIDSet& self_;
  SeriesIDSet* other_;
  bool exclusive_;
};

SeriesIDSet::SeriesIDSet() : bitmap_(std::make_unique<roaring::Bitmap>()) {}

SeriesIDSet::SeriesIDSet(std::span<const uint64_t> ids) : SeriesIDSet() {
  if (!ids.empty()) bitmap_->AddMany(lowHalves(ids));
}

SeriesIDSet::SeriesIDSet(roaring::Bitmap bitmap) : bitmap_(std::make_unique<roaring::Bitmap>(std::move(bitmap))) {}

int64_t SeriesIDSet::Bytes() {
  std::shared_lock lock(mu_);
  return static_cast<int64_t>(bitmap_->GetSizeInBytes()) + setRecordBytes;
}

void SeriesIDSet::Add(uint64_t id) {
  std::unique_lock lock(mu_);
  AddNoLock(id);
}

void SeriesIDSet::AddNoLock(uint64_t id) { bitmap_->Add(static_cast<uint32_t>(id)); }

void SeriesIDSet::AddMany(std::span<const uint64_t> ids) {
  if (ids.empty()) return;
  // The IDs are converted before the lock is taken, so other threads wait only for the bitmap
  // update.
  const std::vector<uint32_t> values = lowHalves(ids);
  std::unique_lock lock(mu_);
  bitmap_->AddMany(values);
}

bool SeriesIDSet::Contains(uint64_t id) {
  std::shared_lock lock(mu_);
  return ContainsNoLock(id);
}

bool SeriesIDSet::ContainsNoLock(uint64_t id) const { return bitmap_->Contains(static_cast<uint32_t>(id)); }

void SeriesIDSet::Remove(uint64_t id) {
  std::unique_lock lock(mu_);
  RemoveNoLock(id);
}

void SeriesIDSet::RemoveNoLock(uint64_t id) { bitmap_->Remove(static_cast<uint32_t>(id)); }

uint64_t SeriesIDSet::Cardinality() {
  std::shared_lock lock(mu_);
  return bitmap_->GetCardinality();
}

void SeriesIDSet::Merge(std::span<SeriesIDSet* const> others) {
  // Every distinct set once, in address order: this one for writing, from
  // reading its bitmap to installing the union, so that no concurrent
  // change is lost; the others for reading.
  std::vector<SeriesIDSet*> order(others.begin(), others.end());
  order.push_back(this);
  std::sort(order.begin(), order.end());
  // unique drops only neighbouring repeats, so it needs the sort before it. For target.Merge({&a,
  // &b, &a}) the list ends up with a, b and target once each.
  order.erase(std::unique(order.begin(), order.end()), order.end());
  for (SeriesIDSet* set : order) set == this ? set->mu_.lock() : set->mu_.lock_shared();

  std::vector<roaring::Bitmap*> bitmaps;
  bitmaps.reserve(others.size() + 1);
  bitmaps.push_back(bitmap_.get());
  for (SeriesIDSet* other : others) {
    if (other != this) bitmaps.push_back(other->bitmap_.get());
  }
  // The old bitmap is one of the inputs, so the union is finished before bitmap_ lets go of it.
  auto merged = std::make_unique<roaring::Bitmap>(roaring::FastOr(bitmaps));
  bitmap_ = std::move(merged);

  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    *it == this ? (*it)->mu_.unlock() : (*it)->mu_.unlock_shared();
  }
}

void SeriesIDSet::MergeInPlace(SeriesIDSet& other) {
  if (&other == this) return;
  PairLock lock(*this, true, other);
  bitmap_->Or(*other.bitmap_);
}

bool SeriesIDSet::Equals(SeriesIDSet& other) {
  if (&other == this) return true;
  PairLock lock(*this, false, other);
  return bitmap_->Equals(*other.bitmap_);
}

std::unique_ptr<SeriesIDSet> SeriesIDSet::And(SeriesIDSet& other) {
  PairLock lock(*this, false, other);
  // make_unique cannot reach the private constructor that takes a bitmap, hence the plain new.
  return std::unique_ptr<SeriesIDSet>(new SeriesIDSet(roaring::And(*bitmap_, *other.bitmap_)));
}

std::unique_ptr<SeriesIDSet> SeriesIDSet::AndNot(SeriesIDSet& other) {
  PairLock lock(*this, false, other);
  return std::unique_ptr<SeriesIDSet>(new SeriesIDSet(roaring::AndNot(*bitmap_, *other.bitmap_)));
}

void SeriesIDSet::Diff(SeriesIDSet& other) {
  PairLock lock(*this, true, other);
  // Both operands are read before the assignment frees the old bitmap, so a.Diff(a) works too and
  // leaves a empty.
  bitmap_ = std::make_unique<roaring::Bitmap>(roaring::AndNot(*bitmap_, *other.bitmap_));
}

void SeriesIDSet::ForEach(const std::function<void(uint64_t)>& fn) {
  std::shared_lock lock(mu_);
  // The read lock stays held through the calls of fn, so an fn that calls Add or Remove on this
  // set would wait for its own thread.
  ForEachNoLock(fn);
}

void SeriesIDSet::ForEachNoLock(const std::function<void(uint64_t)>& fn) const {
  auto it = bitmap_->Iterator();
  while (it->HasNext()) fn(it->Next());
}

std::string SeriesIDSet::String() {
  std::shared_lock lock(mu_);
  return bitmap_->String();
}

std::unique_ptr<SeriesIDSet> SeriesIDSet::Clone() {
  std::shared_lock lock(mu_);
  return CloneNoLock();
}

std::unique_ptr<SeriesIDSet> SeriesIDSet::CloneNoLock() const {
  auto clone = std::make_unique<SeriesIDSet>();
  *clone->bitmap_ = bitmap_->Clone();
  // A clone with copy-on-write on may share containers that view the bytes.
  return clone;
}

// No lock is taken here, and the iterator walks the current bitmap, which a Merge, Diff or
// unmarshal would free under it.
std::unique_ptr<SeriesIDSetIterable> SeriesIDSet::Iterator() const { return bitmap_->Iterator(); }

Error SeriesIDSet::UnmarshalBinary(std::span<const uint8_t> bytes) {
  // Read into a fresh bitmap: the stream reader appends to what is there,
  // and a failed read must not leave half a set.
  auto bitmap = std::make_unique<roaring::Bitmap>();
  if (Error err = bitmap->UnmarshalBinary(bytes)) return err;
  std::unique_lock lock(mu_);
  bitmap_ = std::move(bitmap);
  return {};
}

Error SeriesIDSet::UnmarshalBinaryUnsafe(std::shared_ptr<const std::string> bytes) {
  // A null pointer is read as an empty string, since the lines below dereference it.
  if (!bytes) bytes = std::make_shared<const std::string>();
  auto bitmap = std::make_unique<roaring::Bitmap>();
  // The containers view the bytes in place and each holds a share of them.
  auto read = bitmap->FromBuffer(roaring::bytesOf(*bytes), bytes);
  if (!read) return read.error();
  std::unique_lock lock(mu_);
  bitmap_ = std::move(bitmap);
  return {};
}

Result<int64_t> SeriesIDSet::WriteTo(roaring::byteSink& sink) {
  std::shared_lock lock(mu_);
  return bitmap_->WriteTo(sink);
}

void SeriesIDSet::Clear() {
  std::unique_lock lock(mu_);
  ClearNoLock();
}

void SeriesIDSet::ClearNoLock() {
  bitmap_->Clear();
}

std::vector<uint64_t> SeriesIDSet::Slice() {
  std::shared_lock lock(mu_);
  std::vector<uint64_t> ids;
  ids.reserve(bitmap_->GetCardinality());
  for (uint32_t value : bitmap_->ToArray()) ids.push_back(value);
  return ids;
}

Result<SeriesIDElem> SeriesIDSliceIterator::Next() {
  // next_ stays at the end once there, so further calls keep giving ID 0.
  if (next_ == ids_.size()) return SeriesIDElem{};
  return SeriesIDElem{ids_[next_++], nullptr};
}

std::unique_ptr<SeriesIDSet> SeriesIDSliceIterator::SeriesIDSet() const {
  auto set = std::make_unique<tsdb::SeriesIDSet>();
  // The new set is not yet shared, so AddNoLock will do. After one Next on {3, 9} it holds 9
  // alone.
  for (std::size_t i = next_; i < ids_.size(); ++i) set->AddNoLock(ids_[i]);
  return set;
}

}  // namespace korvand::tsdb
