// The connection seam on the system's LDAP client library. Each connection
// has its own handle and its own TLS context, so the settings of one server
// never leak into another's connection.
#include <sys/time.h>

#include <ldap.h>

#include <fmt/core.h>

#include "meta/ldap/directory.h"

namespace korvand::meta::ldap {
namespace {

// A "no such object" answer becomes the bare ErrNoSuchObject, so callers can tell it apart, and
// its diagnostic is dropped. Any other code becomes text, so code 49 with the diagnostic "bad"
// reads "ldap: result code 49 (Invalid credentials): bad".
Error resultError(int code, const char* diagnostic = nullptr) {
  if (code == kResultNoSuchObject) return ErrNoSuchObject;
  std::string text = fmt::format("ldap: result code {} ({})", code, ldap_err2string(code));
  if (diagnostic != nullptr && diagnostic[0] != '\0') text += fmt::format(": {}", diagnostic);
  return Error::message(std::move(text));
}

// The diagnostic message the handle holds after a failed call, if any.
Error handleError(LDAP* ld, int code) {
  // The library hands out an allocated copy, which resultError copies into the error before it is
  // freed. Without a message the pointer stays null and the text ends after the code.
  char* diagnostic = nullptr;
  ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diagnostic);
  Error err = resultError(code, diagnostic);
  ldap_memfree(diagnostic);
  return err;
}

// Freeing the head of an answer frees the whole chain of messages, so the pointers found while
// walking it must not be freed or kept.
struct MessageDeleter {
  void operator()(LDAPMessage* m) const { ldap_msgfree(m); }
};
using MessagePtr = std::unique_ptr<LDAPMessage, MessageDeleter>;

// Frees the null-terminated array together with each control in it.
struct ControlsDeleter {
  void operator()(LDAPControl** c) const { ldap_controls_free(c); }
};
using ControlsPtr = std::unique_ptr<LDAPControl*, ControlsDeleter>;

timeval seconds(int s) { return timeval{s, 0}; }

// The library copies the value, so callers may pass the address of a local variable. `what` names
// the option in the error text.
Error setOption(LDAP* ld, int option, const void* value, std::string_view what) {
  int rc = ldap_set_option(ld, option, value);
  if (rc != LDAP_OPT_SUCCESS) return errorf("ldap: cannot set {}: {}", what, ldap_err2string(rc));
  return {};
}

// Owns the handle from construction on. The order of calls is configure, connect, startTLS if
// wanted, and then Bind and the searches.
class LibLDAPConn final : public Conn {
 public:
  explicit LibLDAPConn(LDAP* ld) : ld_(ld) {}
  // Closes the connection and frees the handle; it also covers a handle that never got as far as
  // connecting.
  ~LibLDAPConn() override { ldap_unbind_ext_s(ld_, nullptr, nullptr); }

  // Runs before connect, because the timeouts must already hold for the first network call and
  // StartTLS needs protocol version 3.
  Error configure() {
    int version = LDAP_VERSION3;
    timeval connect = seconds(kConnectTimeoutSeconds), request = seconds(kRequestTimeoutSeconds);
    int timeLimit = kSearchTimeLimitSeconds;
    if (Error err = setOption(ld_, LDAP_OPT_PROTOCOL_VERSION, &version, "protocol version")) return err;
    if (Error err = setOption(ld_, LDAP_OPT_NETWORK_TIMEOUT, &connect, "connect timeout")) return err;
    if (Error err = setOption(ld_, LDAP_OPT_TIMEOUT, &request, "request timeout")) return err;
    if (Error err = setOption(ld_, LDAP_OPT_TIMELIMIT, &timeLimit, "time limit")) return err;
    // Referrals stay off so that the library does not follow an answer to another server.
    // LDAP_OPT_OFF is itself the pointer value to pass, not the address of a flag.
    if (Error err = setOption(ld_, LDAP_OPT_REFERRALS, LDAP_OPT_OFF, "referrals")) return err;
    return {};
  }

  // ldap_initialize only prepares the handle. Opening the socket here reports an unreachable
  // server at once instead of in the first bind or search.
  Error connect() {
    int rc = ldap_connect(ld_);
    if (rc != LDAP_SUCCESS) return handleError(ld_, rc);
    return {};
  }

  Error startTLS(const TLSClientSettings& tls) {
    // DEMAND ends the handshake when the server's certificate is absent or does not verify; NEVER
    // goes on without that check.
    int require = tls.InsecureSkipVerify ? LDAP_OPT_X_TLS_NEVER : LDAP_OPT_X_TLS_DEMAND;
    if (Error err = setOption(ld_, LDAP_OPT_X_TLS_REQUIRE_CERT, &require, "certificate check")) return err;
    // An empty path leaves the library's own setting for trusted authorities in force.
    if (!tls.CAFile.empty()) {
      if (Error err = setOption(ld_, LDAP_OPT_X_TLS_CACERTFILE, tls.CAFile.c_str(), "CA file")) return err;
    }
    // The key is read only along with a certificate; a key file configured alone has no effect.
    if (!tls.CertificateFile.empty()) {
      if (Error err = setOption(ld_, LDAP_OPT_X_TLS_CERTFILE, tls.CertificateFile.c_str(), "certificate")) return err;
      if (Error err = setOption(ld_, LDAP_OPT_X_TLS_KEYFILE, tls.KeyFile.c_str(), "key")) return err;
    }
    int client = 0;  // a fresh client context, made from the options above
    // The context is built from the options as they stand at this moment, so this call must come
    // after them and before the handshake.
    if (Error err = setOption(ld_, LDAP_OPT_X_TLS_NEWCTX, &client, "TLS context")) return err;
    int rc = ldap_start_tls_s(ld_, nullptr, nullptr);
    if (rc != LDAP_SUCCESS) return handleError(ld_, rc);
    return {};
  }

