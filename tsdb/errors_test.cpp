/*
 * Pins the text and identity of the shared error values, and the two end-of-input texts. The table
 * pairs each value's address with its expected text, and the loops turn each into an Error and
 * compare it with the whole table, so 24 entries give 576 identity checks.
 */
#include "tsdb/errors.h"

#include <set>

#include <gtest/gtest.h>

namespace korvand::tsdb {
namespace {

TEST(StorageErrors, EachValueHasExactlyItsTextAndItsOwnIdentity) {
  // A value added to errors.h is covered only once it is listed here.
  const std::pair<const ErrorDef*, std::string_view> values[] = {
      {&ErrFormatNotFound, "format not found"},
      {&ErrUnknownEngineFormat, "unknown engine format"},
      {&ErrIndexClosing, "index is closing"},
      {&ErrSeriesFileClosed, "tsdb: series file closed"},
      {&ErrInvalidSeriesPartitionID, "tsdb: invalid series partition id"},
      {&ErrInvalidSeriesIndex, "invalid series index"},
      {&ErrSeriesPartitionClosed, "tsdb: series partition closed"},
      {&ErrSeriesPartitionCompactionCancelled, "tsdb: series partition compaction cancelled"},
      {&ErrInvalidSeriesSegment, "invalid series segment"},
      {&ErrInvalidSeriesSegmentVersion, "invalid series segment version"},
      {&ErrSeriesSegmentNotWritable, "series segment not writable"},
      {&ErrFieldOverflow, "field overflow"},
      {&ErrFieldTypeConflict, "field type conflict"},
      {&ErrFieldNotFound, "field not found"},
      {&ErrFieldUnmappedID, "field ID not mapped"},
      {&ErrEngineClosed, "engine is closed"},
      {&ErrShardDisabled, "shard is disabled"},
      {&ErrUnknownFieldsFormat, "unknown field index format"},
      {&ErrUnknownFieldType, "unknown field type"},
      {&ErrShardNotIdle, "shard not idle"},
      {&ErrShardNotFound, "shard not found"},
      {&ErrStoreClosed, "store is closed"},
      {&ErrShardDeletion, "shard is being deleted"},
      {&ErrMultipleIndexTypes,
       "cannot delete data. DB contains shards using both inmem and tsi1 indexes. Please convert all shards to use "
       "the same index type to delete data."},
  };
  for (const auto& [def, text] : values) {
    // Converts the definition to an Error, the form in which callers receive it.
    const Error err = *def;
    EXPECT_EQ(err.text(), text);
    for (const auto& [other, otherText] : values) {
      // Addresses decide what is expected: an error must match its own definition and none of the
      // other 23, even where texts are close.
      EXPECT_EQ(err.is(*other), def == other) << text << " vs " << otherText;
    }
    // A wrapped value keeps its identity, so callers can still recognise it.
    EXPECT_TRUE(wrap(err, "context").is(*def));
  }
}

TEST(StorageErrors, EndOfDataTexts) {
  EXPECT_EQ(endOfData(0).text(), "EOF");
  // Any nonzero count means the header was cut short.
  EXPECT_EQ(endOfData(3).text(), "unexpected EOF");
}

}  // namespace
}  // namespace korvand::tsdb
