// korvand-fake-data-node: the fake data node as a process, for tests that
// start real meta nodes and control tools. It prints "listening on ADDR" on
// standard output once it accepts connections, answers joins with the node
// ID given by -node-id (default 1) and its own address, every other request
// with an empty success reply, and runs until standard input ends or it is
// sent SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "pkg/iopool/iopool.h"
#include "rpc/records.h"
#include "tests/fakes/fake_data_node.h"

namespace {

volatile std::sig_atomic_t stopRequested = 0;
void onSignal(int) { stopRequested = 1; }

}  // namespace

int main(int argc, char** argv) {
  using namespace korvand;
  uint64_t nodeID = 1;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if ((arg == "-node-id" || arg == "--node-id") && i + 1 < argc) {
      nodeID = std::strtoull(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: %s [-node-id N]\n", argv[0]);
      return 2;
    }
  }

  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);

  iopool::IoPool io(2);
  tests::fakes::FakeDataNode node(io);
  node.script(rpc::JoinClusterRequestMessage,
              tests::fakes::Reply::answer(rpc::JoinClusterResponse{.NodeID = nodeID, .TCPHost = node.addr()}));
  std::cout << "listening on " << node.addr() << std::endl;

  // Standard input is watched on a thread of its own so that a signal ends the wait too.
  std::thread([] {
    char buffer[256];
    while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
    }
    stopRequested = 1;
  }).detach();
  while (stopRequested == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  node.stop();
  return 0;
}
