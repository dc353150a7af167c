// Password checks per second: the store's check answered from its cache of
// salted digests (after one successful login), beside a bcrypt comparison
// at cost 10 of the same password, which every login would cost without the
// cache. The two take turns in rounds of about one second; the medians and
// their ratio are printed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "meta/data.h"
#include "meta/store/store.h"
#include "pkg/bcrypt/bcrypt.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace store = korvand::meta::store;

constexpr int kRounds = 5;
constexpr auto kRound = std::chrono::seconds(1);
constexpr int kUsers = 1000;

template <typename Check>
double perSecond(Check check) {
  long count = 0;
  auto start = Clock::now();
  auto end = start + kRound;
  while (Clock::now() < end) {
    if (!check()) {
      std::fprintf(stderr, "password check failed\n");
      std::exit(1);
    }
    ++count;
  }
  return count / std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  const std::string password = "correct horse battery staple";
  auto hash = korvand::bcrypt::hash(password, 10);
  if (!hash) {
    std::fprintf(stderr, "bcrypt: %s\n", hash.error().str().c_str());
    return 1;
  }

  // A store that is never opened: its state arrives as a Raft snapshot would.
  korvand::meta::Config config = korvand::meta::NewConfig();
  store::Store s(config, "meta1:8091", "meta1:8089", nullptr);
  korvand::meta::Data data;
  for (int i = 0; i < kUsers; ++i) (void)data.CreateUser("user" + std::to_string(i), *hash);
  data.Term = 1;
  data.Index = 2;
  auto bytes = data.MarshalBinary();
  if (!bytes || s.fsm().restore(*bytes)) {
    std::fprintf(stderr, "cannot seed the store\n");
    return 1;
  }
  const std::string name = "user" + std::to_string(kUsers / 2);
  if (!s.authenticate(name, password)) {  // the one bcrypt check that fills the cache
    std::fprintf(stderr, "first login failed\n");
    return 1;
  }

  std::vector<double> cached, bcrypt;
  for (int round = 0; round < kRounds; ++round) {
    cached.push_back(perSecond([&] { return s.authenticate(name, password).has_value(); }));
    bcrypt.push_back(perSecond([&] { return !korvand::bcrypt::compare(*hash, password); }));
  }
  double c = median(cached), b = median(bcrypt);
  std::printf("password checks/s (median of %d rounds, %d users): cached %.0f, bcrypt cost 10 %.1f, ratio %.0fx\n",
              kRounds, kUsers, c, b, c / b);
  return 0;
}
