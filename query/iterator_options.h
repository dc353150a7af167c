// The options with which a query asks the storage layer for an iterator:
// what to compute, from which sources, grouped how, over which time range,
// in which order and time zone. They compute the time window of a point and
// the default intervals of the rate functions, and travel between nodes in
// a binary form that carries expressions as their canonical text.
//
// IteratorOptions is a plain value: expressions, sources and the zone are
// immutable and shared between copies, so copies may be read from several
// threads.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvanql/ast.h"
#include "korvanql/data_type.h"
#include "korvanql/select_statement.h"
#include "pkg/errors/errors.h"
#include "query/fine_authorizer.h"
#include "query/iterator.h"

namespace korvand::sync {
class Signal;
}

namespace korvand::query {

// The fill mode of the query; the options only carry it.
using FillOption = korvanql::FillOption;

// A time zone: UTC, the process's local zone (as the C library reads it:
// TZ, else /etc/localtime), or a zone of the time-zone database. Immutable.
class Location {
 public:
  // "UTC" (also the empty name), "Local", or a database name such as
  // "Europe/Berlin"; any other name fails with "unknown time zone <name>".
  static Result<std::shared_ptr<const Location>> Load(std::string_view name);
  static std::shared_ptr<const Location> UTC();

  const std::string& name() const { return name_; }

  struct Zone {
    std::string name;       // the abbreviation in use, such as "CET"
    int64_t offsetSeconds;  // east of UTC
  };
  // The zone in effect at an instant, in nanoseconds since the Unix epoch.
  Zone at(int64_t unixNanos) const;

 private:
  enum class Kind { UTC, Local, Database };
  Location(Kind kind, std::string name, const date::time_zone* zone)
      : kind_(kind), name_(std::move(name)), zone_(zone) {}

  Kind kind_;
  std::string name_;
  const date::time_zone* zone_;  // set for Kind::Database; owned by the database
};

// The smallest and largest times of the system, in nanoseconds.
inline constexpr int64_t MinTime = std::numeric_limits<int64_t>::min() + 2;
inline constexpr int64_t MaxTime = std::numeric_limits<int64_t>::max() - 1;

struct IteratorOptions {
  std::shared_ptr<const korvanql::Expr> Expr;  // may be absent
  std::vector<korvanql::VarRef> Aux;
  std::vector<std::shared_ptr<const korvanql::Source>> Sources;
  query::Interval Interval;
  std::vector<std::string> Dimensions;
  std::set<std::string> GroupBy;
  std::shared_ptr<const query::Location> Location;  // absent: no zone
  FillOption Fill = FillOption::NullFill;
  korvanql::Datum FillValue;  // none when unset
  std::shared_ptr<const korvanql::Expr> Condition;  // may be absent
  int64_t StartTime = 0;
  int64_t EndTime = 0;
  bool Ascending = false;
  int64_t Limit = 0;
  int64_t Offset = 0;
  int64_t SLimit = 0;
  int64_t SOffset = 0;
  bool StripName = false;
  bool Dedupe = false;
  bool Ordered = false;
  int64_t MaxSeriesN = 0;
  std::shared_ptr<const sync::Signal> InterruptCh;   // never sent
  std::shared_ptr<const FineAuthorizer> Authorizer;  // never sent

  bool MergeSorted() const { return Ordered; }
  int64_t SeekTime() const { return Ascending ? StartTime : EndTime; }
  int64_t StopTime() const { return Ascending ? EndTime : StartTime; }

  // The window [start, end) that holds `t`, aligned to local time when a
  // zone is set and clamped to MinTime and MaxTime.
  std::pair<int64_t, int64_t> Window(int64_t t) const;

  // The duration argument of a two-argument call, else the GROUP BY
  // interval when positive, else one second.
  query::Interval DerivativeInterval() const;
  // The duration argument of a two-argument call, else one nanosecond.
  query::Interval ElapsedInterval() const;
  // The duration argument of a two-argument call, else one second.
  query::Interval IntegralInterval() const;

  // The GROUP BY names when there are any, else Dimensions.
  std::vector<std::string> GetDimensions() const;

  // The zone's abbreviation and offset in nanoseconds at `ns`; empty and 0
  // without a zone.
  std::pair<std::string, int64_t> Zone(int64_t ns) const;

  // The encoded options. Fails with "invalid source: <text>" for a source
  // that is not a measurement.
  Result<std::string> MarshalBinary() const;
  // Replaces these options with the decoded ones; on failure they stay as
  // they were.
  Error UnmarshalBinary(std::string_view data);
};

}  // namespace korvand::query
