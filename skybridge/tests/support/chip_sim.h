// A navigation chip on the far side of a pty, for tests and benchmarks: its power follows the
// requests that arrive on the power device (a sequenced-packet socket at "/dev/power_ctl" in the
// handset root), its boot ROM answers the flag handshake with a version string, checks the CRC
// of every frame, acknowledges the messages, collects the image and can misbehave.
#pragma once

#include "htest/handset_root.h"
#include "htest/pty.h"
#include "htest/socket_peer.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace chipsim {

enum class Fault {
  kNone,
  kNack,          // answers with a refusal frame
  kSilence,       // answers nothing
  kPartialReply,  // answers the first 5 bytes of an acknowledgement
  kBadCrcReply,   // answers an acknowledgement whose CRC is wrong
  kZeroReply,     // answers a frame of type 0 instead of ACK
  kStopReading,   // stops reading the line until it is powered off
};

struct ChipOptions {
  std::string version = "TQ9 BOOTROM V1.0";
  bool answer_handshake = true;
  bool close_version = true;  // false: the version string never ends
  Fault fault = Fault::kNone;
  uint16_t fault_type = 0;  // the message type the fault applies to
  int fault_times = -1;     // how many messages it applies to; -1 = all
  bool pace_wire = false;   // delay each reply by the wire time of the frame at the line speed
};

class ChipSim {
 public:
  // Lays the pty's slave at uart_device and a power socket at "/dev/power_ctl" in the root.
  ChipSim(const htest::HandsetRoot& root, const std::string& uart_device = "/dev/ttyS3",
          ChipOptions options = {});
  // The same in the handset root at root_dir (a peer program outside a test).
  ChipSim(const std::string& root_dir, const std::string& uart_device = "/dev/ttyS3",
          ChipOptions options = {});
  ~ChipSim();
  ChipSim(const ChipSim&) = delete;
  ChipSim& operator=(const ChipSim&) = delete;

  void set_options(const ChipOptions& options);

  std::vector<uint32_t> power_requests() const;
  bool powered() const;
  int boots() const;             // EXEC messages received
  int bad_crc_frames() const;    // frames whose CRC or length was wrong
  std::string image() const;     // the chunks of the last DATA_START .. EXEC
  uint32_t declared_size() const;
  uint32_t load_addr() const;
  uint32_t exec_addr() const;
  int chunks() const;
  std::vector<long> handshake_speeds() const;  // line speed at each handshake answer
  std::vector<long> connect_speeds() const;    // line speed at each CMD_CONNECT
  std::vector<long> speed_requests() const;    // SET_SPEED payloads
  std::vector<uint16_t> message_types() const; // every well-formed message, in order

  // Waits until at least n boots have been seen.
  bool wait_boots(int n, std::chrono::milliseconds timeout) const;
  bool wait_power_requests(size_t n, std::chrono::milliseconds timeout) const;

  const htest::PtyPair& pty() const { return pty_; }

 private:
  enum class State { kOff, kWaitHandshake, kFrames, kDeaf };

  void power_loop();
  void line_loop();
  void on_power(uint32_t request);
  void on_byte(uint8_t b);
  void on_frame();
  void reply(uint16_t type, bool fault_applies);
  void write_line(const std::string& bytes);
  long line_speed() const;

  htest::PtyPair pty_;
  std::string power_path_;
  std::optional<htest::SocketPeer> power_;
  int stop_pipe_[2] = {-1, -1};

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  ChipOptions options_;
  State state_ = State::kOff;
  std::vector<uint32_t> power_requests_;
  std::string body_;
  bool escape_ = false;
  int boots_ = 0;
  int bad_crc_ = 0;
  std::string image_;
  uint32_t declared_size_ = 0, load_addr_ = 0, exec_addr_ = 0;
  int chunks_ = 0;
  std::vector<long> handshake_speeds_, connect_speeds_, speed_requests_;
  std::vector<uint16_t> types_;

  std::thread power_thread_, line_thread_;
};

// The frame of a body as the chip expects it on the wire.
std::string frame_of(uint16_t type, const std::string& payload);
uint16_t crc16(const std::string& bytes);

}  // namespace chipsim
