#include "meta/consensus/snapshot_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <tuple>

#include <zlib.h>

#include "meta/consensus/bytes.h"
#include "pkg/file/file.h"

namespace korvand::meta::consensus {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kMetaMagic = 0x4b52534e;  // "KRSN"
constexpr uint32_t kMetaVersion = 1;

uint32_t crc32Of(std::string_view bytes) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

void put64(std::string& out, uint64_t v) { appendLE(out, v, 8); }
void put32(std::string& out, uint32_t v) { appendLE(out, v, 4); }

using Reader = LEReader;

// Content that fails its checks, as opposed to a file that cannot be read.
Error corrupt(const std::string& id, std::string_view detail) {
  return wrap(ErrSnapshotCorrupt, fmt::format("snapshot {}: {}", id, detail));
}

// A file of a snapshot: one that is missing counts as damage to the
// snapshot (a whole snapshot is renamed into place); any other failure to
// open or read it is an error of the disk or of its permissions.
Result<std::string> readFile(const std::string& path) {
  auto contents = file::ReadFileIfExists(path);
  if (!contents) return fail(contents.error());
  if (!*contents) return fail(wrap(ErrSnapshotCorrupt, fmt::format("open {}: {}", path, std::strerror(ENOENT))));
  return std::move(**contents);
}

// The state file of a snapshot, written in chunks that each go to the disk
// before the next is written, at the pace asked for. Every sync of the log also flushes what the disk has taken of other
// files, so the log's syncs then carry only a chunk or so of the snapshot
// each, instead of queueing behind the whole file; and the closing sync
// finds nothing left to write.
Error writeStateFile(const std::string& path, std::string_view data, RaftSnapshotStore::Pace pace) {
  constexpr size_t kChunk = size_t{256} << 10;
  auto opened = file::Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!opened) return opened.error();
  int fd = *opened;
  auto failed = [&](Error err) {
    ::close(fd);
    return err;
  };
  auto started = std::chrono::steady_clock::now();
  for (size_t chunk = 0; chunk < data.size(); chunk += kChunk) {
    size_t end = std::min(data.size(), chunk + kChunk);
    if (Error err = file::WriteAt(fd, data.substr(chunk, end - chunk), static_cast<int64_t>(chunk), path))
      return failed(err);
    // Only pacing: the sync below is what makes the file durable.
    (void)::sync_file_range(fd, static_cast<off_t>(chunk), static_cast<off_t>(end - chunk),
                            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    if (pace.bytesPerSecond > 0 && end < data.size() && !(pace.hurry && pace.hurry->load())) {
      std::this_thread::sleep_until(started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                  std::chrono::duration<double>(end / pace.bytesPerSecond)));
    }
  }
  if (Error err = file::SyncData(fd, path)) return failed(err);
  return file::Close(fd, path);
}

// "<term>-<index>-<millis>" → term, index, millis.
bool parseID(const std::string& id, uint64_t& term, uint64_t& index, uint64_t& millis) {
  unsigned long long t, i, m;
  char tail;
  if (std::sscanf(id.c_str(), "%llu-%llu-%llu%c", &t, &i, &m, &tail) != 3) return false;
  term = t, index = i, millis = m;
  return true;
}

std::string encodeMeta(const RaftSnapshotMeta& meta, uint64_t size, uint32_t crc) {
  std::string out;
  put32(out, kMetaMagic);
  put32(out, kMetaVersion);
  put64(out, meta.index);
  put64(out, meta.term);
  put64(out, meta.configurationIndex);
  put32(out, static_cast<uint32_t>(meta.configuration.size()));
  for (const RaftServerInfo& s : meta.configuration) {
    put64(out, s.id);
    put32(out, static_cast<uint32_t>(s.role));
    put32(out, static_cast<uint32_t>(s.address.size()));
    out += s.address;
  }
  put64(out, size);
  put32(out, crc);
  put32(out, crc32Of(out));
  return out;
}

}  // namespace

Result<std::unique_ptr<RaftSnapshotStore>> RaftSnapshotStore::open(const std::string& metaDir, int retain) {
  std::string dir = metaDir + "/snapshots";
  if (Error err = file::MakePrivateDir(dir)) return fail(err);
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(dir, ec)) {
    if (item.path().extension() == ".tmp") (void)file::RemoveAll(item.path().string());
  }
  if (ec) return fail(errorf("list {}: {}", dir, ec.message()));
  return std::unique_ptr<RaftSnapshotStore>(new RaftSnapshotStore(dir, std::max(retain, 1)));
}

