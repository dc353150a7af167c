/*
 * Checks one measurement's field list, the catalogue of measurements in memory, and the file that
 * Save writes and load reads. The in-memory sets get a path that is not touched, because those
 * tests neither save nor load. The file tests share a fixture that gives each its own directory,
 * so that comparing the directory's whole listing exposes a stray temporary. What a save wrote is
 * judged by its raw bytes or by loading it into a second set. File failures and overlapping saves
 * are forced, with planted files, file::ScopedFault and the before-install hook, rather than left
 * to timing.
 */
#include "tsdb/field_set.h"

#include <algorithm>
#include <barrier>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/file/file.h"
#include "tsdb/errors.h"
#include "tsdb/internal/meta.pb.h"

namespace korvand::tsdb {
namespace {

namespace fs = std::filesystem;

// ---- Fields of one measurement ----

TEST(FieldJSON, LeavesOutZeroMembersAndWritesTheNameAsText) {
  struct Case {
    Field field;
    std::string json;
  };
  for (const Case& c : {
           Case{{}, "{}"},
           Case{{1, "value", DataType::Float}, R"({"id":1,"name":"value","type":1})"},
           Case{{0, "v\"<", DataType::Unsigned}, R"({"name":"v\"\u003c","type":9})"},
           Case{{255, "", DataType::Unknown}, R"({"id":255})"},
       }) {
    EXPECT_EQ(c.field.MarshalJSON(), c.json);
  }
}

TEST(MeasurementFields, CreatingAnExistingFieldChecksItsType) {
  MeasurementFields fields;
  ASSERT_TRUE(fields.CreateFieldIfNotExists("value", DataType::Float).ok());
  EXPECT_TRUE(fields.CreateFieldIfNotExists("value", DataType::Float).ok());
  Error err = fields.CreateFieldIfNotExists("value", DataType::Integer);
  EXPECT_TRUE(err.is(ErrFieldTypeConflict));
  EXPECT_EQ(err.str(), "field type conflict");
  // The refused call must leave the field as it was: still Float, still ID 1, and not counted a
  // second time.
  ASSERT_NE(fields.Field("value"), nullptr);
  EXPECT_EQ(*fields.Field("value"), (Field{1, "value", DataType::Float}));
  EXPECT_EQ(fields.FieldN(), 1u);
}

TEST(MeasurementFields, IdsCountFieldsModulo256) {
  MeasurementFields fields;
  for (int i = 1; i <= 257; ++i) {
    ASSERT_TRUE(fields.CreateFieldIfNotExists("f" + std::to_string(i), DataType::Integer).ok());
  }
  // The 256th field gets 256 mod 256 = 0 and the 257th gets 1, the ID f1 already has. With more
  // than 256 fields an ID no longer names one field.
  for (auto [n, id] : std::map<int, int>{{1, 1}, {2, 2}, {255, 255}, {256, 0}, {257, 1}}) {
    EXPECT_EQ(fields.Field("f" + std::to_string(n))->ID, id) << "field " << n;
  }
  EXPECT_EQ(fields.FieldN(), 257u);
}

TEST(MeasurementFields, ReadersSeeOneConsistentView) {
  MeasurementFields fields;
  EXPECT_FALSE(HasField(nullptr, "value"));
  EXPECT_FALSE(HasField(&fields, "value"));
  EXPECT_EQ(fields.Field("value"), nullptr);
  EXPECT_EQ(fields.bytes(), 32);

  for (const char* name : {"b", "a", "ab", "B"}) ASSERT_TRUE(fields.CreateFieldIfNotExists(name, DataType::String).ok());
  EXPECT_TRUE(HasField(&fields, "ab"));
  EXPECT_TRUE(fields.HasField("B"));
  // This compares pointers, so both calls must hand out the same object and not just equal ones.
  EXPECT_EQ(fields.FieldBytes("a"), fields.Field("a"));
  // Byte order puts B (0x42) before a (0x61), and a before ab because a prefix sorts first.
  EXPECT_EQ(fields.FieldKeys(), (std::vector<std::string>{"B", "a", "ab", "b"}));
  // 32, and per field 56 plus the key and the name.
  EXPECT_EQ(fields.bytes(), 32 + 3 * (56 + 2) + (56 + 4));

  auto set = fields.FieldSet();
  EXPECT_EQ(set.size(), 4u);
  EXPECT_EQ(set.at("ab"), DataType::String);

  int visited = 0;
  // The first call returns true (1 < 2) and the second false (2 < 2), so the walk must stop after
  // two of the four fields.
  fields.ForEachField([&](const std::string&, DataType) { return ++visited < 2; });
  EXPECT_EQ(visited, 2);
}

TEST(MeasurementFields, ConcurrentCreationWithDifferentTypesHasOneWinner) {
  const std::vector<DataType> types{DataType::Float, DataType::Integer, DataType::String, DataType::Boolean,
                                    DataType::Unsigned, DataType::Time};
  for (int round = 0; round < 20; ++round) {
    MeasurementFields fields;
    // Holds the threads until the last has started, so that their create calls overlap as much as
    // possible.
    std::barrier start(static_cast<std::ptrdiff_t>(types.size()));
    std::vector<Error> results(types.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < types.size(); ++i) {
      // The index is captured by value because the loop goes on changing it. Each thread writes
      // its own element of results, which needs no lock since the elements are read after the
      // joins.
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        results[i] = fields.CreateFieldIfNotExists("value", types[i]);
      });
    }
    for (auto& t : threads) t.join();
    int winners = 0;
    // Whichever thread wins, the stored type must be the one it asked for. The count and ID of 1
    // checked below show that the five losers used up no number.
    for (std::size_t i = 0; i < types.size(); ++i) {
      if (results[i].ok()) {
        ++winners;
        EXPECT_EQ(fields.Field("value")->Type, types[i]);
      } else {
        EXPECT_TRUE(results[i].is(ErrFieldTypeConflict));
      }
    }
    EXPECT_EQ(winners, 1);
    EXPECT_EQ(fields.FieldN(), 1u);
    EXPECT_EQ(fields.Field("value")->ID, 1);
  }
}

