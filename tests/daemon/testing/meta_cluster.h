// Joining real korvand-meta processes into one cluster, for the tests that
// need several meta nodes: the first node is asked to join the others, and
// the cluster counts as formed once every node names one leader and the
// leader sees every peer answer.
#pragma once

#include <string>
#include <vector>

#include "tests/daemon/testing/meta_process.h"

namespace korvand::daemon_test {

// The leader's HTTP address as `node` sees it, from its status; empty
// without a leader or when the leader is none of `all`.
inline std::string leaderHTTP(MetaProcess& node, const std::vector<MetaProcess*>& all) {
  Answer status = node.get("/status");
  if (status.status != 200) return "";
  for (MetaProcess* candidate : all) {
    if (status.body.find("\"leader\":\"" + candidate->tcpAddr() + "\"") != std::string::npos) {
      return candidate->httpAddr();
    }
  }
  return "";
}

struct JoinOutcome {
  bool joined = false;
  bool unsupported = false;  // the build serves no join endpoint
  std::string detail;        // what went wrong
};

// Waits for every node (started without -single-server) to serve "/status",
// joins the others through the first (which makes itself a one-node cluster
// first), and waits until all of them name one leader that answers
// "/ping?all=true".
inline JoinOutcome joinCluster(const std::vector<MetaProcess*>& all, std::chrono::milliseconds limit = 60s) {
  JoinOutcome out;
  for (MetaProcess* node : all) {
    if (!waitUntil([&] { return node->get("/status").status == 200; }, limit)) {
      out.detail = node->httpAddr() + " never served /status:\n" + node->stderrText();
      return out;
    }
  }
  for (size_t i = 1; i < all.size(); ++i) {
    Answer join = all[0]->call("POST", "/join?addr=" + all[i]->httpAddr());
    if (join.status == 404) {
      out.unsupported = true;
      return out;
    }
    if (join.status != 200) {
      out.detail = "join " + all[i]->httpAddr() + ": " + std::to_string(join.status) + " " + join.body + join.error;
      return out;
    }
  }
  bool agreed = waitUntil(
      [&] {
        std::string leader = leaderHTTP(*all[0], all);
        if (leader.empty()) return false;
        for (MetaProcess* node : all) {
          if (leaderHTTP(*node, all) != leader) return false;
        }
        return all[0]->call("GET", "/ping?all=true", "", "", leader).status == 200;
      },
      limit);
  if (!agreed) {
    out.detail = "the nodes never agreed on a leader";
    return out;
  }
  out.joined = true;
  return out;
}

}  // namespace korvand::daemon_test
