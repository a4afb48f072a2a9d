// The image-version client in this test process (which plays a trusted application) against
// the image-version service peer.
#include <gtest/gtest.h>

#include <chrono>

#include "htest/log_capture.h"
#include "qelvimgversion.h"
#include "secure_world.h"
#include "trusty/host.h"

namespace {

using trusted_test::le32hex;
using namespace trusty;

// Calls the image-version client library inside the test process and checks its results, its log
// lines and the requests that reach the service peer. The peer takes its behaviour from JSON
// settings, which script a full queue, a silent service or a hang-up. The helpers open a channel
// for one purpose and close it again, so most tests compare a single result code.
const std::string kInitRequest = le32hex(6) + le32hex(0) + le32hex(0) + le32hex(0);

class ImageVersionClient : public trusted_test::SecureWorldTest {
 protected:
  // TimedOpenOutcomes counts on handle numbers starting afresh here.
  void SetUp() override { trusty::host::reset(); }

  // Blocking open, one init request, close.
  int init_once() {
    handle_t channel = INVALID_IPC_HANDLE;
    const int rc = qelvimgversion_open(&channel);
    // An open error is returned as it is, so a result can stem from the open or from the request.
    if (rc != 0) return rc;
    const int result = qelv_init_imgversion(channel);
    qelvimgversion_close(channel);
    return result;
  }

  int timed_open(uint32_t ms = 500) {
    handle_t channel = INVALID_IPC_HANDLE;
    const int rc = qelvimgversion_open(&channel, ms);
    // Closes only what was opened; after a failed open the library itself must have cleaned up.
    if (rc == 0) qelvimgversion_close(channel);
    return rc;
  }
};

TEST_F(ImageVersionClient, InitAndSetRequests) {
  start_imgversion();
  handle_t channel = INVALID_IPC_HANDLE;
  ASSERT_EQ(qelvimgversion_open(&channel, 500), 0);
  EXPECT_EQ(qelv_init_imgversion(channel), 0);
  EXPECT_EQ(qelv_set_imgversion(channel, 0, 0x0A), 0);
  qelvimgversion_close(channel);
  // The init request is the bare header of four words; the set request appends its two arguments,
  // 0 and 10.
  EXPECT_EQ(journal("imgversion"),
            (std::vector<std::string>{kInitRequest, le32hex(4) + le32hex(0) + le32hex(0) +
                                                        le32hex(0) + "00000000" + le32hex(0x0A)}));
}

TEST_F(ImageVersionClient, ResponseStatusTable) {
  struct Case {
    uint32_t status;
    size_t len;
    int result;
    const char* line;
  };
  // Statuses 3 and 4 share one result and differ only in the log line, and the unlisted 7 falls
  // back to -1. The last row has status 0 but 12 bytes, so a short response fails even when it
  // says success.
  const Case cases[] = {
      {0, 16, 0, nullptr},
      {1, 16, -1, "cmd 0x6: internal server error"},
      {2, 16, -100, "cmd 0x6: invalid magic"},
      {3, 16, -7, "cmd 0x6: parameter is invalid"},
      {4, 16, -7, "cmd 0x6: is unhandles command"},
      {7, 16, -1, "cmd 0x6: unhandled server response 7"},
      {0, 12, -7, "invalid msg length (12 < 16)"},
  };
  for (const Case& c : cases) {
    htest::LogCapture capture;
    const ImageVersionHeader header{6, 0, 0, c.status};
    // The header object is always whole; only the length passed beside it shrinks.
    EXPECT_EQ(check_imgversion_response(&header, c.len), c.result) << c.status << "/" << c.len;
    if (c.line != nullptr) {
      EXPECT_TRUE(capture.has_containing("libqelvimgversion", std::string(": ") + c.line));
    } else {
      EXPECT_TRUE(capture.records().empty());
    }
  }
}

TEST_F(ImageVersionClient, FullQueueResendsOnceAfterCredit) {
  start_imgversion(R"({"bufs": 0, "mode": "credit"})");
  EXPECT_EQ(init_once(), 0);
  // Exactly one entry: the attempt that met the full queue left nothing behind, and the request
  // was resent once.
  EXPECT_EQ(journal("imgversion"), std::vector<std::string>{kInitRequest});
}

TEST_F(ImageVersionClient, FullQueueThenMessageOrHangUp) {
  struct Case {
    const char* mode;
    int result;
  };
  // While the client waits for room, an incoming message ends the request with ERR_BUSY, and a
  // hang-up with ERR_CHANNEL_CLOSED.
  for (const Case& c : {Case{"data", ERR_BUSY}, Case{"hangup", ERR_CHANNEL_CLOSED}}) {
    start_imgversion(std::string(R"({"bufs": 0, "mode": ")") + c.mode + "\"}");
    htest::LogCapture capture;
    EXPECT_EQ(init_once(), c.result) << c.mode;
    EXPECT_TRUE(capture.has_containing(
        "libqelvimgversion",
        "qelvimgversion_send_req: failed (" + std::to_string(c.result) + ") to send_msg"));
    EXPECT_TRUE(journal("imgversion").empty());
    // Stops this round's service, so the next mode starts with a new one.
    TearDown();
  }
}

TEST_F(ImageVersionClient, SilentServiceTimesOutAfterTheBound) {
  start_imgversion(R"({"mode": "silent"})");
  htest::LogCapture capture;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(init_once(), ERR_TIMED_OUT);
  // Only the lower bound is checked, so a slow machine cannot fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(QELVIMGVERSION_REPLY_TIMEOUT_MS));
  EXPECT_TRUE(capture.has_containing("libqelvimgversion",
                                     "qelvimgversion_get_res: interrupted waiting for response"));
  EXPECT_TRUE(capture.has_containing("libqelvimgversion",
                                     "qelvimgversion_send_req: failed (-13) to get response"));
  // The request did arrive; only its answer was missing.
  EXPECT_EQ(journal("imgversion").size(), 1u);
}

TEST_F(ImageVersionClient, TimedOpenWithoutAcceptClosesItsSocket) {
  start_imgversion(R"({"mode": "no_accept"})");
  EXPECT_EQ(timed_open(100), ERR_TIMED_OUT);
  // The service serves one connection at a time: it reaches the next one only because the
  // first was closed.
  set_imgversion("{}");
  EXPECT_EQ(init_once(), 0);
}

TEST_F(ImageVersionClient, TimedOpenOutcomes) {
  start_imgversion(R"({"mode": "close"})");
  EXPECT_EQ(timed_open(), ERR_CHANNEL_CLOSED);
  set_imgversion("{}");
  // The next channel gets handle 2 (the first was 1); its event is reported for another.
  ASSERT_EQ(trusty::host::control("event handle 2 1 as 99"), "ok");
  // An event that names handle 99 must not be taken for the new channel's own, so the open fails
  // with ERR_NOT_READY. The open after it succeeds, as the altered event was used up.
  EXPECT_EQ(timed_open(), ERR_NOT_READY);
  EXPECT_EQ(timed_open(), 0);
}

TEST_F(ImageVersionClient, TimedOpenWithoutPortGivesUp) {
  // No service was started, so the 50 ms bound is what ends the wait for the port.
  EXPECT_EQ(timed_open(50), ERR_TIMED_OUT);
}

}  // namespace