// ---- The catalogue in memory ----

TEST(MeasurementFieldSet, CreatesFindsAndDeletesMeasurements) {
  MeasurementFieldSet set("/nonexistent/fields.idx");
  EXPECT_TRUE(set.IsEmpty());
  EXPECT_EQ(set.Fields("cpu"), nullptr);
  EXPECT_EQ(set.Bytes(), 24 + 24 + 23);

  auto cpu = set.CreateFieldsIfNotExists("cpu");
  ASSERT_NE(cpu, nullptr);
  EXPECT_EQ(set.CreateFieldsIfNotExists("cpu"), cpu);
  EXPECT_EQ(set.FieldsByString("cpu"), cpu);
  EXPECT_EQ(cpu->FieldN(), 0u);
  // Against the empty set's 71 bytes, cpu adds 24 + 3 + 32 = 59: the 3 is the length of its name
  // and the 32 is what an empty field list reports for itself. The 23 is the length of the path.
  EXPECT_EQ(set.Bytes(), 24 + (24 + 3 + 32) + 24 + 23);

  set.Delete("absent");
  set.Delete("cpu");
  EXPECT_TRUE(set.IsEmpty());
  EXPECT_EQ(cpu->FieldN(), 0u);  // a holder keeps its list after the delete
}

TEST(MeasurementFieldSet, DeleteWithLockRemovesOnlyWhenTheCallbackSucceeds) {
  MeasurementFieldSet set("unused");
  set.CreateFieldsIfNotExists("cpu");
  const ErrorDef refused{"refused"};
  Error err = set.DeleteWithLock("cpu", [&] { return Error(refused); });
  EXPECT_TRUE(err.is(refused));
  EXPECT_NE(set.Fields("cpu"), nullptr);

  bool called = false;
  // The callback runs under the set's write lock, so it touches a local flag and not the set. The
  // flag proves that the removal went through the callback.
  EXPECT_TRUE(set.DeleteWithLock("cpu", [&] {
                   called = true;
                   return Error();
                 }).ok());
  EXPECT_TRUE(called);
  EXPECT_EQ(set.Fields("cpu"), nullptr);
}

