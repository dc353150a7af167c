// One korvand-meta process: it comes up as a single-server node, answers
// on its HTTP port, shuts down in order on a signal, and finds its state
// again when it starts on the same directory.
#include <gtest/gtest.h>

#include "tests/daemon/testing/meta_process.h"

namespace korvand::daemon_test {
namespace {

namespace fs = std::filesystem;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(SingleNode, ServesUntilASignalThenShutsDownInOrder) {
  struct Case {
    const char* name;
    int signal;
    bool metaLogging;
  };
  for (const Case& c : {Case{"SIGTERM", SIGTERM, true}, Case{"SIGINT", SIGINT, true},
                        Case{"SIGTERM, meta logging off", SIGTERM, false}}) {
    SCOPED_TRACE(c.name);
    testsupport::ScratchDir scratch;
    MetaProcess node(scratch.path(), KORVAND_META_BINARY, c.metaLogging ? "" : "logging-enabled = false\n");
    node.start(/*singleServer=*/true);
    ASSERT_TRUE(node.waitForPing(60s)) << node.stderrText();

    Answer ping = node.get("/ping");
    EXPECT_EQ(ping.body, "{\"addr\":\"" + node.tcpAddr() + "\"}");
    Answer status = node.get("/status");
    EXPECT_EQ(status.body, "{\"nodeType\":\"meta\",\"leader\":\"" + node.tcpAddr() + "\",\"httpAddr\":\"" +
                               node.httpAddr() + "\",\"raftAddr\":\"" + node.tcpAddr() + "\",\"peers\":[\"" +
                               node.tcpAddr() + "\"]}\n");
    Answer cluster = node.get("/show-cluster");
    EXPECT_TRUE(contains(cluster.body, "\"meta\":[{\"id\":1,\"addr\":\"" + node.httpAddr() +
                                           "\",\"httpScheme\":\"http\",\"tcpAddr\":\"" + node.tcpAddr() + "\""))
        << cluster.body;
    std::string pid = readFile(node.dir() / "korvand-meta.pid");
    EXPECT_FALSE(pid.empty());
    EXPECT_EQ(pid.find_first_not_of("0123456789"), std::string::npos) << pid;

    node.signal(c.signal);
    EXPECT_EQ(node.wait(40s), 0);
    std::string log = node.stderrText();
    // The server and the meta service log only with [meta] logging on; the
    // run command always does.
    EXPECT_EQ(contains(log, "msg=\"Listening on TCP: " + node.tcpAddr() + "\""), c.metaLogging) << log;
    EXPECT_EQ(contains(log, "service=meta"), c.metaLogging) << log;
    EXPECT_TRUE(contains(log, "Signal received, initializing clean shutdown...")) << log;
    EXPECT_TRUE(contains(log, "server shutdown completed")) << log;
    EXPECT_FALSE(contains(log, "Shutdown did not finish")) << log;
    EXPECT_FALSE(contains(log, "lvl=error msg=\"open")) << log;
    // The node's own meta client logs nothing and keeps no state file.
    EXPECT_FALSE(contains(log, "service=metaclient")) << log;
    EXPECT_FALSE(contains(log, "Failure getting snapshot")) << log;
    EXPECT_FALSE(fs::exists(node.metaDir() / "client.json"));

    // What the node keeps: the Raft log and stable values, the snapshot
    // directory and the configuration of the Raft group.
    EXPECT_TRUE(fs::is_regular_file(node.metaDir() / "raft.db"));
    EXPECT_TRUE(fs::is_directory(node.metaDir() / "snapshots"));
    EXPECT_TRUE(contains(readFile(node.metaDir() / "peers.json"), node.tcpAddr()));
    EXPECT_EQ(fs::status(node.metaDir()).permissions() & fs::perms::all, fs::perms::owner_all);
  }
}

TEST(SingleNode, RestartsOnItsOwnState) {
  testsupport::ScratchDir scratch;
  MetaProcess node(scratch.path(), KORVAND_META_BINARY);
  node.start(/*singleServer=*/true);
  ASSERT_TRUE(node.waitForPing(60s)) << node.stderrText();
  std::string before = node.get("/show-cluster").body;
  node.signal(SIGTERM);
  ASSERT_EQ(node.wait(40s), 0);

  // Again without -single-server: the stored Raft configuration alone
  // makes it the leader, and it is still the one meta node it recorded.
  node.start(/*singleServer=*/false);
  ASSERT_TRUE(node.waitForPing(60s)) << node.stderrText();
  EXPECT_EQ(node.get("/show-cluster").body, before);
  node.signal(SIGTERM);
  EXPECT_EQ(node.wait(40s), 0);
}

TEST(SingleNode, WritesItsProfilesAtShutdown) {
  testsupport::ScratchDir scratch;
  MetaProcess node(scratch.path(), KORVAND_META_BINARY);
  std::string cpu = (scratch.path() / "cpu.prof").string(), mem = (scratch.path() / "mem.prof").string();
  node.start(/*singleServer=*/true, {"-cpuprofile", cpu, "-memprofile", mem});
  // The heap profile records every allocation with its stack: a start
  // takes many times longer than without it.
  ASSERT_TRUE(node.waitForPing(300s)) << node.stderrText();
  node.signal(SIGTERM);
  ASSERT_EQ(node.wait(40s), 0);

  std::string log = node.stderrText();
  for (const std::string& line : {"writing CPU profile to: " + cpu, "writing mem profile to: " + mem,
                                  std::string("CPU profile stopped"), std::string("mem profile stopped")}) {
    EXPECT_TRUE(contains(log, line)) << line << "\n" << log;
  }
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // Sanitizer builds have no profiler: the files are made and stay empty.
  EXPECT_TRUE(fs::exists(cpu) && fs::exists(mem));
#else
  EXPECT_GT(fs::file_size(cpu), 0u);
  EXPECT_TRUE(readFile(mem).starts_with("heap profile:")) << readFile(mem).substr(0, 100);
#endif
}

}  // namespace
}  // namespace korvand::daemon_test
