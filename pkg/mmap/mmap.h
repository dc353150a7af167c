// Read-only, shared memory mappings of whole files or of their first bytes.
// A mapping stays valid after the file handle is closed, until Unmap.
// Touching a mapped byte that lies past the file's end raises SIGBUS, so a
// caller that maps more than the file holds must bound its reads by the
// file size that Map reports.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace korvand::mmap {

// Maps `size` bytes of the file from its start (0: the file's size). An
// empty file yields a null view and no error. When `fileSize` is given it
// receives the file's size as it was at the time of mapping.
Result<std::string_view> Map(const std::string& path, int64_t size, int64_t* fileSize = nullptr);

// Releases a mapping made by Map; a null view is a no-op.
Error Unmap(std::string_view data);

}  // namespace korvand::mmap
