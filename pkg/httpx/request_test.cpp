// Tests of what a request holds for as long as it lives.
#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/httpx/http.h"

namespace korvand::httpx {
namespace {

// Notes its end in `ended`; `Size` bytes of payload make it small enough to
// share the request's own room or too large for it.
template <size_t Size>
struct Noted {
  Noted(std::vector<int>& log, int id) : ended(log), name(id) { payload.fill(static_cast<char>(id)); }
  ~Noted() {
    // Still intact at its end: nothing else was placed over it.
    for (char c : payload) EXPECT_EQ(c, static_cast<char>(name)) << "object " << name;
    ended.push_back(name);
  }
  std::vector<int>& ended;
  int name;
  std::array<char, Size> payload{};
};

TEST(Request, HeldObjectsLiveAsLongAsTheRequestAndEndLastMadeFirst) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;  // of each object held, in order
  };
  const std::vector<Case> cases = {
      {"two small writers", {24, 24}},
      {"one too large for the request's room", {512}},
      {"small ones past the room's end", {40, 40, 40, 40, 40, 40}},
      {"large and small mixed", {24, 512, 24, 200, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> ended;
    {
      Request r;
      std::vector<const void*> places;
      for (size_t i = 0; i < c.sizes.size(); ++i) {
        int id = static_cast<int>(i) + 1;
        switch (c.sizes[i]) {
          case 8: places.push_back(&r.hold<Noted<8>>(ended, id)); break;
          case 24: places.push_back(&r.hold<Noted<24>>(ended, id)); break;
          case 40: places.push_back(&r.hold<Noted<40>>(ended, id)); break;
          case 200: places.push_back(&r.hold<Noted<200>>(ended, id)); break;
          default: places.push_back(&r.hold<Noted<512>>(ended, id)); break;
        }
      }
      EXPECT_TRUE(ended.empty());
      for (size_t i = 0; i < places.size(); ++i) {
        for (size_t j = i + 1; j < places.size(); ++j) EXPECT_NE(places[i], places[j]);
      }
    }
    std::vector<int> expected;
    for (int id = static_cast<int>(c.sizes.size()); id >= 1; --id) expected.push_back(id);
    EXPECT_EQ(ended, expected);
  }
}

}  // namespace
}  // namespace korvand::httpx
