// A Wi-Fi driver played in the test process: it takes the place of the socket's send and
// receive steps, so that libnl still builds every request and parses every reply. It decodes
// each request from its raw bytes and answers with raw netlink datagrams that echo the
// request's sequence number, as the kernel does.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

struct nl_msg;
struct nl_sock;
struct sockaddr_nl;
struct ucred;

namespace ostrel_test {

using Bytes = std::vector<uint8_t>;

struct SentRequest {
  Bytes raw;  // the whole netlink message
  uint16_t type = 0;
  uint16_t flags = 0;
  uint32_t seq = 0;
  uint8_t cmd = 0;
  uint8_t version = 0;
  std::map<int, Bytes> attrs;
};

enum class Answer {
  Reply,             // one reply message, then an acknowledgement
  ReplyMultipart,    // the reply flagged multipart, then a done message
  ReplyWithoutAck,   // the reply and nothing after it
  ReplyWithoutData,  // a reply that carries no attribute 3, then an acknowledgement
  TwoReplies,        // two reply messages (data, then second), then an acknowledgement
  Error,             // an error message with the errno
  Silence,           // nothing at all
  Flood,             // the reply again and again, never an acknowledgement
  SendFails,         // the send step itself fails
};

struct Script {
  Answer answer = Answer::Reply;
  Bytes data;  // the bytes of attribute 3
  int error = 0;
  Bytes second{};  // the second reply of TwoReplies
};

class FakeDriver {
 public:
  FakeDriver();
  ~FakeDriver();
  FakeDriver(const FakeDriver&) = delete;
  FakeDriver& operator=(const FakeDriver&) = delete;

  // Queues the answer to the next request (requests without a queued answer get silence).
  void then(Script script) { scripts_.push_back(std::move(script)); }
  // The usual driver-information answer: 6 bytes.
  void answer_drv_info(Bytes info = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
  // An RF reply {2, id, 0, 0, status, data...}.
  void answer_rf(uint8_t id, int32_t status, const Bytes& data, Answer how = Answer::Reply);

  const std::vector<SentRequest>& requests() const { return requests_; }
  int receive_calls() const { return receive_calls_; }

 private:
  static int send_hook(nl_sock* sk, nl_msg* msg);
  static int recv_hook(nl_sock* sk, sockaddr_nl* nla, unsigned char** buf, ucred** creds);
  void answer(const SentRequest& request, const Script& script);

  std::deque<Script> scripts_;
  std::deque<Bytes> datagrams_;
  Bytes flood_;  // returned whenever nothing else is queued
  std::vector<SentRequest> requests_;
  int receive_calls_ = 0;
};

// The RF reply bytes {2, id, 0, 0, status (i32 little-endian), data...}.
Bytes rf_reply(uint8_t id, int32_t status, const Bytes& data);
Bytes hex_bytes(const std::string& hex);  // "01 0a ff" -> {1, 10, 255}
std::string hex_text(const Bytes& bytes);  // {1, 10, 255} -> "01 0A FF"

}  // namespace ostrel_test
