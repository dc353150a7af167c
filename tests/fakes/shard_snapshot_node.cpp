/*
 * Answers the three requests of a shard copy, namely status, snapshot creation and download, from
 * a table of scripts keyed by shard ID. The constructor installs one handler per request type on
 * the fake node, and each looks its shard up anew under the mutex. A test can therefore change or
 * clear the table between two steps of the same copy. A helper builds real tar data for the
 * scripts with the system's tar command.
 */
#include "tests/fakes/shard_snapshot_node.h"

#include <cstdio>
#include <fstream>

#include "rpc/records.h"

namespace korvand::tests::fakes {
namespace {

// A scripted size overrides the true one, so status and snapshot can announce a size that the data
// does not have.
uint64_t sizeOf(const ShardScript& s) { return s.size.value_or(s.tar.size()); }

template <rpc::Record R>
R decoded(const Received& r) {
  R request;
  (void)request.UnmarshalBinary(r.value);  // a request that does not decode asks for shard 0
  return request;
}

}  // namespace

ShardScript at(timeutil::Time lastModified, std::string tar, std::string statusError,
               std::optional<std::string> cutTo) {
  ShardScript s;
  s.lastModified = lastModified;
  s.tar = std::move(tar);
  s.statusError = std::move(statusError);
  s.cutTo = std::move(cutTo);
  return s;
}

ShardSnapshotNode::ShardSnapshotNode(iopool::IoPool& io) : fake_(io) {
  fake_.script(rpc::ShardStatusRequestMessage, [this](const Received& r) {
    auto req = decoded<rpc::ShardStatusRequest>(r);
    std::lock_guard lock(mu_);
    auto it = shards_.find(req.ShardID);
    rpc::ShardStatusResponse res;
    // An unknown shard and a scripted error both come back as an error inside a normal reply, not
    // as a broken connection.
    if (it == shards_.end() || !it->second.statusError.empty()) {
      res.Err = Error::message(it == shards_.end() ? "shard not found" : it->second.statusError);
    } else {
      res.Size = sizeOf(it->second);
      res.LastModified = it->second.lastModified;
    }
    Reply reply = Reply::answer(res);
    // The claimed length is passed on for a scripted error as well.
    if (it != shards_.end()) reply.claimedLength = it->second.statusClaim;
    return reply;
  });
  fake_.script(rpc::CreateShardSnapshotRequestMessage, [this](const Received& r) {
    auto req = decoded<rpc::CreateShardSnapshotRequest>(r);
    std::lock_guard lock(mu_);
    rpc::CreateShardSnapshotResponse res;
    auto it = shards_.find(req.ShardID);
    // Only this step looks at gone, so a shard can report its status normally and then be missing
    // when its snapshot is asked for.
    if (it != shards_.end() && !it->second.gone) {
      res.Path = "/snapshots/" + std::to_string(req.ShardID);
      res.Size = sizeOf(it->second);
    } else {
      res.Err = Error::message("shard not found");
    }
    return Reply::answer(res);
  });
  fake_.script(rpc::DownloadShardSnapshotRequestMessage, [this](const Received& r) {
    auto req = decoded<rpc::DownloadShardSnapshotRequest>(r);
    std::lock_guard lock(mu_);
    // The download is found by shard ID alone and the path in the request is not compared. An
    // unknown shard gets no bytes at all.
    Reply download;
    download.noFrame = true;
    auto it = shards_.find(req.ShardID);
    if (it != shards_.end()) {
      // The cut changes only what is sent: a 10240-byte tar cut to 100 bytes is still announced as
      // 10240 unless size is set.
      download.raw = it->second.cutTo.value_or(it->second.tar);
      download.rawForever = it->second.endless;
    }
    return download;
  });
}

void ShardSnapshotNode::set(uint64_t shardID, ShardScript script) {
  std::lock_guard lock(mu_);
  shards_[shardID] = std::move(script);
}

void ShardSnapshotNode::clear() {
  std::lock_guard lock(mu_);
  shards_.clear();
}

std::string makeTar(const std::filesystem::path& scratch, const std::string& name, const std::string& content) {
  std::filesystem::path dir = scratch / ("tar-" + name);
  std::filesystem::create_directories(dir);
  // The temporary stream is closed at the end of this statement, so the content is on disk before
  // tar reads it.
  std::ofstream(dir / name, std::ios::binary) << content;
  std::string tar;
  // With -C the archive entry carries the bare name and not the scratch path.
  FILE* p = ::popen(("tar cf - -C '" + dir.string() + "' " + name).c_str(), "r");
  // When the command cannot be started the result is an empty string.
  if (p == nullptr) return tar;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) tar.append(buf, n);
  ::pclose(p);
  return tar;
}

}  // namespace korvand::tests::fakes
