// Any bytes decode as a FROM list or fail cleanly; a decoded list encodes,
// and those bytes decode to the same list, which encodes to the same bytes.
// A failed decode leaves the list as it was.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "fuzz/fuzz_check.h"
#include "korvanql/ast.h"

using namespace korvand;
using namespace korvand::korvanql;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quietProtobufLogs();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  Sources list;
  auto keep = std::make_unique<Measurement>();
  keep->Name = "kept";
  list.push_back(std::move(keep));
  if (list.UnmarshalBinary(bytes)) {
    FUZZ_CHECK(list.String() == "kept");
    return 0;
  }
  auto first = list.MarshalBinary();
  FUZZ_CHECK(first);
  Sources again;
  FUZZ_CHECK(!again.UnmarshalBinary(*first));
  FUZZ_CHECK(again.size() == list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto* a = nodeAs<Measurement>(list[i]);
    const auto* b = nodeAs<Measurement>(again[i]);
    FUZZ_CHECK(a != nullptr && b != nullptr);
    FUZZ_CHECK(a->Database == b->Database && a->RetentionPolicy == b->RetentionPolicy && a->Name == b->Name);
    FUZZ_CHECK(a->IsTarget == b->IsTarget);
    FUZZ_CHECK((a->Regex == nullptr) == (b->Regex == nullptr));
    if (a->Regex != nullptr) FUZZ_CHECK(a->Regex->Val->pattern() == b->Regex->Val->pattern());
  }
  auto second = again.MarshalBinary();
  FUZZ_CHECK(second && *second == *first);
  return 0;
}
