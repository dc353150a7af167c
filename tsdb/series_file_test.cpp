/*
 * Checks a SeriesFile on scratch directories: layout, routing of keys and IDs, batch creation,
 * deletion, closing, compaction admission, recovery after a kill, and concurrent use. Series are
 * named by a small host number, which hostTags turns into tags and createHosts into a batch, so a
 * test can compare IDs by host and look the same host up again later. hostsIn picks hosts by
 * partition where a test needs exact IDs or a set number of keys in one partition. Compactions run
 * only in tests that go through openWithCompactions, since a file without that setting has no
 * tokens.
 */
#include "tsdb/series_file.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "tsdb/errors.h"
#include "pkg/file/durable.h"
#include "tsdb/testing/builders.h"

namespace korvand::tsdb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::keyOf;
using testing::eventually;
using testsupport::ScratchDir;
using Ids = std::vector<uint64_t>;

// The number is the only part that varies, so with a fixed name two hosts share a key exactly when
// their numbers are equal.
models::Tags hostTags(int i) { return {models::newTag("host", "h" + std::to_string(i))}; }

// Hosts 0, 1, 2, ... whose keys fall in `partition`.
std::vector<int> hostsIn(int partition, std::size_t n) {
  // Found by trying 0, 1, 2 and so on against the real hash, so the hosts are distinct and
  // ascending, and the same arguments give the same list on each call. About one host in eight
  // matches.
  std::vector<int> hosts;
  for (int i = 0; hosts.size() < n; ++i) {
    if (SeriesFile::SeriesKeyPartitionID(keyOf("cpu", hostTags(i))) == partition) hosts.push_back(i);
  }
  return hosts;
}

// Creates the hosts in one batch and returns their IDs in input order. A failure is recorded but
// does not stop the caller, which then gets an empty list; callers that index the result in bulk
// or from threads compare its size first.
Ids createHosts(SeriesFile& file, const std::vector<int>& hosts) {
  std::vector<std::string> names(hosts.size(), "cpu");
  std::vector<models::Tags> tags;
  for (int host : hosts) tags.push_back(hostTags(host));
  auto ids = file.CreateSeriesListIfNotExists(names, tags);
  EXPECT_TRUE(ids.has_value()) << ids.error().str();
  return ids.value_or(Ids{});
}

// Opens the file with `concurrency` compaction tokens and a small trigger.
Error openWithCompactions(SeriesFile& file, int concurrency, int64_t threshold) {
  // The limit must be set before Open, because a new capacity counts from the next Open on; the
  // thresholds must be set after it, because the partitions do not exist until then.
  file.WithMaxCompactionConcurrency(concurrency);
  if (Error err = file.Open()) return err;
  for (auto& partition : file.Partitions()) partition->CompactThreshold = threshold;
  return {};
}

// ---- layout, routing and look-ups ----

TEST(SeriesFileTest, ANewFileHasEightPartitionsEachWithOneSegment) {
  ScratchDir dir;
  SeriesFile file(dir / "series");
  ASSERT_TRUE(file.Open().ok());
  for (int i = 0; i < 8; ++i) {
    const std::string partition = dir / ("series/0" + std::to_string(i));
    // Each segment takes its full 4 MiB from the start, and there is no index file yet, so
    // FileSize below is exactly 8 * 4194304 = 33554432.
    EXPECT_EQ(fs::file_size(partition + "/0000"), 4194304u);
    EXPECT_FALSE(fs::exists(partition + "/index"));
  }
  EXPECT_EQ(file.FileSize().value_or(0), 8 * 4194304);
  const std::vector<int> hosts = hostsIn(3, 2);
  // Partition i hands out i + 1, then steps of 8, which keeps (ID - 1) mod 8 equal to i. For
  // partition 3 that gives 4, then 12.
  EXPECT_EQ(createHosts(file, {hosts[0]}), Ids{4});
  // The new host comes first and the known one second, so the result shows that IDs follow input
  // order, not order of creation.
  EXPECT_EQ(createHosts(file, {hosts[1], hosts[0]}), (Ids{12, 4}));
  // ID 0 wraps around: 0 - 1 is 2^64 - 1 in unsigned arithmetic, and that mod 8 is 7. The routing
  // therefore stays in range for 0 even though no series has that ID.
  EXPECT_EQ(SeriesFile::SeriesIDPartitionID(0), 7);
  EXPECT_EQ(SeriesFile::SeriesIDPartitionID(12), 3);
  // The null data pointer, not just a zero length, is what marks an ID without a key.
  EXPECT_EQ(file.SeriesKey(0).data(), nullptr);
  // The directory number is two hexadecimal digits, so 10 gives "0a".
  EXPECT_EQ(file.SeriesPartitionPath(10), dir / "series/0a");
}