Result<std::vector<RaftSnapshotMeta>> RaftSnapshotStore::list() const {
  std::vector<std::tuple<uint64_t, uint64_t, uint64_t, std::string>> found;
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(dir_, ec)) {
    std::string name = item.path().filename().string();
    uint64_t term, index, millis;
    if (!item.is_directory() || !parseID(name, term, index, millis)) continue;
    found.emplace_back(index, term, millis, name);
  }
  if (ec) return fail(errorf("list {}: {}", dir_, ec.message()));
  std::sort(found.begin(), found.end(), std::greater<>());
  std::vector<RaftSnapshotMeta> out;
  for (auto& [index, term, millis, name] : found) {
    RaftSnapshotMeta m;
    m.id = std::move(name);
    m.index = index;
    m.term = term;
    m.takenAtMillis = millis;
    out.push_back(std::move(m));
  }
  return out;
}

Result<RaftSnapshotStore::Snapshot> RaftSnapshotStore::read(const std::string& id) const {
  std::string base = dir_ + "/" + id;
  auto metaBytes = readFile(base + "/meta");
  if (!metaBytes) return fail(metaBytes.error());
  std::string_view all = *metaBytes;
  if (all.size() < 4) return fail(corrupt(id, "meta truncated"));
  Reader trailer{all.substr(all.size() - 4)};
  if (trailer.u(4) != crc32Of(all.substr(0, all.size() - 4))) return fail(corrupt(id, "meta checksum mismatch"));
  Reader r{all.substr(0, all.size() - 4)};
  Snapshot snap;
  if (r.u(4) != kMetaMagic || r.u(4) != kMetaVersion) return fail(corrupt(id, "unknown meta format"));
  snap.meta.id = id;
  snap.meta.index = r.u(8);
  snap.meta.term = r.u(8);
  snap.meta.configurationIndex = r.u(8);
  uint64_t servers = r.u(4);
  for (uint64_t i = 0; r.ok && i < servers; ++i) {
    RaftServerInfo s;
    s.id = r.u(8);
    s.role = static_cast<int>(r.u(4));
    s.address = std::string(r.take(r.u(4)));
    snap.meta.configuration.push_back(std::move(s));
  }
  uint64_t size = r.u(8);
  uint64_t crc = r.u(4);
  if (!r.ok || !r.in.empty()) return fail(corrupt(id, "meta truncated"));
  uint64_t term, index, millis;
  if (!parseID(id, term, index, millis) || term != snap.meta.term || index != snap.meta.index)
    return fail(corrupt(id, "meta does not match its name"));
  auto data = readFile(base + "/state");
  if (!data) return fail(data.error());
  if (data->size() != size) return fail(corrupt(id, fmt::format("state has {} bytes, expected {}", data->size(), size)));
  if (crc32Of(*data) != crc) return fail(corrupt(id, "state checksum mismatch"));
  snap.data = std::move(*data);
  return snap;
}

Result<RaftSnapshotMeta> RaftSnapshotStore::create(RaftSnapshotMeta meta, std::string_view data, Pace pace) {
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  meta.id = fmt::format("{}-{}-{}", meta.term, meta.index, millis);
  std::string final = dir_ + "/" + meta.id;
  std::string tmp = final + ".tmp";
  Error err = file::RemoveAll(tmp);
  if (!err) err = file::MakePrivateDir(tmp);
  if (!err) err = writeStateFile(tmp + "/state", data, pace);
  if (!err) err = file::WriteFileSynced(tmp + "/meta", encodeMeta(meta, data.size(), crc32Of(data)));
  if (!err) err = file::SyncDir(tmp);
  if (!err) err = file::Rename(tmp, final);
  if (!err) err = file::SyncDir(dir_);
  if (err) {
    (void)file::RemoveAll(tmp);
    return fail(err);
  }
  auto all = list();
  if (all) {
    // The new snapshot is in place; an old one that stays is removed after
    // the next snapshot.
    for (size_t i = static_cast<size_t>(retain_); i < all->size(); ++i) (void)remove((*all)[i].id);
  }
  return meta;
}

Error RaftSnapshotStore::remove(const std::string& id) {
  if (Error err = file::RemoveAll(dir_ + "/" + id)) return errorf("remove snapshot {}: {}", id, err);
  return {};
}

}  // namespace korvand::meta::consensus
