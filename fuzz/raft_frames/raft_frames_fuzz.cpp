// Frames from peers reach the Raft message decoder before anything else:
// every input must either be refused cleanly or decode into a message that
// encodes back to a frame of the same length that reads back exactly. Inputs are read two ways. The first
// byte's low bit picks raw mode (the rest is one frame as received);
// otherwise the rest describes a well-formed message of every kind, which
// is encoded, then damaged at a chosen place the way a hostile peer would
// (a length or count rewritten, bytes cut or added), so that mutations keep
// reaching the deep paths of each message kind.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "meta/consensus/codec.h"

using namespace korvand::meta::consensus;

namespace {

struct Input {
  std::string_view in;
  uint64_t take(int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes && !in.empty(); ++i) {
      v |= uint64_t{static_cast<unsigned char>(in[0])} << (8 * i);
      in.remove_prefix(1);
    }
    return v;
  }
  std::string text(size_t max) {
    size_t wanted = take(1) % (max + 1);  // before in.size(): take consumes a byte
    size_t n = std::min<size_t>(wanted, in.size());
    std::string s(in.substr(0, n));
    in.remove_prefix(n);
    return s;
  }
};

void checkFrame(std::string_view frame) {
  raft_message out;
  if (decodeRaftMessage(frame, out)) return;
  // Flags read as any non-zero byte, so a frame re-encodes to one of the
  // same length, which then reads back to itself exactly.
  std::string again = encodeRaftMessage(out);
  FUZZ_CHECK(again.size() == frame.size());
  raft_message second;
  FUZZ_CHECK(!decodeRaftMessage(again, second));
  FUZZ_CHECK(encodeRaftMessage(second) == again);
  releaseRaftMessage(second);
  if (out.type == RAFT_IO_APPEND_ENTRIES) {
    size_t total = 0;
    for (unsigned i = 0; i < out.append_entries.n_entries; ++i) total += out.append_entries.entries[i].buf.len;
    FUZZ_CHECK(total <= frame.size());
  }
  releaseRaftMessage(out);
}

std::string wellFormed(Input& input) {
  raft_message m{};
  m.type = static_cast<unsigned short>(1 + input.take(1) % 6);
  std::vector<std::string> bodies;
  std::vector<raft_entry> entries;
  std::string data;
  bool conf = false;
  switch (m.type) {
    case RAFT_IO_REQUEST_VOTE:
      m.request_vote = {input.take(8), input.take(8), input.take(8), input.take(8), input.take(1) % 2 == 1,
                        input.take(1) % 2 == 1};
      break;
    case RAFT_IO_REQUEST_VOTE_RESULT:
      m.request_vote_result = {input.take(8), input.take(1) % 2 == 1,
                               static_cast<raft_tribool>(input.take(1) % 3)};
      break;
    case RAFT_IO_APPEND_ENTRIES: {
      m.append_entries = {input.take(8), input.take(8), input.take(8), input.take(8), nullptr, 0};
      size_t n = input.take(1) % 8;
      for (size_t i = 0; i < n; ++i) bodies.push_back(input.text(64));
      for (size_t i = 0; i < n; ++i) {
        raft_entry e{};
        e.term = input.take(8);
        e.type = static_cast<unsigned short>(1 + input.take(1) % 3);
        e.buf = {bodies[i].data(), bodies[i].size()};
        entries.push_back(e);
      }
      m.append_entries.entries = entries.data();
      m.append_entries.n_entries = static_cast<unsigned>(n);
      break;
    }
    case RAFT_IO_APPEND_ENTRIES_RESULT:
      m.append_entries_result = {input.take(8), input.take(8), input.take(8)};
      break;
    case RAFT_IO_INSTALL_SNAPSHOT: {
      auto& p = m.install_snapshot;
      p.term = input.take(8), p.last_index = input.take(8), p.last_term = input.take(8), p.conf_index = input.take(8);
      raft_configuration_init(&p.conf);
      conf = true;
      size_t n = input.take(1) % 5;
      for (size_t i = 0; i < n; ++i) {
        std::string address = "10.0.0." + std::to_string(i + 1) + ":" + input.text(5);
        raft_configuration_add(&p.conf, i + 1, address.c_str(), static_cast<int>(input.take(1) % 3));
      }
      data = input.text(255);
      p.data = {data.data(), data.size()};
      break;
    }
    case RAFT_IO_TIMEOUT_NOW:
      m.timeout_now = {input.take(8), input.take(8), input.take(8)};
      break;
  }
  std::string frame = encodeRaftMessage(m);
  if (conf) raft_configuration_close(&m.install_snapshot.conf);
  return frame;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size == 0) return 0;
  Input input{std::string_view(reinterpret_cast<const char*>(bytes) + 1, size - 1)};
  if (bytes[0] & 1) {
    checkFrame(input.in);
    return 0;
  }
  std::string frame = wellFormed(input);
  checkFrame(frame);  // a message as a peer encodes it decodes back whole
  // Damage: rewrite up to 8 bytes at a chosen place with chosen values (a
  // length, a count), then cut or extend the end.
  if (!input.in.empty() && !frame.empty()) {
    size_t at = input.take(2) % frame.size();
    int width = static_cast<int>(1 + input.take(1) % 8);
    uint64_t value = input.take(8);
    for (int i = 0; i < width && at + i < frame.size(); ++i) frame[at + i] = static_cast<char>(value >> (8 * i));
    int64_t resize = static_cast<int8_t>(input.take(1));
    if (resize < 0) frame.resize(frame.size() - std::min<size_t>(frame.size(), -resize));
    else frame.append(static_cast<size_t>(resize), 'z');
    checkFrame(frame);
  }
  return 0;
}
