// Scratch directories for the Raft tests, under the system's temp directory.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace korvand::meta::consensus::testing {

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvand-raft-XXXXXX").string();
    path_ = mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace korvand::meta::consensus::testing

#include <chrono>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "meta/consensus/state.h"

namespace korvand::meta::consensus::testing {

// A replicated key-value map standing in for the store: "set <key> <value>"
// sets a key, "fail <text>" is a command that fails with <text>. It records
// every applied index so that tests can check order and gaps.
class KeyValueMachine : public RaftStateMachine {
 public:
  Error apply(uint64_t term, uint64_t index, std::string_view data) override {
    std::lock_guard lock(mu_);
    applied_.push_back({term, index});
    lastIndex_ = index;
    std::istringstream in{std::string(data)};
    std::string verb, key, value;
    in >> verb >> key >> value;
    if (verb == "fail") return Error::message(key);
    if (verb == "set") values_[key] = value;
    return {};
  }
  Result<std::string> snapshot() override {
    std::lock_guard lock(mu_);
    std::string out = std::to_string(lastIndex_) + "\n";
    for (const auto& [k, v] : values_) out += k + " " + v + "\n";
    return out;
  }
  Error restore(std::string_view data) override {
    std::lock_guard lock(mu_);
    std::istringstream in{std::string(data)};
    std::map<std::string, std::string> values;
    uint64_t index = 0;
    if (!(in >> index)) return Error::message("bad snapshot");
    std::string k, v;
    while (in >> k >> v) values[k] = v;
    values_ = std::move(values);
    lastIndex_ = index;
    ++restores_;
    return {};
  }

  std::map<std::string, std::string> values() const {
    std::lock_guard lock(mu_);
    return values_;
  }
  std::vector<std::pair<uint64_t, uint64_t>> applied() const {
    std::lock_guard lock(mu_);
    return applied_;
  }
  int restores() const {
    std::lock_guard lock(mu_);
    return restores_;
  }

 private:
  mutable std::mutex mu_;  // guards everything below
  std::map<std::string, std::string> values_;
  std::vector<std::pair<uint64_t, uint64_t>> applied_;  // (term, index) in apply order
  uint64_t lastIndex_ = 0;
  int restores_ = 0;
};

// Polls `done` until it holds or `timeout` passes.
template <typename F>
bool waitFor(F done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace korvand::meta::consensus::testing
