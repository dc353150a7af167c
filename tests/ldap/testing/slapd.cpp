/*
 * Writes a configuration and a fixed set of entries into a scratch directory, loads the entries
 * with slapadd and runs slapd on the result as a child process. The constructor does this through
 * start() and turns a failure into stored error text. The files must be written before slapadd
 * runs, and slapadd must end before slapd opens the same database. server() returns client
 * settings whose base DNs, filters and group names match the entries built here, so both have to
 * change together.
 */
#include "tests/ldap/testing/slapd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/core.h>

#include "tests/support/network.h"
#include "tests/support/scratch_dir.h"

namespace korvand::tests::ldap {
namespace {

namespace fs = std::filesystem;
using testsupport::readFile;
using namespace std::chrono_literals;

constexpr const char* kSlapd = "/usr/sbin/slapd";
constexpr const char* kSlapadd = "/usr/sbin/slapadd";

// Binding to port 0 makes the kernel choose a free port, which getsockname then reads. The port is
// released again before returning, so another process can take it first; start() therefore makes
// several attempts. Returns 0 on failure.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// A completed connect shows that something listens on the port; nothing is sent.
bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// {0} is the scratch directory and {1} the suffix. Under the access rules an anonymous client can
// use passwords to bind but read nothing, while bound users can read the other attributes.
// Look-ups therefore need the service account's bind first.
std::string config(const std::string& dir) {
  return fmt::format(R"(include /etc/ldap/schema/core.schema
include /etc/ldap/schema/cosine.schema
include /etc/ldap/schema/inetorgperson.schema
include /etc/ldap/schema/nis.schema
modulepath /usr/lib/ldap
moduleload back_mdb
pidfile {0}/slapd.pid
TLSCertificateFile {0}/cert.pem
TLSCertificateKeyFile {0}/key.pem
sizelimit unlimited

database mdb
maxsize 16777216
suffix "{1}"
rootdn "cn=admin,{1}"
directory {0}/db
access to attrs=userPassword by anonymous auth by self read by * none
access to * by users read by * none
)",
                     dir, kSuffix);
}

// The empty line at the end closes the LDIF record, so records can simply be joined.
std::string person(const std::string& uid, const std::string& ou, const std::string& password) {
  return fmt::format(
      "dn: uid={0},{1}\nobjectClass: inetOrgPerson\nuid: {0}\ncn: {0}\nsn: {0}\nuserPassword: {2}\n\n", uid, ou,
      password);
}

// The groupOfNames class requires at least one member, so the list must not be empty. Members are
// names under kPeople, not full DNs.
std::string group(const std::string& cn, std::initializer_list<const char*> members) {
  std::string out = fmt::format("dn: cn={},{}\nobjectClass: groupOfNames\ncn: {}\n", cn, kGroups, cn);
  for (const char* m : members) out += fmt::format("member: uid={},{}\n", m, kPeople);
  return out + "\n";
}

// Parents are listed before the entries below them, the order in which slapadd expects them.
std::string directory() {
  std::string ldif = fmt::format(
      "dn: {0}\nobjectClass: dcObject\nobjectClass: organization\ndc: example\no: Example\n\n"
      "dn: {1}\nobjectClass: organizationalUnit\nou: people\n\n"
      "dn: ou=contractors,{1}\nobjectClass: organizationalUnit\nou: contractors\n\n"
      "dn: {2}\nobjectClass: organizationalUnit\nou: groups\n\n"
      "dn: {3}\nobjectClass: person\ncn: svc\nsn: svc\nuserPassword: {4}\n\n",
      kSuffix, kPeople, kGroups, kServiceDN, kServicePassword);
  ldif += person("alice", kPeople, "alice-pw");
  ldif += person("bob", kPeople, "bob-pw");
  ldif += person("carol", kPeople, "carol-pw");
  ldif += person("twin", kPeople, "twin-pw");
  ldif += person("twin", std::string("ou=contractors,") + kPeople, "twin-pw");
  ldif += group("devs", {"alice"});
  ldif += group("ops", {"bob"});
  ldif += group("devs-too", {"bob"});
  ldif += group("admins", {"alice"});
  return ldif;
}

// Runs a program to its end with its output in `log`; its exit status.
int run(const std::vector<std::string>& argv, const std::string& log) {
  testsupport::ChildSpec spec;
  spec.argv = argv;
  // Both streams append to one file, so the log keeps the output of earlier runs for the error
  // texts in start().
  spec.out = spec.err = testsupport::openOutputFile(log, /*append=*/true);
  testsupport::ChildProcess child(spec);
  ::close(spec.out);
  return child.wait();
}

}  // namespace

