// The few file operations the series files need, with errors that name the
// operation, the path and the system's reason.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace korvand::tsdb {

// "op path: reason" for the current errno.
Error fileError(std::string_view op, const std::string& path);
// Writes all of `bytes` at `offset`, retrying short writes.
Error writeAllAt(int fd, std::string_view bytes, int64_t offset, const std::string& path);
Error syncFile(int fd, const std::string& path);
// Makes a rename or creation inside the directory of `path` durable.
Error syncDirectoryOf(const std::string& path);

}  // namespace korvand::tsdb
