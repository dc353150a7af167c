#include "meta/consensus/log_store.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <span>

#include <fmt/format.h>

#include <lmdb.h>

#include "meta/consensus/bytes.h"
#include "meta/consensus/lmdb_check.h"
#include "pkg/crc32c/crc32c.h"

namespace korvand::meta::consensus {
namespace {

// The map is a reserved, sparse address range: LMDB fails with MDB_MAP_FULL
// beyond it instead of growing, so it is set far above what the log and the
// stable values ever need between snapshots.
constexpr size_t kMapSize = size_t{16} << 30;

// Entry value: term (8 bytes, little-endian), type (1 byte), CRC-32C
// (4 bytes, little-endian) of the index, term, type and data, then the data.
// The index is in the checksum so that an entry found under another key
// fails it too.
constexpr size_t kEntryHeader = 13;
// Files written before entries carried a checksum have no format value; they
// hold term and type (9 bytes) before the data and are rewritten at open.
constexpr size_t kLegacyEntryHeader = 9;
constexpr std::string_view kLogFormatKey = "LogFormat";
constexpr uint64_t kChecksummedFormat = 2;

Error lmdbError(std::string_view what, int rc) {
  if (rc == MDB_MAP_FULL) return wrap(ErrLogStoreFull, what);
  return errorf("{}: {}", what, mdb_strerror(rc));
}

void putLE64(char* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(v >> (8 * i));
}
uint64_t getLE64(const char* in) { return loadLE(in, 8); }

uint32_t entryChecksum(uint64_t index, const char* termAndType, std::string_view data) {
  char indexBytes[8];
  putLE64(indexBytes, index);
  auto bytes = [](const char* p, size_t n) { return std::span(reinterpret_cast<const uint8_t*>(p), n); };
  uint32_t crc = crc32c::Value(bytes(indexBytes, 8));
  crc = crc32c::Value(bytes(termAndType, 9), crc);
  return crc32c::Value(bytes(data.data(), data.size()), crc);
}

// Fills a reserved value of kEntryHeader + data size bytes.
void encodeEntry(char* out, uint64_t index, uint64_t term, uint8_t type, std::string_view data) {
  putLE64(out, term);
  out[8] = static_cast<char>(type);
  uint32_t crc = entryChecksum(index, out, data);
  for (int i = 0; i < 4; ++i) out[9 + i] = static_cast<char>(crc >> (8 * i));
  if (!data.empty()) std::memcpy(out + kEntryHeader, data.data(), data.size());
}

// Keys are native-order integers so that MDB_INTEGERKEY orders them.
MDB_val indexKey(uint64_t* index) { return MDB_val{sizeof(uint64_t), index}; }

class Txn {
 public:
  Txn(MDB_env* env, bool write) { rc_ = mdb_txn_begin(env, nullptr, write ? 0 : MDB_RDONLY, &txn_); }
  ~Txn() {
    if (txn_) mdb_txn_abort(txn_);
  }
  int rc() const { return rc_; }
  MDB_txn* get() { return txn_; }
  int commit() {
    int rc = mdb_txn_commit(txn_);
    txn_ = nullptr;
    return rc;
  }
  void abort() {
    if (txn_) mdb_txn_abort(txn_);
    txn_ = nullptr;
  }

 private:
  MDB_txn* txn_ = nullptr;
  int rc_ = 0;
};

}  // namespace

struct RaftLogStore::Impl {
  MDB_env* env = nullptr;
  MDB_dbi logs = 0;
  MDB_dbi stable = 0;

  // The first or last key of the log database, 0 when empty.
  Result<uint64_t> edge(MDB_cursor_op op) {
    Txn txn(env, false);
    if (txn.rc()) return fail(lmdbError("read log", txn.rc()));
    MDB_cursor* cursor = nullptr;
    int rc = mdb_cursor_open(txn.get(), logs, &cursor);
    if (rc) return fail(lmdbError("read log", rc));
    MDB_val key, value;
    rc = mdb_cursor_get(cursor, &key, &value, op);
    uint64_t index = 0;
    if (rc == 0) std::memcpy(&index, key.mv_data, sizeof index);
    mdb_cursor_close(cursor);
    if (rc && rc != MDB_NOTFOUND) return fail(lmdbError("read log", rc));
    return index;
  }

