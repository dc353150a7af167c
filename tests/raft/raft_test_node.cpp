// One meta node's Raft layer in its own process, driven line by line on
// standard input, for the multi-process test. Usage:
//   raft_test_node <dir> <listen address> <single 0|1> <snapshot interval ms>
// Prints "addr <address>" once listening, then answers each command with one line:
//   leader          → "1" or "0"
//   set <k> <v>     → "ok" or "err <text>"
//   add <address>   → "ok" or "err <text>"
//   keys            → the keys, space-separated
//   restores        → how many snapshots were restored since start
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "meta/consensus/state.h"
#include "meta/consensus/test_util.h"
#include "pkg/iopool/iopool.h"

using namespace korvand;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: raft_test_node <dir> <listen address> <single 0|1> <snapshot interval ms>\n";
    return 2;
  }
  iopool::IoPool pool(2);
  auto listener = meta::consensus::TcpRaftListener::listen(pool.executor(), argv[2]);
  if (!listener) {
    std::cerr << listener.error().str() << "\n";
    return 1;
  }
  meta::consensus::testing::KeyValueMachine fsm;
  meta::consensus::RaftStateConfig config;
  config.dir = argv[1];
  config.addr = (*listener)->address();
  config.singleServer = std::string(argv[3]) == "1";
  config.settings.heartbeatTimeout = std::chrono::milliseconds(300);
  config.settings.electionTimeout = std::chrono::milliseconds(300);
  config.settings.snapshotInterval = std::chrono::milliseconds(std::stoi(argv[4]));
  config.applyEnvironment = false;
  config.clusterTracing = std::getenv("KORVAND_RAFT_TEST_TRACE") != nullptr;
  config.internalSharedSecret = "test-secret";
  config.network = pool.executor();
  config.logger = logger::Logger::make(logger::Encoding::Logfmt, logger::Level::Info, logger::stderrWriter());
  meta::consensus::RaftState raft(config);
  if (Error err = raft.open(fsm, *listener)) {
    std::cerr << "open: " << err.str() << "\n";
    return 1;
  }
  std::cout << "addr " << config.addr << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string verb, a, b;
    in >> verb >> a >> b;
    if (verb == "leader") {
      std::cout << (raft.isLeader() ? "1" : "0") << std::endl;
    } else if (verb == "set" || verb == "add") {
      Error err = verb == "set" ? raft.apply("set " + a + " " + b) : raft.addPeer(a);
      std::cout << (err ? "err " + err.str() : std::string("ok")) << std::endl;
    } else if (verb == "keys") {
      std::string out;
      for (const auto& [k, v] : fsm.values()) out += (out.empty() ? "" : " ") + k;
      std::cout << out << std::endl;
    } else if (verb == "restores") {
      std::cout << fsm.restores() << std::endl;
    } else {
      std::cout << "err unknown command" << std::endl;
    }
  }
  raft.close();
  (*listener)->close();
  return 0;
}
