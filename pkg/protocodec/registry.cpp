/*
 * Keeps process-wide tables of enums, types and files, and connects records to the protobuf
 * runtime. Records cross that border as encoded bytes: text form, deterministic writing and
 * merging each parse the bytes into a runtime message and hand back text or new bytes. Writing and
 * merging use the generated classes, while text goes through a relaxed copy of the schema that is
 * built on demand. The tables have no lock, so a registration must not overlap with another access
 * to them; the printer has its own mutex.
 */
#include "pkg/protocodec/registry.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>

namespace korvand::protocodec {
namespace pb = google::protobuf;

namespace {

struct Registry {
  struct Enum {
    std::string name;
    // Both tables stay the caller's and must live as long as lookups can return them.
    const EnumNames* names;
    const EnumValues* values;
  };
  std::vector<Enum> enums;
  std::vector<std::string> types;
  std::vector<std::pair<std::string, std::string>> files;
};

// Constructed on first use, so that registrations from static initialisers
// of any translation unit find it ready.
Registry& registry() {
  static Registry r;
  return r;
}

// The prototype belongs to the factory; New() makes a separate message that the caller owns. Null
// means that no generated class of this name is linked in.
std::unique_ptr<pb::Message> newGenerated(std::string_view typeName) {
  const pb::Descriptor* descriptor = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(std::string(typeName));
  if (descriptor == nullptr) return nullptr;
  const pb::Message* prototype = pb::MessageFactory::generated_factory()->GetPrototype(descriptor);
  return prototype == nullptr ? nullptr : std::unique_ptr<pb::Message>(prototype->New());
}

const ErrorDef ErrUnknownType{"proto: type not registered with the runtime"};
const ErrorDef ErrRuntimeParse{"proto: cannot parse invalid wire-format data"};

Result<std::unique_ptr<pb::Message>> parseGenerated(std::string_view typeName, std::string_view encoded) {
  auto message = newGenerated(typeName);
  if (!message) return fail(ErrUnknownType);
  // Partial parsing lets a message through when required fields are missing.
  if (!message->ParsePartialFromArray(encoded.data(), static_cast<int>(encoded.size()))) return fail(ErrRuntimeParse);
  return message;
}

}  // namespace

// A second enum of the same name ends the process, whereas a repeated type is reported and
// ignored, and a repeated file is ignored silently.
void registerEnum(std::string_view name, const EnumNames& names, const EnumValues& values) {
  for (const auto& e : registry().enums) {
    if (e.name == name) {
      std::fprintf(stderr, "proto: duplicate enum registered: %.*s\n", static_cast<int>(name.size()), name.data());
      std::abort();
    }
  }
  registry().enums.push_back({std::string(name), &names, &values});
}

void registerType(std::string_view name) {
  for (const auto& t : registry().types) {
    if (t == name) {
      std::fprintf(stderr, "proto: duplicate proto type registered: %.*s\n", static_cast<int>(name.size()), name.data());
      return;
    }
  }
  registry().types.emplace_back(name);
}

void registerFile(std::string_view name, std::string_view compressedDescriptor) {
  for (const auto& f : registry().files) {
    if (f.first == name) return;
  }
  // The descriptor bytes are copied, so the caller's view need not outlive the call.
  registry().files.emplace_back(std::string(name), std::string(compressedDescriptor));
}

const EnumValues* registeredEnumValues(std::string_view name) {
  for (const auto& e : registry().enums) {
    if (e.name == name) return e.values;
  }
  return nullptr;
}

const EnumNames* registeredEnumNames(std::string_view name) {
  for (const auto& e : registry().enums) {
    if (e.name == name) return e.names;
  }
  return nullptr;
}

std::optional<std::string_view> registeredFile(std::string_view name) {
  for (const auto& f : registry().files) {
    // The view points into the table's own string. A later registerFile can move the entries, so
    // don't hold the view across registrations.
    if (f.first == name) return std::string_view(f.second);
  }
  return std::nullopt;
}

std::vector<std::string> registeredEnums() {
  std::vector<std::string> out;
  for (const auto& e : registry().enums) out.push_back(e.name);
  return out;
}

std::vector<std::string> registeredTypes() { return registry().types; }

std::vector<std::string> registeredFiles() {
  std::vector<std::string> out;
  for (const auto& f : registry().files) out.push_back(f.first);
  return out;
}

// A number without a name is printed in decimal: with names for 0 and 3, the value -7 gives "-7".
std::string enumText(const EnumNames& names, int32_t value) {
  auto it = names.find(value);
  return it == names.end() ? std::to_string(value) : it->second;
}

// Compresses the file's descriptor under the name given here, with its imports renamed to match.
// The pairs are tried in order on the current name, so (a, b) followed by (b, c) turns an import
// of a into c.
std::string compressedFileDescriptor(const pb::FileDescriptor* file, std::string_view name,
                                     std::span<const std::pair<std::string_view, std::string_view>> imports) {
  pb::FileDescriptorProto proto;
  file->CopyTo(&proto);
  proto.set_name(std::string(name));
  for (std::string& dependency : *proto.mutable_dependency()) {
    for (const auto& [from, to] : imports) {
      if (dependency == from) dependency = std::string(to);
    }
  }
  std::string serialized;
  proto.SerializeToString(&serialized);
  return gzip(serialized);
}

std::string gzip(std::string_view data) {
  z_stream stream{};
  // 16 + 15: a gzip header around a deflate stream with the largest window.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  // deflateBound gives the worst-case size, which lets one deflate call with Z_FINISH complete the
  // stream. The string is then cut to the bytes really produced.
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

Result<std::string> gunzip(std::string_view data) {
  z_stream stream{};
  if (inflateInit2(&stream, 16 + 15) != Z_OK) return fail(Error::message("gzip: cannot start inflating"));
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  int rc = Z_OK;
  // Z_OK means there may be more to do. For 5004 bytes of output the first pass fills the chunk
  // with 4096, and the second adds 908 and reports Z_STREAM_END.
  while (rc == Z_OK) {
    char chunk[4096];
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    rc = inflate(&stream, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - stream.avail_out);
    if (rc == Z_BUF_ERROR && stream.avail_in == 0) break;
  }
  inflateEnd(&stream);
  // Truncated input runs dry before Z_STREAM_END and fails here, and what was inflated so far is
  // dropped.
  if (rc != Z_STREAM_END) return fail(Error::message("gzip: invalid compressed data"));
  return out;
}

namespace {

// Our records hold any bytes in text fields, which the generated classes
// refuse to read (and log). So the text comes from a copy of the schema in
// which every text field is a bytes field (the printer escapes both alike)
// and map entries are plain messages whose fields have presence (a map key
// cannot be bytes; ours are written in key order, as the printer sorts
// them).
class BytesTypedSchemas {
 public:
  // Returns an empty string when the type is unknown or the bytes don't parse. The lock covers
  // lookups too, because any call may add files to the pool.
  std::string print(std::string_view typeName, std::string_view encoded) {
    std::lock_guard lock(mu_);
    const pb::Descriptor* original =
        pb::DescriptorPool::generated_pool()->FindMessageTypeByName(std::string(typeName));
    if (original == nullptr) return {};
    addFile(original->file());
    const pb::Descriptor* copy = pool_.FindMessageTypeByName(original->full_name());
    if (copy == nullptr) return {};
    std::unique_ptr<pb::Message> message(factory_.GetPrototype(copy)->New());
    if (!message->ParsePartialFromArray(encoded.data(), static_cast<int>(encoded.size()))) return {};
    return message->ShortDebugString();
  }

 private:
  void addFile(const pb::FileDescriptor* file) {
    if (pool_.FindFileByName(file->name()) != nullptr) return;
    // Imports go in first, since BuildFile resolves a file's references against what the pool
    // already holds. The check above stops an import shared by several files from being built
    // twice.
    for (int i = 0; i < file->dependency_count(); ++i) addFile(file->dependency(i));
    pb::FileDescriptorProto proto;
    file->CopyTo(&proto);
    for (auto& message : *proto.mutable_message_type()) relax(message);
    pool_.BuildFile(proto);
  }
  static void relax(pb::DescriptorProto& message) {
    // Read before the next line clears the option, as the field loop still needs it.
    const bool mapEntry = message.options().map_entry();
    message.mutable_options()->clear_map_entry();
    for (auto& field : *message.mutable_field()) {
      // Both types are length-delimited on the wire, so the encoded bytes parse unchanged.
      if (field.type() == pb::FieldDescriptorProto::TYPE_STRING) field.set_type(pb::FieldDescriptorProto::TYPE_BYTES);
      if (mapEntry) {
        // Entry fields print even when empty, as the printer shows maps.
        field.set_proto3_optional(true);
        // An optional proto3 field needs a oneof of its own. The index is taken before the oneof
        // is added: in a map entry, key gets 0 with "_key" and value gets 1 with "_value".
        field.set_oneof_index(message.oneof_decl_size());
        message.add_oneof_decl()->set_name("_" + field.name());
      }
    }
    // Map entries are nested types of the message that holds the map, so this recursion is what
    // reaches them.
    for (auto& nested : *message.mutable_nested_type()) relax(nested);
  }

  std::mutex mu_;  // guards pool_ and factory_
  pb::DescriptorPool pool_;
  // Must stay declared after pool_, so that it is built after the pool it points to and destroyed
  // before it.
  pb::DynamicMessageFactory factory_{&pool_};
};

}  // namespace

std::string textForm(std::string_view typeName, std::string_view encoded) {
  static BytesTypedSchemas* schemas = new BytesTypedSchemas();  // used until exit, never torn down
  return schemas->print(typeName, encoded);
}

// Parses the encoded record and writes it again with map entries in a fixed order, appending the
// result to what buffer holds.
Result<std::string> reflectiveMarshal(std::string_view typeName, std::string_view encoded, std::string buffer) {
  auto message = parseGenerated(typeName, encoded);
  if (!message) return fail(message.error());
  std::string out;
  {
    // The scope matters: the coded stream hands over its last bytes when destroyed, so out is
    // complete only after the closing brace.
    pb::io::StringOutputStream stream(&out);
    pb::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    (*message)->SerializePartialToCodedStream(&coded);
  }
  buffer += out;
  return buffer;
}

// Merges two parsed copies, leaving the caller's records untouched. By the runtime's rules, set
// scalars in from replace those in into, repeated fields are joined and embedded messages merge:
// lists [1] and [2] give [1, 2].
Result<std::string> reflectiveMerge(std::string_view typeName, std::string_view into, std::string_view from) {
  auto target = parseGenerated(typeName, into);
  if (!target) return fail(target.error());
  auto source = parseGenerated(typeName, from);
  if (!source) return fail(source.error());
  (*target)->MergeFrom(**source);
  return (*target)->SerializePartialAsString();
}

}  // namespace korvand::protocodec