  // Inside the opening transaction: a new file gets the checksummed format;
  // one written before entries carried checksums has every entry rewritten
  // with its checksum (the log holds few entries beyond the newest
  // snapshot). A format this code does not know is refused.
  int settleFormat(MDB_txn* txn, std::string& problem) {
    MDB_val key{kLogFormatKey.size(), const_cast<char*>(kLogFormatKey.data())}, value;
    int rc = mdb_get(txn, stable, &key, &value);
    if (rc == 0) {
      uint64_t format = value.mv_size == 8 ? getLE64(static_cast<const char*>(value.mv_data)) : 0;
      if (format != kChecksummedFormat) problem = fmt::format("unknown log format {}", format);
      return 0;
    }
    if (rc != MDB_NOTFOUND) return rc;
    struct Legacy {
      uint64_t index;
      RaftLogEntry entry;
    };
    std::vector<Legacy> legacy;
    MDB_cursor* cursor = nullptr;
    if ((rc = mdb_cursor_open(txn, logs, &cursor))) return rc;
    MDB_val k, v;
    for (rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT)) {
      if (k.mv_size != sizeof(uint64_t) || v.mv_size < kLegacyEntryHeader) {
        problem = "an entry written before checksums is malformed";
        break;
      }
      const char* bytes = static_cast<const char*>(v.mv_data);
      Legacy& e = legacy.emplace_back();
      std::memcpy(&e.index, k.mv_data, sizeof e.index);
      // An entry that already carries its checksum means the format value
      // was lost, not that the file is old: rewriting would mangle entries.
      if (v.mv_size >= kEntryHeader &&
          loadLE(bytes + 9, 4) == entryChecksum(e.index, bytes, std::string_view(bytes + kEntryHeader, v.mv_size - kEntryHeader))) {
        problem = "the log format value is missing, yet entries carry checksums";
        break;
      }
      e.entry = {getLE64(bytes), static_cast<uint8_t>(bytes[8]),
                 std::string(bytes + kLegacyEntryHeader, v.mv_size - kLegacyEntryHeader)};
    }
    mdb_cursor_close(cursor);
    if (!problem.empty()) return 0;
    if (rc != MDB_NOTFOUND) return rc;
    for (Legacy& e : legacy) {
      MDB_val key = indexKey(&e.index), value{kEntryHeader + e.entry.data.size(), nullptr};
      if ((rc = mdb_put(txn, logs, &key, &value, MDB_RESERVE))) return rc;
      encodeEntry(static_cast<char*>(value.mv_data), e.index, e.entry.term, e.entry.type, e.entry.data);
    }
    char bytes[8];
    putLE64(bytes, kChecksummedFormat);
    value = MDB_val{8, bytes};
    return mdb_put(txn, stable, &key, &value, 0);
  }

  // Deletes every key in [low, high] inside `txn`.
  int deleteKeys(MDB_txn* txn, uint64_t low, uint64_t high) {
    MDB_cursor* cursor = nullptr;
    int rc = mdb_cursor_open(txn, logs, &cursor);
    if (rc) return rc;
    MDB_val key = indexKey(&low), value;
    rc = mdb_cursor_get(cursor, &key, &value, MDB_SET_RANGE);
    while (rc == 0) {
      uint64_t index;
      std::memcpy(&index, key.mv_data, sizeof index);
      if (index > high) break;
      rc = mdb_cursor_del(cursor, 0);
      if (rc) break;
      key = indexKey(&low);
      rc = mdb_cursor_get(cursor, &key, &value, MDB_SET_RANGE);
    }
    mdb_cursor_close(cursor);
    return rc == MDB_NOTFOUND ? 0 : rc;
  }
};

RaftLogStore::RaftLogStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RaftLogStore::~RaftLogStore() { close(); }

Result<std::unique_ptr<RaftLogStore>> RaftLogStore::open(const std::string& path) {
  if (Error err = checkLmdbFile(path)) return fail(err);
  auto impl = std::make_unique<Impl>();
  int rc = mdb_env_create(&impl->env);
  if (rc) return fail(lmdbError("create environment", rc));
  auto cleanup = [&] {
    mdb_env_close(impl->env);
    impl->env = nullptr;
  };
  mdb_env_set_mapsize(impl->env, kMapSize);
  mdb_env_set_maxdbs(impl->env, 2);
  // NOTLS: read transactions may be used from the disk thread and the Raft thread.
  rc = mdb_env_open(impl->env, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0600);
  if (rc) {
    cleanup();
    return fail(lmdbError(path, rc));
  }
  Txn txn(impl->env, true);
  if (!txn.rc()) rc = mdb_dbi_open(txn.get(), "logs", MDB_CREATE | MDB_INTEGERKEY, &impl->logs);
  else rc = txn.rc();
  if (!rc) rc = mdb_dbi_open(txn.get(), "stable", MDB_CREATE, &impl->stable);
  std::string problem;
  if (!rc) rc = impl->settleFormat(txn.get(), problem);
  if (!rc && problem.empty()) rc = txn.commit();
  if (rc || !problem.empty()) {
    txn.abort();
    cleanup();
    return fail(rc ? lmdbError(path, rc) : wrap(ErrLogStoreDamaged, fmt::format("{}: {}", path, problem)));
  }
  return std::unique_ptr<RaftLogStore>(new RaftLogStore(std::move(impl)));
}

void RaftLogStore::close() {
  if (impl_ && impl_->env) {
    mdb_env_close(impl_->env);
    impl_->env = nullptr;
  }
}

Result<uint64_t> RaftLogStore::firstIndex() { return impl_->edge(MDB_FIRST); }
Result<uint64_t> RaftLogStore::lastIndex() { return impl_->edge(MDB_LAST); }

