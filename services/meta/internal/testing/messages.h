// Helpers for the schema tests of the base model and of the cluster state:
// hexadecimal fixtures, messages with every field set, and the empty base
// state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include "pkg/strconv/hex.h"
#include "services/meta/internal/meta.pb.h"

namespace korvand::services::meta::internal::testing {

// "92 08 02" to its bytes; a fixture that is not hex fails the test.
inline std::string hex(std::string_view text) {
  auto bytes = strconv::hexDecode(text);
  EXPECT_TRUE(bytes) << "not hexadecimal: " << text;
  return bytes.value_or("");
}

// Bytes as lower-case hexadecimal pairs separated by spaces.
inline std::string toHex(std::string_view bytes) { return strconv::hexEncode(bytes, ' '); }

// Sets every field of `message`, two elements per repeated field, with values
// derived from the field numbers so that a swapped field shows. Signed 64-bit
// fields get negative values, which take the ten-byte varint form.
inline void fillEveryField(google::protobuf::Message& message, int depth = 0) {
  namespace pb = google::protobuf;
  const pb::Descriptor* type = message.GetDescriptor();
  const pb::Reflection* reflection = message.GetReflection();
  for (int i = 0; i < type->field_count(); ++i) {
    const pb::FieldDescriptor* field = type->field(i);
    int count = field->is_repeated() ? 2 : 1;
    for (int k = 0; k < count; ++k) {
      int value = field->number() * 10 + k + 1 + depth * 100;
      bool repeated = field->is_repeated();
      switch (field->cpp_type()) {
        case pb::FieldDescriptor::CPPTYPE_INT32:
          repeated ? reflection->AddInt32(&message, field, value) : reflection->SetInt32(&message, field, value);
          break;
        case pb::FieldDescriptor::CPPTYPE_INT64:
          repeated ? reflection->AddInt64(&message, field, -int64_t{value} * 1'000'000'007)
                   : reflection->SetInt64(&message, field, -int64_t{value} * 1'000'000'007);
          break;
        case pb::FieldDescriptor::CPPTYPE_UINT32:
          repeated ? reflection->AddUInt32(&message, field, value) : reflection->SetUInt32(&message, field, value);
          break;
        case pb::FieldDescriptor::CPPTYPE_UINT64:
          repeated ? reflection->AddUInt64(&message, field, uint64_t{1} << 40 | value)
                   : reflection->SetUInt64(&message, field, uint64_t{1} << 40 | value);
          break;
        case pb::FieldDescriptor::CPPTYPE_BOOL:
          repeated ? reflection->AddBool(&message, field, true) : reflection->SetBool(&message, field, true);
          break;
        case pb::FieldDescriptor::CPPTYPE_STRING: {
          std::string text = field->name() + "-" + std::to_string(value);
          repeated ? reflection->AddString(&message, field, text) : reflection->SetString(&message, field, text);
          break;
        }
        case pb::FieldDescriptor::CPPTYPE_MESSAGE:
          if (depth < 3) {
            fillEveryField(repeated ? *reflection->AddMessage(&message, field)
                                    : *reflection->MutableMessage(&message, field),
                           depth + 1);
          }
          break;
        default:
          break;
      }
    }
  }
}

// The base state of an empty cluster with every counter written, as the
// model's writer sets it.
inline ::meta::Data emptyBaseData() {
  ::meta::Data data;
  data.set_term(0);
  data.set_index(0);
  data.set_clusterid(0);
  data.set_maxnodeid(0);
  data.set_maxshardgroupid(0);
  data.set_maxshardid(0);
  return data;
}

}  // namespace korvand::services::meta::internal::testing
