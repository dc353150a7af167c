/*
 * Runs a store behind a real loopback listener. The constructor binds the port and records the
 * addresses, from which the store is then built. Opening builds the store only when a test has not
 * done so itself.
 */
#include "meta/store/testing/node.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "meta/consensus/transport.h"
#include "pkg/iopool/iopool.h"

namespace korvand::meta::store::testing {

using namespace std::chrono_literals;

StoreNode::StoreNode(iopool::IoPool& p, std::string d, bool single)
    : pool(p), dir(std::move(d)), singleServer(single) {
  listen("127.0.0.1:0");
}

StoreNode::~StoreNode() { stop(); }

void StoreNode::build() {
  Config config = NewConfig();
  config.Meta->Dir = dir;
  config.Meta->SingleServer = singleServer;
  config.Meta->HeartbeatTimeout = toml::Duration(200'000'000);
  config.Meta->ElectionTimeout = toml::Duration(200'000'000);
  store = std::make_unique<Store>(config, httpAddr, raftAddr, dataPool);
  store->setNetwork(pool.executor());
}

Error StoreNode::open() {
  if (!store) build();
  return store->open(listener);
}

void StoreNode::start() {
  Error err = open();
  ASSERT_FALSE(err) << err.str();
}

// The store goes before the listener it was opened with. The null checks and resets let the
// destructor follow an explicit stop. raftAddr outlives both, and restart binds to it again.
void StoreNode::stop() {
  if (store) (void)store->close();
  store.reset();
  if (listener) listener->close();
  listener.reset();
}

void StoreNode::restart() {
  stop();
  listen(raftAddr);
  start();
}

void StoreNode::listen(const std::string& address) {
  // The previous listener's socket closes asynchronously, so a reused port
  // may still be taken for a moment.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  auto bound = consensus::TcpRaftListener::listen(pool.executor(), address);
  while (!bound && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    bound = consensus::TcpRaftListener::listen(pool.executor(), address);
  }
  ASSERT_TRUE(bound.has_value()) << bound.error().str();
  listener = *bound;
  // From restart, `address` refers to raftAddr itself, so it must not be read after this
  // assignment. A request for port 0 is replaced here by the port really bound.
  raftAddr = listener->address();
  httpAddr = "http-" + raftAddr;
}

}  // namespace korvand::meta::store::testing
