// The README's three-node cluster block, run as an operator would paste it:
// taken from the file, with the scratch directory, the build's programs and
// free loopback ports put in place of the ones it names, through bash.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/ctl/testing/runner.h"
#include "tests/daemon/testing/meta_process.h"

namespace korvand::ctl_test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMarker = "<!-- make test runs the next block";

// The shell block after the marker, without its fences; empty when absent.
std::string clusterBlock(const std::string& readme) {
  const size_t marker = readme.find(kMarker);
  if (marker == std::string::npos) return "";
  const size_t open = readme.find("```sh\n", marker);
  if (open == std::string::npos) return "";
  const size_t start = open + 6;
  const size_t close = readme.find("\n```", start);
  return close == std::string::npos ? "" : readme.substr(start, close - start + 1);
}

void replaceAll(std::string& text, std::string_view from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// A process gone, or a zombie waiting for a parent that is not this test.
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t paren = text.rfind(')');
  return text.empty() || (paren != std::string::npos && text.size() > paren + 2 && text[paren + 2] == 'Z');
}

// Stops the nodes the block started, by the process IDs they wrote.
void stopNodes(const fs::path& dir) {
  std::vector<pid_t> pids;
  for (int n = 1; n <= 3; ++n) {
    std::ifstream file(dir / ("meta" + std::to_string(n) + ".pid"));
    pid_t pid = 0;
    if (file >> pid && pid > 0) pids.push_back(pid);
  }
  for (pid_t pid : pids) ::kill(pid, SIGTERM);
  for (pid_t pid : pids) {
    if (!daemon_test::waitUntil([&] { return ended(pid); }, std::chrono::seconds(30))) ::kill(pid, SIGKILL);
  }
}

TEST(ReadmeCluster, TheThreeNodeBlockMakesAClusterOfThreeMetaNodes) {
  std::ifstream file(fs::path(KORVAND_SOURCE_DIR) / "README.md");
  const std::string readme((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::string block = clusterBlock(readme);
  ASSERT_FALSE(block.empty()) << "no shell block after the marker in README.md";

  testsupport::ScratchDir scratch;
  const fs::path dir = scratch.path() / "cluster";
  replaceAll(block, "/tmp/korvand-cluster", dir.string());
  replaceAll(block, "build/release/bin", fs::path(ctlBinary()).parent_path().string());
  // Held while the nodes start: they bind the same ports, reusing them.
  std::vector<std::unique_ptr<daemon_test::LoopbackPort>> ports;
  std::map<std::string, std::string> addr;  // as written in the block -> as run
  for (const char* written : {"127.0.0.1:11089", "127.0.0.1:11091", "127.0.0.1:12089", "127.0.0.1:12091",
                              "127.0.0.1:13089", "127.0.0.1:13091"}) {
    ASSERT_NE(block.find(written), std::string::npos) << written << " is not in the block";
    ports.push_back(std::make_unique<daemon_test::LoopbackPort>());
    addr[written] = ports.back()->address();
    replaceAll(block, written, addr[written]);
  }

  Outcome run = runProgram("/bin/bash", {.args = {"-e", "-c", block},
                                         .env = {{"PATH", "/usr/bin:/bin"}, {"HOME", scratch.path().string()}},
                                         .limit = std::chrono::seconds(60)});
  stopNodes(dir);
  ASSERT_EQ(run.status, 0) << run.out << run.err << daemon_test::readFile(dir / "meta1.log");
  EXPECT_NE(run.out.find("Added meta node 2 at " + addr["127.0.0.1:12091"] + "\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Added meta node 3 at " + addr["127.0.0.1:13091"] + "\n"), std::string::npos) << run.out;
  const size_t meta = run.out.find("Meta Nodes\n==========\nTCP Address\tVersion\n");
  ASSERT_NE(meta, std::string::npos) << run.out;
  std::istringstream rows(run.out.substr(meta));
  std::vector<std::string> listed;
  for (std::string line; std::getline(rows, line);) {
    if (line.starts_with("127.0.0.1:")) listed.push_back(line.substr(0, line.find('\t')));
  }
  // In the order of the addresses.
  std::vector<std::string> want{addr["127.0.0.1:11091"], addr["127.0.0.1:12091"], addr["127.0.0.1:13091"]};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listed, want) << run.out;
}

}  // namespace
}  // namespace korvand::ctl_test