TEST(SeriesFileTest, AFreshBatchGetsOneIdPerDistinctKeyAcrossPartitions) {
  ScratchDir dir;
  SeriesFile file(dir / "series");
  ASSERT_TRUE(file.Open().ok());
  std::vector<int> hosts;
  // Hosts 0 to 49 appear twice, at i and i + 150, and 50 to 149 once: 200 positions, 150 keys.
  for (int i = 0; i < 200; ++i) hosts.push_back(i % 150);
  const Ids ids = createHosts(file, hosts);
  std::set<uint64_t> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), 150u);
  EXPECT_FALSE(distinct.contains(0));
  std::string buffer;
  for (int i = 0; i < 150; ++i) {
    // For i below 50 this compares the two positions of the same host; from 50 on there is no
    // second position and the ID is compared with itself.
    EXPECT_EQ(ids[i], ids[i + 150 < 200 ? i + 150 : i]);
    EXPECT_EQ(file.SeriesID("cpu", hostTags(i), buffer), ids[i]);
    EXPECT_EQ(SeriesFile::SeriesIDPartitionID(ids[i]), SeriesFile::SeriesKeyPartitionID(keyOf("cpu", hostTags(i))));
    auto [name, tags] = file.Series(ids[i]);
    EXPECT_EQ(name, "cpu");
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(tags[0].Value, "h" + std::to_string(i));
  }
  EXPECT_EQ(file.SeriesCount(), 150u);
  auto it = file.SeriesIDIterator();
  Ids listed;
  // Iteration may end with an empty result or with an element whose ID is 0, so both stop the
  // loop.
  for (auto elem = it->Next(); elem && elem->SeriesID != 0; elem = it->Next()) listed.push_back(elem->SeriesID);
  // The set is sorted, so equality checks the ascending order as well as the content.
  EXPECT_EQ(listed, Ids(distinct.begin(), distinct.end()));
}

TEST(SeriesFileTest, ALargeBatchWithRepeatsGivesEveryPositionItsKeysId) {
  // Keys repeat far apart in the batch, in every partition; every position
  // must get the ID its key has.
  ScratchDir dir;
  SeriesFile file(dir / "series");
  ASSERT_TRUE(file.Open().ok());
  std::vector<int> hosts;
  // The first 6000 positions are hosts 0 to 5999; the rest run backwards from 2999 to 0. Host 2999
  // repeats after 3001 positions (2999 and 6000), host 0 after 8999 (0 and 8999).
  for (int i = 0; i < 9000; ++i) hosts.push_back(i < 6000 ? i : 8999 - i);
  const Ids ids = createHosts(file, hosts);
  ASSERT_EQ(ids.size(), hosts.size());
  std::string buffer;
  std::map<int, uint64_t> byHost;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    // The first position of a host fixes the expected ID and later ones must agree with it. The
    // look-up through the file is done once per host.
    auto [it, added] = byHost.emplace(hosts[i], ids[i]);
    ASSERT_EQ(it->second, ids[i]) << "position " << i;
    if (added) {
      ASSERT_EQ(file.SeriesID("cpu", hostTags(hosts[i]), buffer), ids[i]) << "host " << hosts[i];
    }
  }
  EXPECT_EQ(file.SeriesCount(), 6000u);
  EXPECT_EQ(std::set<uint64_t>(ids.begin(), ids.end()).size(), 6000u);
}

