// Durable file operations: every open, write, truncation, sync, close,
// rename, removal, directory creation and directory sync that must reach
// stable storage goes through these, and so through one process-wide seam
// for tests. The seam can fail any step as the system would (ENOSPC, EIO,
// a short write), and it hears of every point at which something became
// durable, which is what a simulated power cut needs: what was written but
// not yet synced is what a cut loses. Calls interrupted by a signal are
// repeated. Safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace korvand::file {

// The identity of a failure for want of space (ENOSPC, EDQUOT); its text is
// the operation's ("write <path>: No space left on device").
inline const ErrorDef ErrNoSpace{"no space left on the device"};
// The identity of any other failure to create a file (open with O_CREAT), as
// opposed to a later step on it; its text is "create <path>: <reason>".
inline const ErrorDef ErrCreate{"create"};

// "<op> <path>: <reason>" for the system's `errnum`, as every failure of
// these operations reads; want of space carries ErrNoSpace.
Error SystemError(std::string_view op, const std::string& path, int errnum);

// Opens `path` with open(2)'s `flags` (O_CLOEXEC is added). Failures read
// "create <path>: ..." when O_CREAT is among the flags, "open <path>: ..."
// otherwise, unless `op` names the operation otherwise.
Result<int> Open(const std::string& path, int flags, mode_t mode = 0600, std::string_view op = {});
// Writes all of `bytes` at `offset` (kAtPosition: at the file's position,
// moving it), repeating short writes. On failure `*written` (when given)
// holds how many bytes did reach the file.
inline constexpr int64_t kAtPosition = -1;
Error WriteAt(int fd, std::string_view bytes, int64_t offset, const std::string& path,
              std::size_t* written = nullptr);
Error Truncate(int fd, int64_t size, const std::string& path);
// fsync(2): the data and the size.
Error Sync(int fd, const std::string& path);
// fdatasync(2): the data, and the size only when it changed.
Error SyncData(int fd, const std::string& path);
// Closes `fd`; close is not repeated after EINTR (on Linux the descriptor
// is gone then).
Error Close(int fd, const std::string& path);
// Renames `from` to `to` (replacing it); durable once the directory is
// synced.
Error Rename(const std::string& from, const std::string& to);
// Removes the file or empty directory `path`; one that is not there is no
// failure. Durable once the directory is synced.
Error Remove(const std::string& path);
// Removes `path` with everything below it; a missing one is no failure.
Error RemoveAll(const std::string& path);
// Flushes the directory `dir` to stable storage, making the names created,
// renamed and removed in it durable. A flush refused with EINVAL counts as
// success: some file systems cannot flush a directory and say so that way.
Error SyncDir(const std::string& dir);
// SyncDir of the directory that holds `path`.
Error SyncDirOf(const std::string& path);
// The directory part of `path` ("." when it has none).
std::string ParentOf(const std::string& path);
// Creates the directory `dir` and every missing parent with mode 0700 (as
// the umask allows), like "mkdir -p -m 0700", syncing the directory above
// each one it creates so that the new name lasts; an existing directory is
// left as it is.
Error MakePrivateDir(const std::string& dir);
// Writes `bytes` to a new file at `path` (truncating one that exists),
// syncs it and closes it. Created with `mode` (subject to the umask). The
// name is durable only once the directory is synced.
Error WriteFileSynced(const std::string& path, std::string_view bytes, mode_t mode = 0600);
// Replaces `path` durably with `bytes` through "<path>.tmp": written,
// synced, renamed over `path`, the directory synced. A crash at any moment
// leaves the old contents or the new ones. On a failure before the rename
// the temporary file is removed and `path` keeps its old contents.
Error ReplaceFile(const std::string& path, std::string_view bytes, mode_t mode = 0600);

// ---- the seam ----

enum class Step {
  Open,
  Write,     // bytes: how many are about to be written
  Truncate,
  Sync,      // Sync and SyncData
  Close,
  Rename,    // path: the source
  Remove,
  MakeDir,
  SyncDir,   // path: the directory
  Commit,    // a commit of an embedded store that syncs its own file (path: that file)
  Durable,   // after a Sync, SyncDir or Commit succeeded, with its path; the answer is ignored
};

// Consulted before every step with the path it acts on. A non-zero errno
// fails that step as if the system had returned it (EINTR makes it be tried
// again); 0 lets it run. For Write, lowering `bytes` below the size asked
// lets that many bytes reach the file before the failure: a short write.
using Hook = std::function<int(Step step, const std::string& path, std::size_t& bytes)>;

// Installs `hook` for its lifetime; the previous one comes back after it.
class ScopedFault {
 public:
  explicit ScopedFault(Hook hook);
  ~ScopedFault();
  ScopedFault(const ScopedFault&) = delete;
  ScopedFault& operator=(const ScopedFault&) = delete;

 private:
  Hook previous_;
};

// For code whose system calls are made elsewhere (an embedded store that
// writes and syncs its own file): the errno the seam asks for at `step`, or
// 0; and the note that `path` is now durable.
int Consult(Step step, const std::string& path);
void NoteDurable(const std::string& path);

}  // namespace korvand::file
