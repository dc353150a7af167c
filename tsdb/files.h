// The few file operations the series files need, with errors that name the
// operation, the path and the system's reason. They are pkg/file's durable
// operations, so tests fail any of them through its one seam
// (file::ScopedFault) as the system would (ENOSPC, EIO, a short write) at a
// chosen path.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace korvand::tsdb {

// "op path: reason" for the current errno.
Error fileError(std::string_view op, const std::string& path);
// Writes all of `bytes` at `offset`, retrying short writes. On failure
// `*written` (when given) holds how many bytes did reach the file.
Error writeAllAt(int fd, std::string_view bytes, int64_t offset, const std::string& path,
                 std::size_t* written = nullptr);
Error truncateFile(int fd, int64_t size, const std::string& path);
Error syncFile(int fd, const std::string& path);
Error renameFile(const std::string& from, const std::string& to);
// Makes a rename or creation inside the directory of `path` durable.
Error syncDirectoryOf(const std::string& path);

}  // namespace korvand::tsdb
