#include "meta/consensus/lmdb_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "meta/consensus/bytes.h"

namespace korvand::meta::consensus {
namespace {

// The layout of 64-bit builds. A page starts with a 16-byte header: page
// number (8), padding (2), flags (2), then either the bounds of its free
// space (lower and upper, 2 each) or, on overflow pages, their count (4).
// The meta pages (0 and 1) follow it with magic, version, address, map size,
// the free-page and main database records (48 bytes each; the root page
// number is their last 8 bytes), the last page number and the transaction
// id. Branch and leaf pages hold 2-byte node offsets after the header; a
// node is lo (2), hi (2), flags (2), key size (2), key, then data: on a
// branch the child page number is lo | hi << 16 | flags << 32, on a leaf the
// data size is lo | hi << 16 and big data lives on overflow pages whose
// first page number is the node's data.
constexpr uint32_t kLmdbMagic = 0xBEEFC0DE;
constexpr uint32_t kLmdbDataVersion = 1;
constexpr uint16_t kLmdbMetaPageFlag = 0x08;
constexpr size_t kLmdbMetaSize = 16 + 152;

// A database record: its flags, the depth of its tree and its root.
struct LmdbDatabase {
  uint64_t flags, depth, root;
};
LmdbDatabase readDatabase(const char* record) {
  return {loadLE(record + 4, 2), loadLE(record + 6, 2), loadLE(record + 40, 8)};
}

struct LmdbMeta {
  uint64_t pageSize, lastPage, txnId;
  LmdbDatabase free, main;
};

Result<LmdbMeta> readLmdbMeta(std::string_view page) {
  if (page.size() < kLmdbMetaSize) return fail(Error::message("meta page truncated"));
  const char* p = page.data();
  if ((loadLE(p + 10, 2) & kLmdbMetaPageFlag) == 0) return fail(Error::message("meta page flag missing"));
  if (loadLE(p + 16, 4) != kLmdbMagic) return fail(Error::message("bad magic"));
  if (loadLE(p + 20, 4) != kLmdbDataVersion) return fail(Error::message("unknown format version"));
  LmdbMeta m;
  m.pageSize = loadLE(p + 40, 4);  // kept in the free-page database's padding
  m.free = readDatabase(p + 40);
  m.main = readDatabase(p + 88);
  m.lastPage = loadLE(p + 136, 8);
  m.txnId = loadLE(p + 144, 8);
  if (m.pageSize < 512 || m.pageSize > (1u << 16) || (m.pageSize & (m.pageSize - 1)) != 0)
    return fail(Error::message("bad page size"));
  return m;
}

constexpr size_t kPageHeader = 16;
constexpr size_t kNodeHeader = 8;
constexpr uint16_t kBranchPage = 0x01, kLeafPage = 0x02, kOverflowPage = 0x04;
constexpr uint16_t kBigData = 0x01, kSubDatabase = 0x02;
constexpr size_t kDatabaseRecord = 48;
constexpr uint64_t kIntegerKeys = 0x08;  // the database flag MDB_INTEGERKEY
constexpr int kMaxDepth = 32;
constexpr uint64_t kNoPage = ~uint64_t{0};

// What a tree's keys must look like for LMDB's comparisons to stay inside
// the node: integer keys are read as 8 bytes.
enum class Keys { Named, Integer };

// Integer keys are native unsigned integers; names compare as bytes, a
// shorter name before a longer one it begins.
bool inOrder(std::string_view before, std::string_view after, Keys keys) {
  if (keys == Keys::Named) return before < after;
  uint64_t a, b;
  std::memcpy(&a, before.data(), 8);
  std::memcpy(&b, after.data(), 8);
  return a < b;
}

class TreeWalk {
 public:
  TreeWalk(int fd, uint64_t pageSize, uint64_t lastPage) : fd_(fd), pageSize_(pageSize), lastPage_(lastPage) {}

  // Walks a database's tree; `leaf` sees every leaf node (flags, key, data
  // bytes in the page, declared data size). Its flags must be `flags`, and
  // every leaf must sit at the depth the record gives: LMDB's cursors take
  // both on trust.
  template <typename Leaf>
  Error walk(const LmdbDatabase& db, uint64_t flags, Keys keys, Leaf&& leaf) {
    // The low byte holds the flags that change how keys and values are
    // laid out and compared (sorted duplicates, integer or reversed keys).
    if ((db.flags & 0xff) != flags) return errorf("a database has flags {:#x}, not {:#x}", db.flags, flags);
    if (db.root == kNoPage) return {};
    if (db.depth < 1 || db.depth > kMaxDepth) return errorf("a database has depth {}", db.depth);
    leafDepth_ = static_cast<int>(db.depth);
    return page(db.root, keys, 1, leaf);
  }

