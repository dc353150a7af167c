// Durable files. `replace` gives a file new contents so that a crash at any
// moment leaves either the old contents or the new ones, never a mix: it
// writes a temporary file beside the target, syncs it, renames it over the
// target and syncs the directory. `writeFile` and `syncDirectory` are its
// steps, for writers that rename a whole directory into place instead.
// Every step goes through pkg/file's durable operations, and so through its
// one seam for tests. Safe from any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

#include "pkg/errors/errors.h"
#include "pkg/file/durable.h"

namespace korvand::atomicfile {

// The file could not be created at all, as opposed to a write, sync or
// rename that failed: "create <path>: <reason>" (pkg/file's identity; want
// of space is file::ErrNoSpace instead).
using file::ErrCreate;

// Writes `bytes` to a new file at `path` (truncating one that exists),
// syncs it and closes it. Created with `mode` (subject to the umask).
Error writeFile(const std::string& path, std::string_view bytes, mode_t mode = 0600);

// Syncs the directory `dir`, making the names created in it durable.
Error syncDirectory(const std::string& dir);

// Replaces `path` durably with `bytes` through "<path>.tmp". On failure the
// temporary file is removed and `path` keeps its old contents.
Error replace(const std::string& path, std::string_view bytes, mode_t mode = 0600);

// A file written piece by piece, for contents too large to hold whole:
// created (truncating one that exists) with a mode, written, synced and
// closed, each step a durable operation like those of writeFile. The destructor
// closes a file that was not closed, without syncing it.
class StreamFile {
 public:
  static Result<StreamFile> create(const std::string& path, mode_t mode = 0600);
  StreamFile(StreamFile&& other) noexcept;
  StreamFile& operator=(StreamFile&& other) noexcept;
  ~StreamFile();

  // All of `bytes`, or the error of the write that failed.
  Error write(std::string_view bytes);
  Error sync();
  // Closing twice is an error of its own ("close <path>: file already closed").
  Error close();
  const std::string& path() const { return path_; }

 private:
  StreamFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_ = -1;
};

// Renames `from` to `to` (replacing it); durable once the directory is synced.
Error rename(const std::string& from, const std::string& to);

}  // namespace korvand::atomicfile
