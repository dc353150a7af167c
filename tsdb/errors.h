// The storage engine's shared error values. Callers recognise a failure by
// identity (`err.is(ErrInvalidSeriesSegment)`), never by its text. Many are
// returned by nothing here yet; they exist so that every layer names the
// same values.
#pragma once

#include "pkg/errors/errors.h"

namespace korvand::tsdb {

inline const ErrorDef ErrFormatNotFound{"format not found"};
inline const ErrorDef ErrUnknownEngineFormat{"unknown engine format"};
inline const ErrorDef ErrIndexClosing{"index is closing"};
inline const ErrorDef ErrSeriesFileClosed{"tsdb: series file closed"};
inline const ErrorDef ErrInvalidSeriesPartitionID{"tsdb: invalid series partition id"};
inline const ErrorDef ErrInvalidSeriesIndex{"invalid series index"};
inline const ErrorDef ErrSeriesPartitionClosed{"tsdb: series partition closed"};
inline const ErrorDef ErrSeriesPartitionCompactionCancelled{"tsdb: series partition compaction cancelled"};
inline const ErrorDef ErrInvalidSeriesSegment{"invalid series segment"};
inline const ErrorDef ErrInvalidSeriesSegmentVersion{"invalid series segment version"};
inline const ErrorDef ErrSeriesSegmentNotWritable{"series segment not writable"};
inline const ErrorDef ErrFieldOverflow{"field overflow"};
inline const ErrorDef ErrFieldTypeConflict{"field type conflict"};
inline const ErrorDef ErrFieldNotFound{"field not found"};
inline const ErrorDef ErrFieldUnmappedID{"field ID not mapped"};
inline const ErrorDef ErrEngineClosed{"engine is closed"};
inline const ErrorDef ErrShardDisabled{"shard is disabled"};
inline const ErrorDef ErrUnknownFieldsFormat{"unknown field index format"};
inline const ErrorDef ErrUnknownFieldType{"unknown field type"};
inline const ErrorDef ErrShardNotIdle{"shard not idle"};
// A data node's backup answer is recognised by this text inside its message.
inline const ErrorDef ErrShardNotFound{"shard not found"};
inline const ErrorDef ErrStoreClosed{"store is closed"};
inline const ErrorDef ErrShardDeletion{"shard is being deleted"};
inline const ErrorDef ErrMultipleIndexTypes{
    "cannot delete data. DB contains shards using both inmem and tsi1 indexes. Please convert all shards to use the "
    "same index type to delete data."};

// End of input in a header read: "EOF" before its first byte, "unexpected
// EOF" part-way through it.
Error endOfData(std::size_t available);

}  // namespace korvand::tsdb
