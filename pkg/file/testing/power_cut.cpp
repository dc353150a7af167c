/*
 * Mirrors in memory what would survive a power cut under one root, and writes that mirror back on
 * demand. Two views share the nodes: `live` finds one by the identity of what is on disk now,
 * while the tree under `top` holds names and contents as last recorded. A Durable note makes
 * onStep refresh the one node at its path, so a file's contents and its name become durable
 * separately. A freeze or a cut ends the recording; cut then empties the root and rebuilds it from
 * `top`.
 */
#include "pkg/file/testing/power_cut.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <compare>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "pkg/file/durable.h"
#include "pkg/file/file.h"

namespace korvand::file::testing {
namespace {

namespace fs = std::filesystem;

// A file's identity: its inode, and its birth time where the file system
// keeps one (an inode number is handed out again after a removal).
struct Key {
  uint64_t inode = 0;
  int64_t bornSeconds = 0;
  uint32_t bornNanos = 0;
  auto operator<=>(const Key&) const = default;
};

// What the disk holds of one file or directory.
struct Node {
  bool dir = false;
  mode_t mode = 0600;
  std::string contents;                                 // a file's, as at its last sync
  std::map<std::string, std::shared_ptr<Node>> names;  // a directory's, as at its last sync
};

struct Identity {
  Key key;
  bool dir = false;
  bool regular = false;
  mode_t mode = 0;
};

std::optional<Identity> identify(const std::string& path) {
  struct statx sx {};
  // A symbolic link is identified as itself, neither directory nor regular file, so nodeAt leaves
  // it out.
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MODE | STATX_INO | STATX_BTIME, &sx) != 0)
    return std::nullopt;
  Identity id;
  id.key.inode = sx.stx_ino;
  // Without a birth time both parts stay 0 and the inode alone tells files apart.
  if (sx.stx_mask & STATX_BTIME) {
    id.key.bornSeconds = sx.stx_btime.tv_sec;
    id.key.bornNanos = sx.stx_btime.tv_nsec;
  }
  id.dir = S_ISDIR(sx.stx_mode);
  id.regular = S_ISREG(sx.stx_mode);
  id.mode = sx.stx_mode & 07777;
  return id;
}

Error writeWhole(const std::string& path, const std::string& bytes, mode_t mode) {
  // The umask may trim the mode given here; the fchmod at the end sets it in full.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return errorf("create {}: {}", path, std::strerror(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno, so EIO is reported for it.
    if (n <= 0) {
      Error err = errorf("write {}: {}", path, std::strerror(n < 0 ? errno : EIO));
      ::close(fd);
      return err;
    }
    done += static_cast<size_t>(n);
  }
  ::fchmod(fd, mode);
  ::close(fd);
  return {};
}

}  // namespace

struct PowerCut::State {
  std::string root;
  mutable std::mutex mu;  // guards everything below
  std::map<Key, std::shared_ptr<Node>> live;  // the files and directories as they are now
  std::shared_ptr<Node> top;
  uint64_t freezeAt = 0;
  bool stopped = false;  // frozen, or cut
  bool frozen = false;
  std::vector<std::string> points;
  std::function<void()> onFreeze;
  std::optional<ScopedFault> seam;

  // The added slash keeps siblings out: for root "/t/a", "/t/a/x" is under it and "/t/ab" is not.
  bool under(const std::string& path) const { return path == root || path.starts_with(root + "/"); }

  // Under mu: the node of what is at `path` now; nullptr when nothing we
  // keep is there.
  std::shared_ptr<Node> nodeAt(const std::string& path) {
    auto id = identify(path);
    if (!id || (!id->dir && !id->regular)) return nullptr;
    // A key not seen before gets a null pointer here and an empty node below. A renamed file keeps
    // its inode and so finds its old node.
    std::shared_ptr<Node>& node = live[id->key];
    if (!node) {
      node = std::make_shared<Node>();
      node->dir = id->dir;
    }
    node->mode = id->mode;
    return node;
  }