Result<RaftLogEntry> RaftLogStore::entry(uint64_t index) {
  Txn txn(impl_->env, false);
  if (txn.rc()) return fail(lmdbError("read log", txn.rc()));
  MDB_val key = indexKey(&index), value;
  int rc = mdb_get(txn.get(), impl_->logs, &key, &value);
  if (rc == MDB_NOTFOUND) return fail(ErrLogEntryNotFound);
  if (rc) return fail(lmdbError("read log", rc));
  if (value.mv_size < kEntryHeader) return fail(ErrLogEntryCorrupt);
  const char* bytes = static_cast<const char*>(value.mv_data);
  std::string_view data(bytes + kEntryHeader, value.mv_size - kEntryHeader);
  if (loadLE(bytes + 9, 4) != entryChecksum(index, bytes, data)) return fail(ErrLogEntryCorrupt);
  RaftLogEntry out;
  out.term = getLE64(bytes);
  out.type = static_cast<uint8_t>(bytes[8]);
  if (out.term == 0) return fail(ErrLogEntryCorrupt);
  out.data.assign(data);
  return out;
}

Error RaftLogStore::append(uint64_t first, const std::vector<const RaftLogEntry*>& entries) {
  Txn txn(impl_->env, true);
  if (txn.rc()) return lmdbError("append", txn.rc());
  int rc = impl_->deleteKeys(txn.get(), first, UINT64_MAX);
  uint64_t index = first;
  for (const RaftLogEntry* e : entries) {
    if (rc) break;
    MDB_val key = indexKey(&index);
    MDB_val value{kEntryHeader + e->data.size(), nullptr};
    rc = mdb_put(txn.get(), impl_->logs, &key, &value, MDB_RESERVE | MDB_APPEND);
    if (rc) break;
    encodeEntry(static_cast<char*>(value.mv_data), index, e->term, e->type, e->data);
    ++index;
  }
  if (!rc) rc = txn.commit();
  return rc ? lmdbError("append", rc) : Error{};
}

Error RaftLogStore::deleteRange(uint64_t low, uint64_t high) {
  if (low > high) return {};
  Txn txn(impl_->env, true);
  if (txn.rc()) return lmdbError("delete log range", txn.rc());
  int rc = impl_->deleteKeys(txn.get(), low, high);
  if (!rc) rc = txn.commit();
  return rc ? lmdbError("delete log range", rc) : Error{};
}

Error RaftLogStore::truncateFrom(uint64_t index) { return deleteRange(index, UINT64_MAX); }

Result<uint64_t> RaftLogStore::getUint64(std::string_view name) {
  Txn txn(impl_->env, false);
  if (txn.rc()) return fail(lmdbError("read stable value", txn.rc()));
  MDB_val key{name.size(), const_cast<char*>(name.data())}, value;
  int rc = mdb_get(txn.get(), impl_->stable, &key, &value);
  if (rc == MDB_NOTFOUND) return uint64_t{0};
  if (rc) return fail(lmdbError("read stable value", rc));
  if (value.mv_size != 8) return fail(errorf("stable value {} corrupt", name));
  return getLE64(static_cast<const char*>(value.mv_data));
}

Error RaftLogStore::setUint64(std::string_view key, uint64_t value) {
  return setUint64s({{std::string(key), value}});
}

Error RaftLogStore::setUint64s(const std::vector<std::pair<std::string, uint64_t>>& values) {
  Txn txn(impl_->env, true);
  if (txn.rc()) return lmdbError("write stable value", txn.rc());
  int rc = 0;
  for (const auto& [name, v] : values) {
    char bytes[8];
    putLE64(bytes, v);
    MDB_val key{name.size(), const_cast<char*>(name.data())}, value{8, bytes};
    rc = mdb_put(txn.get(), impl_->stable, &key, &value, 0);
    if (rc) break;
  }
  if (!rc) rc = txn.commit();
  return rc ? lmdbError("write stable value", rc) : Error{};
}

Result<std::string> RaftLogStore::rawForTest(uint64_t index) {
  Txn txn(impl_->env, false);
  MDB_val key = indexKey(&index), value;
  int rc = txn.rc() ? txn.rc() : mdb_get(txn.get(), impl_->logs, &key, &value);
  if (rc) return fail(lmdbError("get", rc));
  return std::string(static_cast<const char*>(value.mv_data), value.mv_size);
}

Error RaftLogStore::putRawForTest(uint64_t index, std::string_view bytes) {
  Txn txn(impl_->env, true);
  if (txn.rc()) return lmdbError("put", txn.rc());
  MDB_val key = indexKey(&index), value{bytes.size(), const_cast<char*>(bytes.data())};
  int rc = mdb_put(txn.get(), impl_->logs, &key, &value, 0);
  if (!rc) rc = txn.commit();
  return rc ? lmdbError("put", rc) : Error{};
}

}  // namespace korvand::meta::consensus
