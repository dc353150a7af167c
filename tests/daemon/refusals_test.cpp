// What a single korvand-meta node refuses, and how it says so: removing the
// last voter, a second process on its directory, a node.json it cannot
// read.
#include <fstream>

#include <gtest/gtest.h>

#include "tests/daemon/testing/meta_commands.h"

namespace korvand::daemon_test {
namespace {

namespace fs = std::filesystem;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A single server asked to remove itself, through /remove with its Raft
// address or through /leave, refuses and stays as it was: it still leads,
// takes writes, and starts again on its directory.
TEST(Refusals, TheLastVoterIsNeverRemoved) {
  testsupport::ScratchDir scratch;
  MetaProcess node(scratch.path(), KORVAND_META_BINARY);
  node.start(/*singleServer=*/true);
  ASSERT_TRUE(node.waitForPing(60s)) << node.stderrText();
  ASSERT_TRUE(execute(node, node.httpAddr(), createDatabase("before")));
  std::string cluster = node.get("/show-cluster").body;

  struct Road {
    const char* name;
    std::string target;
  };
  for (const Road& road : {Road{"/remove with its own Raft address", "/remove?tcpAddr=" + node.tcpAddr()},
                           Road{"/remove with its own HTTP address", "/remove?httpAddr=" + node.httpAddr()},
                           Road{"/leave", "/leave"}}) {
    SCOPED_TRACE(road.name);
    Answer answer = node.call("POST", road.target);
    EXPECT_EQ(answer.status, 400) << answer.body << answer.error;
    EXPECT_TRUE(contains(answer.body, "it is the last voter of the cluster")) << answer.body;
    EXPECT_TRUE(contains(readFile(node.metaDir() / "peers.json"), node.tcpAddr()));
    EXPECT_EQ(node.get("/show-cluster").body, cluster);
    EXPECT_TRUE(execute(node, node.httpAddr(), createDatabase(std::string("after ") + road.name)));
  }

  node.signal(SIGTERM);
  ASSERT_EQ(node.wait(40s), 0);
  node.start(/*singleServer=*/true);
  ASSERT_TRUE(node.waitForPing(60s)) << node.stderrText();
  auto names = databasesOn(node);
  ASSERT_TRUE(names);
  EXPECT_EQ(names->size(), 4u);
  node.signal(SIGTERM);
  EXPECT_EQ(node.wait(40s), 0);
}

TEST(Refusals, ASecondProcessOnTheDirectoryIsRefused) {
  testsupport::ScratchDir scratch;
  MetaProcess first(scratch.path() / "first", KORVAND_META_BINARY);
  first.start(/*singleServer=*/true);
  ASSERT_TRUE(first.waitForPing(60s)) << first.stderrText();
  std::string peers = readFile(first.metaDir() / "peers.json");

  // Other ports, the same meta directory.
  MetaProcess second(scratch.path() / "second", KORVAND_META_BINARY,
                     "dir = \"" + first.metaDir().string() + "\"\n");
  {
    // The [meta] table names "dir" once: the second's own line is dropped.
    std::string conf = readFile(second.dir() / "korvand-meta.conf");
    std::string own = "dir = \"" + second.metaDir().string() + "\"\n";
    conf.erase(conf.find(own), own.size());
    std::ofstream(second.dir() / "korvand-meta.conf", std::ios::trunc) << conf;
  }
  second.start(/*singleServer=*/true);
  std::optional<int> exited = second.wait(30s);
  ASSERT_TRUE(exited.has_value()) << second.stderrText();
  EXPECT_NE(*exited, 0);
  std::string pid = readFile(first.dir() / "korvand-meta.pid");
  EXPECT_TRUE(contains(second.stderrText(), first.metaDir().string() + " is in use by another process (pid " + pid))
      << second.stderrText();
  EXPECT_EQ(readFile(first.metaDir() / "peers.json"), peers);
  EXPECT_EQ(first.get("/ping").status, 200);

  // The lock goes with the process: the directory opens again, and the
  // lock file only names the process that holds it now.
  first.kill(SIGKILL);
  first.start(/*singleServer=*/true);
  ASSERT_TRUE(first.waitForPing(60s)) << first.stderrText();
  EXPECT_EQ(readFile(first.metaDir() / "korvand-meta.lock"), readFile(first.dir() / "korvand-meta.pid") + "\n");
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(40s), 0);
}

TEST(Refusals, ATruncatedNodeJsonIsNamed) {
  testsupport::ScratchDir scratch;
  MetaProcess node(scratch.path(), KORVAND_META_BINARY);
  fs::create_directories(node.metaDir());
  fs::path file = node.metaDir() / "node.json";
  std::ofstream(file) << "{\"ID\":";

  node.start(/*singleServer=*/true);
  std::optional<int> exited = node.wait(30s);
  ASSERT_TRUE(exited.has_value()) << node.stderrText();
  EXPECT_NE(*exited, 0);
  EXPECT_TRUE(contains(node.stderrText(), file.string() + ": unexpected end of JSON input")) << node.stderrText();
  EXPECT_EQ(readFile(file), "{\"ID\":");
}

}  // namespace
}  // namespace korvand::daemon_test