TEST(SeriesFileTest, AFieldTooLongAnywhereInALargeBatchCreatesNothing) {
  // A too-long tag value is reported by its length and a too-long name by
  // its own words, so the error shows which bad series was reported: the
  // first in input order, wherever the batch is cut for its key writers.
  struct Case {
    std::vector<int> longValueAt;  // a 70000-byte tag value
    std::vector<int> longNameAt;  // a 70001-byte name
    std::string_view reported;
  };
  // The positions cover the first and last series, the middle, and two bad series side by side or
  // far apart. With {700}, {4321} the value at 700 must win; swapping the two makes the name win,
  // so neither kind of error takes precedence over input order.
  const Case cases[] = {
      {{4321}, {}, "tag value of 70000 bytes"},
      {{0}, {}, "tag value of 70000 bytes"},
      {{4999}, {}, "tag value of 70000 bytes"},
      {{700}, {4321}, "tag value of 70000 bytes"},
      {{4321}, {700}, "measurement name of 70001 bytes"},
      {{4998}, {4999}, "tag value of 70000 bytes"},
  };
  for (const Case& c : cases) {
    // Each case gets its own directory, so the zero count below cannot be affected by another
    // case.
    ScratchDir dir;
    SeriesFile file(dir / "series");
    ASSERT_TRUE(file.Open().ok());
    std::vector<std::string> names(5000, "cpu");
    std::vector<models::Tags> tags;
    for (int i = 0; i < 5000; ++i) tags.push_back(hostTags(i));
    for (int i : c.longValueAt) tags[i] = {models::newTag("host", std::string(70000, 'x'))};
    for (int i : c.longNameAt) names[i] = std::string(70001, 'm');
    auto ids = file.CreateSeriesListIfNotExists(names, tags);
    ASSERT_FALSE(ids.has_value()) << c.reported;
    EXPECT_NE(ids.error().text().find(c.reported), std::string::npos) << ids.error().text();
    EXPECT_EQ(file.SeriesCount(), 0u);
    std::string buffer;
    // Host 1 is valid in every case, so finding no ID for it shows that good series of the batch
    // were not created either.
    EXPECT_EQ(file.SeriesID("cpu", hostTags(1), buffer), 0u);
  }
}

TEST(SeriesFileTest, ADeletedSeriesKeepsItsKeyAndComesBackWithANewId) {
  ScratchDir dir;
  SeriesFile file(dir / "series");
  ASSERT_TRUE(file.Open().ok());
  const int host = hostsIn(3, 1)[0];
  ASSERT_EQ(createHosts(file, {host}), Ids{4});
  ASSERT_TRUE(file.DeleteSeriesID(4).ok());
  std::string buffer;
  EXPECT_TRUE(file.IsDeleted(4));
  EXPECT_FALSE(file.HasSeries("cpu", hostTags(host), buffer));
  EXPECT_EQ(file.SeriesKey(4), keyOf("cpu", hostTags(host)));
  // A deleted ID is not revived: the key gets the partition's next ID, 4 + 8 = 12.
  EXPECT_EQ(createHosts(file, {host}), Ids{12});
  // The count covers created IDs, deleted ones included, so 4 and 12 both count although they
  // share one key.
  EXPECT_EQ(file.SeriesCount(), 2u);
  EXPECT_EQ(file.SeriesKeys(Ids{4, 12, 0}),
            (std::vector<std::string_view>{file.SeriesKey(4), file.SeriesKey(12), std::string_view()}));

  // The key is logged twice now: the later entry answers, in memory and
  // after the log is replayed on reopening.
  EXPECT_EQ(createHosts(file, {host}), Ids{12});
  // The first file must be closed before a second object opens the same directory.
  ASSERT_TRUE(file.Close().ok());
  SeriesFile reopened(dir / "series");
  ASSERT_TRUE(reopened.Open().ok());
  EXPECT_EQ(reopened.SeriesID("cpu", hostTags(host), buffer), 12u);
  EXPECT_EQ(createHosts(reopened, {host}), Ids{12});
  EXPECT_TRUE(reopened.IsDeleted(4));
  EXPECT_EQ(reopened.SeriesCount(), 2u);
}

TEST(SeriesFileTest, AFileNotOpenRefusesWritesAndAnswersNothing) {
  ScratchDir dir;
  SeriesFile file(dir / "series");
  // Before the first Open there are no partitions to route to, so the error is about the partition
  // ID. After Close the eight partitions are still listed, and the refusal comes from the closed
  // partition instead.
  EXPECT_TRUE(file.DeleteSeriesID(4).is(ErrInvalidSeriesPartitionID));
  EXPECT_FALSE(file.IsDeleted(4));
  EXPECT_EQ(file.SeriesKey(4).data(), nullptr);
  EXPECT_FALSE(file.CreateSeriesListIfNotExists({"cpu"}, {hostTags(1)}).has_value());
  ASSERT_TRUE(file.Open().ok());
  ASSERT_TRUE(file.Close().ok());
  EXPECT_EQ(file.Partitions().size(), 8u);
  auto closed = file.CreateSeriesListIfNotExists({"cpu"}, {hostTags(1)});
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(closed.error().is(ErrSeriesPartitionClosed));
}

