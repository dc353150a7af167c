// A check of "raft.db" before LMDB maps it. LMDB trusts every byte of its
// file: a file cut short makes the first read past its end a SIGBUS, and a
// damaged page header or node offset sends its lookups through wild
// pointers. So the file is read once, with plain reads, and its structure
// checked the way LMDB lays it out before it is opened.
#pragma once

#include <string>

#include "pkg/errors/errors.h"

namespace korvand::meta::consensus {

inline const ErrorDef ErrLogStoreDamaged{"raft.db is damaged; refusing to open it"};

// Success for a missing or empty file (LMDB lays it out); ErrLogStoreDamaged
// for a file whose meta pages, page headers, nodes or page references do not
// hold together; another error when the file cannot be read.
Error checkLmdbFile(const std::string& path);

}  // namespace korvand::meta::consensus
