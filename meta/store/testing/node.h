// In-process meta nodes for the store's tests: a store on a loopback port of
// its own, opened on a scratch directory, that can be closed and reopened
// over the same directory and address. One test thread drives a node.
#pragma once

#include <memory>
#include <string>

#include "meta/store/store.h"
#include "tests/support/scratch_dir.h"

namespace korvand::iopool {
class IoPool;
}
namespace korvand::meta::consensus {
class TcpRaftListener;
}

namespace korvand::meta::store::testing {

using testsupport::waitUntil;

struct StoreNode {
  // Listens on a fresh loopback port at once; `single` elects itself.
  StoreNode(iopool::IoPool& pool, std::string dir, bool single);
  ~StoreNode();

  // A new store over the node's directory and address, not yet opened: a
  // test may set its seams before `start`.
  void build();
  Error open();
  // Opens and fails the test when that fails.
  void start();
  void stop();
  // Closes the store and opens a new one over the same directory and port.
  void restart();
  // A new listener on `address`.
  void listen(const std::string& address);

  iopool::IoPool& pool;
  std::string dir;
  bool singleServer;
  std::shared_ptr<consensus::TcpRaftListener> listener;
  std::string raftAddr;
  std::string httpAddr;
  rpc::ConnPool* dataPool = nullptr;  // the data-node RPC pool the store is built with
  std::unique_ptr<Store> store;
};

}  // namespace korvand::meta::store::testing