TEST(SeriesFileTest, APartitionThatCannotOpenClosesTheOthers) {
  ScratchDir dir;
  // Partition 5 gets a segment of 8 bytes that are no valid segment; the inner block closes the
  // stream, so the bytes are on file before Open reads them.
  fs::create_directories(dir / "series/05");
  { std::ofstream(dir / "series/05/0000") << "garbage!"; }
  auto writer = std::make_shared<logger::StringWriter>();
  SeriesFile file(dir / "series", logger::Logger::make(logger::Encoding::Logfmt, logger::Level::Info, writer));
  Error err = file.Open();
  ASSERT_TRUE(err.is(ErrInvalidSeriesSegment)) << err.str();
  EXPECT_NE(writer->str().find("Unable to open series file"), std::string::npos);
  EXPECT_NE(writer->str().find("partition=5"), std::string::npos) << writer->str();
  // After the failure the list may be empty or hold just partitions 0 to 4, those before the bad
  // one; either is accepted.
  EXPECT_TRUE(file.Partitions().empty() || file.Partitions().size() == 5u);
}

TEST(SeriesFileTest, CloseAndWaitWaitForEveryRetain) {
  ScratchDir dir;
  SeriesFile file(dir / "series");
  ASSERT_TRUE(file.Open().ok());
  auto release = file.Retain();
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    EXPECT_TRUE(file.Close().ok());
    closed = true;
  });
  // Gives the closer time to reach Close. If it is slow the next check still holds, because Close
  // cannot return before the release, so the pause cannot cause a false failure.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(closed.load());
  release();
  release();  // a second call releases nothing more
  closer.join();
  EXPECT_TRUE(closed.load());
  file.Wait();
  RetainSeriesFile(nullptr)();
}

// ---- compaction admission ----

TEST(SeriesFileCompactionTest, WithoutConcurrencyNoCompactionEverStarts) {
  ScratchDir dir;
  SeriesFile file(dir / "series");
  ASSERT_TRUE(file.Open().ok());
  file.Partitions()[2]->CompactThreshold = 10;
  // Forty keys are four times the threshold, so it is the lack of tokens alone that keeps the
  // build from starting and leaves all 40 in memory.
  createHosts(file, hostsIn(2, 40));
  EXPECT_FALSE(file.Partitions()[2]->Compacting());
  EXPECT_EQ(file.Partitions()[2]->Index()->InMemCount(), 40u);
  EXPECT_FALSE(fs::exists(dir / "series/02/index"));
}

TEST(SeriesFileCompactionTest, APartitionFindingNoTokenTriesAgainOnItsNextWrite) {
  ScratchDir dir;
  SeriesFile file(dir / "series");
  ASSERT_TRUE(openWithCompactions(file, 1, 10).ok());

  // Partition 0's build is held in its first write until released.
  std::mutex mu;  // guards held and released
  std::condition_variable changed;
  bool held = false, released = false;
  // The hook blocks only the write of partition 0's new index and returns 0 on each path, so it
  // delays the build without making a step fail. The wait has a limit so that a failed test cannot
  // hang forever.
  file::ScopedFault seam([&](file::Step step, const std::string& path, std::size_t&) {
    if (step == file::Step::Write && path.find("/00/index.compacting") != std::string::npos) {
      std::unique_lock lock(mu);
      held = true;
      changed.notify_all();
      changed.wait_for(lock, 120s, [&] { return released; });
    }
    return 0;
  });
  // Ten keys reach the threshold of 10, so partition 0 starts its build and takes the only token.
  createHosts(file, hostsIn(0, 10));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, 120s, [&] { return held; }));
  }
  // Ten of these hosts bring partition 1 to its threshold while no token is free; the eleventh is
  // kept back for the write that tries again.
  const std::vector<int> hosts1 = hostsIn(1, 11);
  createHosts(file, std::vector<int>(hosts1.begin(), hosts1.begin() + 10));
  EXPECT_FALSE(file.Partitions()[1]->Compacting());
  {
    std::lock_guard lock(mu);
    released = true;
    changed.notify_all();
  }
  ASSERT_TRUE(eventually([&] { return !file.Partitions()[0]->Compacting(); }));
  EXPECT_TRUE(fs::exists(dir / "series/00/index"));
  // The token is free again by now, but that alone does not start partition 1's build; it takes
  // the write below.
  EXPECT_FALSE(fs::exists(dir / "series/01/index"));
  createHosts(file, {hosts1[10]});
  ASSERT_TRUE(eventually([&] { return fs::exists(dir / "series/01/index") && !file.Partitions()[1]->Compacting(); }));
}

