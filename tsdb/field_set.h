// The fields of each measurement, with a small ID and a data type each, so
// that a write whose field changes type can be refused, and the catalogue of
// all measurements saved to one file.
//
// MeasurementFields publishes an immutable map: readers load it without a
// lock and never block, writers serialise on a mutex and publish a copy.
// MeasurementFieldSet guards its catalogue with a reader/writer lock; Save
// snapshots under the lock but writes the file outside it, and the newest
// snapshot wins whatever order concurrent saves finish in.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "korvanql/data_type.h"
#include "pkg/errors/errors.h"

namespace korvand::tsdb {

using korvanql::DataType;

// Hashing that lets maps keyed by std::string be searched with a view.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <typename V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

struct Field {
  uint8_t ID = 0;
  std::string Name;
  DataType Type = DataType::Unknown;

  // {"id":1,"name":"value","type":1}; each key is left out when zero or empty.
  std::string MarshalJSON() const;
  bool operator==(const Field&) const = default;
};

class MeasurementFields {
 public:
  using Map = StringMap<std::shared_ptr<const tsdb::Field>>;

  MeasurementFields();

  // Field names in ascending byte order.
  std::vector<std::string> FieldKeys() const;
  // Estimate of the memory held, in bytes.
  int64_t bytes() const;
  // No error when the field exists with `type` or was created now;
  // ErrFieldTypeConflict when it exists with another type. A new field's ID
  // is the count of fields it makes, modulo 256.
  Error CreateFieldIfNotExists(std::string_view name, DataType type);
  std::size_t FieldN() const;
  // The field, or nullptr.
  std::shared_ptr<const tsdb::Field> Field(std::string_view name) const;
  std::shared_ptr<const tsdb::Field> FieldBytes(std::string_view name) const { return Field(name); }
  bool HasField(std::string_view name) const;
  StringMap<DataType> FieldSet() const;
  // Calls `fn` for each field, in map order, until it returns false.
  void ForEachField(const std::function<bool(const std::string& name, DataType type)>& fn) const;

 private:
  std::shared_ptr<const Map> current() const { return fields_.load(std::memory_order_acquire); }

  std::mutex mu_;  // serialises writers; readers never take it
  // Never null; a published map is never changed.
  std::atomic<std::shared_ptr<const Map>> fields_;
};

// HasField that also answers for an absent field list: false.
bool HasField(const MeasurementFields* fields, std::string_view name);

class MeasurementFieldSet {
 public:
  // An empty catalogue that saves to `path`; nothing is read yet.
  explicit MeasurementFieldSet(std::string path);

  int64_t Bytes() const;
  // The measurement's fields, or nullptr.
  std::shared_ptr<MeasurementFields> Fields(std::string_view name) const;
  std::shared_ptr<MeasurementFields> FieldsByString(std::string_view name) const { return Fields(name); }
  std::shared_ptr<MeasurementFields> CreateFieldsIfNotExists(std::string_view name);
  void Delete(std::string_view name);
  // Runs `fn` under the write lock (so it must not use this set) and removes
  // the measurement only when `fn` succeeds; otherwise returns its error.
  Error DeleteWithLock(std::string_view name, const std::function<Error()>& fn);
  bool IsEmpty() const;

  // Writes the catalogue to the file durably, or removes the file when the
  // catalogue is empty. A failure leaves the catalogue as it was and no
  // temporary file behind.
  Error Save();

  // Replaces the catalogue with the file's contents: the magic bytes, then
  // the encoded message, measurements and fields in any order. A missing
  // file is an empty catalogue. On failure the catalogue stays as it was.
  Error load();

  // The file body for the catalogue; the caller holds the lock.
  Result<std::string> marshalMeasurementFieldSetNoLock() const;

  // Tests only: called by Save with its snapshot number after the temporary
  // file is complete and before it is installed, without the lock held.
  void setBeforeInstallHookForTesting(std::function<void(uint64_t version)> hook) {
    beforeInstall_ = std::move(hook);
  }

 private:
  // Renames `tmp` over the file unless a newer snapshot is there already.
  Error installSnapshot(const std::string& tmp, uint64_t version, bool& renamed);

  mutable std::shared_mutex mu_;  // guards every field below
  StringMap<std::shared_ptr<MeasurementFields>> fields_;
  std::string path_;
  uint64_t memoryVersion_ = 0;   // number of the last snapshot taken by Save
  uint64_t writtenVersion_ = 0;  // number of the snapshot the file holds; 0 before any
  std::function<void(uint64_t)> beforeInstall_;  // set before use, read by Save
};

// The 4 bytes at the start of the field-set file.
inline constexpr std::string_view kFieldSetFileMagic{"\x00\x06\x01\x03", 4};

}  // namespace korvand::tsdb