  Error Bind(std::string_view dn, std::string_view password) override {
    // The library needs a terminated string for the name, which a string_view does not promise.
    // The password travels with its length and needs no copy.
    std::string who(dn);
    berval credentials{static_cast<ber_len_t>(password.size()), const_cast<char*>(password.data())};
    int msgid = 0;
    // Success here means only that the request was sent. A wrong password shows up later, as the
    // result code that finalResult reads from the answer.
    int rc = ldap_sasl_bind(ld_, who.c_str(), LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr, &msgid);
    if (rc != LDAP_SUCCESS) return handleError(ld_, rc);
    auto result = await(msgid);
    if (!result) return result.error();
    return finalResult(result->get(), nullptr);
  }

  // Entries that arrived before a failure are not returned: a search that exceeds its size limit
  // gives just the error.
  Result<std::vector<Entry>> Search(const SearchRequest& request) override {
    std::vector<Entry> entries;
    if (Error err = searchOnce(request, nullptr, entries, nullptr)) return fail(err);
    return entries;
  }

  // Repeats the search with the cookie of the previous page until the server returns an empty one.
  // With 2500 matches and a page size of 1000 this takes three rounds, of 1000, 1000 and 500
  // entries, gathered in one vector.
  Result<std::vector<Entry>> SearchWithPaging(const SearchRequest& request, uint32_t pageSize) override {
    std::vector<Entry> entries;
    berval cookie{0, nullptr};
    std::string cookieBytes;
    for (;;) {
      LDAPControl* page = nullptr;
      // The first round has no cookie to send. The control is marked as not critical, so a server
      // without paging may ignore it and answer in full.
      int rc = ldap_create_page_control(ld_, static_cast<ber_int_t>(pageSize), cookieBytes.empty() ? nullptr : &cookie,
                                        0, &page);
      if (rc != LDAP_SUCCESS) return fail(handleError(ld_, rc));
      LDAPControl* controls[] = {page, nullptr};
      std::optional<std::string> next;
      Error err = searchOnce(request, controls, entries, &next);
      // Freed before the error is looked at, so that both ways out release it.
      ldap_control_free(page);
      if (err) return fail(err);
      // An answer without a paging control also leaves the cookie empty, which ends the loop after
      // that round.
      if (!next || next->empty()) return entries;
      cookieBytes = std::move(*next);
      // The cookie points into cookieBytes, so it is made anew after each move into that string.
      cookie = berval{static_cast<ber_len_t>(cookieBytes.size()), cookieBytes.data()};
    }
  }

 private:
  // Waits for the whole answer to `msgid`, at most the request timeout.
  Result<MessagePtr> await(int msgid) {
    timeval limit = seconds(kRequestTimeoutSeconds);
    LDAPMessage* raw = nullptr;
    int rc = ldap_result(ld_, msgid, LDAP_MSG_ALL, &limit, &raw);
    MessagePtr message(raw);
    // Zero means the time ran out. Abandoning the request makes the library discard an answer that
    // still comes in late.
    if (rc == 0) {
      ldap_abandon_ext(ld_, msgid, nullptr, nullptr);
      return fail(errorf("ldap: no answer within {}s", kRequestTimeoutSeconds));
    }
    if (rc < 0) {
      // A negative return carries no reason itself; the handle has it. LDAP_OTHER remains if even
      // that cannot be read.
      int code = LDAP_OTHER;
      ldap_get_option(ld_, LDAP_OPT_RESULT_CODE, &code);
      return fail(handleError(ld_, code));
    }
    return message;
  }

  // The result code of the answer's final message; with `next`, the
  // paging cookie the server returned (empty on the last page).
  Error finalResult(LDAPMessage* message, std::optional<std::string>* next) {
    int code = LDAP_SUCCESS;
    char* diagnostic = nullptr;
    LDAPControl** rawControls = nullptr;
    // `rc` tells whether the message could be parsed, `code` what the server decided. The last
    // argument, 0, leaves the message to its owner, the caller's MessagePtr.
    int rc = ldap_parse_result(ld_, message, &code, nullptr, &diagnostic, nullptr,
                               next != nullptr ? &rawControls : nullptr, 0);
    ControlsPtr controls(rawControls);
    std::unique_ptr<char, decltype(&ldap_memfree)> diagnosticText(diagnostic, ldap_memfree);
    if (rc != LDAP_SUCCESS) return resultError(rc);
    if (code != LDAP_SUCCESS) return resultError(code, diagnostic);
    if (next != nullptr) {
      *next = std::string();
      LDAPControl* response = ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, controls.get(), nullptr);
      if (response != nullptr) {
        ber_int_t estimate = 0;
        berval cookie{0, nullptr};
        if (ldap_parse_pageresponse_control(ld_, response, &estimate, &cookie) == LDAP_SUCCESS) {
          // The cookie is opaque and may hold zero bytes, so it is copied by length.
          if (cookie.bv_val != nullptr) *next = std::string(cookie.bv_val, cookie.bv_len);
          ber_memfree(cookie.bv_val);
        }
      }
    }
    return {};
  }

