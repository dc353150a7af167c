// Test support: fills a generated protocol-buffer message with random
// content through reflection, so that codec tests can compare our records
// with the generated classes on messages the runtime built. Singular
// message fields are always set (records hold some of them by value);
// lists, strings, numbers, enums, oneofs and maps get random content.
#pragma once

#include <cstdint>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>

#include "pkg/protocodec/testing/random_values.h"

namespace korvand::protocodec::testing {

// The runtime's deterministic encoding (map entries in key order).
inline std::string deterministicBytes(const google::protobuf::Message& m) {
  std::string out;
  {
    // The inner scope closes before out is read: the coded stream's destructor hands back the
    // unused tail of its buffer, and until then the string can be longer than the message.
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    m.SerializeToCodedStream(&coded);
  }
  return out;
}

// A call to fill walks one message by its descriptor, and setSingular and addRepeated call fill
// again for embedded messages, so a whole tree is built from one seed. The draws depend on the
// order of the fields, so a seed repeats its content only while the schema and this walk stay the
// same.
class RandomMessage : public RandomValues {
 public:
  using RandomValues::RandomValues;

  // Adds to what the message already holds and clears nothing, so pass an empty one. The depth is
  // the number of messages around this one.
  void fill(google::protobuf::Message& message, int depth = 0) {
    const auto* descriptor = message.GetDescriptor();
    const auto* reflection = message.GetReflection();
    for (int i = 0; i < descriptor->oneof_decl_count(); ++i) {
      const auto* oneof = descriptor->oneof_decl(i);
      // One outcome more than there are members: with three members the pick is 0 to 3, and 3
      // leaves the oneof unset.
      int pick = static_cast<int>(below(static_cast<uint64_t>(oneof->field_count()) + 1));
      if (pick < oneof->field_count()) setSingular(message, oneof->field(pick), depth);
    }
    for (int i = 0; i < descriptor->field_count(); ++i) {
      const auto* field = descriptor->field(i);
      // Oneof members were settled in the loop above; setting another here would clear the member
      // picked there.
      if (field->containing_oneof() != nullptr) continue;
      if (field->is_repeated()) {
        // Trees and nested lists stay small.
        uint64_t most = field->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE ? (depth < 3 ? 3 : 0) : 6;
        // A repeated message field gets 0 to 3 entries at depths 0 to 2 and none from depth 3 on,
        // because below(1) is 0. That ends the recursion of types that list themselves.
        for (uint64_t n = below(most + 1); n > 0; --n) addRepeated(message, field, depth);
        if (field->is_map()) uniqueKeys(message, field);
      } else if (field->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) {
        fill(*reflection->MutableMessage(&message, field), depth + 1);
      } else if (below(3) != 0) {
        // Skipped one time in three, so that unset fields are tested too.
        setSingular(message, field, depth);
      }
    }
  }

 private:
  using FD = google::protobuf::FieldDescriptor;

  void setSingular(google::protobuf::Message& m, const FD* f, int depth) {
    const auto* r = m.GetReflection();
    switch (f->cpp_type()) {
      // The cast keeps the low 32 bits, so small negative numbers stay small: ~5 becomes -6.
      case FD::CPPTYPE_INT32: r->SetInt32(&m, f, static_cast<int32_t>(number())); break;
      case FD::CPPTYPE_INT64: r->SetInt64(&m, f, static_cast<int64_t>(number())); break;
      case FD::CPPTYPE_UINT32: r->SetUInt32(&m, f, static_cast<uint32_t>(number())); break;
      case FD::CPPTYPE_UINT64: r->SetUInt64(&m, f, number()); break;
      // Dividing a signed whole number by 8 gives fractions such as 5 / 8 = 0.625 and never NaN,
      // which would not compare equal to itself.
      case FD::CPPTYPE_DOUBLE: r->SetDouble(&m, f, static_cast<double>(static_cast<int64_t>(number())) / 8); break;
      case FD::CPPTYPE_FLOAT: r->SetFloat(&m, f, static_cast<float>(below(100))); break;
      case FD::CPPTYPE_BOOL: r->SetBool(&m, f, below(2) == 1); break;
      case FD::CPPTYPE_ENUM: r->SetEnumValue(&m, f, enumValue(f)); break;
      // This case covers both string and bytes fields; text gives plain letters, so the content is
      // valid UTF-8 for either.
      case FD::CPPTYPE_STRING: r->SetString(&m, f, text()); break;
      case FD::CPPTYPE_MESSAGE: fill(*r->MutableMessage(&m, f), depth + 1); break;
    }
  }

  // Mirrors setSingular case by case, but appends; a type handled differently in one needs the
  // same change in the other.
  void addRepeated(google::protobuf::Message& m, const FD* f, int depth) {
    const auto* r = m.GetReflection();
    switch (f->cpp_type()) {
      case FD::CPPTYPE_INT32: r->AddInt32(&m, f, static_cast<int32_t>(number())); break;
      case FD::CPPTYPE_INT64: r->AddInt64(&m, f, static_cast<int64_t>(number())); break;
      case FD::CPPTYPE_UINT32: r->AddUInt32(&m, f, static_cast<uint32_t>(number())); break;
      case FD::CPPTYPE_UINT64: r->AddUInt64(&m, f, number()); break;
      case FD::CPPTYPE_DOUBLE: r->AddDouble(&m, f, static_cast<double>(static_cast<int64_t>(number())) / 8); break;
      case FD::CPPTYPE_FLOAT: r->AddFloat(&m, f, static_cast<float>(below(100))); break;
      case FD::CPPTYPE_BOOL: r->AddBool(&m, f, below(2) == 1); break;
      case FD::CPPTYPE_ENUM: r->AddEnumValue(&m, f, enumValue(f)); break;
      case FD::CPPTYPE_STRING: r->AddString(&m, f, text()); break;
      case FD::CPPTYPE_MESSAGE: fill(*r->AddMessage(&m, f), depth + 1); break;
    }
  }

  // Map entries get distinct keys, so that every entry survives.
  void uniqueKeys(google::protobuf::Message& m, const FD* f) {
    const auto* r = m.GetReflection();
    for (int i = 0; i < r->FieldSize(m, f); ++i) {
      google::protobuf::Message* entry = r->MutableRepeatedMessage(&m, f, i);
      const FD* key = entry->GetDescriptor()->map_key();
      // The index goes in front of letters only, so two keys cannot meet: entry 0 may become "0ab"
      // and entry 1 just "1". The map must have string keys, since SetString on a key of another
      // type is a fatal error in the runtime's reflection.
      entry->GetReflection()->SetString(entry, key, std::to_string(i) + text());
    }
  }

  // Declared values mostly, now and then an undeclared or negative one.
  int enumValue(const FD* f) {
    const auto* e = f->enum_type();
    if (below(4) == 0) return static_cast<int>(static_cast<int32_t>(number()));
    // Picks by position in the declaration, not by number, so enums with gaps still give declared
    // values.
    return e->value(static_cast<int>(below(static_cast<uint64_t>(e->value_count()))))->number();
  }

};

}  // namespace korvand::protocodec::testing
