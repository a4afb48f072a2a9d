// In-process fixture for the frame handler and the calls: a driver over package sets made from
// description texts, and connections played by collecting sinks.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "calls_dispatch.h"
#include "htest/handset_root.h"
#include "htest/log_capture.h"
#include "log.h"
#include "package_metadata.h"

namespace calls_test {

// The receiving end of one simulated connection.
class Sink : public updater::OutgoingSink {
 public:
  void push(std::string payload) override {
    std::lock_guard lock(mutex_);
    payloads_.push_back(std::move(payload));
  }
  void senders_gone() override { ++gone_; }
  bool reader_ended() const override { return ended; }
  // Hands over the stored payloads and leaves the list empty, so a second call returns just what
  // was pushed since the first. Tests rely on this to check each step's replies apart.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(payloads_, {});
  }
  int gone() const { return gone_; }

 private:
  std::mutex mutex_;
  std::vector<std::string> payloads_;
  std::atomic<int> gone_{0};

 public:
  // Set when the simulated client has stopped sending.
  std::atomic<bool> ended{false};
};

// The sink must be declared before the sender that is built from it. The done callback captures
// this, so a Connection must stay in place and outlive any use of its done sender; the atomic
// counter already rules out copying.
struct Connection {
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  updater::OutgoingSender out{sink};
  std::atomic<int> done_count{0};
  updater::DoneSender done{[this] { ++done_count; }};
};

// The dependencies come last because they belong to the table opened just before them. Pass whole
// lines, such as a = "1" with its newline.
inline std::string description(const std::string& name, const std::string& version,
                               const std::string& dependencies = "", unsigned download = 10,
                               unsigned disk = 20) {
  return "name = \"" + name + "\"\nversion = \"" + version +
         "\"\ndownload_size = " + std::to_string(download) +
         "\ndisk_size = " + std::to_string(disk) + "\nfiles = []\n[dependencies]\n" + dependencies;
}

// A text that does not parse fails the test but is skipped, so the remaining packages still form a
// set.
inline updater::PackageSet set_of(const std::vector<std::string>& descriptions) {
  updater::PackageSet set;
  for (const auto& text : descriptions) {
    auto package = updater::parse_package_metadata(text);
    EXPECT_TRUE(package.has_value()) << text;
    if (package) set.insert(std::move(*package));
  }
  return set;
}

class CallsTest : public htest::HandsetTest {
 protected:
  void SetUp() override { updater::init_logging(true); }
  // A test that never called make_daemon has no dispatch state, hence the check.
  void TearDown() override {
    if (dispatch) {
      std::lock_guard lock(dispatch->driver->lock);
      dispatch->driver->driver.client.reset();
    }
  }

  // Must run before frame, next or call, which dereference dispatch without a check.
  void make_daemon(updater::PackageSet installed, updater::PackageSet available) {
    updater::Configuration config;
    config.running_path = root.path("/data/updater");
    config.root_path = root.path("/data/root");
    config.base_url = "https://127.0.0.1:1";
    config.cert_type = "test";
    auto driver =
        std::make_shared<updater::SharedDriver>(config, std::move(installed), std::move(available));
    dispatch = std::make_shared<updater::DispatchState>(driver);
  }

  // With an idle dispatcher the request starts inside this call; with a busy one it waits in the
  // queue until next().
  void frame(Connection& connection, const std::string& payload) {
    std::lock_guard lock(dispatch->lock);
    updater::handle_frame(*dispatch, payload, connection.out, connection.done);
  }

  // Plays the part of a finished call. The fixture's done sender merely counts, so the queue does
  // not advance until a test calls this.
  void next() {
    std::lock_guard lock(dispatch->lock);
    updater::process_next_request(*dispatch);
  }

  // Sends one request and gives the one reply it gets.
  std::string call(const std::string& payload) {
    frame(client, payload);
    next();
    // Takes whatever the sink holds, so earlier replies must have been taken and the dispatcher
    // must be idle on entry, or the count of one fails.
    auto replies = client.sink->take();
    EXPECT_EQ(replies.size(), 1u) << payload;
    return replies.empty() ? "" : replies.front();
  }

  std::shared_ptr<updater::DispatchState> dispatch;
  Connection client;
  htest::LogCapture capture;
};

}  // namespace calls_test
