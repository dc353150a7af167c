// What the restore tests share: meta nodes whose data nodes are in-process
// fakes that take restored shards, backups written by hand (metadata from
// Data::MarshalBinary, archives from gzip, manifests from Manifest::Save),
// and the cluster's metadata read back.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/korvand/backup_util/manifest.h"
#include "cmd/korvand/backup_util/names.h"
#include "meta/control/client.h"
#include "meta/data.h"
#include "pkg/iopool/iopool.h"
#include "rpc/records.h"
#include "rpc/types.h"
#include "tests/ctl/testing/output_matchers.h"
#include "tests/daemon/testing/meta_commands.h"
#include "tests/daemon/testing/meta_process.h"
#include "tests/fakes/fake_data_node.h"

namespace korvand::restore_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace bu = cmd::backup_util;
using services::meta::DatabaseInfo;
using services::meta::RetentionPolicyInfo;
using services::meta::ShardGroupInfo;
using services::meta::ShardInfo;
using timeutil::Time;
using ctl_test::expectMatches;
using ctl_test::kElapsed;
using ctl_test::quoted;
using ctl_test::shellOutput;

inline void writeBytes(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// `content` compressed by gzip itself.
inline std::string gzipped(const fs::path& scratch, const std::string& content) {
  fs::path plain = scratch / "gzip-input";
  writeBytes(plain, content);
  return shellOutput("gzip -c -n '" + plain.string() + "'");
}

using daemon_test::setData;

inline Result<std::string> snapshotBytes(const std::string& httpAddr) {
  auto c = meta::control::NewClient(httpAddr, {meta::control::WithTimeout(10s)});
  auto snap = c.GetSnapshot();
  if (snap.err) return fail(snap.err);
  return snap.bytes;
}

inline meta::Data snapshot(const std::string& httpAddr) {
  meta::Data data;
  auto bytes = snapshotBytes(httpAddr);
  EXPECT_TRUE(bytes) << bytes.error().text();
  if (bytes) {
    EXPECT_FALSE(data.UnmarshalBinary(*bytes));
  }
  return data;
}

// One shard restore as a fake data node received it.
struct Delivery {
  rpc::RestoreShardRequest request;
  std::string payload;
};

// A fake data node that takes shard restores (type 39): it reads the
// announced number of bytes and answers success, unless told otherwise.
class RestoreNode {
 public:
  explicit RestoreNode(iopool::IoPool& io) : fake_(io) {
    fake_.rawInput(rpc::RestoreShardRequestMessage, [](const tests::fakes::Received& r) -> uint64_t {
      rpc::RestoreShardRequest req;
      if (req.UnmarshalBinary(r.value)) return 0;
      return req.Size;
    });
  }
  std::string addr() const { return fake_.addr(); }
  tests::fakes::FakeDataNode& fake() { return fake_; }
  std::vector<Delivery> deliveries() const {
    std::vector<Delivery> out;
    for (const auto& r : fake_.received()) {
      if (r.type != rpc::RestoreShardRequestMessage) continue;
      Delivery d;
      EXPECT_FALSE(d.request.UnmarshalBinary(r.value));
      d.payload = r.raw;
      out.push_back(std::move(d));
    }
    return out;
  }

 private:
  tests::fakes::FakeDataNode fake_;
};

// Data nodes with these IDs and addresses, keeping the node's meta nodes
// and replacing everything else with `base`'s databases and users.
inline Error placeDataNodes(const std::string& httpAddr, const std::vector<std::pair<uint64_t, std::string>>& nodes,
                            const meta::Data* base = nullptr) {
  auto bytes = snapshotBytes(httpAddr);
  if (!bytes) return bytes.error();
  meta::Data data;
  if (Error err = data.UnmarshalBinary(*bytes)) return err;
  if (base != nullptr) {
    data.Databases = base->Databases;
    data.MaxShardGroupID = base->MaxShardGroupID;
    data.MaxShardID = base->MaxShardID;
  }
  data.DataNodes.clear();
  for (const auto& [id, addr] : nodes) {
    meta::NodeInfo n;
    n.ID = id;
    n.TCPHost = addr;
    data.DataNodes.push_back(n);
    data.MaxNodeID = std::max(data.MaxNodeID, id);
  }
  return setData(httpAddr, data);
}

// A hand-made shard of a backup.
struct ShardFile {
  std::string db, rp;
  uint64_t id = 0;
  std::string content;      // the archive's bytes before compression
  std::string gz;           // the archive file's bytes; empty: gzip of content
  int64_t size = -1;        // the entry's Size; -1: content's length
  std::string fileName;     // empty: the usual name
};

inline ShardFile shardFile(std::string db, std::string rp, uint64_t id, std::string content, int64_t size = -1) {
  ShardFile f;
  f.db = std::move(db);
  f.rp = std::move(rp);
  f.id = id;
  f.content = std::move(content);
  f.size = size;
  return f;
}

// Writes `base`.meta, the archives and `base`.manifest into `dir`; returns
// the manifest for tests that change it and save it again.
inline bu::Manifest writeBackup(const fs::path& dir, const std::string& base, const meta::Data& data,
                                const std::vector<ShardFile>& files) {
  fs::create_directories(dir);
  bu::Manifest m;
  auto bytes = data.MarshalBinary();
  EXPECT_TRUE(bytes);
  m.Meta.FileName = bu::MetaFileName(base);
  m.Meta.Size = static_cast<int64_t>(bytes->size());
  writeBytes(dir / m.Meta.FileName, *bytes);
  for (const ShardFile& f : files) {
    bu::Entry e;
    e.Database = f.db;
    e.Policy = f.rp;
    e.ShardID = f.id;
    e.FileName = f.fileName.empty() ? bu::ShardFileName(base, f.id) : f.fileName;
    e.Size = f.size >= 0 ? f.size : static_cast<int64_t>(f.content.size());
    e.LastModified = 1;
    writeBytes(dir / e.FileName, f.gz.empty() ? gzipped(dir.parent_path(), f.content) : f.gz);
    m.Files.push_back(e);
  }
  EXPECT_FALSE(m.Save((dir / bu::ManifestFileName(base)).string()));
  return m;
}

inline Time hour(int64_t h) { return Time::fromUnix(1'600'000'000 + h * 3600, 0); }

inline ShardGroupInfo group(uint64_t id, int64_t start, int64_t end, std::vector<ShardInfo> shards) {
  ShardGroupInfo g;
  g.ID = id;
  g.StartTime = hour(start);
  g.EndTime = hour(end);
  g.Shards = std::move(shards);
  return g;
}

inline ShardInfo shard(uint64_t id, std::vector<uint64_t> owners) {
  ShardInfo s;
  s.ID = id;
  for (uint64_t o : owners) s.Owners.push_back({o});
  return s;
}

inline RetentionPolicyInfo policy(std::string name, int64_t replicas, std::vector<ShardGroupInfo> groups) {
  RetentionPolicyInfo rp;
  rp.Name = std::move(name);
  rp.ReplicaN = replicas;
  rp.ShardGroupDuration = 3600LL * 1'000'000'000;
  rp.ShardGroups = std::move(groups);
  return rp;
}

inline DatabaseInfo database(std::string name, std::vector<RetentionPolicyInfo> policies) {
  DatabaseInfo db;
  db.Name = std::move(name);
  db.DefaultRetentionPolicy = policies.empty() ? "" : policies.front().Name;
  db.RetentionPolicies = std::move(policies);
  return db;
}

}  // namespace korvand::restore_test
