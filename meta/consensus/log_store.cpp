#include "meta/consensus/log_store.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>
#include <span>

#include <fmt/format.h>

#include <lmdb.h>

#include "meta/consensus/bytes.h"
#include "meta/consensus/lmdb_check.h"
#include "meta/consensus/segment_log.h"
#include "pkg/crc32c/crc32c.h"
#include "pkg/file/durable.h"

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
// Format 2 kept the checksummed entries in raft.db; format 3 keeps them in
// the segment log beside it, whose segments carry the id under "LogID".
// A file of format 2 has its entries moved there at open.
constexpr uint64_t kChecksummedFormat = 2;
constexpr uint64_t kSegmentFormat = 3;
constexpr std::string_view kLogIdKey = "LogID";
// The first index of the newest segment of the log: a start that does not
// find that segment refuses the log instead of taking the older ones for
// all of it.
constexpr std::string_view kNewestSegmentKey = "LogNewestSegment";
// Entries moved from raft.db into the segment log per write.
constexpr size_t kMoveBatch = 4096;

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
  // LMDB syncs the file itself at a commit: each commit is a durable
  // operation of its own for the file seam, which may fail it and hears of
  // it once it is on the disk. Under `mu`, so that no other commit writes
  // the file while the seam looks at it.
  int commit(std::mutex& mu, const std::string& path) {
    std::lock_guard lock(mu);
    if (int e = file::Consult(file::Step::Commit, path)) {
      abort();
      return e;
    }
    int rc = mdb_txn_commit(txn_);
    txn_ = nullptr;
    if (rc == 0) file::NoteDurable(path);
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
  std::string path;
  std::mutex commitMu;  // see Txn::commit
  MDB_env* env = nullptr;
  MDB_dbi logs = 0;  // the entries of files of format 2, until moved
  MDB_dbi stable = 0;
  std::unique_ptr<RaftSegmentLog> entries;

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
  int settleFormat(MDB_txn* txn, std::string& problem, uint64_t& format, bool& fresh) {
    MDB_val key{kLogFormatKey.size(), const_cast<char*>(kLogFormatKey.data())}, value;
    int rc = mdb_get(txn, stable, &key, &value);
    if (rc == 0) {
      format = value.mv_size == 8 ? getLE64(static_cast<const char*>(value.mv_data)) : 0;
      if (format != kChecksummedFormat && format != kSegmentFormat)
        problem = fmt::format("unknown log format {}", format);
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
    if (legacy.empty()) {
      // A new file: its entries go to a segment log of its own.
      fresh = true;
      format = kSegmentFormat;
      if ((rc = putStable(txn, kLogIdKey, newLogId()))) return rc;
      return putStable(txn, kLogFormatKey, kSegmentFormat);
    }
    format = kChecksummedFormat;
    for (Legacy& e : legacy) {
      MDB_val key = indexKey(&e.index), value{kEntryHeader + e.entry.data.size(), nullptr};
      if ((rc = mdb_put(txn, logs, &key, &value, MDB_RESERVE))) return rc;
      encodeEntry(static_cast<char*>(value.mv_data), e.index, e.entry.term, e.entry.type, e.entry.data);
    }
    return putStable(txn, kLogFormatKey, kChecksummedFormat);
  }

  int putStable(MDB_txn* txn, std::string_view name, uint64_t v) {
    char bytes[8];
    putLE64(bytes, v);
    MDB_val key{name.size(), const_cast<char*>(name.data())}, value{8, bytes};
    return mdb_put(txn, stable, &key, &value, 0);
  }

  static uint64_t newLogId() {
    std::random_device random;
    uint64_t id = (uint64_t{random()} << 32) | random();
    return id == 0 ? 1 : id;
  }

  // The entry stored in raft.db at `index` (format 2), checked.
  Result<RaftLogEntry> storedEntry(MDB_txn* txn, uint64_t index) {
    MDB_val key = indexKey(&index), value;
    int rc = mdb_get(txn, logs, &key, &value);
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

  // Moves the entries of a format-2 file into a new segment log, then, in
  // one transaction, deletes them from raft.db and records format 3 and the
  // log's id. A crash before that commit leaves format 2, and the move is
  // done again from the start. An entry that does not read back is damage:
  // the move is refused and raft.db kept as it is.
  Error moveEntriesToSegments(const std::string& dir, size_t segmentBytes) {
    uint64_t id = newLogId();
    if (Error err = RaftSegmentLog::removeAll(dir)) return err;
    auto opened = RaftSegmentLog::open(dir, id, segmentBytes, newestSegment(0));
    if (!opened) return opened.error();
    auto first = edge(MDB_FIRST), last = edge(MDB_LAST);
    if (!first || !last) return first ? last.error() : first.error();
    Txn read(env, false);
    if (read.rc()) return lmdbError("read log", read.rc());
    std::vector<RaftLogEntry> batch;
    uint64_t batchFirst = *first;
    auto flush = [&]() -> Error {
      std::vector<const RaftLogEntry*> refs;
      for (const RaftLogEntry& e : batch) refs.push_back(&e);
      Error err = refs.empty() ? Error{} : (*opened)->append(batchFirst, refs);
      batchFirst += batch.size();
      batch.clear();
      return err;
    };
    for (uint64_t i = *first; *first != 0 && i <= *last; ++i) {
      auto e = storedEntry(read.get(), i);
      // LMDB commits whole transactions: an entry that does not read back
      // is damage, never a write a crash cut short.
      if (!e) return logDamaged(path, fmt::format("entry {}: {}", i, e.error()), i, *last);
      batch.push_back(std::move(*e));
      if (batch.size() == kMoveBatch) {
        if (Error err = flush()) return err;
      }
    }
    if (Error err = flush()) return err;
    read.abort();
    Txn txn(env, true);
    int rc = txn.rc();
    if (!rc) rc = deleteKeys(txn.get(), 0, UINT64_MAX);
    if (!rc) rc = putStable(txn.get(), kLogIdKey, id);
    if (!rc) rc = putStable(txn.get(), kLogFormatKey, kSegmentFormat);
    if (!rc) rc = txn.commit(commitMu, path);
    if (rc) return lmdbError("move the log into segments", rc);
    entries = std::move(*opened);
    return {};
  }

  // The record of the segment log's newest segment, kept in "stable".
  RaftSegmentLog::Newest newestSegment(uint64_t expected) {
    return {expected, [this](uint64_t first) -> Error {
              Txn txn(env, true);
              int rc = txn.rc();
              if (!rc) rc = putStable(txn.get(), kNewestSegmentKey, first);
              if (!rc) rc = txn.commit(commitMu, path);
              return rc ? lmdbError("record the newest log segment", rc) : Error{};
            }};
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

Error logDamaged(const std::string& file, std::string_view what, uint64_t from, uint64_t to) {
  std::string entries = to == 0 ? fmt::format("entries from {} on", from)
                        : from == to ? fmt::format("entry {}", from)
                                     : fmt::format("entries {} to {}", from, to);
  return Error::tagged(ErrLogDamaged,
                       fmt::format("the raft log is damaged: {}: {}; {} would be lost, so the node refuses to "
                                   "start: restore the file or reset the node",
                                   file, what, entries));
}

RaftLogStore::RaftLogStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RaftLogStore::~RaftLogStore() { close(); }

Result<std::unique_ptr<RaftLogStore>> RaftLogStore::open(const std::string& path, size_t segmentBytes) {
  if (Error err = checkLmdbFile(path)) return fail(err);
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  int rc = mdb_env_create(&impl->env);
  if (rc) return fail(lmdbError("create environment", rc));
  auto cleanup = [&] {
    impl->entries.reset();
    mdb_env_close(impl->env);
    impl->env = nullptr;
  };
  mdb_env_set_mapsize(impl->env, kMapSize);
  mdb_env_set_maxdbs(impl->env, 2);
  bool created = ::access(path.c_str(), F_OK) != 0 && errno == ENOENT;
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
  uint64_t format = 0;
  bool fresh = false;
  if (!rc) rc = impl->settleFormat(txn.get(), problem, format, fresh);
  if (!rc && problem.empty()) rc = txn.commit(impl->commitMu, path);
  if (rc || !problem.empty()) {
    txn.abort();
    cleanup();
    return fail(rc ? lmdbError(path, rc) : wrap(ErrLogStoreDamaged, fmt::format("{}: {}", path, problem)));
  }
  // LMDB syncs the file, never the directory: a new raft.db's name lasts
  // only once the meta directory is flushed.
  if (created) {
    if (Error err = file::SyncDirOf(path)) {
      cleanup();
      return fail(err);
    }
  }
  auto store = std::unique_ptr<RaftLogStore>(new RaftLogStore(std::move(impl)));
  std::string dir = segmentDirectory(path);
  Impl& s = *store->impl_;
  if (format == kChecksummedFormat) {
    if (Error err = s.moveEntriesToSegments(dir, segmentBytes))
      return fail(err.is(ErrLogDamaged) ? err : errorf("{}: {}", path, err));
    return store;
  }
  // Segments left by an earlier raft.db (deleted by a reset) are not this
  // file's log.
  if (fresh) {
    if (Error err = RaftSegmentLog::removeAll(dir)) return fail(err);
  }
  auto id = store->getUint64(kLogIdKey);
  if (!id) return fail(id.error());
  auto newest = store->getUint64(kNewestSegmentKey);
  if (!newest) return fail(newest.error());
  auto entries = RaftSegmentLog::open(dir, *id, segmentBytes, s.newestSegment(*newest));
  if (!entries) return fail(entries.error());
  s.entries = std::move(*entries);
  return store;
}

std::string RaftLogStore::segmentDirectory(const std::string& path) { return path + "-log"; }
const std::string& RaftLogStore::path() const { return impl_->path; }

void RaftLogStore::close() {
  if (impl_ && impl_->env) {
    impl_->entries.reset();
    mdb_env_close(impl_->env);
    impl_->env = nullptr;
  }
}

Result<uint64_t> RaftLogStore::firstIndex() { return impl_->entries->firstIndex(); }
Result<uint64_t> RaftLogStore::lastIndex() { return impl_->entries->lastIndex(); }
const RaftLogCut& RaftLogStore::droppedAtOpen() const {
  return impl_->entries->droppedAtOpen();
}

Result<RaftLogEntry> RaftLogStore::entry(uint64_t index) { return impl_->entries->entry(index); }

Error RaftLogStore::append(uint64_t first, const std::vector<const RaftLogEntry*>& entries) {
  return impl_->entries->append(first, entries);
}

Error RaftLogStore::deleteRange(uint64_t low, uint64_t high) {
  RaftSegmentLog& log = *impl_->entries;
  uint64_t first = log.firstIndex(), last = log.lastIndex();
  if (low > high || last == 0 || high < first || low > last) return {};
  if (high >= last) return log.truncateFrom(std::max(low, first));
  if (low <= first) return log.dropThrough(high);
  return errorf("delete log range {} to {}: only the front or the back of the log can be deleted", low, high);
}

Error RaftLogStore::truncateFrom(uint64_t index) { return impl_->entries->truncateFrom(index); }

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
  if (!rc) rc = txn.commit(impl_->commitMu, impl_->path);
  return rc ? lmdbError("write stable value", rc) : Error{};
}

Result<std::string> RaftLogStore::rawForTest(uint64_t index) { return impl_->entries->rawForTest(index); }

Error RaftLogStore::putRawForTest(uint64_t index, std::string_view bytes) {
  return impl_->entries->putRawForTest(index, bytes);
}

}  // namespace korvand::meta::consensus
