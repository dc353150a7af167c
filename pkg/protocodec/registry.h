// What our hand-written schema records register with the protocol-buffer
// runtime at start-up, and the runtime services they borrow: the enum,
// message-type and file-descriptor registry, the compressed file
// descriptors, and the reflective text printer, encoder and merge of the
// generated classes of the same schemas.
//
// The registry is filled by static initialisers before main and only read
// afterwards, so look-ups need no lock. The protocol-buffer headers stay in
// registry.cpp.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"

namespace google::protobuf {
class FileDescriptor;
}

namespace korvand::protocodec {

using EnumNames = std::map<int32_t, std::string>;   // value to text form
using EnumValues = std::map<std::string, int32_t>;  // text form to value

// A second registration of one enum name is a fatal start-up error.
void registerEnum(std::string_view name, const EnumNames& names, const EnumValues& values);
// A second registration of one type name is logged; the first stays.
void registerType(std::string_view name);
void registerFile(std::string_view name, std::string_view compressedDescriptor);

const EnumValues* registeredEnumValues(std::string_view name);
const EnumNames* registeredEnumNames(std::string_view name);
std::optional<std::string_view> registeredFile(std::string_view name);
// Names in registration order.
std::vector<std::string> registeredEnums();
std::vector<std::string> registeredTypes();
std::vector<std::string> registeredFiles();

// The value's text form, or its decimal number when the table lacks it.
std::string enumText(const EnumNames& names, int32_t value);

// The gzip-compressed serialized descriptor of `file`, renamed to `name`
// and with its imports renamed by `imports` (from, to): protoc sees our
// schemas by their repository paths, the registry by their own names.
std::string compressedFileDescriptor(const google::protobuf::FileDescriptor* file, std::string_view name,
                                     std::span<const std::pair<std::string_view, std::string_view>> imports);
std::string gzip(std::string_view data);
Result<std::string> gunzip(std::string_view data);

// One-line text form of the encoded message of type `typeName`, printed by
// the runtime's text printer from the schema of the generated class; text
// fields that are not UTF-8 print escaped, as bytes do.
std::string textForm(std::string_view typeName, std::string_view encoded);
// The runtime's deterministic encoding of the decoded bytes, appended to
// `buffer`.
Result<std::string> reflectiveMarshal(std::string_view typeName, std::string_view encoded, std::string buffer);
// The runtime's merge of `from` into `into`, both encoded; returns the
// merged message encoded.
Result<std::string> reflectiveMerge(std::string_view typeName, std::string_view into, std::string_view from);

}  // namespace korvand::protocodec
