// What storage engines and indexes present to the rest of the database, the
// options handed to their constructors, and the registries of those
// constructors by name. The registries are made once, empty, when the
// program starts, and only read afterwards, so any thread may ask them.
// Implementations say for themselves which threads may call them.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "logger/logger.h"
#include "models/statistic.h"
#include "models/tags.h"
#include "pkg/errors/errors.h"
#include "pkg/timeutil/time.h"
#include "query/iterator.h"
#include "tsdb/config.h"
#include "tsdb/cursors/cursors.h"

namespace re2 {
// Only named by reference here, so a forward declaration spares includers the RE2 headers.
class RE2;
}
namespace korvand::korvanql {
class Expr;
}
namespace korvand::models {
class Point;  // a series point; only passed through here
}
namespace korvand::sync {
class Signal;
}
namespace korvand::limiter {
// shared_ptr accepts an incomplete type, so EngineOptions can hold one without the definition.
class Fixed;
}
namespace korvand::query {
struct IteratorOptions;
}

namespace korvand::tsdb {

class MeasurementFieldSet;
class MeasurementFields;
class SeriesFile;
class SeriesIDSet;
class SeriesIDSets;
// Index returns this in a unique_ptr, so code that destroys the result needs the full definition.
class SeriesIDIterator;
// Named early because EngineOptions mentions Engine& and Engine mentions Index& before those
// classes are defined.
class Engine;
class Index;

using cursors::CursorIterator;

// A cancellation signal; an absent one is never closed.
using Context = const sync::Signal*;

// A cardinality estimate that can be merged and stored.
class Sketch {
 public:
  virtual ~Sketch();
  virtual void Add(std::string_view value) = 0;
  virtual int Bytes() const = 0;
  // The caller owns the copy and can merge into it without changing the original.
  virtual std::unique_ptr<Sketch> Clone() const = 0;
  virtual uint64_t Count() const = 0;
  virtual Result<std::string> MarshalBinary() const = 0;
  virtual Error Merge(const Sketch& other) = 0;
  // Takes bytes in the form that MarshalBinary returns; check the error before using the sketch.
  virtual Error UnmarshalBinary(std::string_view data) = 0;
};
// The sketch of what exists and the sketch of what was removed.
using SketchPair = std::pair<std::unique_ptr<Sketch>, std::unique_ptr<Sketch>>;

// Limits the bytes per second that compactions write.
class Rate {
 public:
  virtual ~Rate();
  virtual int Burst() const = 0;
  // ctx may be null, which means the wait cannot be cancelled.
  virtual Error WaitN(Context ctx, int n) = 0;
};

// Checks a point against a measurement's fields. fields is not const, so a validator is able to
// add to it.
class FieldValidator {
 public:
  virtual ~FieldValidator();
  virtual Error Validate(MeasurementFields& fields, const models::Point& point) = 0;
};

// Told about files of the file store before they are installed or removed.
class FileStoreObserver {
 public:
  virtual ~FileStoreObserver();
  virtual Error FileFinishing(const std::string& path) = 0;
  virtual Error FileUnlinking(const std::string& path) = 0;
};

// What an engine or index constructor is given besides its direct arguments. Defaults are zero,
// false, null or empty: test a shared_ptr before dereferencing it and a function before calling
// it, because calling an empty std::function throws std::bad_function_call. Copying the struct
// copies the shared_ptrs, so the copies share the same limiters, validator and observer.
struct EngineOptions {
  std::string EngineVersion;
  std::string IndexVersion;
  uint64_t ShardID = 0;
  // Read back with std::any_cast to the exact type stored; a std::any holds only copyable types.
  std::any InmemIndex;
  std::shared_ptr<limiter::Fixed> OpenLimiter;
  bool CompactionDisabled = false;
  // The result is type-erased too, so its reader must know which type was put in.
  std::function<std::any(const tsdb::Config&)> CompactionPlannerCreator;
  std::shared_ptr<limiter::Fixed> CompactionLimiter;
  std::shared_ptr<Rate> CompactionThroughputLimiter;
  bool WALEnabled = false;
  bool MonitorDisabled = false;
  // The names arrive as views, so a filter that keeps one must copy it.
  std::function<bool(std::string_view database)> DatabaseFilter;
  std::function<bool(std::string_view database, std::string_view retentionPolicy)> RetentionPolicyFilter;
  std::function<bool(std::string_view database, std::string_view retentionPolicy, uint64_t shardID)> ShardFilter;
  // The type is qualified because the member has the same name, and an unqualified use would
  // change meaning inside the struct. The members below that share a type's name do the same.
  tsdb::Config Config;
  std::shared_ptr<tsdb::SeriesIDSets> SeriesIDSets;
  std::shared_ptr<tsdb::FieldValidator> FieldValidator;
  std::function<void(Engine&)> OnNewEngine;
  std::shared_ptr<tsdb::FileStoreObserver> FileStoreObserver;
};

// Measurement names, tag keys or tag values one at a time; an empty name
// with no error is the end.
class NameIterator {
 public:
  virtual ~NameIterator();
  virtual Error Close() = 0;
  virtual Result<std::string> Next() = 0;
};
using MeasurementIterator = NameIterator;
using TagKeyIterator = NameIterator;
using TagValueIterator = NameIterator;

// One series as yielded by SeriesIterator. Name, Expr and Tags give a view, a pointer and a
// reference, not copies, so keep the element alive while using them.
class SeriesElem {
 public:
  virtual ~SeriesElem();
  virtual bool Deleted() const = 0;
  virtual const korvanql::Expr* Expr() const = 0;
  virtual std::string_view Name() const = 0;
  virtual const models::Tags& Tags() const = 0;
};

// Series one at a time; nullptr with no error is the end.
class SeriesIterator {
 public:
  virtual ~SeriesIterator();
  virtual Error Close() = 0;
  virtual Result<std::unique_ptr<SeriesElem>> Next() = 0;
};

// For each series: the start and end of the range to delete, and whether to.
using SeriesRangePredicate =
    std::function<std::tuple<int64_t, int64_t, bool>(std::string_view name, const models::Tags& tags)>;

// What the database asks of a shard's storage: opening and closing, writes, deletes, scans, copies
// in and out, and measurement metadata. A Result or an Error lets a caller tell a false or empty
// answer from a failure; methods that return a plain value have no way to report one.
class Engine {
 public:
  virtual ~Engine();
  virtual Error Backup(std::ostream& out, const std::string& basePath, timeutil::Time since) = 0;
  virtual Error Close() = 0;
  virtual Result<std::unique_ptr<CursorIterator>> CreateCursorIterator(Context ctx) = 0;
  virtual Result<std::unique_ptr<query::Iterator>> CreateIterator(Context ctx, const std::string& measurement,
                                                                  const query::IteratorOptions& opt) = 0;
  virtual Error CreateSeriesIfNotExists(std::string_view key, std::string_view name, const models::Tags& tags) = 0;
  // The vectors are parallel: keys[2], names[2] and tags[2] describe one series, so their lengths
  // must match.
  virtual Error CreateSeriesListIfNotExists(const std::vector<std::string>& keys, const std::vector<std::string>& names,
                                            const std::vector<models::Tags>& tags) = 0;
  virtual Result<std::string> CreateSnapshot(bool skipCacheOk) = 0;
  virtual Error DeleteMeasurement(std::string_view name) = 0;
  // Applies one range to each series the iterator yields. Reading advances the iterator, so it
  // cannot serve a second pass.
  virtual Error DeleteSeriesRange(SeriesIterator& series, int64_t min, int64_t max) = 0;
  // Here the range is chosen per series: a predicate result of {10, 20, true} asks for that range
  // to be deleted, and a false third value keeps the series.
  virtual Error DeleteSeriesRangeWithPredicate(SeriesIterator& series, const SeriesRangePredicate& predicate) = 0;
  // A readable digest of the shard and its length.
  virtual Result<std::pair<std::unique_ptr<std::istream>, int64_t>> Digest() = 0;
  virtual int64_t DiskSize() const = 0;
  virtual Error Export(std::ostream& out, const std::string& basePath, timeutil::Time start, timeutil::Time end) = 0;
  virtual Error ForEachMeasurementName(const std::function<Error(std::string_view name)>& fn) = 0;
  virtual Error Free() = 0;
  virtual Result<bool> HasTagKey(std::string_view name, std::string_view key) = 0;
  virtual Error Import(std::istream& in, const std::string& basePath) = 0;
  // Whether the engine is idle, and if not, why.
  virtual std::pair<bool, std::string> IsIdle() = 0;
  virtual Result<query::IteratorCost> IteratorCost(const std::string& measurement,
                                                   const query::IteratorOptions& opt) = 0;
  virtual timeutil::Time LastModified() = 0;
  virtual Error LoadMetadataIndex(uint64_t shardID, Index& index) = 0;
  virtual Result<bool> MeasurementExists(std::string_view name) = 0;
  // Returned as a raw pointer, which does not keep the set alive.
  virtual tsdb::MeasurementFieldSet* MeasurementFieldSet() = 0;
  // A shared_ptr, so the fields stay usable even if the measurement is removed from the set
  // meanwhile.
  virtual std::shared_ptr<tsdb::MeasurementFields> MeasurementFields(std::string_view measurement) = 0;
  virtual Result<std::vector<std::string>> MeasurementNamesByRegex(const re2::RE2& re) = 0;
  virtual Result<std::set<std::string>> MeasurementTagKeysByExpr(std::string_view name,
                                                                 const korvanql::Expr* expr) = 0;
  virtual Result<SketchPair> MeasurementsSketches() = 0;
  virtual Error Open() = 0;
  virtual Error Restore(std::istream& in, const std::string& basePath) = 0;
  virtual Error ScheduleFullCompaction() = 0;
  virtual int64_t SeriesN() = 0;
  virtual Result<SketchPair> SeriesSketches() = 0;
  virtual void SetCompactionsEnabled(bool enabled) = 0;
  virtual void SetEnabled(bool enabled) = 0;
  virtual std::vector<models::Statistic> Statistics(const std::map<std::string, std::string>& tags) = 0;
  virtual int TagKeyCardinality(std::string_view name, std::string_view key) = 0;
  virtual void WithLogger(logger::Logger log) = 0;
  // The pointers cannot be replaced through this span, but the points they lead to are not const
  // and can be changed.
  virtual Error WritePoints(std::span<models::Point* const> points) = 0;
  virtual Result<int64_t> WriteTo(std::ostream& out) = 0;
};

// Finds series by measurement, tag key and tag value. The iterator methods hand back owned
// iterators over names or series IDs, so a large result need not be built at once. Series are
// given by key, name and tags when created, and by key, with or without an ID, when dropped.
class Index {
 public:
  virtual ~Index();
  virtual int Bytes() = 0;
  virtual Error Close() = 0;
  virtual Error CreateSeriesIfNotExists(std::string_view key, std::string_view name, const models::Tags& tags) = 0;
  virtual Error CreateSeriesListIfNotExists(const std::vector<std::string>& keys, const std::vector<std::string>& names,
                                            const std::vector<models::Tags>& tags) = 0;
  virtual std::string Database() = 0;
  virtual int64_t DiskSizeBytes() = 0;
  virtual Error DropMeasurement(std::string_view name) = 0;
  virtual Result<bool> DropMeasurementIfSeriesNotExist(std::string_view name) = 0;
  virtual Error DropSeries(uint64_t seriesID, std::string_view key, bool cascade) = 0;
  virtual Error DropSeriesGlobal(std::string_view key) = 0;
  virtual Error DropSeriesList(const std::vector<uint64_t>& seriesIDs, const std::vector<std::string>& keys,
                               bool cascade) = 0;
  virtual tsdb::MeasurementFieldSet* FieldSet() = 0;
  virtual Error ForEachMeasurementName(const std::function<Error(std::string_view name)>& fn) = 0;
  virtual Result<bool> HasTagKey(std::string_view name, std::string_view key) = 0;
  virtual Result<bool> HasTagValue(std::string_view name, std::string_view key, std::string_view value) = 0;
  virtual Error InitializeSeries(const std::vector<std::string>& keys, const std::vector<std::string>& names,
                                 const std::vector<models::Tags>& tags) = 0;
  virtual Result<bool> MeasurementExists(std::string_view name) = 0;
  // MeasurementIterator, TagKeyIterator and TagValueIterator are aliases of NameIterator, so the
  // compiler will not notice one used for another.
  virtual Result<std::unique_ptr<tsdb::MeasurementIterator>> MeasurementIterator() = 0;
  virtual Result<std::vector<std::string>> MeasurementNamesByRegex(const re2::RE2& re) = 0;
  virtual Result<std::unique_ptr<SeriesIDIterator>> MeasurementSeriesIDIterator(std::string_view name) = 0;
  virtual Result<std::set<std::string>> MeasurementTagKeysByExpr(std::string_view name,
                                                                 const korvanql::Expr* expr) = 0;
  virtual Result<SketchPair> MeasurementsSketches() = 0;
  virtual Error Open() = 0;
  virtual void Rebuild() = 0;
  virtual tsdb::SeriesIDSet* SeriesIDSet() = 0;
  virtual int64_t SeriesN() = 0;
  virtual Result<SketchPair> SeriesSketches() = 0;
  virtual void SetFieldName(std::string_view measurement, const std::string& name) = 0;
  // A raw pointer carries no ownership, so the set must outlive the index's use of it.
  virtual void SetFieldSet(tsdb::MeasurementFieldSet* fields) = 0;
  virtual int TagKeyCardinality(std::string_view name, std::string_view key) = 0;
  virtual Result<std::unique_ptr<tsdb::TagKeyIterator>> TagKeyIterator(std::string_view name) = 0;
  virtual Result<std::unique_ptr<SeriesIDIterator>> TagKeySeriesIDIterator(std::string_view name,
                                                                          std::string_view key) = 0;
  virtual Result<std::unique_ptr<tsdb::TagValueIterator>> TagValueIterator(std::string_view name,
                                                                          std::string_view key) = 0;
  virtual Result<std::unique_ptr<SeriesIDIterator>> TagValueSeriesIDIterator(std::string_view name,
                                                                            std::string_view key,
                                                                            std::string_view value) = 0;
  virtual std::string Type() = 0;
  virtual uintptr_t UniqueReferenceID() = 0;
  virtual void WithLogger(logger::Logger log) = 0;
};

// Constructors of engines and indexes, registered by name.
using NewEngineFunc = std::function<std::unique_ptr<Engine>(uint64_t id, std::shared_ptr<Index> index,
                                                            const std::string& path, const std::string& walPath,
                                                            SeriesFile* seriesFile, const EngineOptions& options)>;
using NewIndexFunc = std::function<std::unique_ptr<Index>(uint64_t id, const std::string& database,
                                                          const std::string& path, tsdb::SeriesIDSet* seriesIDSet,
                                                          SeriesFile* seriesFile, const EngineOptions& options)>;

// The registered names, in ascending byte order. No engine or index is
// registered in this program, so both are empty.
std::vector<std::string> RegisteredEngines();
// Built afresh at each call from its own registry; the sort is needed because an unordered_map has
// no fixed order.
std::vector<std::string> RegisteredIndexes();

}  // namespace korvand::tsdb