  // Reads a page that the walk has not met before.
  Result<std::string> claim(uint64_t pgno, uint64_t count = 1) {
    if (pgno < 2 || count == 0 || pgno > lastPage_ || count - 1 > lastPage_ - pgno)
      return fail(errorf("page {} lies outside the file", pgno));
    for (uint64_t i = 0; i < count; ++i) {
      if (!seen_.insert(pgno + i).second) return fail(errorf("page {} is reached twice", pgno + i));
    }
    std::string bytes(pageSize_, '\0');
    ssize_t n = ::pread(fd_, bytes.data(), bytes.size(), static_cast<off_t>(pgno * pageSize_));
    if (n != static_cast<ssize_t>(bytes.size())) return fail(errorf("page {} cannot be read", pgno));
    if (loadLE(bytes.data(), 8) != pgno) return fail(errorf("page {} carries another page number", pgno));
    return bytes;
  }
  bool reached(uint64_t pgno) const { return seen_.count(pgno) > 0; }

 private:
  template <typename Leaf>
  Error page(uint64_t pgno, Keys keys, int depth, Leaf& leaf) {
    if (depth > leafDepth_) return errorf("the tree under page {} is deeper than its record says", pgno);
    auto read = claim(pgno);
    if (!read) return read.error();
    const std::string& p = *read;
    uint16_t flags = static_cast<uint16_t>(loadLE(p.data() + 10, 2));
    uint64_t lower = loadLE(p.data() + 12, 2), upper = loadLE(p.data() + 14, 2);
    bool branch = flags == kBranchPage, isLeaf = flags == kLeafPage;
    if (!branch && !isLeaf) return errorf("page {} has flags {:#x} where a tree page belongs", pgno, flags);
    if (isLeaf != (depth == leafDepth_)) return errorf("page {} is not at its tree's leaf depth", pgno);
    if (lower < kPageHeader || (lower - kPageHeader) % 2 != 0 || lower > upper || upper > pageSize_)
      return errorf("page {} has bad bounds", pgno);
    size_t nodes = (lower - kPageHeader) / 2;
    // LMDB's searches step one node back from where a key would go: a
    // branch needs two children, and keys must be in order.
    if (nodes < (branch ? 2u : 1u)) return errorf("page {} has too few nodes", pgno);
    std::string_view previous;
    std::vector<std::pair<uint64_t, uint64_t>> extents;  // (offset, even size) of each node
    for (size_t i = 0; i < nodes; ++i) {
      uint64_t at = loadLE(p.data() + kPageHeader + 2 * i, 2);
      if (at < upper || at + kNodeHeader > pageSize_) return errorf("page {} node {} lies outside it", pgno, i);
      const char* node = p.data() + at;
      uint64_t lo = loadLE(node, 2), hi = loadLE(node + 2, 2), nodeFlags = loadLE(node + 4, 2);
      uint64_t keySize = loadLE(node + 6, 2);
      uint64_t room = pageSize_ - at - kNodeHeader;
      // A branch's first key is never compared.
      bool compared = isLeaf || i > 0;
      if (keySize > room || (keys == Keys::Integer && compared && keySize != 8))
        return errorf("page {} node {} has a bad key size", pgno, i);
      std::string_view key(node + kNodeHeader, keySize);
      if (compared && !previous.empty() && !inOrder(previous, key, keys))
        return errorf("page {} node {} is out of order", pgno, i);
      if (compared) previous = key;
      if (branch) {
        extents.emplace_back(at, (kNodeHeader + keySize + 1) & ~uint64_t{1});
        if (Error err = page(lo | hi << 16 | nodeFlags << 32, keys, depth + 1, leaf)) return err;
        continue;
      }
      // Any other node flag (sorted duplicates) sends LMDB to a cursor
      // these databases do not have.
      if (nodeFlags & ~uint64_t{kBigData | kSubDatabase}) return errorf("page {} node {} has flags {:#x}", pgno, i, nodeFlags);
      uint64_t dataSize = lo | hi << 16;
      uint64_t stored = (nodeFlags & kBigData) ? 8 : dataSize;
      if (stored > room - keySize) return errorf("page {} node {} runs past the page", pgno, i);
      std::string_view data(node + kNodeHeader + keySize, stored);
      extents.emplace_back(at, (kNodeHeader + keySize + stored + 1) & ~uint64_t{1});
      if (nodeFlags & kBigData) {
        uint64_t first = loadLE(data.data(), 8);
        if (Error err = overflow(first, dataSize)) return err;
      }
      if (Error err = leaf(static_cast<uint16_t>(nodeFlags), key, data, dataSize)) return err;
    }
    // Nodes that overlap would not fit the page LMDB copies them into when
    // it splits this one.
    std::sort(extents.begin(), extents.end());
    for (size_t i = 0; i < extents.size(); ++i) {
      uint64_t end = i + 1 < extents.size() ? extents[i + 1].first : pageSize_;
      if (extents[i].first + extents[i].second > end) return errorf("page {} has overlapping nodes", pgno);
    }
    return {};
  }

