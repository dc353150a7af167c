// PowerCut: a simulated power cut over one directory tree. It listens on
// the file seam (pkg/file/durable.h) and keeps what the disk would hold if
// the power went now: each file's contents as they were at its last sync,
// each directory's names as they were at its last directory sync (and the
// whole tree as it was when the recording began). `cut` rewrites the tree
// to that state: what was written, renamed, created or removed and not yet
// made durable is undone, as after a real cut. An embedded store's commit
// counts as a sync of its file.
//
// Every note of durability under the root is a sync point, numbered from 1
// in the order the seam hears them. `freezeAt(k)` freezes the recording
// right after the k-th: what happens later is lost at the cut, as if the
// power had gone at that moment while the program went on.
//
// Files are told apart by inode and birth time, so that an inode number
// the file system hands out again after a removal is a new file. For tests
// only; thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"

namespace korvand::file::testing {

class PowerCut {
 public:
  // Takes the tree under `root` (an existing directory) as durable as it
  // stands and starts recording.
  explicit PowerCut(std::string root);
  ~PowerCut();
  PowerCut(const PowerCut&) = delete;
  PowerCut& operator=(const PowerCut&) = delete;

  // Freezes the recording right after sync point `k` (0: never).
  void freezeAt(uint64_t k);
  // Runs on the thread of the k-th sync point, at the moment of the freeze,
  // before the operation that made it returns.
  void onFreeze(std::function<void()> fn);
  bool frozen() const;
  // The paths of the sync points seen so far, in order.
  std::vector<std::string> points() const;

  // Stops recording and rewrites the tree under the root to the recorded
  // state. Nothing may be using the tree meanwhile.
  Error cut();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace korvand::file::testing
