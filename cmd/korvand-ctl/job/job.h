// What backup and restore share: a job that other threads may watch and
// cancel while it runs (its control client, the run-state flags, the
// counters and the progress list, under one lock), and the paths and times
// both print. `Count` is the counters' type: each command keeps its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meta/control/client.h"
#include "pkg/errors/errors.h"
#include "pkg/timeutil/time.h"

namespace korvand::cmd::korvand_ctl::job {

template <typename Count>
struct ProgressStatus {
  Count fileCount = 0;
  Count totalSize = 0;
  std::vector<std::string> progress;
  timeutil::Time timeCompleted;
};

template <typename Count>
class Job {
 public:
  // `kind` ("backup", "restore") names the job in its refusals.
  explicit Job(std::string_view kind) : kind_(kind) {}

  // Replaces the client; refused during a run.
  Error SetClient(meta::control::Client next) {
    std::lock_guard lock(mu);
    if (inProgress) return errorf("attempt to set client while {} already in progress", kind_);
    client.emplace(std::move(next));
    return {};
  }

  ProgressStatus<Count> GetProgressStatus() const {
    std::lock_guard lock(mu);
    return {fileCount, totalSize, progress, timeCompleted};
  }

 protected:
  // Sets `quit` when a run is in progress.
  void cancel() {
    std::lock_guard lock(mu);
    if (inProgress) quit = true;
  }

  // The start of a run: refused before an Init and during another run;
  // `alsoUnderLock` runs in the same hold of the lock.
  Error begin(const std::function<void()>& alsoUnderLock = {}) {
    std::lock_guard lock(mu);
    if (!initialized) return errorf("{} command must call Init() before calling Do()", kind_);
    if (inProgress) return errorf("{} already in progress", kind_);
    if (alsoUnderLock) alsoUnderLock();
    inProgress = true;
    quit = false;
    return {};
  }

  // Ends the run begun, whichever way its Do returns. A run that `usesUpInit`
  // needs a new Init and records when it completed.
  class Running {
   public:
    Running(Job& job, bool usesUpInit) : job_(job), usesUpInit_(usesUpInit) {}
    ~Running() {
      std::lock_guard lock(job_.mu);
      job_.inProgress = false;
      if (!usesUpInit_) return;
      job_.initialized = false;
      job_.timeCompleted = timeutil::Time::now();
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

   private:
    Job& job_;
    bool usesUpInit_;
  };

  // Whether a cancel has been asked for.
  bool cancelled() const {
    std::lock_guard lock(mu);
    return quit;
  }

  // Adds `name` to the progress list.
  void record(std::string name) {
    std::lock_guard lock(mu);
    progress.push_back(std::move(name));
  }

  mutable std::mutex mu;  // guards what follows
  std::optional<meta::control::Client> client;
  bool inProgress = false;
  bool initialized = false;
  bool quit = false;
  Count fileCount = 0;
  Count totalSize = 0;
  timeutil::Time timeCompleted;
  std::vector<std::string> progress;

 private:
  std::string_view kind_;
};

// The nanoseconds since `start`, for the duration texts the jobs print.
int64_t elapsedSince(std::chrono::steady_clock::time_point start);

}  // namespace korvand::cmd::korvand_ctl::job