// ---- crashes ----

// What the child reports, each record written after the call it reports
// returned: a series created, a deletion about to be tried, one done.
struct Report {
  uint8_t kind;  // 'c', 'd' (intent), 'D' (done)
  uint32_t host;
  uint64_t id;
};

// Runs in the forked child until it is killed. It leaves by _exit, so neither destructors nor the
// exit handlers inherited from the parent run. The status tells which step failed: 2 open, 3
// create, 4 report, 5 delete.
[[noreturn]] void crashingWriter(const std::string& path, int fd, uint32_t seed) {
  SeriesFile file(path);
  if (openWithCompactions(file, 2, 60)) _exit(2);
  std::mt19937 random(seed);
  for (;;) {
    std::vector<std::string> names;
    std::vector<models::Tags> tags;
    std::vector<uint32_t> hosts;
    for (int i = 0; i < 20; ++i) {
      // Drawing from 3000 hosts makes batches mix new and known keys, within a round and across
      // rounds, so recovered keys are looked up again by later children.
      hosts.push_back(random() % 3000);
      names.emplace_back("cpu");
      tags.push_back(hostTags(static_cast<int>(hosts.back())));
    }
    auto ids = file.CreateSeriesListIfNotExists(names, tags);
    if (!ids) _exit(3);
    for (std::size_t i = 0; i < hosts.size(); ++i) {
      Report report{'c', hosts[i], (*ids)[i]};
      // A record is far smaller than PIPE_BUF, so the pipe takes it whole or not at all, and a
      // kill cannot leave half a record for the parent.
      if (::write(fd, &report, sizeof report) != sizeof report) _exit(4);
    }
    if (random() % 4 == 0) {
      // Sent before the deletion, because a kill between the deletion and a later report would
      // otherwise leave the parent expecting a live series that is gone.
      Report intent{'d', hosts[0], (*ids)[0]};
      if (::write(fd, &intent, sizeof intent) != sizeof intent) _exit(4);
      if (file.DeleteSeriesID((*ids)[0])) _exit(5);
      intent.kind = 'D';
      if (::write(fd, &intent, sizeof intent) != sizeof intent) _exit(4);
    }
  }
}

