#include "tsdb/cursors/cursors.h"

namespace korvand::tsdb::cursors {

void CursorStats::Add(const CursorStats& other) {
  ScannedValues += other.ScannedValues;
  ScannedBytes += other.ScannedBytes;
}

// Out of line so the interfaces' type information lives in one object file.
Cursor::~Cursor() = default;
CursorIterator::~CursorIterator() = default;

}  // namespace korvand::tsdb::cursors
