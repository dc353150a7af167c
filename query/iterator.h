// The records that iterators and their planners exchange: the GROUP BY
// interval, the counters an iterator keeps and the estimated cost of a scan,
// and the interface of an iterator over points. Plain values; an iterator
// belongs to the query that created it.
#pragma once

#include <cstdint>

#include "pkg/errors/errors.h"

namespace korvand::query {

struct Interval {
  int64_t Duration = 0;  // nanoseconds; 0 when there is no GROUP BY time
  int64_t Offset = 0;

  bool IsZero() const { return Duration == 0; }
  bool operator==(const Interval&) const = default;
};

struct IteratorStats {
  int64_t SeriesN = 0;
  int64_t PointN = 0;

  void Add(const IteratorStats& other) {
    SeriesN += other.SeriesN;
    PointN += other.PointN;
  }
  bool operator==(const IteratorStats&) const = default;
};

struct IteratorCost {
  int64_t NumShards = 0;
  int64_t NumSeries = 0;
  int64_t CachedValues = 0;
  int64_t NumFiles = 0;
  int64_t BlocksRead = 0;
  int64_t BlockSize = 0;

  IteratorCost Combine(const IteratorCost& other) const {
    return {NumShards + other.NumShards,   NumSeries + other.NumSeries,   CachedValues + other.CachedValues,
            NumFiles + other.NumFiles,     BlocksRead + other.BlocksRead, BlockSize + other.BlockSize};
  }
  bool operator==(const IteratorCost&) const = default;
};

class Iterator {
 public:
  virtual ~Iterator() = default;
  virtual Error Close() = 0;
  virtual IteratorStats Stats() const = 0;
};

}  // namespace korvand::query