TEST(SeriesFileCrashTest, EveryReportedIdSurvivesAKillAtAnyPoint) {
  ScratchDir dir;
  const std::string path = dir / "series";
  std::mt19937 random(20261216);
  // Both collections outlive the rounds, as does the directory, so each reopening is checked
  // against the reports of all children so far.
  std::map<uint64_t, uint32_t> reported;  // ID -> host
  std::set<uint64_t> deletedOrMaybe;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipefd[0]);
      crashingWriter(path, pipefd[1], static_cast<uint32_t>(round));
    }
    ::close(pipefd[1]);
    // Killed after a random number of reports, so at a random point of its
    // work however slowly it runs; what it wrote after counts too.
    const std::size_t killAfter = 1 + random() % 600;
    std::vector<Report> reports;
    Report report{};
    bool killed = false;
    // Reads until end of file, which comes once the child is dead, since the parent closed its own
    // copy of the write end. After the kill polling stops and the loop just drains what is left in
    // the pipe.
    while (true) {
      pollfd ready{pipefd[0], POLLIN, 0};
      if (!killed && ::poll(&ready, 1, 120000) <= 0) {
        ADD_FAILURE() << "the child reports nothing";
        ::kill(child, SIGKILL);
        killed = true;
      }
      if (::read(pipefd[0], &report, sizeof report) != sizeof report) break;
      reports.push_back(report);
      if (!killed && reports.size() >= killAfter) {
        ::kill(child, SIGKILL);
        killed = true;
      }
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child that stopped on an error of its own closes the pipe too and ends the loop; here it
    // is told apart from a killed one.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself with " << WEXITSTATUS(status);
    for (const Report& r : reports) {
      if (r.kind == 'c') {
        // The first report of an ID fixes its host. A later child that gave a lost ID to another
        // host would be caught here.
        auto [it, fresh] = reported.emplace(r.id, r.host);
        EXPECT_EQ(it->second, r.host) << "ID " << r.id << " given to two hosts";
      } else {
        deletedOrMaybe.insert(r.id);
      }
    }
    ::close(pipefd[0]);

    SeriesFile file(path);
    ASSERT_TRUE(file.Open().ok());
    std::string buffer;
    std::map<uint32_t, uint64_t> liveByHost;
    for (auto [id, host] : reported) {
      const std::string_view key = file.SeriesKey(id);
      // A deleted series loses its key at the next rebuild, never before.
      if (key.data() != nullptr || !deletedOrMaybe.contains(id)) {
        EXPECT_EQ(key, keyOf("cpu", hostTags(host))) << id;
      }
      // Intents count as deleted, since the kill may have come before or after the deletion took
      // effect; nothing more can be asked of such an ID.
      if (deletedOrMaybe.contains(id)) continue;
      EXPECT_FALSE(file.IsDeleted(id)) << id;
      EXPECT_EQ(file.SeriesID("cpu", hostTags(host), buffer), id) << "host " << host;
      // Of the IDs not deleted, a host may have one. A second would mean that a child did not find
      // the key after recovery and created it anew.
      auto [other, fresh] = liveByHost.emplace(host, id);
      EXPECT_TRUE(fresh) << "host " << host << " has IDs " << other->second << " and " << id;
    }
    // Each partition's new IDs come after every ID it logged.
    uint64_t largest[SeriesFilePartitionN] = {};
    auto it = file.SeriesIDIterator();
    for (auto elem = it->Next(); elem && elem->SeriesID != 0; elem = it->Next()) {
      largest[SeriesFile::SeriesIDPartitionID(elem->SeriesID)] = elem->SeriesID;
    }
    std::vector<int> fresh;
    // These numbers lie above the children's 0 to 2999 and differ by round (100000 to 100015, then
    // 100100 to 100115), so each one is a new key and needs a new ID.
    for (int i = 0; i < 16; ++i) fresh.push_back(100000 + round * 100 + i);
    for (uint64_t id : createHosts(file, fresh)) {
      EXPECT_GT(id, largest[SeriesFile::SeriesIDPartitionID(id)]) << "an ID logged before is reused";
      EXPECT_FALSE(reported.contains(id));
    }
  }
  EXPECT_GT(reported.size(), 0u);
}

// ---- concurrency (meant for the thread sanitizer as much as for the checks) ----

