// The README's backup-and-restore example, run as an operator would type it:
// each "$ " line of the section, taken from the file, through bash against a
// single-server node of the test's own, with the build's programs, the
// node's addresses and a scratch directory put in place of the ones the
// README names.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/ctl/testing/runner.h"
#include "tests/daemon/testing/meta_process.h"

namespace korvand::ctl_test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHeading = "\n## Backup and restore\n";

// The commands of the section's "$ " lines, in their order; none when the
// section is missing.
std::vector<std::string> commandLines(const std::string& readme) {
  const size_t start = readme.find(kHeading);
  if (start == std::string::npos) return {};
  const size_t end = readme.find("\n## ", start + kHeading.size());
  std::istringstream section(readme.substr(start, end == std::string::npos ? std::string::npos : end - start));
  std::vector<std::string> commands;
  for (std::string line; std::getline(section, line);) {
    const size_t text = line.find_first_not_of(' ');
    if (text != std::string::npos && line.compare(text, 2, "$ ") == 0) commands.push_back(line.substr(text + 2));
  }
  return commands;
}

void replaceAll(std::string& text, std::string_view from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The word after `option` in `command`; empty when there is none.
std::string optionValue(const std::string& command, const std::string& option) {
  std::istringstream words(command);
  for (std::string word; words >> word;) {
    if (word == option && words >> word) return word;
  }
  return "";
}

TEST(ReadmeBackup, EveryLineOfTheWorkedExampleSucceedsAndTheRestoreMakesTheNewDatabase) {
  std::ifstream file(fs::path(KORVAND_SOURCE_DIR) / "README.md");
  const std::string readme((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> commands = commandLines(readme);
  ASSERT_FALSE(commands.empty()) << "no \"$ \" lines under \"## Backup and restore\" in README.md";

  testsupport::ScratchDir scratch;
  daemon_test::MetaProcess node(scratch.path() / "node", KORVAND_META_BINARY);
  node.start(true);
  ASSERT_TRUE(node.waitForPing(std::chrono::seconds(30))) << node.stderrText();

  const fs::path tmp = scratch.path() / "tmp";
  fs::create_directories(tmp);
  const std::string bin = fs::path(ctlBinary()).parent_path().string();
  // korvand-ctl finds the node of `make run` by its default -bind.
  const std::string ctl = bin + "/korvand-ctl -bind " + node.httpAddr();
  const Invocation base{.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", scratch.path().string()}},
                        .limit = std::chrono::seconds(30)};
  std::string restore;  // the last restore that imports a database, as run
  for (std::string command : commands) {
    // Placeholders first: the build's own path may hold "build/release/bin"
    // or "/tmp/" itself.
    replaceAll(command, "/tmp/", "\x01tmp\x01");
    replaceAll(command, "build/release/bin/korvand-ctl", "\x01ctl\x01");
    replaceAll(command, "build/release/bin", "\x01bin\x01");
    replaceAll(command, "127.0.0.1:8091", node.httpAddr());
    replaceAll(command, "localhost:8091", node.httpAddr());
    replaceAll(command, "127.0.0.1:8089", node.tcpAddr());
    replaceAll(command, "\x01tmp\x01", tmp.string() + "/");
    replaceAll(command, "\x01ctl\x01", ctl);
    replaceAll(command, "\x01bin\x01", bin);
    Invocation line = base;
    line.args = {"-o", "pipefail", "-c", command};
    Outcome run = runProgram("/bin/bash", line);
    EXPECT_EQ(run.status, 0) << command << "\n" << run.out << run.err;
    EXPECT_EQ((run.out + run.err).find("Error"), std::string::npos) << command << "\n" << run.out << run.err;
    if (command.find(" restore ") != std::string::npos && !optionValue(command, "-db").empty()) restore = command;
  }
  ASSERT_FALSE(restore.empty()) << "the section restores no database";

  // What the node holds afterwards, listed from a backup of its metadata.
  const std::string database = optionValue(restore, "-db");
  const std::string newName = optionValue(restore, "-newdb");
  const std::string check = (scratch.path() / "check").string();
  fs::create_directories(check);
  Invocation backup = base;
  backup.args = {"-c", ctl + " backup -strategy only-meta " + check + " && " + ctl + " restore -list " + check};
  Outcome listed = runProgram("/bin/bash", backup);
  ASSERT_EQ(listed.status, 0) << listed.out << listed.err;
  for (const std::string& name : {database, newName.empty() ? database : newName}) {
    EXPECT_NE(listed.out.find("\n" + name + "\t"), std::string::npos) << name << " is not listed:\n" << listed.out;
  }
}

}  // namespace
}  // namespace korvand::ctl_test