// ---- The field-set file ----

class FieldSetFileTest : public ::testing::Test {
 protected:
  // The directory is named after the running test. It is emptied first because files left by an
  // interrupted run would upset the listings compared below.
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("fieldset_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "fields.idx").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.insert(entry.path().filename().string());
    return names;
  }
  // A missing file reads as an empty string, the same as an empty file.
  std::string contents() const {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  void writeFile(const std::string& path, std::string_view bytes) const {
    // The stream is a temporary that closes at the end of the statement, so the bytes are in the
    // file before the next call reads it. Existing contents are replaced.
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // The measurements and fields of a loaded catalogue, sorted.
  static std::map<std::string, std::map<std::string, DataType>> catalogue(const MeasurementFieldSet& set,
                                                                          const std::vector<std::string>& names) {
    std::map<std::string, std::map<std::string, DataType>> out;
    for (const auto& name : names) {
      auto fields = set.Fields(name);
      if (fields == nullptr) continue;
      // Indexing creates the entry even when the list has no fields, so an empty measurement shows
      // up in a comparison while an absent one is left out.
      auto& m = out[name];
      for (const auto& [field, type] : fields->FieldSet()) m[field] = type;
    }
    return out;
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(FieldSetFileTest, SavingAnEmptySetRemovesTheFile) {
  writeFile(path_, "old");
  MeasurementFieldSet set(path_);
  ASSERT_TRUE(set.Save().ok());
  EXPECT_TRUE(entries().empty());
  ASSERT_TRUE(set.Save().ok());  // a missing file is no error
  EXPECT_TRUE(entries().empty());
}

// The literal is split before cpu because \x03 would otherwise take the c as a further hex digit.
// Its length is given as 11 (4 magic bytes, two 2-byte headers, 3 letters) because it starts with
// a zero byte, where a plain C string would end.
TEST_F(FieldSetFileTest, AMeasurementWithoutFieldsIsWrittenWithAnEmptyList) {
  MeasurementFieldSet set(path_);
  set.CreateFieldsIfNotExists("cpu");
  ASSERT_TRUE(set.Save().ok());
  // Magic, then Measurements (field 1) holding Name (field 1) "cpu".
  EXPECT_EQ(contents(), std::string("\x00\x06\x01\x03\x0a\x05\x0a\x03"
                                    "cpu",
                                    11));
  EXPECT_EQ(entries(), (std::set<std::string>{"fields.idx"}));
}

TEST_F(FieldSetFileTest, LoadReadsBackWhatSaveWrote) {
  MeasurementFieldSet set(path_);
  ASSERT_TRUE(set.CreateFieldsIfNotExists("cpu")->CreateFieldIfNotExists("usage", DataType::Float).ok());
  ASSERT_TRUE(set.CreateFieldsIfNotExists("cpu")->CreateFieldIfNotExists("host", DataType::String).ok());
  ASSERT_TRUE(set.CreateFieldsIfNotExists("mem")->CreateFieldIfNotExists("free", DataType::Unsigned).ok());
  set.CreateFieldsIfNotExists("disk");
  ASSERT_TRUE(set.Save().ok());

  MeasurementFieldSet reloaded(path_);
  // A measurement that is not in the file shows that load replaces the catalogue and does not
  // merge into it.
  reloaded.CreateFieldsIfNotExists("stale");
  ASSERT_TRUE(reloaded.load().ok());
  const std::vector<std::string> names{"cpu", "mem", "disk", "stale"};
  EXPECT_EQ(catalogue(reloaded, names), catalogue(set, names));
  EXPECT_EQ(reloaded.Fields("stale"), nullptr);
  EXPECT_NE(reloaded.Fields("disk"), nullptr);
  // IDs are not stored: they are given again in file order, still 1 and 2.
  std::set<int> ids{reloaded.Fields("cpu")->Field("usage")->ID, reloaded.Fields("cpu")->Field("host")->ID};
  // Compared as a set because the file's field order is not fixed: either field may come first and
  // get ID 1.
  EXPECT_EQ(ids, (std::set<int>{1, 2}));
}

TEST_F(FieldSetFileTest, LoadOfAMissingFileIsAnEmptyCatalogue) {
  MeasurementFieldSet set(path_);
  set.CreateFieldsIfNotExists("cpu");
  ASSERT_TRUE(set.load().ok());
  EXPECT_TRUE(set.IsEmpty());
}

TEST_F(FieldSetFileTest, LoadRefusesDamagedFilesAndKeepsTheCatalogue) {
  ::tsdb::MeasurementFieldSet conflicting;
  // The message is built by hand because a field list refuses a second type for v, so Save could
  // not write this file.
  auto* m = conflicting.add_measurements();
  m->set_name("cpu");
  m->add_fields()->set_name("v");
  m->mutable_fields(0)->set_type(1);
  m->add_fields()->set_name("v");
  m->mutable_fields(1)->set_type(2);
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;
  };
  // In the cut-off row, 0a 05 announces a five-byte measurement, but four bytes follow: 0a 03 and
  // cp. The last row decodes well and fails only while the fields are being created, so it also
  // checks that a half-built cpu does not reach the catalogue.
  for (const Case& c : {
           Case{"empty", "", "unknown field index format"},
           Case{"short magic", std::string("\x00\x06\x01", 3), "unknown field index format"},
           Case{"wrong magic", std::string("\x00\x06\x01\x04", 4), "unknown field index format"},
           Case{"cut-off message", std::string("\x00\x06\x01\x03\x0a\x05\x0a\x03", 8) + "cp", "unexpected EOF"},
           Case{"one field with two types", std::string(kFieldSetFileMagic) + conflicting.SerializeAsString(),
                "field type conflict"},
       }) {
    writeFile(path_, c.bytes);
    MeasurementFieldSet set(path_);
    set.CreateFieldsIfNotExists("kept");
    Error err = set.load();
    EXPECT_EQ(err.str(), c.error) << c.what;
    EXPECT_NE(set.Fields("kept"), nullptr) << c.what;
    EXPECT_EQ(set.Fields("cpu"), nullptr) << c.what;
  }
}

TEST_F(FieldSetFileTest, ALeftoverTemporaryFailsThatSaveOnly) {
  MeasurementFieldSet set(path_);
  set.CreateFieldsIfNotExists("cpu");
  // The temporary's name carries the snapshot number, and a new set's first save is number 1. The
  // planted file therefore collides with that save, while the retry moves on to number 2.
  writeFile(path_ + ".1.tmp", "leftover");
  Error err = set.Save();
  EXPECT_EQ(err.str(), "open " + path_ + ".1.tmp: File exists");
  EXPECT_EQ(entries(), (std::set<std::string>{"fields.idx.1.tmp"}));  // not ours, not removed
  ASSERT_TRUE(set.Save().ok());                                      // the next version has a new name
  EXPECT_EQ(entries(), (std::set<std::string>{"fields.idx", "fields.idx.1.tmp"}));
}

TEST_F(FieldSetFileTest, AFailedRenameRemovesTheTemporary) {
  fs::create_directories(fs::path(path_) / "occupied");  // a non-empty directory cannot be replaced
  MeasurementFieldSet set(path_);
  set.CreateFieldsIfNotExists("cpu");
  Error err = set.Save();
  EXPECT_FALSE(err.ok());
  // Searching backwards from position 0 makes this a starts-with test. The system's reason after
  // the colon is left open.
  EXPECT_EQ(err.str().rfind("rename " + path_ + ".1.tmp: ", 0), 0u) << err.str();
  EXPECT_EQ(entries(), (std::set<std::string>{"fields.idx"}));
  EXPECT_TRUE(fs::is_directory(path_));
}

TEST_F(FieldSetFileTest, DirectoryFlushRefusals) {
  MeasurementFieldSet set(path_);
  set.CreateFieldsIfNotExists("cpu");
  {
    // Some file systems cannot flush a directory: that is no failure.
    file::ScopedFault fault([](file::Step step, const std::string&, std::size_t&) { return step == file::Step::SyncDir ? EINVAL : 0; });
    EXPECT_TRUE(set.Save().ok());
  }
  {
    // The value returned for a step is the errno it fails with, and 0 lets it run. Unlike EINVAL,
    // EIO must be reported. The fault ends with the block, so the later save meets none.
    file::ScopedFault fault([](file::Step step, const std::string&, std::size_t&) { return step == file::Step::SyncDir ? EIO : 0; });
    Error err = set.Save();
    EXPECT_EQ(err.str(), "sync " + dir_.string() + ": Input/output error");
  }
  EXPECT_EQ(entries(), (std::set<std::string>{"fields.idx"}));
  set.CreateFieldsIfNotExists("mem");
  ASSERT_TRUE(set.Save().ok());
  MeasurementFieldSet reloaded(path_);
  ASSERT_TRUE(reloaded.load().ok());
  EXPECT_NE(reloaded.Fields("mem"), nullptr);
}

// Saves write outside the lock, so they may finish in any order; whatever
// the order, the file ends with the newest snapshot and no temporary stays.
TEST_F(FieldSetFileTest, TheNewestSnapshotWinsWhateverOrderSavesFinishIn) {
  constexpr int kSaves = 5;
  // The fixed seed makes a failing order come up again on the next run.
  std::mt19937 random(7);
  for (int round = 0; round < 8; ++round) {
    fs::remove(path_);
    MeasurementFieldSet set(path_);
    std::mutex mu;  // guards arrived and released
    std::condition_variable changed;
    std::set<uint64_t> arrived;
    std::set<uint64_t> released;
    // Parks each save with its temporary written but not installed, until the test releases its
    // number. Waiting gives up mu, so other saves can arrive meanwhile. The hook refers to this
    // round's locals, so every save has to be joined before the round ends.
    set.setBeforeInstallHookForTesting([&](uint64_t version) {
      std::unique_lock lock(mu);
      arrived.insert(version);
      changed.notify_all();
      changed.wait(lock, [&] { return released.contains(version); });
    });

    std::vector<std::thread> saves;
    std::vector<Error> results(kSaves);
    for (int k = 0; k < kSaves; ++k) {
      // Snapshot k + 1 holds measurements m0 to mk.
      set.CreateFieldsIfNotExists("m" + std::to_string(k));
      saves.emplace_back([&, k] { results[k] = set.Save(); });
      std::unique_lock lock(mu);
      // The next measurement is added only once this save has taken its snapshot. Without the
      // wait, saves could take their numbers in another order, and k + 1 would no longer stand for
      // save k.
      changed.wait(lock, [&] { return arrived.contains(static_cast<uint64_t>(k + 1)); });
    }
    std::vector<int> order(kSaves);
    for (int k = 0; k < kSaves; ++k) order[k] = k;
    std::shuffle(order.begin(), order.end(), random);
    // Sorting through reverse iterators gives 4, 3, 2, 1, 0, so snapshot 5 is installed first and
    // the four older ones must then leave the file alone.
    if (round == 0) std::sort(order.rbegin(), order.rend());  // the newest first
    for (int k : order) {
      {
        std::lock_guard lock(mu);
        released.insert(static_cast<uint64_t>(k + 1));
      }
      // The parked saves share one condition variable, so all are woken; waking just one might
      // pick a save that is not released yet.
      changed.notify_all();
      // Joining before the next release makes the saves finish in exactly the chosen order.
      saves[k].join();
    }
    // A save overtaken by a newer snapshot still counts as a success.
    for (const Error& err : results) EXPECT_TRUE(err.ok()) << err.str();
    EXPECT_EQ(entries(), (std::set<std::string>{"fields.idx"}));
    MeasurementFieldSet reloaded(path_);
    ASSERT_TRUE(reloaded.load().ok());
    // Only snapshot 5 holds m0 to m4. Had snapshot 2 been installed last, m2 to m4 would be
    // missing here.
    for (int k = 0; k < kSaves; ++k) EXPECT_NE(reloaded.Fields("m" + std::to_string(k)), nullptr) << "round " << round;
  }
}

}  // namespace
}  // namespace korvand::tsdb
