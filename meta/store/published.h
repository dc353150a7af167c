// One published cluster state with its snapshot encoding, made at most once
// and shared by every reader (long-poll, backups, Raft snapshots). A
// published state never changes, so it is read from any thread without a
// lock; the encoding is made by whichever reader needs it first.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "meta/data.h"
#include "meta/store/interfaces.h"
#include "pkg/errors/errors.h"

namespace korvand::meta::store {

class PublishedState : public std::enable_shared_from_this<PublishedState> {
 public:
  explicit PublishedState(Data data) : data_(std::move(data)) {}
  PublishedState(const PublishedState&) = delete;
  PublishedState& operator=(const PublishedState&) = delete;

  const Data& data() const { return data_; }
  // The state, kept alive by the pointer.
  DataPtr dataPtr() const { return DataPtr(shared_from_this(), &data_); }
  // `MarshalBinary` of the state, encoded on the first call.
  Result<std::shared_ptr<const std::string>> encoded() const;

 private:
  Data data_;
  mutable std::once_flag encodeOnce_;
  mutable std::shared_ptr<const std::string> encoded_;  // written once under encodeOnce_
  mutable Error encodeError_;                           // likewise
};

inline std::shared_ptr<const PublishedState> publish(Data data) {
  return std::make_shared<const PublishedState>(std::move(data));
}

// A part of a published state, kept alive with it; null when `part` is.
template <typename T>
std::shared_ptr<const T> inside(const DataPtr& data, const T* part) {
  return part ? std::shared_ptr<const T>(data, part) : nullptr;
}

}  // namespace korvand::meta::store
