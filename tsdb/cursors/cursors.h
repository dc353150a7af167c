// Cursors: scans of one field of one series over a time range, and the
// counters of what they scanned. A cursor belongs to the query that opened
// it; CursorStats is a plain value.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "models/tags.h"
#include "pkg/errors/errors.h"

namespace korvand::sync {
class Signal;
}

namespace korvand::tsdb::cursors {

struct CursorStats {
  int64_t ScannedValues = 0;
  int64_t ScannedBytes = 0;

  void Add(const CursorStats& other);
  bool operator==(const CursorStats&) const = default;
};

struct CursorRequest {
  std::string Name;
  models::Tags Tags;
  std::string Field;
  bool Ascending = false;
  int64_t StartTime = 0;
  int64_t EndTime = 0;
};

class Cursor {
 public:
  virtual ~Cursor();
  virtual void Close() = 0;
  virtual Error Err() const = 0;
  virtual CursorStats Stats() const = 0;
};

class CursorIterator {
 public:
  virtual ~CursorIterator();
  // The cursor for the request, or nullptr when the series has no such
  // field. `cancel` (may be absent) ends the work early once closed.
  virtual Result<std::unique_ptr<Cursor>> Next(const sync::Signal* cancel, const CursorRequest& request) = 0;
  virtual CursorStats Stats() const = 0;
};

}  // namespace korvand::tsdb::cursors
