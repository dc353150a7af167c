// The type bytes of RPC frames. A request kind's constant ends in
// "RequestMessage", its reply's in "ResponseMessage"; a reply's byte is its
// request's plus one. Bytes 0, 9 to 12, 76 to 79 and 84 to 255 name nothing.
// Most kinds are exchanged among data nodes only; they are listed so that the
// numbers stay reserved and readable in logs.
#pragma once

#include <cstdint>

namespace korvand::rpc {

using MessageType = uint8_t;

// These numbers travel between nodes, so changing one breaks communication with any node still
// using the old value. MessageType is a plain alias of uint8_t: the compiler accepts any byte in
// its place, and a stream prints it as a character unless it is converted to int first.
inline constexpr MessageType WriteShardRequestMessage = 1;
inline constexpr MessageType WriteShardResponseMessage = 2;
inline constexpr MessageType ExecuteStatementRequestMessage = 3;
// Has the same value as MuxHeader. A header byte and a type byte can be told apart only by where
// they are read, not by their value.
inline constexpr MessageType ExecuteStatementResponseMessage = 4;
inline constexpr MessageType CreateIteratorRequestMessage = 5;
inline constexpr MessageType CreateIteratorResponseMessage = 6;
inline constexpr MessageType FieldDimensionsRequestMessage = 7;
inline constexpr MessageType FieldDimensionsResponseMessage = 8;
// The values are not contiguous: 8 is followed by 13 here, and 75 by 80 further down. A table
// indexed by the type byte has to allow for the holes.
inline constexpr MessageType ExpandSourcesRequestMessage = 13;
inline constexpr MessageType ExpandSourcesResponseMessage = 14;
inline constexpr MessageType DownloadShardSnapshotRequestMessage = 15;
inline constexpr MessageType DownloadShardSnapshotResponseMessage = 16;
inline constexpr MessageType CopyShardRequestMessage = 17;
inline constexpr MessageType CopyShardResponseMessage = 18;
inline constexpr MessageType ShardStatusRequestMessage = 19;
inline constexpr MessageType ShardStatusResponseMessage = 20;
inline constexpr MessageType JoinClusterRequestMessage = 21;
inline constexpr MessageType JoinClusterResponseMessage = 22;
inline constexpr MessageType CreateShardSnapshotRequestMessage = 23;
inline constexpr MessageType CreateShardSnapshotResponseMessage = 24;
inline constexpr MessageType DeleteShardSnapshotRequestMessage = 25;
inline constexpr MessageType DeleteShardSnapshotResponseMessage = 26;
// The request record for this kind encodes to zero bytes, so the type byte alone says what is
// asked.
inline constexpr MessageType CopyShardStatusRequestMessage = 27;
inline constexpr MessageType CopyShardStatusResponseMessage = 28;
inline constexpr MessageType RemoveShardRequestMessage = 29;
inline constexpr MessageType RemoveShardResponseMessage = 30;
// The request for this kind is refused at encoding when its source or dest is empty, with the
// source checked first.
inline constexpr MessageType KillCopyShardRequestMessage = 31;
inline constexpr MessageType KillCopyShardResponseMessage = 32;
inline constexpr MessageType LeaveClusterRequestMessage = 33;
inline constexpr MessageType LeaveClusterResponseMessage = 34;
inline constexpr MessageType ShowQueriesRequestMessage = 35;
inline constexpr MessageType ShowQueriesResponseMessage = 36;
inline constexpr MessageType KillQueryRequestMessage = 37;
inline constexpr MessageType KillQueryResponseMessage = 38;
inline constexpr MessageType RestoreShardRequestMessage = 39;
inline constexpr MessageType RestoreShardResponseMessage = 40;
inline constexpr MessageType ShowMeasurementsRequestMessage = 41;
inline constexpr MessageType ShowMeasurementsResponseMessage = 42;
inline constexpr MessageType ShowTagValuesRequestMessage = 43;
inline constexpr MessageType ShowTagValuesResponseMessage = 44;
inline constexpr MessageType MapTypeRequestMessage = 45;
inline constexpr MessageType MapTypeResponseMessage = 46;
inline constexpr MessageType SyncShardRequestMessage = 47;
inline constexpr MessageType SyncShardResponseMessage = 48;
inline constexpr MessageType DownloadShardChangesRequestMessage = 49;
inline constexpr MessageType DownloadShardChangesResponseMessage = 50;
inline constexpr MessageType DownloadShardDigestRequestMessage = 51;
inline constexpr MessageType DownloadShardDigestResponseMessage = 52;
inline constexpr MessageType ListShardsRequestMessage = 53;
inline constexpr MessageType ListShardsResponseMessage = 54;
inline constexpr MessageType IteratorCostRequestMessage = 55;
inline constexpr MessageType IteratorCostResponseMessage = 56;
inline constexpr MessageType ShowTagKeysRequestMessage = 57;
inline constexpr MessageType ShowTagKeysResponseMessage = 58;
inline constexpr MessageType AEStatusRequestMessage = 59;
inline constexpr MessageType AEStatusResponseMessage = 60;
inline constexpr MessageType CardinalitySketchesRequestMessage = 61;
inline constexpr MessageType CardinalitySketchesResponseMessage = 62;
// Both the request and the reply of this kind have empty bodies. The reply byte is therefore the
// whole answer and has no room for an error text.
inline constexpr MessageType LDAPCachePurgeRequestMessage = 63;
inline constexpr MessageType LDAPCachePurgeResponseMessage = 64;
inline constexpr MessageType QueueShardRepairRequestMessage = 65;
inline constexpr MessageType QueueShardRepairResponseMessage = 66;
inline constexpr MessageType ImportShardDataRequestMessage = 67;
inline constexpr MessageType ImportShardDataResponseMessage = 68;
inline constexpr MessageType CancelShardRepairRequestMessage = 69;
inline constexpr MessageType CancelShardRepairResponseMessage = 70;
// Cache additions are broadcast and never answered: no reply constant.
inline constexpr MessageType LDAPCacheAddUserRequestMessage = 71;
// Up to 70 the requests are odd and the replies even. The single number 71 turns this round: from
// here on requests are even (72, 74, 80, 82) and replies odd. Parity therefore does not tell a
// request from a reply.
inline constexpr MessageType LDAPCacheWarmRequestMessage = 72;
// Unlike the purge reply, the record for this one carries an error, which is absent on success.
inline constexpr MessageType LDAPCacheWarmResponseMessage = 73;
inline constexpr MessageType ListShardMappabilityRequestMessage = 74;
inline constexpr MessageType ListShardMappabilityResponseMessage = 75;
// The step from 75 to 80 keeps requests even, so 80 and 81 still form a pair.
inline constexpr MessageType StoreReadFilterRequestMessage = 80;
inline constexpr MessageType StoreReadFilterResponseMessage = 81;
inline constexpr MessageType StoreReadGroupRequestMessage = 82;
// The highest number in use. A new kind with a reply needs two neighbouring free values, for
// example 84 and 85, to keep the rule that a reply is its request plus one.
inline constexpr MessageType StoreReadGroupResponseMessage = 83;

// Header bytes of the shared cluster port: a multiplexed session of pooled
// calls, and a single-use connection of raw frames.
inline constexpr uint8_t MuxHeader = 4;
// Equal to CreateIteratorRequestMessage, which is harmless only as long as the header is read
// before any frame and never handed to code that expects a type byte.
inline constexpr uint8_t MuxHeaderRaw = 5;

}  // namespace korvand::rpc
