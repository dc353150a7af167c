// What the Raft tests share: the files a refused start must leave as they
// were, and a replicated key-value map standing in for the store.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace korvand::meta::consensus::testing {

// Every regular file under `dir` with its bytes, by path relative to it,
// but LMDB's lock file (which only opening the store rewrites) and the
// segment log's spare (made beside the writes of a log that is open): what
// a refusal to start must leave exactly as it was.
inline std::map<std::string, std::string> filesUnder(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (!e.is_regular_file() || e.path().filename() == "raft.db-lock" || e.path().filename() == "spare.tmp") continue;
    std::ifstream in(e.path(), std::ios::binary);
    out[std::filesystem::relative(e.path(), dir).string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

// The paths whose bytes differ between two results of filesUnder, or that
// only one of them has.
inline std::vector<std::string> changedFiles(const std::map<std::string, std::string>& before,
                                             const std::map<std::string, std::string>& after) {
  std::vector<std::string> out;
  for (const auto& [path, bytes] : before) {
    auto it = after.find(path);
    if (it == after.end() || it->second != bytes) out.push_back(path);
  }
  for (const auto& [path, bytes] : after) {
    if (!before.count(path)) out.push_back(path);
  }
  return out;
}

}  // namespace korvand::meta::consensus::testing

#include <array>
#include <map>
#include <memory>
#include <unordered_map>
#include <mutex>
#include <sstream>
#include <vector>

#include "meta/consensus/state.h"

namespace korvand::meta::consensus::testing {

// A replicated key-value map standing in for the store: "set <key> <value>"
// sets a key, "fail <text>" is a command that fails with <text>. It records
// every applied index so that tests can check order and gaps. The map is
// cut into buckets shared with snapshots in progress: a snapshot takes the
// buckets as they are, and an apply copies only the one bucket it changes
// while a snapshot still holds it, as the store copies its data.
class KeyValueMachine : public RaftStateMachine {
 public:
  KeyValueMachine() {
    for (auto& b : buckets_) b = std::make_shared<Bucket>();
  }
  Error apply(uint64_t term, uint64_t index, std::string_view data) override {
    std::lock_guard lock(mu_);
    applied_.push_back({term, index});
    lastIndex_ = index;
    std::istringstream in{std::string(data)};
    std::string verb, key, value;
    in >> verb >> key >> value;
    if (verb == "fail") return Error::message(key);
    if (verb == "set") {
      auto& bucket = buckets_[std::hash<std::string>{}(key) % kBuckets];
      if (bucket.use_count() > 1) bucket = std::make_shared<Bucket>(*bucket);
      (*bucket)[key] = value;
    }
    return {};
  }
  Result<SnapshotEncoder> snapshot() override {
    std::lock_guard lock(mu_);
    ++snapshots_;
    auto view = std::make_shared<View>(this, buckets_);
    return SnapshotEncoder([view, index = lastIndex_]() -> Result<std::string> {
      std::string out = std::to_string(index) + "\n";
      for (const auto& bucket : view->buckets)
        for (const auto& [k, v] : *bucket) out += k + " " + v + "\n";
      return out;
    });
  }
  Error restore(std::string_view data) override {
    std::lock_guard lock(mu_);
    std::istringstream in{std::string(data)};
    std::array<std::shared_ptr<Bucket>, kBuckets> buckets;
    for (auto& b : buckets) b = std::make_shared<Bucket>();
    uint64_t index = 0;
    if (!(in >> index)) return Error::message("bad snapshot");
    std::string k, v;
    while (in >> k >> v) (*buckets[std::hash<std::string>{}(k) % kBuckets])[k] = v;
    buckets_ = std::move(buckets);
    lastIndex_ = index;
    ++restores_;
    return {};
  }

  std::map<std::string, std::string> values() const {
    std::lock_guard lock(mu_);
    std::map<std::string, std::string> out;
    for (const auto& bucket : buckets_) out.insert(bucket->begin(), bucket->end());
    return out;
  }
  std::vector<std::pair<uint64_t, uint64_t>> applied() const {
    std::lock_guard lock(mu_);
    return applied_;
  }
  int restores() const {
    std::lock_guard lock(mu_);
    return restores_;
  }
  int snapshots() const {
    std::lock_guard lock(mu_);
    return snapshots_;
  }

 private:
  static constexpr size_t kBuckets = 256;
  using Bucket = std::unordered_map<std::string, std::string>;
  // The buckets a snapshot encodes. They are let go under the machine's
  // lock, so that an apply that then finds a bucket unshared and changes it
  // in place comes after the encoder's last read of it.
  struct View {
    View(KeyValueMachine* m, const std::array<std::shared_ptr<Bucket>, kBuckets>& b) : machine(m), buckets(b) {}
    ~View() {
      std::lock_guard lock(machine->mu_);
      for (auto& b : buckets) b.reset();
    }
    KeyValueMachine* machine;
    std::array<std::shared_ptr<Bucket>, kBuckets> buckets;
  };
  mutable std::mutex mu_;  // guards everything below
  std::array<std::shared_ptr<Bucket>, kBuckets> buckets_;
  std::vector<std::pair<uint64_t, uint64_t>> applied_;  // (term, index) in apply order
  uint64_t lastIndex_ = 0;
  int restores_ = 0;
  int snapshots_ = 0;
};

}  // namespace korvand::meta::consensus::testing
