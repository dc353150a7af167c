/*
 * Turns libraft messages into flat byte frames for the wire and back. A frame is one type byte
 * followed by that type's fields in a fixed order, so the encode and decode cases for a type have
 * to change together. Encoding appends to a growing string, while decoding reads the fields off
 * the front of the frame and checks lengths before it allocates. A decoded message owns copies of
 * its variable-length data, taken from libraft's allocator, and goes back through
 * releaseRaftMessage.
 */
#include "meta/consensus/codec.h"

#include "meta/consensus/bytes.h"

#include <cstring>

namespace korvand::meta::consensus {
namespace {

// Stands for every decoding failure, including an allocation that returns null.
inline const ErrorDef ErrMalformed{"malformed raft message"};

// term, type, length
constexpr uint64_t kEntryHeaderSize = 8 + 1 + 8;
// id, role, address length (the address follows)
constexpr uint64_t kServerHeaderSize = 8 + 1 + 2;

bool validEntryType(uint64_t type) { return type == RAFT_COMMAND || type == RAFT_BARRIER || type == RAFT_CHANGE; }

// Each integer method keeps only the low bytes of its value, in little-endian order.
struct Writer {
  std::string out;
  void u8(uint64_t v) { appendLE(out, v, 1); }
  void u16(uint64_t v) { appendLE(out, v, 2); }
  void u32(uint64_t v) { appendLE(out, v, 4); }
  void u64(uint64_t v) { appendLE(out, v, 8); }
  void bytes(const void* p, size_t len) { out.append(static_cast<const char*>(p), len); }
};

// A short read returns zero and leaves ok false for good, so a case can read several fields and
// test ok once afterwards.
struct Reader : LEReader {
  uint64_t u8() { return u(1); }
  uint64_t u16() { return u(2); }
  uint64_t u32() { return u(4); }
  uint64_t u64() { return u(8); }
};

}  // namespace

std::string encodeRaftMessage(const raft_message& m) {
  Writer w;
  w.u8(m.type);
  switch (m.type) {
    case RAFT_IO_REQUEST_VOTE: {
      const auto& p = m.request_vote;
      // The comma operator evaluates left to right, which fixes the field order on the wire.
      w.u64(p.term), w.u64(p.candidate_id), w.u64(p.last_log_index), w.u64(p.last_log_term);
      w.u8(p.disrupt_leader), w.u8(p.pre_vote);
      break;
    }
    case RAFT_IO_REQUEST_VOTE_RESULT: {
      const auto& p = m.request_vote_result;
      w.u64(p.term), w.u8(p.vote_granted), w.u8(p.pre_vote);
      break;
    }
    case RAFT_IO_APPEND_ENTRIES: {
      const auto& p = m.append_entries;
      w.u64(p.term), w.u64(p.prev_log_index), w.u64(p.prev_log_term), w.u64(p.leader_commit);
      w.u32(p.n_entries);
      for (unsigned i = 0; i < p.n_entries; ++i) {
        w.u64(p.entries[i].term), w.u8(p.entries[i].type), w.u64(p.entries[i].buf.len);
      }
      // Bodies come after all the headers, so the decoder can check every length before it copies
      // them as one block. Bodies of 5 and 3 bytes give 34 bytes of headers, then 8 of data.
      for (unsigned i = 0; i < p.n_entries; ++i) w.bytes(p.entries[i].buf.base, p.entries[i].buf.len);
      break;
    }
    case RAFT_IO_APPEND_ENTRIES_RESULT: {
      const auto& p = m.append_entries_result;
      w.u64(p.term), w.u64(p.rejected), w.u64(p.last_log_index);
      break;
    }
    case RAFT_IO_INSTALL_SNAPSHOT: {
      const auto& p = m.install_snapshot;
      w.u64(p.term), w.u64(p.last_index), w.u64(p.last_term), w.u64(p.conf_index);
      w.u32(p.conf.n);
      for (unsigned i = 0; i < p.conf.n; ++i) {
        const raft_server& s = p.conf.servers[i];
        size_t len = std::strlen(s.address);
        // The terminating zero is not sent; the decoder restores it by going through std::string.
        w.u64(s.id), w.u8(static_cast<uint64_t>(s.role)), w.u16(len), w.bytes(s.address, len);
      }
      w.u64(p.data.len);
      w.bytes(p.data.base, p.data.len);
      break;
    }
    case RAFT_IO_TIMEOUT_NOW: {
      const auto& p = m.timeout_now;
      w.u64(p.term), w.u64(p.last_log_index), w.u64(p.last_log_term);
      break;
    }
  }
  // A member is not moved implicitly on return, so without the move the whole frame would be
  // copied.
  return std::move(w.out);
}

// On success the caller owns what m points to, and the frame may go away. On an error everything
// allocated here has already been freed.
Error decodeRaftMessage(std::string_view frame, raft_message& m) {
  Reader r{{frame}};
  // Zeroed pointers and counts let releaseRaftMessage run on a message that was only partly filled
  // in.
  std::memset(&m, 0, sizeof m);
  m.type = static_cast<unsigned short>(r.u8());
  switch (m.type) {
    case RAFT_IO_REQUEST_VOTE: {
      auto& p = m.request_vote;
      p.term = r.u64(), p.candidate_id = r.u64(), p.last_log_index = r.u64(), p.last_log_term = r.u64();
      p.disrupt_leader = r.u8() != 0, p.pre_vote = r.u8() != 0;
      break;
    }
    case RAFT_IO_REQUEST_VOTE_RESULT: {
      auto& p = m.request_vote_result;
      p.term = r.u64(), p.vote_granted = r.u8() != 0;
      uint64_t pre = r.u8();
      // This field has three values, so it is range-checked rather than reduced to a bool.
      if (pre > raft_tribool_false) return ErrMalformed;
      p.pre_vote = static_cast<raft_tribool>(pre);
      break;
    }
    case RAFT_IO_APPEND_ENTRIES: {
      auto& p = m.append_entries;
      p.term = r.u64(), p.prev_log_index = r.u64(), p.prev_log_term = r.u64(), p.leader_commit = r.u64();
      uint64_t n = r.u32();
      // Bound the count by the headers that fit before allocating.
      if (!r.ok || n > r.in.size() / kEntryHeaderSize) return ErrMalformed;
      // Without entries the pointer stays null and nothing is allocated; the check at the end
      // still rejects leftover bytes.
      if (n == 0) break;
      auto* entries = static_cast<raft_entry*>(raft_calloc(n, sizeof(raft_entry)));
      if (!entries) return ErrMalformed;
      // The bodies follow the headers: each length is checked against what
      // is left of the frame after the bodies before it, so no sum can wrap.
      uint64_t total = 0;
      for (uint64_t i = 0; r.ok && i < n; ++i) {
        entries[i].term = r.u64();
        uint64_t type = r.u8();
        entries[i].type = static_cast<unsigned short>(type);
        entries[i].buf.len = r.u64();
        // With two entries and 10 body bytes, 27 bytes remain after the first header and 17 are
        // held back for the second, so the first length may be at most 10. If it is 6, the second
        // may be at most 4.
        uint64_t headersLeft = (n - i - 1) * kEntryHeaderSize;
        if (!r.ok || !validEntryType(type) || r.in.size() < headersLeft ||
            entries[i].buf.len > r.in.size() - headersLeft - total) {
          r.ok = false;
          break;
        }
        total += entries[i].buf.len;
      }
      // The lengths must use up the frame exactly. The array is freed here because m does not
      // point to it yet.
      if (!r.ok || total != r.in.size()) {
        raft_free(entries);
        return ErrMalformed;
      }
      // One block holds all the bodies. Asking for at least one byte keeps a null result meaning
      // failure even when every body is empty.
      void* batch = raft_malloc(total > 0 ? total : 1);
      if (!batch) {
        raft_free(entries);
        return ErrMalformed;
      }
      std::memcpy(batch, r.in.data(), total);
      r.in.remove_prefix(total);
      char* cursor = static_cast<char*>(batch);
      for (uint64_t i = 0; i < n; ++i) {
        entries[i].buf.base = cursor;
        // Every entry shares the same batch pointer, so it must be freed once, not per entry.
        entries[i].batch = batch;
        cursor += entries[i].buf.len;
      }
      p.entries = entries;
      p.n_entries = static_cast<unsigned>(n);
      break;
    }
    case RAFT_IO_APPEND_ENTRIES_RESULT: {
      auto& p = m.append_entries_result;
      p.term = r.u64(), p.rejected = r.u64(), p.last_log_index = r.u64();
      break;
    }
    case RAFT_IO_INSTALL_SNAPSHOT: {
      auto& p = m.install_snapshot;
      p.term = r.u64(), p.last_index = r.u64(), p.last_term = r.u64(), p.conf_index = r.u64();
      uint64_t n = r.u32();
      raft_configuration_init(&p.conf);
      // Fails through ok instead of returning, so that the configuration is closed on the shared
      // error path below.
      if (n > r.in.size() / kServerHeaderSize) r.ok = false;
      for (uint64_t i = 0; r.ok && i < n; ++i) {
        uint64_t id = r.u64();
        uint64_t role = r.u8();
        std::string_view address = r.take(r.u16());
        // An address is a C string to the library: an embedded zero would
        // make it name another server than the one the bytes spell.
        if (!r.ok || id == 0 || role > RAFT_SPARE || address.empty() ||
            address.find('\0') != std::string_view::npos ||
            raft_configuration_add(&p.conf, id, std::string(address).c_str(), static_cast<int>(role)) != 0) {
          r.ok = false;
          break;
        }
      }
      uint64_t len = r.u64();
      if (!r.ok || len != r.in.size()) {
        raft_configuration_close(&p.conf);
        return ErrMalformed;
      }
      p.data.base = raft_malloc(len > 0 ? len : 1);
      if (!p.data.base) {
        raft_configuration_close(&p.conf);
        return ErrMalformed;
      }
      std::memcpy(p.data.base, r.in.data(), len);
      p.data.len = len;
      // Emptying the reader is what lets the final leftover check pass.
      r.in.remove_prefix(len);
      break;
    }
    case RAFT_IO_TIMEOUT_NOW: {
      auto& p = m.timeout_now;
      p.term = r.u64(), p.last_log_index = r.u64(), p.last_log_term = r.u64();
      break;
    }
    default:
      return ErrMalformed;
  }
  // Catches short frames and trailing bytes for the types made only of fixed fields.
  if (!r.ok || !r.in.empty()) {
    releaseRaftMessage(m);
    return ErrMalformed;
  }
  return {};
}

// Expects the layout the decoder builds, with one batch behind all entries. Clearing the entry
// count makes a second call on an append message do nothing.
void releaseRaftMessage(raft_message& m) {
  if (m.type == RAFT_IO_APPEND_ENTRIES && m.append_entries.n_entries > 0) {
    raft_free(m.append_entries.entries[0].batch);
    raft_free(m.append_entries.entries);
    m.append_entries.entries = nullptr;
    m.append_entries.n_entries = 0;
  } else if (m.type == RAFT_IO_INSTALL_SNAPSHOT) {
    raft_configuration_close(&m.install_snapshot.conf);
    raft_free(m.install_snapshot.data.base);
    m.install_snapshot.data.base = nullptr;
  }
}

}  // namespace korvand::meta::consensus