  // Under mu: `node` takes what `path` holds now (a directory: its names).
  void record(const std::string& path, Node& node) {
    if (!node.dir) {
      auto contents = ReadFileIfExists(path);
      // A file that is gone or cannot be read keeps the contents recorded before.
      if (contents && *contents) node.contents = std::move(**contents);
      return;
    }
    // Built afresh so that removed names drop out. Children are only looked up, not recorded: a
    // file never synced itself stays empty in the mirror though its name is now durable.
    std::map<std::string, std::shared_ptr<Node>> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(path, ec)) {
      std::string name = entry.path().filename().string();
      if (auto child = nodeAt(entry.path().string())) names.emplace(name, std::move(child));
    }
    node.names = std::move(names);
  }

  // Under mu: everything below `path` is taken as durable.
  void takeAll(const std::string& path, Node& node) {
    record(path, node);
    if (!node.dir) return;
    for (auto& [name, child] : node.names) takeAll(path + "/" + name, *child);
  }

  // Answers 0 on every path: the recorder listens and fails no step.
  int onStep(Step step, const std::string& path) {
    if (step != Step::Durable || !under(path)) return 0;
    std::function<void()> fire;
    {
      std::lock_guard lock(mu);
      if (stopped) return 0;
      std::shared_ptr<Node> node = nodeAt(path);
      if (!node) return 0;
      record(path, *node);
      points.push_back(path);
      if (freezeAt != 0 && points.size() == freezeAt) {
        stopped = frozen = true;
        fire = onFreeze;
      }
    }
    // Called after the lock is released, since the callback may ask for frozen() or points(),
    // which take the same mutex.
    if (fire) fire();
    return 0;
  }

  Error rebuild(const std::string& path, const Node& dir, int depth) {
    // The root is depth 0, so a directory 65 levels down ends the rebuild. This also stops a loop,
    // possible because directories are recorded at different times: a held b, then b moved up and
    // a moved into it, with only b synced.
    if (depth > 64) return errorf("rebuild {}: the tree is too deep", path);
    for (const auto& [name, node] : dir.names) {
      std::string at = path + "/" + name;
      if (node->dir) {
        if (::mkdir(at.c_str(), node->mode) != 0) return errorf("mkdir {}: {}", at, std::strerror(errno));
        ::chmod(at.c_str(), node->mode);
        if (Error err = rebuild(at, *node, depth + 1)) return err;
      } else if (Error err = writeWhole(at, node->contents, node->mode)) {
        return err;
      }
    }
    return {};
  }
};

PowerCut::PowerCut(std::string root) : state_(std::make_unique<State>()) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  state_->root = std::move(root);
  {
    std::lock_guard lock(state_->mu);
    state_->top = state_->nodeAt(state_->root);
    if (state_->top) state_->takeAll(state_->root, *state_->top);
  }
  State* s = state_.get();
  // Installed last, so that no step is recorded into a half-taken snapshot.
  state_->seam.emplace([s](Step step, const std::string& path, std::size_t&) { return s->onStep(step, path); });
}

// The hook holds a plain pointer to the state, so it goes while the state is still whole.
PowerCut::~PowerCut() { state_->seam.reset(); }

void PowerCut::freezeAt(uint64_t k) {
  std::lock_guard lock(state_->mu);
  state_->freezeAt = k;
}

void PowerCut::onFreeze(std::function<void()> fn) {
  std::lock_guard lock(state_->mu);
  state_->onFreeze = std::move(fn);
}

bool PowerCut::frozen() const {
  std::lock_guard lock(state_->mu);
  return state_->frozen;
}

std::vector<std::string> PowerCut::points() const {
  std::lock_guard lock(state_->mu);
  return state_->points;
}

Error PowerCut::cut() {
  std::shared_ptr<Node> top;
  {
    std::lock_guard lock(state_->mu);
    // Steps still under way in other threads see this and record nothing more.
    state_->stopped = true;
    top = state_->top;
  }
  state_->seam.reset();
  // Checked before anything is deleted, so this failure leaves the tree as it was.
  if (!top || !top->dir) return errorf("cut {}: not a directory when the recording began", state_->root);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(state_->root, ec)) {
    fs::remove_all(entry.path(), ec);
    if (ec) return errorf("cut: remove {}: {}", entry.path().string(), ec.message());
  }
  // A root that cannot be listed gives an empty range; the loop is skipped and the error is still
  // in `ec`.
  if (ec) return errorf("cut: list {}: {}", state_->root, ec.message());
  return state_->rebuild(state_->root, *top, 0);
}

}  // namespace korvand::file::testing
