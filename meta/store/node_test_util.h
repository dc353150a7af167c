// In-process meta nodes for the store's tests: a store on a loopback port of
// its own, opened on a scratch directory, that can be closed and reopened
// over the same directory and address.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "meta/consensus/test_util.h"
#include "meta/consensus/transport.h"
#include "meta/store/store.h"
#include "pkg/iopool/iopool.h"

namespace korvand::meta::store::testing {

using namespace std::chrono_literals;
using consensus::testing::ScratchDir;
using consensus::testing::waitFor;

struct StoreNode {
  StoreNode(iopool::IoPool& p, std::string d, bool single) : pool(p), dir(std::move(d)), singleServer(single) {
    listen("127.0.0.1:0");
  }
  ~StoreNode() { stop(); }

  // A new store over the node's directory and address, not yet opened.
  void build() {
    Config config = NewConfig();
    config.Meta->Dir = dir;
    config.Meta->SingleServer = singleServer;
    config.Meta->HeartbeatTimeout = toml::Duration(200'000'000);
    config.Meta->ElectionTimeout = toml::Duration(200'000'000);
    store = std::make_unique<Store>(config, httpAddr, raftAddr, dataPool);
    store->setNetwork(pool.executor());
  }
  Error open() {
    if (!store) build();
    return store->open(listener);
  }
  void start() {
    Error err = open();
    ASSERT_FALSE(err) << err.str();
  }
  void stop() {
    if (store) (void)store->close();
    store.reset();
    if (listener) listener->close();
    listener.reset();
  }
  // Closes the store and opens a new one over the same directory and port.
  void restart() {
    stop();
    listen(raftAddr);
    start();
  }
  // A new listener on `address`.
  void listen(const std::string& address) {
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
    raftAddr = listener->address();
    httpAddr = "http-" + raftAddr;
  }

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