int closedPort() { return freePort(); }

Slapd::Slapd() {
  // The child must not be left running after a failure, because ok() looks at the child and not at
  // the error text.
  if (Error err = start()) {
    error_ = err.str();
    stop();
  }
}

Slapd::~Slapd() {
  // Stops the server before the members are destroyed, while its scratch directory still exists.
  stop();
  if (!error_.empty()) scratch_.keep();  // what the failed start left, to look at
}

Error Slapd::start() {
  if (!fs::exists(kSlapd) || !fs::exists(kSlapadd)) return Error::message("slapd is not installed (scripts/install-deps)");
  fs::create_directories(dir_ + "/db");
  const auto& cert = testsupport::testCertificate();
  writeFile(dir_ + "/cert.pem", cert.certificatePem);
  writeFile(dir_ + "/key.pem", cert.privateKeyPem);
  writeFile(dir_ + "/slapd.conf", config(dir_));
  writeFile(dir_ + "/data.ldif", directory());
  const std::string log = dir_ + "/slapd.log";
  if (run({kSlapadd, "-q", "-f", dir_ + "/slapd.conf", "-l", dir_ + "/data.ldif"}, log) != 0) {
    return errorf("slapadd failed: {}", readFile(log));
  }

  // Each attempt takes a new port, in case the last one was lost to another process.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = freePort();
    testsupport::ChildSpec spec;
    // -d 0 keeps it in the foreground as our child, without debug output.
    spec.argv = {kSlapd, "-f", dir_ + "/slapd.conf", "-h", fmt::format("ldap://127.0.0.1:{}/", port_), "-d", "0"};
    spec.out = spec.err = testsupport::openOutputFile(log, /*append=*/true);
    spec.dieWithParent = true;  // the server must not outlive a test process that dies abruptly
    child_ = testsupport::ChildProcess(spec);
    ::close(spec.out);
    // Waits about 10 s at most (200 rounds of 50 ms), but gives up at once when the child has
    // already ended.
    for (int i = 0; i < 200; ++i) {
      if (accepts(port_)) return {};
      if (child_.wait(0ms)) break;
      std::this_thread::sleep_for(50ms);
    }
    // Ends a child that still runs but did not accept in time, before the next attempt replaces
    // it.
    stop();
  }
  return errorf("slapd did not start: {}", readFile(log));
}

void Slapd::stop() {
  // Makes repeated calls harmless: a failed start can come here from start(), the constructor and
  // the destructor.
  if (!child_.running()) return;
  child_.signal(SIGTERM);
  if (!child_.wait(5s)) child_.kill(SIGKILL);
}

meta::ldap::LDAPServerConfig Slapd::server(std::string security) const {
  meta::ldap::LDAPServerConfig s;
  s.Host = "127.0.0.1";
  s.Port = port_;
  s.Security = std::move(security);
  s.BindDN = kServiceDN;
  s.BindPassword = kServicePassword;
  s.SearchBaseDNs = {kPeople};
  // %s stands for a login name here, for the user's full DN in the membership filter and for a
  // group's cn in the group filter.
  s.SearchFilter = "(&(objectClass=inetOrgPerson)(uid=%s))";
  s.GroupSearchBaseDNs = {kGroups};
  s.GroupMembershipSearchFilter = "(&(objectClass=groupOfNames)(member=%s))";
  s.GroupAttribute = "cn";
  s.GroupSearchFilter = "(&(objectClass=groupOfNames)(cn=%s))";
  s.GroupMemberAttribute = "member";
  s.AdminGroups = {"admins"};
  s.GroupMappings = {{"devs", "developer"}, {"ops", "operator"}, {"devs-too", "developer"}};
  return s;
}

}  // namespace korvand::tests::ldap
