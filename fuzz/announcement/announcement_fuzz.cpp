// Liveness announcements arrive from any node that can reach "/announce":
// decoding must fail cleanly or give a record whose JSON reads back to the
// same JSON, and checking it must never fail on a record it accepted once.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "meta/httpapi/announcement.h"

using namespace korvand::meta::httpapi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Announcement a;
  if (a.UnmarshalJSON(text)) return 0;
  const std::string encoded = a.MarshalJSON();
  Announcement again;
  FUZZ_CHECK(!again.UnmarshalJSON(encoded));
  FUZZ_CHECK(again.MarshalJSON() == encoded);
  (void)a.literal();
  if (!a.validate()) {
    // A normalised record stays valid and unchanged when checked again.
    const std::string normal = a.MarshalJSON();
    FUZZ_CHECK(!a.validate());
    FUZZ_CHECK(a.MarshalJSON() == normal);
  }
  return 0;
}
