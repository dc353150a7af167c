// A field-set file comes from disk: loading any bytes must fail cleanly or
// give a catalogue that holds every measurement and field of the file with
// the type each field first had, and whose own file body loads back to the
// same catalogue.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "tsdb/field_set.h"
#include "tsdb/internal/meta.pb.h"

using namespace korvand;
using namespace korvand::tsdb;

namespace {

using Catalogue = std::map<std::string, std::map<std::string, int32_t>>;

void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  FUZZ_CHECK(out.good());
}

// Measurements and fields of a file body, the first type of a field winning.
Catalogue catalogueOf(std::string_view body) {
  ::tsdb::MeasurementFieldSet message;
  FUZZ_CHECK(message.ParseFromArray(body.data(), static_cast<int>(body.size())));
  Catalogue out;
  for (const auto& m : message.measurements()) {
    auto& fields = out[m.name()];
    for (const auto& f : m.fields()) fields.emplace(f.name(), f.type());
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietProtobufLogs();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  writeFile("field-set-input", bytes);
  MeasurementFieldSet set("field-set-input");
  set.CreateFieldsIfNotExists("kept-on-failure");
  if (Error err = set.load()) {
    FUZZ_CHECK(set.Fields("kept-on-failure") != nullptr);
    return 0;
  }
  FUZZ_CHECK(bytes.starts_with(kFieldSetFileMagic));
  const Catalogue expected = catalogueOf(bytes.substr(kFieldSetFileMagic.size()));
  for (const auto& [name, fields] : expected) {
    auto loaded = set.Fields(name);
    FUZZ_CHECK(loaded != nullptr && loaded->FieldN() == fields.size());
    for (const auto& [field, type] : fields) {
      auto f = loaded->Field(field);
      FUZZ_CHECK(f != nullptr && static_cast<int32_t>(f->Type) == type);
    }
  }

  auto body = set.marshalMeasurementFieldSetNoLock();
  FUZZ_CHECK(body.has_value());
  FUZZ_CHECK(catalogueOf(*body) == expected);
  writeFile("field-set-again", std::string(kFieldSetFileMagic) + *body);
  MeasurementFieldSet again("field-set-again");
  FUZZ_CHECK(again.load().ok());
  auto body2 = again.marshalMeasurementFieldSetNoLock();
  FUZZ_CHECK(body2.has_value() && catalogueOf(*body2) == expected);
  return 0;
}
