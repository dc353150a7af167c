// The candidate hosts of join and leave, from interface listings built by
// hand in the form getifaddrs gives them.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <deque>

#include <gtest/gtest.h>

#include "cmd/korvand-ctl/discovery/discovery.h"

namespace korvand::cmd::korvand_ctl::discovery {
namespace {

using Hosts = std::vector<std::string>;

// A listing whose entries point into storage the object owns.
class Listing {
 public:
  Listing& link(const char* name) { return add(name, nullptr); }  // a link-layer entry: no IP address
  Listing& v4(const char* name, const char* address) {
    sockaddr_in& sa = v4s_.emplace_back();
    sa.sin_family = AF_INET;
    EXPECT_EQ(::inet_pton(AF_INET, address, &sa.sin_addr), 1) << address;
    return add(name, reinterpret_cast<sockaddr*>(&sa));
  }
  Listing& v6(const char* name, const char* address) {
    sockaddr_in6& sa = v6s_.emplace_back();
    sa.sin6_family = AF_INET6;
    EXPECT_EQ(::inet_pton(AF_INET6, address, &sa.sin6_addr), 1) << address;
    return add(name, reinterpret_cast<sockaddr*>(&sa));
  }
  const ifaddrs* head() {
    for (size_t i = 0; i + 1 < entries_.size(); ++i) entries_[i].ifa_next = &entries_[i + 1];
    return entries_.empty() ? nullptr : &entries_.front();
  }

 private:
  Listing& add(const char* name, sockaddr* address) {
    ifaddrs& entry = entries_.emplace_back();
    entry.ifa_name = const_cast<char*>(name);
    entry.ifa_addr = address;
    return *this;
  }
  std::deque<ifaddrs> entries_;
  std::deque<sockaddr_in> v4s_;
  std::deque<sockaddr_in6> v6s_;
};

TEST(AddrsOf, LocalhostThenEachInterfacesIPv4AddressesInTheSystemsOrder) {
  // Links first, then the IPv4 addresses, then the IPv6 ones, as the
  // system lists them.
  Listing l;
  l.link("lo").link("eth0").link("eth1");
  l.v4("lo", "127.0.0.1").v4("eth0", "192.0.2.2").v4("eth1", "198.51.100.7").v4("eth0", "192.0.2.3");
  l.v6("lo", "::1").v6("eth0", "fe80::1").v6("eth1", "::ffff:203.0.113.9");
  EXPECT_EQ(addrsOf(l.head()),
            (Hosts{"localhost", "127.0.0.1", "192.0.2.2", "192.0.2.3", "198.51.100.7", "203.0.113.9"}));
}

TEST(AddrsOf, ALabelledAddressBelongsToItsInterface) {
  // "eth0:1" is an address label, not an interface: its address is one of
  // eth0's and stands with them, ahead of eth1's.
  Listing l;
  l.link("lo").link("eth0").link("eth1");
  l.v4("lo", "127.0.0.1").v4("eth0", "192.0.2.2").v4("eth0:1", "192.0.2.50").v4("eth1", "198.51.100.7");
  EXPECT_EQ(addrsOf(l.head()), (Hosts{"localhost", "127.0.0.1", "192.0.2.2", "192.0.2.50", "198.51.100.7"}));
}

TEST(AddrsOf, MulticastAndAddresslessEntriesAreLeftOut) {
  Listing l;
  l.link("eth0").v4("eth0", "224.0.0.251").v4("eth0", "239.255.255.250").v4("eth0", "169.254.3.4");
  l.v6("eth0", "ff02::1").v6("eth0", "::ffff:224.0.0.1").v6("eth0", "2001:db8::1");
  // Link-local counts: interface state and scope are not looked at.
  EXPECT_EQ(addrsOf(l.head()), (Hosts{"localhost", "169.254.3.4"}));
  EXPECT_EQ(addrsOf(nullptr), (Hosts{"localhost"}));
}

}  // namespace
}  // namespace korvand::cmd::korvand_ctl::discovery