  // Appends to `out`, which lets the pages of a paged search add up. An answer without a final
  // result message is an error, even if entries came with it.
  Error searchOnce(const SearchRequest& request, LDAPControl** controls, std::vector<Entry>& out,
                   std::optional<std::string>* next) {
    std::vector<char*> attributes;
    // These pointers lead into the strings of `request`, which outlives the call. An empty list is
    // sent as null and asks for all user attributes.
    for (const std::string& a : request.Attributes) attributes.push_back(const_cast<char*>(a.c_str()));
    attributes.push_back(nullptr);
    int msgid = 0;
    timeval limit = seconds(request.TimeLimitSeconds);
    int rc = ldap_search_ext(ld_, request.BaseDN.c_str(), LDAP_SCOPE_SUBTREE, request.Filter.c_str(),
                             request.Attributes.empty() ? nullptr : attributes.data(), 0, controls, nullptr,
                             request.TimeLimitSeconds > 0 ? &limit : nullptr, request.SizeLimit, &msgid);
    if (rc != LDAP_SUCCESS) return handleError(ld_, rc);
    auto message = await(msgid);
    if (!message) return message.error();
    LDAPMessage* final = nullptr;
    for (LDAPMessage* m = ldap_first_message(ld_, message->get()); m != nullptr; m = ldap_next_message(ld_, m)) {
      int type = ldap_msgtype(m);
      // Entries are copied out, so they outlive the message. Other kinds, such as search
      // references, are passed over.
      if (type == LDAP_RES_SEARCH_ENTRY) {
        out.push_back(readEntry(m));
      } else if (type == LDAP_RES_SEARCH_RESULT) {
        final = m;
      }
    }
    if (final == nullptr) return Error::message("ldap: search answer without a result");
    return finalResult(final, next);
  }

  Entry readEntry(LDAPMessage* m) {
    Entry entry;
    if (char* dn = ldap_get_dn(ld_, m)) {
      entry.DN = dn;
      ldap_memfree(dn);
    }
    BerElement* ber = nullptr;
    // The first call allocates the cursor `ber`, and each name is a separate allocation freed at
    // the end of its round.
    for (char* name = ldap_first_attribute(ld_, m, &ber); name != nullptr; name = ldap_next_attribute(ld_, m, ber)) {
      Attribute a{name, {}};
      if (berval** values = ldap_get_values_len(ld_, m, name)) {
        // Values may be binary, so each is copied by its length rather than up to a zero byte.
        for (berval** v = values; *v != nullptr; ++v) a.Values.emplace_back((*v)->bv_val, (*v)->bv_len);
        ldap_value_free_len(values);
      }
      ldap_memfree(name);
      entry.Attributes.push_back(std::move(a));
    }
    // The 0 keeps the buffer, which belongs to the message, and frees only the cursor.
    if (ber != nullptr) ber_free(ber, 0);
    return entry;
  }

  LDAP* ld_;
};

}  // namespace

Result<ConnPtr> dialLDAP(const LDAPServerConfig& server, const TLSClientSettings* base) {
  // The address is "host:port" with nothing added around the host.
  std::string uri = fmt::format("ldap://{}:{}", server.Host, server.Port);
  LDAP* ld = nullptr;
  int rc = ldap_initialize(&ld, uri.c_str());
  if (rc != LDAP_SUCCESS || ld == nullptr) return fail(resultError(rc));
  // From here on `conn` owns the handle, so each early return below closes it.
  auto conn = std::make_unique<LibLDAPConn>(ld);
  if (Error err = conn->configure()) return fail(err);
  if (Error err = conn->connect()) return fail(err);
  if (server.Security == SecurityStartTLS || server.Security == SecurityStartTLSInsecure) {
    // A copy, because the base settings are shared while the name and the check belong to this
    // server.
    TLSClientSettings tls = base != nullptr ? *base : TLSClientSettings{};
    // The client checks the certificate against the host of the address,
    // which is this same name.
    tls.ServerName = server.Host;
    // The server's security mode overrides the base flag: a base that skips the check still gets
    // it under SecurityStartTLS.
    tls.InsecureSkipVerify = server.Security == SecurityStartTLSInsecure;
    // A failed upgrade closes the connection: `conn` is dropped on return.
    if (Error err = conn->startTLS(tls)) return fail(err);
  }
  return ConnPtr(std::move(conn));
}

}  // namespace korvand::meta::ldap
