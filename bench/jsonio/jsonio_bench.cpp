// The JSON writer against nlohmann's dump() on the same document of about
// 1 MB: a shard listing, the largest body the meta node writes. The writer
// must not be slower. nlohmann gets its tree built beforehand and times
// pre-formatted as text, so it is timed on serialisation alone; the writer
// is timed from the records, formatting the times itself.
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "pkg/jsonio/writer.h"
#include "pkg/timeutil/time.h"

namespace {

using korvand::timeutil::Time;

struct Owner {
  uint64_t id;
  std::string tcpAddr;
  std::string state;
  Time lastModified;
  int64_t size;
};

struct ShardRow {
  uint64_t id;
  std::string database;
  std::string retentionPolicy;
  int64_t replicaN;
  uint64_t shardGroupId;
  Time start, end, expire, truncated;
  std::vector<Owner> owners;
};

std::vector<ShardRow> makeRows() {
  std::vector<ShardRow> rows;
  const Time base = Time::fromUnix(1614556800, 0);
  for (uint64_t i = 0; rows.size() < 1800; ++i) {
    ShardRow row{i + 1, "telegraf_" + std::to_string(i % 7), i % 3 == 0 ? "autogen" : "two<weeks>&more", 2, i / 4 + 1,
                 base.add(static_cast<int64_t>(i) * 3600'000'000'000), base.add(static_cast<int64_t>(i + 1) * 3600'000'000'000),
                 base.add(static_cast<int64_t>(i + 169) * 3600'000'000'000), Time(), {}};
    for (uint64_t n = 0; n < 2; ++n) {
      row.owners.push_back({n + 4, "data-node-" + std::to_string(n) + ".cluster.local:8088", n == 0 ? "hot" : "cold",
                            base.add(static_cast<int64_t>(i * 1000 + n) * 1'000'123), static_cast<int64_t>(i * 7919 + n)});
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string writeRows(const std::vector<ShardRow>& rows) {
  korvand::jsonio::Writer w(1 << 20);
  w.beginArray();
  for (const auto& r : rows) {
    w.beginObject()
        .key("id").string(std::to_string(r.id))
        .key("database").string(r.database)
        .key("retention-policy").string(r.retentionPolicy)
        .key("replica-n").integer(r.replicaN)
        .key("shard-group-id").string(std::to_string(r.shardGroupId))
        .key("start-time").time(r.start)
        .key("end-time").time(r.end)
        .key("expire-time").time(r.expire)
        .key("truncated-at").time(r.truncated)
        .key("owners").beginArray();
    for (const auto& o : r.owners) {
      w.beginObject()
          .key("err").string("")
          .key("id").string(std::to_string(o.id))
          .key("tcpAddr").string(o.tcpAddr)
          .key("state").string(o.state)
          .key("last-modified").time(o.lastModified)
          .key("size").integer(o.size)
          .endObject();
    }
    w.endArray().endObject();
  }
  w.endArray();
  return w.take();
}

nlohmann::ordered_json treeOf(const std::vector<ShardRow>& rows) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& r : rows) {
    nlohmann::ordered_json owners = nlohmann::ordered_json::array();
    for (const auto& o : r.owners) {
      owners.push_back({{"err", ""},
                        {"id", std::to_string(o.id)},
                        {"tcpAddr", o.tcpAddr},
                        {"state", o.state},
                        {"last-modified", o.lastModified.rfc3339Nano()},
                        {"size", o.size}});
    }
    list.push_back({{"id", std::to_string(r.id)},
                    {"database", r.database},
                    {"retention-policy", r.retentionPolicy},
                    {"replica-n", r.replicaN},
                    {"shard-group-id", std::to_string(r.shardGroupId)},
                    {"start-time", r.start.rfc3339Nano()},
                    {"end-time", r.end.rfc3339Nano()},
                    {"expire-time", r.expire.rfc3339Nano()},
                    {"truncated-at", r.truncated.rfc3339Nano()},
                    {"owners", std::move(owners)}});
  }
  return list;
}

void BM_WriterFromRecords(benchmark::State& state) {
  const auto rows = makeRows();
  // Both sides must produce the same document for the comparison to mean anything.
  if (nlohmann::ordered_json::parse(writeRows(rows)) != treeOf(rows)) {
    state.SkipWithError("the writer and nlohmann disagree on the document");
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = writeRows(rows);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.counters["doc_bytes"] = static_cast<double>(bytes);
}

void BM_NlohmannDumpPrebuiltTree(benchmark::State& state) {
  const auto tree = treeOf(makeRows());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = tree.dump();
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.counters["doc_bytes"] = static_cast<double>(bytes);
}

void BM_NlohmannBuildAndDump(benchmark::State& state) {
  const auto rows = makeRows();
  for (auto _ : state) {
    std::string out = treeOf(rows).dump();
    benchmark::DoNotOptimize(out);
  }
}

BENCHMARK(BM_WriterFromRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDumpPrebuiltTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannBuildAndDump)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
