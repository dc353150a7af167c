// Snapshot and command records of the cluster state's parts. Included only by
// .cpp files of this package: it pulls in the generated schema.
#pragma once

#include <google/protobuf/repeated_ptr_field.h>

#include "meta/data.h"
#include "meta/internal/meta.pb.h"

namespace korvand::meta {

using ScopedPermissionRecords = google::protobuf::RepeatedPtrField<pinternal::ScopedPermission>;

// One record per resource, empty sets included, values ascending.
void marshalPermissions(const ScopedPermissions& permissions, ScopedPermissionRecords& out);
// Adds the records' values to `permissions`; repeated resources merge.
void unmarshalPermissions(const ScopedPermissionRecords& records, ScopedPermissions& permissions);

void marshalSelector(const Selector& selector, pinternal::SeriesSelector& out);
Selector unmarshalSelector(const pinternal::SeriesSelector& record);

void marshalNode(const NodeInfo& node, pinternal::NodeInfo& out);
NodeInfo unmarshalNode(const pinternal::NodeInfo& record);
void marshalRole(const RoleInfo& role, pinternal::RoleInfo& out);
RoleInfo unmarshalRole(const pinternal::RoleInfo& record);
void marshalUser(const UserInfo& user, pinternal::UserInfo& out);
UserInfo unmarshalUser(const pinternal::UserInfo& record);
void marshalGrant(const Grant& grant, pinternal::Grant& out);
Grant unmarshalGrant(const pinternal::Grant& record);
void marshalRestriction(const Restriction& restriction, pinternal::Restriction& out);
Restriction unmarshalRestriction(const pinternal::Restriction& record);

}  // namespace korvand::meta
