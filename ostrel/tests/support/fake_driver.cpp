/*
 * Turns queued scripts into raw netlink traffic through two hooks that replace the socket's send
 * and receive. A send decodes and records the request, takes the next script and queues the
 * datagrams it calls for; each receive then hands out one of them. The hooks are static and find
 * their object through a single global pointer, so one driver can be active at a time. Scripts
 * have to be queued before the tool runs, because an answer is fixed at the moment of the send.
 */
#include "fake_driver.h"

#include "nl_exchange.h"

#include <netlink/errno.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>

#include <linux/genetlink.h>
#include <linux/netlink.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace ostrel_test {

namespace {

// Set by the constructor and cleared by the destructor. A second driver would take over the
// pointer, and the end of either one would clear it for both.
FakeDriver* g_current = nullptr;

// Copying instead of casting allows any alignment. The caller must make sure that four bytes exist
// at the offset.
uint32_t read_u32(const Bytes& b, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

uint16_t read_u16(const Bytes& b, size_t at) {
  uint16_t v = 0;
  std::memcpy(&v, b.data() + at, 2);
  return v;
}

void append(Bytes& out, const void* p, size_t n) {
  const size_t at = out.size();
  out.resize(at + n);
  std::memcpy(out.data() + at, p, n);
}

void pad4(Bytes& out) {
  while (out.size() % 4 != 0) out.push_back(0);
}

// One netlink message: header and payload, its length filled in.
Bytes message(uint16_t type, uint16_t flags, uint32_t seq, const Bytes& payload) {
  nlmsghdr hdr{};
  // The length leaves out the padding added at the end: a 5-byte payload gives a length of 21 in a
  // datagram of 24 bytes.
  hdr.nlmsg_len = static_cast<uint32_t>(sizeof(hdr) + payload.size());
  hdr.nlmsg_type = type;
  hdr.nlmsg_flags = flags;
  hdr.nlmsg_seq = seq;
  hdr.nlmsg_pid = 0;
  Bytes out(sizeof(hdr) + payload.size());
  std::memcpy(out.data(), &hdr, sizeof(hdr));
  std::copy(payload.begin(), payload.end(), out.begin() + sizeof(hdr));
  pad4(out);
  return out;
}

Bytes genl_reply(uint8_t cmd, bool with_data, const Bytes& data) {
  genlmsghdr genl{};
  genl.cmd = cmd;
  Bytes payload;
  append(payload, &genl, sizeof(genl));
  if (with_data) {
    nlattr attr{};
    // The attribute length covers its 4-byte header and the data but not the padding, so 9 data
    // bytes give 13 and the reader still sees exactly 9.
    attr.nla_len = static_cast<uint16_t>(sizeof(attr) + data.size());
    attr.nla_type = kRfcalAttrReply;
    append(payload, &attr, sizeof(attr));
    payload.insert(payload.end(), data.begin(), data.end());
    pad4(payload);
  }
  return payload;
}

// An error message; error 0 is an acknowledgement.
Bytes error_message(const SentRequest& request, int error) {
  Bytes payload;
  append(payload, &error, sizeof(error));
  // As in the kernel's own error messages, the error code is followed by the header of the request
  // it answers.
  payload.insert(payload.end(), request.raw.begin(), request.raw.begin() + sizeof(nlmsghdr));
  return message(NLMSG_ERROR, 0, request.seq, payload);
}

SentRequest decode(const Bytes& raw) {
  SentRequest r;
  r.raw = raw;
  // Fixed offsets: the 16-byte netlink header has type at 4, flags at 6 and sequence at 8. The
  // generic netlink header follows at 16, and the attributes start at 20.
  r.type = read_u16(raw, 4);
  r.flags = read_u16(raw, 6);
  r.seq = read_u32(raw, 8);
  r.cmd = raw[16];
  r.version = raw[17];
  size_t at = 20;
  while (at + 4 <= raw.size()) {
    const uint16_t len = read_u16(raw, at);
    const uint16_t type = read_u16(raw, at + 2);
    // A length below 4 cannot cover the attribute's own header, and 0 would keep the loop in place
    // for ever. One that runs past the end would read outside the message.
    if (len < 4 || at + len > raw.size()) break;
    r.attrs[type] = Bytes(raw.begin() + static_cast<long>(at) + 4,
                          raw.begin() + static_cast<long>(at) + len);
    // Attributes start on 4-byte boundaries, so a length of 10 moves on by 12.
    at += (len + 3u) & ~3u;
  }
  return r;
}

}  // namespace

FakeDriver::FakeDriver() {
  g_current = this;
  RfcalNlTestHooks hooks;
  hooks.send = send_hook;
  hooks.recv = recv_hook;
  rfcal_nl_set_test_hooks(hooks);
}

FakeDriver::~FakeDriver() {
  // The hooks go first, so that none is installed while the pointer is null.
  rfcal_nl_set_test_hooks({});
  g_current = nullptr;
}

void FakeDriver::answer_drv_info(Bytes info) { then({Answer::Reply, std::move(info), 0}); }

void FakeDriver::answer_rf(uint8_t id, int32_t status, const Bytes& data, Answer how) {
  then({how, rf_reply(id, status, data), 0});
}

void FakeDriver::answer(const SentRequest& request, const Script& script) {
  const uint16_t family = request.type;
  switch (script.answer) {
    case Answer::Reply:
      datagrams_.push_back(
          message(family, 0, request.seq, genl_reply(request.cmd, true, script.data)));
      datagrams_.push_back(error_message(request, 0));
      break;
    case Answer::ReplyMultipart: {
      Bytes both =
          message(family, NLM_F_MULTI, request.seq, genl_reply(request.cmd, true, script.data));
      // The done message shares the datagram with the reply. It can be appended directly because
      // message() pads its result to a multiple of four.
      const Bytes done = message(NLMSG_DONE, NLM_F_MULTI, request.seq, Bytes(4, 0));
      both.insert(both.end(), done.begin(), done.end());
      datagrams_.push_back(both);
      break;
    }
    case Answer::TwoReplies:
      datagrams_.push_back(
          message(family, 0, request.seq, genl_reply(request.cmd, true, script.data)));
      datagrams_.push_back(
          message(family, 0, request.seq, genl_reply(request.cmd, true, script.second)));
      datagrams_.push_back(error_message(request, 0));
      break;
    case Answer::ReplyWithoutAck:
      datagrams_.push_back(
          message(family, 0, request.seq, genl_reply(request.cmd, true, script.data)));
      break;
    case Answer::ReplyWithoutData:
      datagrams_.push_back(message(family, 0, request.seq, genl_reply(request.cmd, false, {})));
      datagrams_.push_back(error_message(request, 0));
      break;
    case Answer::Error:
      // The error is a negative errno such as -22; with 0 this would be an acknowledgement.
      datagrams_.push_back(error_message(request, script.error));
      break;
    case Answer::Flood:
      // Nothing clears this again, so later requests to the same driver are flooded too once the
      // queue is empty.
      flood_ = message(family, 0, request.seq, genl_reply(request.cmd, true, script.data));
      break;
    case Answer::Silence:
    case Answer::SendFails:
      break;
  }
}

int FakeDriver::send_hook(nl_sock*, nl_msg* msg) {
  FakeDriver& self = *g_current;
  const nlmsghdr* hdr = nlmsg_hdr(msg);
  const auto* begin = reinterpret_cast<const uint8_t*>(hdr);
  const SentRequest request = decode(Bytes(begin, begin + hdr->nlmsg_len));
  // Recorded before the script is looked at, so a request whose send fails is counted as well.
  self.requests_.push_back(request);
  Script script;
  // A default Script means Reply, so silence has to be set explicitly for an empty queue.
  script.answer = Answer::Silence;
  if (!self.scripts_.empty()) {
    script = self.scripts_.front();
    self.scripts_.pop_front();
  }
  if (script.answer == Answer::SendFails) return -NLE_BAD_SOCK;
  self.answer(request, script);
  return static_cast<int>(hdr->nlmsg_len);
}

int FakeDriver::recv_hook(nl_sock*, sockaddr_nl* nla, unsigned char** buf, ucred**) {
  FakeDriver& self = *g_current;
  // Receives that find nothing are counted too.
  ++self.receive_calls_;
  // A driver that stays silent looks like a receive that timed out.
  if (self.datagrams_.empty() && self.flood_.empty()) return -NLE_AGAIN;
  // Queued datagrams go before the flood, which is copied and so never runs out.
  Bytes datagram = self.flood_;
  if (!self.datagrams_.empty()) {
    datagram = self.datagrams_.front();
    self.datagrams_.pop_front();
  }
  *buf = static_cast<unsigned char*>(std::malloc(datagram.size()));
  // The buffer comes from malloc because libnl releases it with free() after parsing.
  std::memcpy(*buf, datagram.data(), datagram.size());
  // A zero port in the sender's address stands for the kernel.
  std::memset(nla, 0, sizeof(*nla));
  nla->nl_family = AF_NETLINK;
  return static_cast<int>(datagram.size());
}

Bytes rf_reply(uint8_t id, int32_t status, const Bytes& data) {
  // The data starts at byte 8: id 0x0c, status -5 and {54} give 02 0C 00 00 FB FF FF FF 36.
  Bytes out = {2, id, 0, 0};
  append(out, &status, sizeof(status));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes hex_bytes(const std::string& hex) {
  Bytes out;
  std::istringstream in(hex);
  // Words are read as base 16 and cut to one byte; stoul throws on a word that does not start with
  // a number.
  std::string word;
  while (in >> word) out.push_back(static_cast<uint8_t>(std::stoul(word, nullptr, 16)));
  return out;
}

std::string hex_text(const Bytes& bytes) {
  std::string out;
  // Room for a space, two digits and the terminating zero.
  char part[4];
  for (uint8_t b : bytes) {
    std::snprintf(part, sizeof(part), out.empty() ? "%02X" : " %02X", b);
    out += part;
  }
  return out;
}

}  // namespace ostrel_test
