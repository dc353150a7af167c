/*
 * Keeps the fields of each measurement in memory and stores the whole set in one file. A
 * measurement's fields sit in an immutable map: writers copy it under a mutex and publish the
 * copy, so readers work on a snapshot without that mutex. The set of measurements has its own
 * reader-writer lock and hands out shared pointers that outlive removal from the set. Save encodes
 * under that lock, writes a temporary without it, and takes it again to rename; version numbers
 * keep a slow save from replacing a newer one.
 */
#include "tsdb/field_set.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pkg/file/file.h"
#include "pkg/jsonio/writer.h"
#include "pkg/protowire/message.h"
#include "tsdb/errors.h"
#include "tsdb/internal/meta.pb.h"

namespace korvand::tsdb {

// Zero values are left out: a default Field gives {}, and a field whose ID wrapped to 0 has no id
// key.
std::string Field::MarshalJSON() const {
  jsonio::Writer w;
  w.beginObject();
  if (ID != 0) w.key("id").unsignedInteger(ID);
  if (!Name.empty()) w.key("name").string(Name);
  if (Type != DataType::Unknown) w.key("type").integer(static_cast<int64_t>(Type));
  w.endObject();
  return w.take();
}

// ---- MeasurementFields ----

MeasurementFields::MeasurementFields() : fields_(std::make_shared<const Map>()) {}

std::vector<std::string> MeasurementFields::FieldKeys() const {
  auto fields = current();
  std::vector<std::string> keys;
  keys.reserve(fields->size());
  for (const auto& [name, field] : *fields) keys.push_back(name);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// A size estimate with fixed allowances. The name counts twice, as map key and inside the Field:
// one field called temp gives 32 + 56 + 4 + 4 = 96.
int64_t MeasurementFields::bytes() const {
  auto fields = current();
  int64_t n = 32;
  for (const auto& [name, field] : *fields) {
    n += 56 + static_cast<int64_t>(name.size()) + static_cast<int64_t>(field->Name.size());
  }
  return n;
}

namespace {

Error typeCheck(const Field& existing, DataType type) {
  return existing.Type == type ? Error() : Error(ErrFieldTypeConflict);
}

}  // namespace

Error MeasurementFields::CreateFieldIfNotExists(std::string_view name, DataType type) {
  if (auto field = Field(name)) return typeCheck(*field, type);

  // Serialises writers: two that copied the same map would each publish it without the other's
  // field.
  std::lock_guard lock(mu_);
  auto fields = current();  // another writer may have added it meanwhile
  if (auto it = fields->find(name); it != fields->end()) return typeCheck(*it->second, type);

  auto next = std::make_shared<Map>();
  next->reserve(fields->size() + 1);
  next->insert(fields->begin(), fields->end());
  // IDs wrap: only the first 255 fields of a measurement have distinct ones.
  const auto id = static_cast<uint8_t>((fields->size() + 1) % 256);
  next->emplace(std::string(name), std::make_shared<const tsdb::Field>(tsdb::Field{id, std::string(name), type}));
  // Publishes the finished map; readers holding the old one go on using it unchanged.
  fields_.store(std::move(next), std::memory_order_release);
  return {};
}

std::size_t MeasurementFields::FieldN() const { return current()->size(); }

std::shared_ptr<const Field> MeasurementFields::Field(std::string_view name) const {
  auto fields = current();
  auto it = fields->find(name);
  return it == fields->end() ? nullptr : it->second;
}

bool MeasurementFields::HasField(std::string_view name) const { return Field(name) != nullptr; }

StringMap<DataType> MeasurementFields::FieldSet() const {
  auto fields = current();
  StringMap<DataType> set;
  set.reserve(fields->size());
  for (const auto& [name, field] : *fields) set.emplace(name, field->Type);
  return set;
}

// No lock is held while fn runs, so it may add fields, but this pass will not visit them.
// Returning false stops the pass.
void MeasurementFields::ForEachField(const std::function<bool(const std::string&, DataType)>& fn) const {
  auto fields = current();
  for (const auto& [name, field] : *fields) {
    if (!fn(name, field->Type)) return;
  }
}

bool HasField(const MeasurementFields* fields, std::string_view name) {
  return fields != nullptr && fields->HasField(name);
}

// ---- MeasurementFieldSet ----

MeasurementFieldSet::MeasurementFieldSet(std::string path) : path_(std::move(path)) {}

// A measurement cpu whose fields count 96, with a 10-byte path, gives 24 + (24 + 3 + 96) + 24 + 10
// = 181.
int64_t MeasurementFieldSet::Bytes() const {
  std::shared_lock lock(mu_);
  int64_t n = 24;
  for (const auto& [name, fields] : fields_) n += 24 + static_cast<int64_t>(name.size()) + fields->bytes();
  return n + 24 + static_cast<int64_t>(path_.size());
}

std::shared_ptr<MeasurementFields> MeasurementFieldSet::Fields(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = fields_.find(name);
  return it == fields_.end() ? nullptr : it->second;
}

std::shared_ptr<MeasurementFields> MeasurementFieldSet::CreateFieldsIfNotExists(std::string_view name) {
  if (auto fields = Fields(name)) return fields;
  std::unique_lock lock(mu_);
  // Looked up again, since another thread may have added it between the two locks.
  auto it = fields_.find(name);
  if (it == fields_.end()) it = fields_.emplace(std::string(name), std::make_shared<MeasurementFields>()).first;
  return it->second;
}

void MeasurementFieldSet::Delete(std::string_view name) {
  std::unique_lock lock(mu_);
  if (auto it = fields_.find(name); it != fields_.end()) fields_.erase(it);
}

// fn runs under the exclusive lock, so it must not call a locking method of this set, which would
// deadlock. If it fails, the entry stays.
Error MeasurementFieldSet::DeleteWithLock(std::string_view name, const std::function<Error()>& fn) {
  std::unique_lock lock(mu_);
  if (Error err = fn()) return err;
  if (auto it = fields_.find(name); it != fields_.end()) fields_.erase(it);
  return {};
}

bool MeasurementFieldSet::IsEmpty() const {
  std::shared_lock lock(mu_);
  return fields_.empty();
}

// The caller must hold mu_, because this walks fields_ without locking it. Field IDs are not
// written.
Result<std::string> MeasurementFieldSet::marshalMeasurementFieldSetNoLock() const {
  ::tsdb::MeasurementFieldSet message;
  message.mutable_measurements()->Reserve(static_cast<int>(fields_.size()));
  for (const auto& [name, fields] : fields_) {
    ::tsdb::MeasurementFields* entry = message.add_measurements();
    entry->set_name(name);
    fields->ForEachField([&](const std::string& fieldName, DataType type) {
      ::tsdb::Field* field = entry->add_fields();
      field->set_name(fieldName);
      field->set_type(static_cast<int32_t>(type));
      return true;
    });
  }
  return protowire::marshal(message);
}

namespace {

// Writes `parts` to a new file that must not exist yet, flushed to stable
// storage before it is closed.
Error writeNewFile(const std::string& path, std::initializer_list<std::string_view> parts, bool& created) {
  auto opened = file::Open(path, O_RDWR | O_CREAT | O_EXCL | O_SYNC, 0666, "open");
  if (!opened) return opened.error();
  const int fd = *opened;
  // Set as soon as the file exists, so that Save also removes it when a later write fails.
  created = true;
  int64_t offset = 0;
  for (std::string_view part : parts) {
    if (Error err = file::WriteAt(fd, part, offset, path)) {
      ::close(fd);
      return err;
    }
    offset += static_cast<int64_t>(part.size());
  }
  if (Error err = file::Sync(fd, path)) {
    ::close(fd);
    return err;
  }
  return file::Close(fd, path);
}

}  // namespace

Error MeasurementFieldSet::Save() {
  uint64_t version;
  std::string body;
  {
    std::unique_lock lock(mu_);
    // Numbered under the lock that covers the encoding, so a higher version never holds an older
    // state.
    version = ++memoryVersion_;
    if (fields_.empty()) {
      // An empty set is stored as no file, which load reads back as empty.
      if (Error err = file::Remove(path_)) return err;
      writtenVersion_ = memoryVersion_;
      return {};
    }
    auto encoded = marshalMeasurementFieldSetNoLock();
    if (!encoded) return encoded.error();
    body = std::move(*encoded);
  }

  const std::string tmp = path_ + "." + std::to_string(version) + ".tmp";
  bool created = false;
  bool renamed = false;
  Error err = writeNewFile(tmp, {kFieldSetFileMagic, body}, created);
  if (!err) {
    if (beforeInstall_) beforeInstall_(version);
    err = installSnapshot(tmp, version, renamed);
  }
  // A temporary that another process left under this name is not ours to remove.
  if (created && !renamed) (void)file::Remove(tmp);
  return err;
}

// With versions 4 and 5 racing, if 5 lands first writtenVersion_ is 5; 4 then returns success
// without renaming, and Save deletes its temporary.
Error MeasurementFieldSet::installSnapshot(const std::string& tmp, uint64_t version, bool& renamed) {
  std::unique_lock lock(mu_);
  // A newer snapshot is already in place: this one is obsolete.
  if (version < writtenVersion_) return {};
  if (Error err = file::Rename(tmp, path_)) return err;
  renamed = true;
  // Without this a crash could lose the rename even though the file's contents were synced.
  if (Error err = file::SyncDirOf(path_)) return err;
  writtenVersion_ = version;
  return {};
}

// Builds the new map aside and swaps it in last, so a failed load leaves the current fields as
// they were. Fields get fresh IDs in file order.
Error MeasurementFieldSet::load() {
  auto contents = file::ReadFileIfExists(path_);
  if (!contents) return contents.error();
  if (!contents->has_value()) {
    std::unique_lock lock(mu_);
    fields_.clear();
    return {};
  }
  std::string_view data(**contents);
  if (!data.starts_with(kFieldSetFileMagic)) return ErrUnknownFieldsFormat;
  data.remove_prefix(kFieldSetFileMagic.size());
  ::tsdb::MeasurementFieldSet message;
  if (Error err = protowire::unmarshal(data, message)) return err;

  StringMap<std::shared_ptr<MeasurementFields>> loaded;
  loaded.reserve(static_cast<std::size_t>(message.measurements_size()));
  for (const ::tsdb::MeasurementFields& entry : message.measurements()) {
    auto& fields = loaded[entry.name()];
    if (fields == nullptr) fields = std::make_shared<MeasurementFields>();
    for (const ::tsdb::Field& field : entry.fields()) {
      // Repeated measurement entries merge here; a repeated field is accepted with the same type
      // and fails with ErrFieldTypeConflict otherwise.
      if (Error err = fields->CreateFieldIfNotExists(field.name(), static_cast<DataType>(field.type()))) return err;
    }
  }
  std::unique_lock lock(mu_);
  fields_ = std::move(loaded);
  return {};
}

}  // namespace korvand::tsdb