TEST(SeriesFileConcurrencyTest, WritersDeletersAndReadersBesideCompactions) {
  ScratchDir dir;
  SeriesFile file(dir / "series");
  ASSERT_TRUE(openWithCompactions(file, 2, 64).ok());
  constexpr int threads = 8, rounds = 40, pool = 1500;
  std::mutex mu;  // guards firstID and deleted
  std::map<int, uint64_t> firstID;
  std::set<uint64_t> deleted;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::mt19937 random(t);
      std::string buffer;
      for (int r = 0; r < rounds; ++r) {
        std::vector<int> hosts;
        for (int i = 0; i < 25; ++i) hosts.push_back(static_cast<int>(random() % pool));
        const Ids ids = createHosts(file, hosts);
        // An empty result means the batch failed and was recorded; going on would index past its
        // end.
        if (ids.size() != hosts.size()) return;
        // Held to the end of the round, so that a deletion and its entry in `deleted` are one step
        // for the other threads. A thread that got the replacement ID cannot compare it before the
        // old ID is listed.
        std::lock_guard lock(mu);
        for (std::size_t i = 0; i < hosts.size(); ++i) {
          auto [it, fresh] = firstID.emplace(hosts[i], ids[i]);
          // A host has one ID until it is deleted. Answers from before and
          // after a deletion reach this lock in either order, so one of the
          // two IDs is the deleted one, and the other is kept.
          if (!fresh && it->second != ids[i]) {
            EXPECT_TRUE(deleted.contains(it->second) || deleted.contains(ids[i])) << hosts[i];
            // Say a host is stored with 4, 4 is deleted, and 12 arrives: 12 replaces it. If 12 was
            // stored first and a late answer brings 4, then 4 is in `deleted` and 12 stays.
            if (!deleted.contains(ids[i])) it->second = ids[i];
          }
        }
        if (t % 2 == 0 && r % 5 == 0) {
          // Another thread may have deleted this ID since the batch returned it; a repeated
          // deletion must succeed as well.
          EXPECT_TRUE(file.DeleteSeriesID(ids[0]).ok());
          deleted.insert(ids[0]);
        }
        (void)file.SeriesKey(ids[1]);
        (void)file.HasSeries("cpu", hostTags(hosts[2]), buffer);
      }
    });
  }
  std::thread reader([&] {
    std::string buffer;
    for (int i = 0; i < 3000; ++i) {
      (void)file.SeriesID("cpu", hostTags(i % pool), buffer);
      (void)file.SeriesCount();
      if (i % 500 == 0) (void)file.SeriesIDIterator();
    }
  });
  for (auto& worker : workers) worker.join();
  reader.join();
  std::string buffer;
  for (auto [host, id] : firstID) {
    if (!deleted.contains(id)) {
      EXPECT_EQ(file.SeriesID("cpu", hostTags(host), buffer), id) << host;
    }
  }
}

TEST(SeriesFileConcurrencyTest, LargeBatchesFromManyCallersShareTheWorkersAndAgreeOnIds) {
  // Batches big enough to be cut into stretches for several threads, from
  // callers that run at once and whose keys overlap: every caller's tasks
  // go through the one set of workers, and each key must end up with one
  // ID whoever created it.
  struct Case {
    int callers, batches, batchSize, pool;
  };
  // Pools are small against the number of draws, so callers collide often: the last case makes 3 *
  // 20 * 513 = 30780 draws from 700 hosts.
  const Case cases[] = {{4, 6, 3000, 5000}, {6, 10, 1100, 2000}, {3, 20, 513, 700}};
  for (const Case& c : cases) {
    ScratchDir dir;
    SeriesFile file(dir / "series");
    ASSERT_TRUE(file.Open().ok());
    // Sized before the threads start, and each caller appends only to its own element, so no lock
    // is needed; the lists are read after the join.
    std::vector<std::vector<Ids>> idsOf(c.callers);
    std::vector<std::vector<std::vector<int>>> hostsOf(c.callers);
    std::vector<std::thread> callers;
    for (int t = 0; t < c.callers; ++t) {
      callers.emplace_back([&, t] {
        std::mt19937 random(t);
        for (int b = 0; b < c.batches; ++b) {
          std::vector<int> hosts;
          for (int i = 0; i < c.batchSize; ++i) hosts.push_back(static_cast<int>(random() % c.pool));
          idsOf[t].push_back(createHosts(file, hosts));
          hostsOf[t].push_back(std::move(hosts));
        }
      });
    }
    for (auto& caller : callers) caller.join();
    std::map<int, uint64_t> idOfHost;
    for (int t = 0; t < c.callers; ++t) {
      for (int b = 0; b < c.batches; ++b) {
        ASSERT_EQ(idsOf[t][b].size(), hostsOf[t][b].size());
        for (std::size_t i = 0; i < hostsOf[t][b].size(); ++i) {
          ASSERT_NE(idsOf[t][b][i], 0u);
          auto [it, added] = idOfHost.emplace(hostsOf[t][b][i], idsOf[t][b][i]);
          ASSERT_EQ(it->second, idsOf[t][b][i]) << "host " << hostsOf[t][b][i];
        }
      }
    }
    // Nothing is deleted here, so the count equals the distinct hosts drawn. A key created twice
    // by racing callers would raise it.
    EXPECT_EQ(file.SeriesCount(), idOfHost.size());
    std::string buffer;
    for (auto [host, id] : idOfHost) ASSERT_EQ(file.SeriesID("cpu", hostTags(host), buffer), id) << host;
  }
}

}  // namespace
}  // namespace korvand::tsdb
