// A real directory server for tests and benchmarks: starts the system's
// slapd on a free loopback port with a scratch configuration and database
// (core, cosine, inetorgperson and nis schemas, mdb backend, a self-signed
// certificate for StartTLS), loaded with a small fixed directory, and stops
// it by its process ID when the fixture goes away. The server dies with
// the test process too, so a crashed test leaves nothing running.
#pragma once

#include <string>

#include "meta/ldap/config.h"
#include "pkg/errors/errors.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_dir.h"

namespace korvand::tests::ldap {

// The directory every fixture holds.
inline constexpr const char* kSuffix = "dc=example,dc=org";
inline constexpr const char* kPeople = "ou=people,dc=example,dc=org";
inline constexpr const char* kGroups = "ou=groups,dc=example,dc=org";
inline constexpr const char* kServiceDN = "cn=svc,dc=example,dc=org";
inline constexpr const char* kServicePassword = "svc-bind-secret";
// Users (uid=<name>,ou=people): alice (alice-pw; groups devs, admins),
// bob (bob-pw; groups ops, devs-too), carol (carol-pw; no group), and
// twin, which exists twice (ou=people and ou=contractors,ou=people).
// Groups (groupOfNames, cn=<name>,ou=groups): devs, ops, devs-too, admins.

class Slapd {
 public:
  // Starts the server; `ok()` tells whether it runs, `error()` why not.
  Slapd();
  ~Slapd();
  Slapd(const Slapd&) = delete;
  Slapd& operator=(const Slapd&) = delete;

  bool ok() const { return child_.running(); }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  // The PEM file of the certificate the server presents (its own CA).
  std::string caFile() const { return dir_ + "/cert.pem"; }

  // A server entry for this directory with the given security setting:
  // service-account bind, user and group searches, group mappings
  // devs -> developer, ops -> operator, devs-too -> developer, admin
  // group admins.
  meta::ldap::LDAPServerConfig server(std::string security = "none") const;

 private:
  Error start();
  void stop();

  testsupport::ScratchDir scratch_{"korvand-slapd"};  // kept when the start failed
  std::string dir_ = scratch_.path().string();
  std::string error_;
  int port_ = 0;
  testsupport::ChildProcess child_;
};

// A loopback port on which nothing listens (connections are refused).
int closedPort();

}  // namespace korvand::tests::ldap
