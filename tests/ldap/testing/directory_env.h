// The test fixture shared by the directory tests: one slapd per test
// program, started before the first test and stopped after the last one,
// also when tests fail. Tests are skipped, with the reason, when slapd
// cannot run on this machine.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "logger/logger.h"
#include "meta/ldap/service_impl.h"
#include "tests/ldap/testing/slapd.h"

namespace korvand::tests::ldap {

using namespace korvand::meta;
using namespace korvand::meta::ldap;
using Strings = std::vector<std::string>;

class DirectoryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { slapd_ = std::make_unique<Slapd>(); }
  static void TearDownTestSuite() { slapd_.reset(); }
  void SetUp() override {
    if (!slapd_->ok()) GTEST_SKIP() << "slapd cannot run here: " << slapd_->error();
  }

  static Slapd& slapd() { return *slapd_; }

  // The metadata's roles: developer reads db, operator writes db.
  static LDAPACL metadata() {
    LDAPACL acl;
    RoleInfo developer{"developer", {}, {}};
    developer.Permissions.Add("db", {ReadDataPermission});
    RoleInfo operatorRole{"operator", {}, {}};
    operatorRole.Permissions.Add("db", {WriteDataPermission});
    acl.Roles = {developer, operatorRole};
    return acl;
  }

  // A service over the given servers, logging into `log`.
  std::unique_ptr<ldapService> service(std::vector<LDAPServerConfig> servers,
                                       std::unique_ptr<ldapcache::Cache> cache = nullptr) {
    std::optional<TLSClientSettings> tls;
    if (!caFile.empty()) tls = TLSClientSettings{.CAFile = caFile};
    auto s = std::make_unique<ldapService>(std::move(cache), tls);
    s->WithLogger(logger::Logger::make(logger::Encoding::Logfmt, logger::Level::Info, log));
    s->SetConfig(LDAPConfig{true, std::move(servers)});
    return s;
  }

  int logLines(std::string_view text) const {
    int n = 0;
    std::string all = log->str();
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }

  std::shared_ptr<logger::StringWriter> log = std::make_shared<logger::StringWriter>();
  std::string caFile;  // base TLS settings trust this file when set

 private:
  static inline std::unique_ptr<Slapd> slapd_;
};

}  // namespace korvand::tests::ldap
