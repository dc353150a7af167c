// The store's fine-grained access rules (grants and restrictions) and the
// LDAP settings kept in the metadata. Only the state machine numbers a new
// rule, so a create or update finds the stored record again after its
// command was applied here.
#include "meta/data_codec.h"
#include "meta/internal/meta.pb.h"
#include "meta/ldap/config.h"
#include "meta/ldap/service.h"
#include "meta/store/published.h"
#include "meta/store/store.h"

namespace korvand::meta::store {

namespace {

using internal::CommandType;

template <typename Payload, typename Rule>
void setRule(Payload& payload, const Rule& rule) {
  marshalSelector(rule.Selector, *payload.mutable_selector());
  for (const std::string& permission : rule.Permissions) payload.add_permissions(permission);
}

template <typename Payload>
void setGrant(Payload& payload, const Grant& grant) {
  setRule(payload, grant);
  for (const FGARole& role : grant.Roles) payload.add_roles(role.Name);
  for (const FGAUser& user : grant.Users) payload.add_users(user.Name);
}

// The newest rule with `selector`: a created rule has the highest ID, so
// the walk from the end meets it first.
template <typename Rule>
const Rule* newestWithSelector(const std::vector<Rule>& rules, const Selector& selector) {
  for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
    if (SelectorMatches(it->Selector, selector)) return &*it;
  }
  return nullptr;
}

template <typename Rule>
const Rule* withID(const std::vector<Rule>& rules, uint64_t id) {
  for (const Rule& rule : rules) {
    if (rule.ID == id) return &rule;
  }
  return nullptr;
}

}  // namespace

// ---- reads ----

meta::ACL Store::acl() { return snapshot()->ACL(); }

GrantsPtr Store::grants() {
  DataPtr data = snapshot();
  return inside(data, &data->Grants.items());
}

RestrictionsPtr Store::restrictions() {
  DataPtr data = snapshot();
  return inside(data, &data->Restrictions.items());
}

// ---- grants ----

Result<Grant> Store::createGrant(const Grant& grant) {
  pinternal::CreateGrantCommand payload;
  setGrant(payload, grant);
  if (Error err = submit(CommandType::CreateGrantCommand, std::nullopt, payload)) return fail(err);
  beforeReadBack();
  DataPtr data = snapshot();
  const Grant* stored = newestWithSelector(data->Grants.items(), grant.Selector);
  if (!stored) return fail(Error::message("grant created but not found.  this error should never happen"));
  return *stored;
}

Result<Grant> Store::updateGrant(const Grant& grant) {
  pinternal::UpdateGrantCommand payload;
  payload.set_id(grant.ID);
  setGrant(payload, grant);
  if (Error err = submit(CommandType::UpdateGrantCommand, std::nullopt, payload)) return fail(err);
  beforeReadBack();
  DataPtr data = snapshot();
  const Grant* stored = withID(data->Grants.items(), grant.ID);
  if (!stored) return fail(Error::message("grant updated but not found.  this error should never happen"));
  return *stored;
}

Error Store::deleteGrant(uint64_t id) {
  pinternal::DeleteGrantCommand payload;
  payload.set_id(id);
  return submit(CommandType::DeleteGrantCommand, std::nullopt, payload);
}

// ---- restrictions ----

Result<Restriction> Store::createRestriction(const Restriction& restriction) {
  pinternal::CreateRestrictionCommand payload;
  setRule(payload, restriction);
  if (Error err = submit(CommandType::CreateRestrictionCommand, std::nullopt, payload)) return fail(err);
  beforeReadBack();
  DataPtr data = snapshot();
  const Restriction* stored = newestWithSelector(data->Restrictions.items(), restriction.Selector);
  if (!stored) return fail(Error::message("restriction created but not found.  this error should never happen"));
  return *stored;
}

Result<Restriction> Store::updateRestriction(const Restriction& restriction) {
  pinternal::UpdateRestrictionCommand payload;
  payload.set_id(restriction.ID);
  setRule(payload, restriction);
  if (Error err = submit(CommandType::UpdateRestrictionCommand, std::nullopt, payload)) return fail(err);
  beforeReadBack();
  DataPtr data = snapshot();
  const Restriction* stored = withID(data->Restrictions.items(), restriction.ID);
  if (!stored) return fail(Error::message("restriction updated but not found.  this error should never happen"));
  return *stored;
}

Error Store::deleteRestriction(uint64_t id) {
  pinternal::DeleteRestrictionCommand payload;
  payload.set_id(id);
  return submit(CommandType::DeleteRestrictionCommand, std::nullopt, payload);
}

// ---- the stored LDAP settings ----

Result<std::string> Store::getLDAPConfig() {
  if (ldapService_ == nullptr) {
    return fail(Error::message("cannot get LDAP config if meta.ldap-allowed config is false"));
  }
  return snapshot()->LDAPConfigTOML;
}

// The text is stored as given, comments and layout included; every node's
// service takes the decoded form as that node applies the command.
Error Store::setLDAPConfig(const std::string& toml) {
  if (ldapService_ == nullptr) {
    return Error::message("cannot set LDAP config if meta.ldap-allowed config is false");
  }
  auto config = ldap::LDAPConfigFromTOML(toml);
  if (!config) return config.error();
  pinternal::SetLDAPConfigCommand payload;
  payload.mutable_config()->set_toml(toml);
  return submit(CommandType::SetLDAPConfigCommand, std::nullopt, payload);
}

// Followers, a restored backup and a restart all reach their settings this
// way, at the moment their state does: none waits for a meta client's
// refresh, and no older copy can overwrite newer settings.
void Store::followLDAPSettings(const Data& before, const Data& after) {
  if (ldapService_ == nullptr || before.LDAPConfigTOML == after.LDAPConfigTOML) return;
  auto config = ldap::LDAPConfigFromTOML(after.LDAPConfigTOML);
  // Text that does not decode was refused before it was stored; should it
  // appear, the previous settings stay rather than LDAP being switched off.
  if (!config) return;
  ldapService_->SetConfig(std::move(*config));
}

}  // namespace korvand::meta::store
