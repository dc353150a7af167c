// Start-up of the package: the enum tables and error values, then the
// registrations of the predicate file and of the read API file, in this
// order. Everything here is written before main and only read afterwards.
#include <array>
#include <string_view>
#include <utility>

#include "pkg/protocodec/registry.h"
#include "storage/reads/datatypes/predicate.h"
#include "storage/reads/datatypes/predicate.pb.h"
#include "storage/reads/datatypes/storage_common.h"
#include "storage/reads/datatypes/storage_common.pb.h"

namespace korvand::storage::reads::datatypes {

namespace pc = protocodec;

// Both schema files use the same three texts, but each has its own ErrorDef objects. They stand
// above the FileErrors built from them because objects in one source file are initialised from top
// to bottom.
const ErrorDef ErrInvalidLengthPredicate{pc::kInvalidLengthText};
const ErrorDef ErrIntOverflowPredicate{pc::kIntOverflowText};
const ErrorDef ErrUnexpectedEndOfGroupPredicate{pc::kUnexpectedEndOfGroupText};
const pc::FileErrors kPredicateErrors{ErrInvalidLengthPredicate, ErrIntOverflowPredicate,
                                      ErrUnexpectedEndOfGroupPredicate};

const ErrorDef ErrInvalidLengthStorageCommon{pc::kInvalidLengthText};
const ErrorDef ErrIntOverflowStorageCommon{pc::kIntOverflowText};
const ErrorDef ErrUnexpectedEndOfGroupStorageCommon{pc::kUnexpectedEndOfGroupText};
const pc::FileErrors kStorageCommonErrors{ErrInvalidLengthStorageCommon, ErrIntOverflowStorageCommon,
                                          ErrUnexpectedEndOfGroupStorageCommon};

namespace {

// One enum's two tables, built from one list of its values.
struct EnumTable {
  pc::EnumNames names;
  pc::EnumValues values;
  // Each pair goes in twice, once by number and once by name: {2, "GROUP_BY"} lets names lead from
  // 2 to GROUP_BY and values from GROUP_BY to 2. With one list the two directions cannot drift
  // apart.
  EnumTable(std::initializer_list<std::pair<int32_t, const char*>> entries) {
    for (auto [value, name] : entries) {
      names.emplace(value, name);
      values.emplace(name, value);
    }
  }
};

// Tables first (predicate file, then read API file), as the package's
// start-up promises.
const EnumTable nodeType{{0, "LOGICAL_EXPRESSION"}, {1, "COMPARISON_EXPRESSION"}, {2, "PAREN_EXPRESSION"},
                         {3, "TAG_REF"},            {4, "LITERAL"},               {5, "FIELD_REF"}};
const EnumTable nodeComparison{{0, "EQUAL"}, {1, "NOT_EQUAL"}, {2, "STARTS_WITH"}, {3, "REGEX"}, {4, "NOT_REGEX"},
                               {5, "LT"},    {6, "LTE"},       {7, "GT"},          {8, "GTE"}};
const EnumTable nodeLogical{{0, "AND"}, {1, "OR"}};
// Number 1 has no entry, so a position in this list must not be taken for a value.
const EnumTable readGroupRequestGroup{{0, "GROUP_NONE"}, {2, "GROUP_BY"}};
// The values are single bits that can be combined in one word: 3 is HINT_NO_POINTS together with
// HINT_NO_SERIES and has no name of its own in this table.
const EnumTable readGroupRequestHintFlags{
    {0, "HINT_NONE"}, {1, "HINT_NO_POINTS"}, {2, "HINT_NO_SERIES"}, {4, "HINT_SCHEMA_ALL_TIME"}};
const EnumTable aggregateType{{0, "NONE"}, {1, "SUM"}, {2, "COUNT"}};
const EnumTable readResponseFrameType{{0, "SERIES"}, {1, "POINTS"}};
const EnumTable readResponseDataType{{0, "FLOAT"}, {1, "INTEGER"}, {2, "UNSIGNED"}, {3, "BOOLEAN"}, {4, "STRING"}};

// Each name is used when its descriptor is built and again in registerFile, and the constant keeps
// the two alike. kPredicateFile is also the target of the import mapping below.
constexpr std::string_view kPredicateFile = "predicate.proto";
constexpr std::string_view kStorageCommonFile = "storage_common.proto";

// protoc knows the schemas by their repository paths; the registry by
// their own names.
constexpr std::array<std::pair<std::string_view, std::string_view>, 1> kImports{
    {{"storage/reads/datatypes/predicate.proto", kPredicateFile}}};

// Node only serves to reach the descriptor of its schema file; another message of that file would
// do as well. The string owns the bytes that fileDescriptor() hands out as views, so it has to
// stay unchanged for the whole run.
const std::string predicateDescriptor = pc::compressedFileDescriptor(
    zidurorazu::platform::storage::Node::descriptor()->file(), kPredicateFile, {});
// This schema imports the predicate file, so kImports goes along to turn the imported path into
// the name that file is registered under.
const std::string storageCommonDescriptor = pc::compressedFileDescriptor(
    zidurorazu::platform::storage::ReadResponse::descriptor()->file(), kStorageCommonFile, kImports);

// The comma fold calls registerType from left to right, so the order of the template arguments is
// the order of registration.
template <typename... M>
void registerTypes() {
  (pc::registerType(M::kTypeName), ...);
}

// Initialising this constant is what runs the registrations. It must stay below the tables and
// descriptor strings it passes on: initialisation goes from top to bottom within a source file, so
// a lambda placed higher would read them before they are built.
const bool registered = [] {
  pc::registerEnum("zidurorazu.platform.storage.Node_Type", nodeType.names, nodeType.values);
  pc::registerEnum("zidurorazu.platform.storage.Node_Comparison", nodeComparison.names, nodeComparison.values);
  pc::registerEnum("zidurorazu.platform.storage.Node_Logical", nodeLogical.names, nodeLogical.values);
  registerTypes<Node, Predicate>();
  pc::registerFile(kPredicateFile, predicateDescriptor);

  pc::registerEnum("zidurorazu.platform.storage.ReadGroupRequest_Group", readGroupRequestGroup.names,
                   readGroupRequestGroup.values);
  pc::registerEnum("zidurorazu.platform.storage.ReadGroupRequest_HintFlags", readGroupRequestHintFlags.names,
                   readGroupRequestHintFlags.values);
  pc::registerEnum("zidurorazu.platform.storage.Aggregate_AggregateType", aggregateType.names,
                   aggregateType.values);
  pc::registerEnum("zidurorazu.platform.storage.ReadResponse_FrameType", readResponseFrameType.names,
                   readResponseFrameType.values);
  pc::registerEnum("zidurorazu.platform.storage.ReadResponse_DataType", readResponseDataType.names,
                   readResponseDataType.values);
  registerTypes<ReadFilterRequest, ReadGroupRequest, Aggregate, Tag, ReadResponse, ReadResponse_Frame,
                ReadResponse_GroupFrame, ReadResponse_SeriesFrame, ReadResponse_FloatPointsFrame,
                ReadResponse_IntegerPointsFrame, ReadResponse_UnsignedPointsFrame, ReadResponse_BooleanPointsFrame,
                ReadResponse_StringPointsFrame, CapabilitiesResponse>();
  // The codec treats an entry of the Caps map as a plain pair of strings, so there is no kTypeName
  // to take here and the name is given as text. The call splits the list in two to keep its place
  // right after CapabilitiesResponse.
  pc::registerType("zidurorazu.platform.storage.CapabilitiesResponse.CapsEntry");
  registerTypes<TimestampRange, TagKeysRequest, TagValuesRequest, StringValuesResponse>();
  pc::registerFile(kStorageCommonFile, storageCommonDescriptor);
  return true;
}();

}  // namespace

// These names are references to the members of the tables above, so nothing is copied. The String
// functions in storage_common.cpp look up their texts through them.
const pc::EnumNames& Node_Type_name = nodeType.names;
const pc::EnumValues& Node_Type_value = nodeType.values;
const pc::EnumNames& Node_Comparison_name = nodeComparison.names;
const pc::EnumValues& Node_Comparison_value = nodeComparison.values;
const pc::EnumNames& Node_Logical_name = nodeLogical.names;
const pc::EnumValues& Node_Logical_value = nodeLogical.values;
const pc::EnumNames& ReadGroupRequest_Group_name = readGroupRequestGroup.names;
const pc::EnumValues& ReadGroupRequest_Group_value = readGroupRequestGroup.values;
const pc::EnumNames& ReadGroupRequest_HintFlags_name = readGroupRequestHintFlags.names;
const pc::EnumValues& ReadGroupRequest_HintFlags_value = readGroupRequestHintFlags.values;
const pc::EnumNames& Aggregate_AggregateType_name = aggregateType.names;
const pc::EnumValues& Aggregate_AggregateType_value = aggregateType.values;
const pc::EnumNames& ReadResponse_FrameType_name = readResponseFrameType.names;
const pc::EnumValues& ReadResponse_FrameType_value = readResponseFrameType.values;
const pc::EnumNames& ReadResponse_DataType_name = readResponseDataType.names;
const pc::EnumValues& ReadResponse_DataType_value = readResponseDataType.values;

// The returned view points into the static string and does not own its bytes.
std::string_view Node::fileDescriptor() { return predicateDescriptor; }
std::string_view Predicate::fileDescriptor() { return predicateDescriptor; }

// The listed classes share one body because a descriptor covers a whole schema file, not a single
// message. A message added to that schema needs a line here as well as a place in registerTypes.
#define KORVAND_STORAGE_COMMON_DESCRIPTOR(Type) \
  std::string_view Type::fileDescriptor() { return storageCommonDescriptor; }
KORVAND_STORAGE_COMMON_DESCRIPTOR(ReadFilterRequest)
KORVAND_STORAGE_COMMON_DESCRIPTOR(ReadGroupRequest)
KORVAND_STORAGE_COMMON_DESCRIPTOR(Aggregate)
KORVAND_STORAGE_COMMON_DESCRIPTOR(Tag)
KORVAND_STORAGE_COMMON_DESCRIPTOR(ReadResponse)
KORVAND_STORAGE_COMMON_DESCRIPTOR(ReadResponse_Frame)
KORVAND_STORAGE_COMMON_DESCRIPTOR(ReadResponse_GroupFrame)
KORVAND_STORAGE_COMMON_DESCRIPTOR(ReadResponse_SeriesFrame)
KORVAND_STORAGE_COMMON_DESCRIPTOR(ReadResponse_FloatPointsFrame)
KORVAND_STORAGE_COMMON_DESCRIPTOR(ReadResponse_IntegerPointsFrame)
KORVAND_STORAGE_COMMON_DESCRIPTOR(ReadResponse_UnsignedPointsFrame)
KORVAND_STORAGE_COMMON_DESCRIPTOR(ReadResponse_BooleanPointsFrame)
KORVAND_STORAGE_COMMON_DESCRIPTOR(ReadResponse_StringPointsFrame)
KORVAND_STORAGE_COMMON_DESCRIPTOR(CapabilitiesResponse)
KORVAND_STORAGE_COMMON_DESCRIPTOR(TimestampRange)
KORVAND_STORAGE_COMMON_DESCRIPTOR(TagKeysRequest)
KORVAND_STORAGE_COMMON_DESCRIPTOR(TagValuesRequest)
KORVAND_STORAGE_COMMON_DESCRIPTOR(StringValuesResponse)
#undef KORVAND_STORAGE_COMMON_DESCRIPTOR

}  // namespace korvand::storage::reads::datatypes