  Error overflow(uint64_t first, uint64_t dataSize) {
    if (first < 2 || first > lastPage_) return errorf("overflow page {} lies outside the file", first);
    std::string head(kPageHeader, '\0');
    if (::pread(fd_, head.data(), head.size(), static_cast<off_t>(first * pageSize_)) != static_cast<ssize_t>(kPageHeader))
      return errorf("overflow page {} cannot be read", first);
    uint64_t count = loadLE(head.data() + 12, 4);
    if (loadLE(head.data() + 10, 2) != kOverflowPage || count == 0 || dataSize > count * pageSize_ - kPageHeader)
      return errorf("overflow page {} does not hold its data", first);
    auto claimed = claim(first, count);
    return claimed ? Error{} : claimed.error();
  }

  int fd_;
  uint64_t pageSize_, lastPage_;
  int leafDepth_ = 0;
  std::unordered_set<uint64_t> seen_;
};

// The main database names the two databases of the store; every page they
// and the free-page database reach must be a sound tree page, reached once,
// and no page listed as free may be one of them.
Error checkTrees(int fd, const LmdbMeta& meta) {
  TreeWalk walk(fd, meta.pageSize, meta.lastPage);
  auto plainValue = [](uint16_t flags, std::string_view, std::string_view, uint64_t) -> Error {
    return (flags & kSubDatabase) ? Error::message("a database inside a database") : Error{};
  };
  std::vector<std::pair<LmdbDatabase, bool>> databases;  // with: is the log
  Error err = walk.walk(meta.main, 0, Keys::Named,
                        [&](uint16_t flags, std::string_view name, std::string_view data, uint64_t size) -> Error {
                          if (!(flags & kSubDatabase) || (flags & kBigData) || size != kDatabaseRecord)
                            return Error::message("the main database holds something but databases");
                          databases.emplace_back(readDatabase(data.data()), name == "logs");
                          return {};
                        });
  if (err) return err;
  for (const auto& [db, isLog] : databases) {
    // The log's keys are integers; "stable" has names.
    if ((err = walk.walk(db, isLog ? kIntegerKeys : 0, isLog ? Keys::Integer : Keys::Named, plainValue))) return err;
  }
  std::vector<uint64_t> freed;
  err = walk.walk(meta.free, kIntegerKeys, Keys::Integer,
                  [&](uint16_t flags, std::string_view, std::string_view data, uint64_t size) -> Error {
                    // A free list: a count, then that many page numbers in
                    // descending order, which LMDB merges on that trust. Big
                    // lists sit on overflow pages (checked by the walk).
                    if (flags & kSubDatabase) return Error::message("a database inside the free-page database");
                    std::string big;
                    if (flags & kBigData) {
                      big.resize(size);
                      off_t at = static_cast<off_t>(loadLE(data.data(), 8) * meta.pageSize + kPageHeader);
                      if (::pread(fd, big.data(), size, at) != static_cast<ssize_t>(size))
                        return Error::message("a free-page list cannot be read");
                      data = big;
                    }
                    if (size < 8 || size % 8 != 0 || loadLE(data.data(), 8) != size / 8 - 1)
                      return Error::message("a free-page list is malformed");
                    for (uint64_t at = 8; at < size; at += 8) {
                      uint64_t pgno = loadLE(data.data() + at, 8);
                      if (at > 8 && pgno >= freed.back()) return Error::message("a free-page list is out of order");
                      freed.push_back(pgno);
                    }
                    return {};
                  });
  if (err) return err;
  std::unordered_set<uint64_t> once;
  for (uint64_t pgno : freed) {
    if (pgno < 2 || pgno > meta.lastPage || walk.reached(pgno) || !once.insert(pgno).second)
      return errorf("free page {} is in use, listed twice or outside the file", pgno);
  }
  return {};
}

}  // namespace

Error checkLmdbFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? Error{} : errorf("open {}: {}", path, std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  std::string head(2 * (1u << 16), '\0');
  ssize_t n = ::fstat(fd, &st) == 0 ? ::pread(fd, head.data(), head.size(), 0) : -1;
  if (n < 0) return errorf("read {}: {}", path, std::strerror(errno));
  if (st.st_size == 0) return {};  // never written: LMDB lays it out
  head.resize(static_cast<size_t>(n));
  auto damaged = [&](std::string_view detail) {
    return wrap(ErrLogStoreDamaged, fmt::format("{}: {}", path, detail));
  };
  auto first = readLmdbMeta(head);
  if (!first) return damaged(fmt::format("first meta page: {}", first.error().str()));
  uint64_t pageSize = first->pageSize;
  if (head.size() < 2 * pageSize) return damaged("shorter than its two meta pages");
  auto second = readLmdbMeta(std::string_view(head).substr(pageSize));
  if (!second) return damaged(fmt::format("second meta page: {}", second.error().str()));
  if (second->pageSize != pageSize) return damaged("meta pages disagree on the page size");
  const LmdbMeta& newer = second->txnId > first->txnId ? *second : *first;
  uint64_t pages = static_cast<uint64_t>(st.st_size) / pageSize;
  if (newer.lastPage >= pages)
    return damaged(fmt::format("{} bytes, but its pages run to {}", st.st_size, (newer.lastPage + 1) * pageSize));
  if (Error err = checkTrees(fd, newer)) return damaged(err.str());
  return {};
}

}  // namespace korvand::meta::consensus
