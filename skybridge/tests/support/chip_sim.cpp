/*
 * Runs the chip on two threads: power_loop turns requests from the power socket into state
 * changes, and line_loop feeds each byte read from the pty master to on_byte. There the bytes
 * become frames, which on_frame checks and records and reply answers. Both threads change the
 * state with mutex_ held, and the getters take the same mutex, so a test sees whole steps. A
 * session needs its order: a power-on request, a flag as handshake, then frames; an EXEC that
 * counts leads back to waiting for a handshake.
 */
#include "chip_sim.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include "base/retry_eintr.h"

namespace chipsim {

namespace {

constexpr uint8_t kFlag = 0x7E;
constexpr uint8_t kEscape = 0x7D;
constexpr uint16_t kAck = 0x0080;
constexpr uint16_t kNack = 0x0081;

// The casts to uint8_t matter where char is signed: the bytes 00 80 must give 0x0080, but a
// sign-extended 0x80 would turn the result into 0xFF80. The caller makes sure that at + 1 is
// inside the string.
uint16_t be16(const std::string& s, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(s[at]) << 8) |
                               static_cast<uint8_t>(s[at + 1]));
}

uint32_t be32(const std::string& s, size_t at) {
  return (static_cast<uint32_t>(be16(s, at)) << 16) | be16(s, at + 2);
}

void append_be16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v & 0xFF));
}

struct SpeedName {
  speed_t constant;
  long rate;
};

// Termios speeds are opaque constants, so this table maps them to bits per second. A speed missing
// here is reported by line_speed as 0.
constexpr SpeedName kSpeeds[] = {{B2500000, 2500000}, {B2000000, 2000000}, {B921600, 921600},
                                 {B115200, 115200},   {B38400, 38400},     {B19200, 19200},
                                 {B9600, 9600},       {B4800, 4800},       {B2400, 2400},
                                 {B1200, 1200},       {B300, 300}};

}  // namespace

// Bitwise CRC with polynomial 0x1021, start value 0, high bit first and no final inversion. The
// single byte 01 becomes 0x0100, reaches 0x8000 after seven shifts, and the eighth gives 0x1021.
// An empty string gives 0.
uint16_t crc16(const std::string& bytes) {
  uint16_t crc = 0;
  for (const char c : bytes) {
    crc ^= static_cast<uint16_t>(static_cast<uint8_t>(c) << 8);
    for (int i = 0; i < 8; ++i)
      crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

// The CRC covers type, length and payload before escaping, so the receiver must unescape first. An
// empty acknowledgement is 7E 00 80 00 00 3B 5A 7E. Inside the body 7E is sent as 7D 5E and 7D as
// 7D 5D, which leaves a bare 7E to mean a frame boundary. The length field has 16 bits, so a
// payload may hold at most 65535 bytes.
std::string frame_of(uint16_t type, const std::string& payload) {
  std::string body;
  append_be16(body, type);
  append_be16(body, static_cast<uint16_t>(payload.size()));
  body += payload;
  append_be16(body, crc16(body));
  std::string frame(1, static_cast<char>(kFlag));
  for (const char c : body) {
    const auto b = static_cast<uint8_t>(c);
    if (b == kFlag || b == kEscape) {
      frame.push_back(static_cast<char>(kEscape));
      frame.push_back(static_cast<char>(b ^ 0x20));
    } else {
      frame.push_back(c);
    }
  }
  frame.push_back(static_cast<char>(kFlag));
  return frame;
}

ChipSim::ChipSim(const htest::HandsetRoot& root, const std::string& uart_device,
                 ChipOptions options)
    : ChipSim(root.dir().string(), uart_device, std::move(options)) {}

ChipSim::ChipSim(const std::string& root_dir, const std::string& uart_device, ChipOptions options)
    : options_(std::move(options)) {
  namespace fs = std::filesystem;
  power_path_ = root_dir + "/dev/power_ctl";
  fs::create_directories(fs::path(power_path_).parent_path());
  power_.emplace(power_path_, SOCK_SEQPACKET);
  if (pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Never block on the line: a power-off flushes the input between a poll and the read that
  // follows it, and a blocked read would never see the stop request.
  if (fcntl(pty_.master(), F_SETFL, fcntl(pty_.master(), F_GETFL) | O_NONBLOCK) != 0) {
    throw std::runtime_error("pty mode failed");
  }
  // The UART appears last, so that whoever finds it also finds the power device.
  const fs::path uart = root_dir + uart_device;
  fs::create_directories(uart.parent_path());
  fs::create_symlink(pty_.slave_name(), uart);

  // The threads start last because they use the socket, the stop pipe and the non-blocking master
  // at once.
  power_thread_ = std::thread([this] { power_loop(); });
  line_thread_ = std::thread([this] { line_loop(); });
}

ChipSim::~ChipSim() {
  // One byte stops both threads: neither reads it, so the pipe stays readable for both polls. The
  // pipe is closed only after the joins, while no poll can still be using it.
  const char stop = 's';
  (void)!write(stop_pipe_[1], &stop, 1);
  power_thread_.join();
  line_thread_.join();
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
  unlink(power_path_.c_str());
}

// Also restarts the fault countdown, since fault_times is replaced. line_loop holds the mutex for
// a whole buffer, so the options never change in the middle of one.
void ChipSim::set_options(const ChipOptions& options) {
  std::lock_guard lock(mutex_);
  options_ = options;
}

void ChipSim::power_loop() {
  for (;;) {
    pollfd fds[2] = {{stop_pipe_[0], POLLIN, 0}, {power_->listening_socket(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents) return;
    if (!power_->accept(std::chrono::milliseconds(0))) continue;
    // The driver gets one request per open: read it before the next connection.
    uint32_t message[2] = {};
    // A request is two 32-bit words in host byte order. The limit is one byte above those 8, so
    // that a longer message can be told from a valid one. Only the first word is used.
    const auto got = power_->read_message(std::chrono::milliseconds(2000), sizeof(message) + 1);
    if (got && got->size() == sizeof(message)) {
      std::memcpy(message, got->data(), sizeof(message));
      on_power(message[0]);
    }
    power_->hang_up();
  }
}

// Every request is recorded, even one that changes nothing: of the pair 0x7A01, 0x7A04 only the
// second powers the chip. The image and the counters survive a power cycle.
void ChipSim::on_power(uint32_t request) {
  std::lock_guard lock(mutex_);
  power_requests_.push_back(request);
  if (request == 0x7A04) {
    state_ = State::kWaitHandshake;
    body_.clear();
    escape_ = false;
  } else if (request == 0x7A05 || request == 0x7A02) {
    state_ = State::kOff;
    // Input left over from the old session could hold a flag, which would pass for a handshake
    // after the next power-on.
    tcflush(pty_.master(), TCIFLUSH);
  }
  changed_.notify_all();
}

// Asks the slave side, where the driver sets its speed. Gives -1 if the settings can't be read and
// 0 for a speed outside kSpeeds.
long ChipSim::line_speed() const {
  termios tio{};
  if (tcgetattr(pty_.slave(), &tio) != 0) return -1;
  const speed_t s = cfgetospeed(&tio);
  for (const SpeedName& row : kSpeeds) {
    if (row.constant == s) return row.rate;
  }
  return 0;
}

void ChipSim::line_loop() {
  for (;;) {
    bool deaf = false;
    {
      std::lock_guard lock(mutex_);
      deaf = state_ == State::kDeaf;
    }
    // A deaf chip doesn't ask for input, so unread bytes pile up in the pty as with a stuck
    // device. The timeouts make the loop look at the state again, sooner while deaf so that a
    // power change is soon noticed.
    pollfd fds[2] = {{stop_pipe_[0], POLLIN, 0},
                     {pty_.master(), static_cast<short>(deaf ? 0 : POLLIN), 0}};
    if (poll(fds, 2, deaf ? 5 : 50) < 0) continue;
    if (fds[0].revents) return;
    if (!(fds[1].revents & POLLIN)) continue;
    uint8_t buf[8192];
    const ssize_t n = read(pty_.master(), buf, sizeof(buf));
    if (n <= 0) continue;
    std::lock_guard lock(mutex_);
    for (ssize_t i = 0; i < n; ++i) on_byte(buf[i]);
  }
}

// Runs with mutex_ held. The master is non-blocking, so a full line gives EAGAIN and the loop
// waits for room before it sends the remainder; another error drops the rest.
void ChipSim::write_line(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = base::retry_eintr(
        [&] { return write(pty_.master(), bytes.data() + done, bytes.size() - done); });
    if (n < 0 && errno == EAGAIN) {
      pollfd p{pty_.master(), POLLOUT, 0};
      poll(&p, 1, 10);
      continue;
    }
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void ChipSim::on_byte(uint8_t b) {
  switch (state_) {
    case State::kOff:
    case State::kDeaf:
      return;
    case State::kWaitHandshake:
      // Bytes other than a flag are noise before the handshake. With answer_handshake off the chip
      // stays in this state.
      if (b != kFlag || !options_.answer_handshake) return;
      handshake_speeds_.push_back(line_speed());
      {
        std::string answer(1, static_cast<char>(kFlag));
        answer += options_.version;
        if (options_.close_version) answer.push_back(static_cast<char>(kFlag));
        write_line(answer);
      }
      state_ = State::kFrames;
      body_.clear();
      escape_ = false;
      return;
    case State::kFrames:
      // A flag ends one frame and may begin the next, so an empty body between two flags is
      // skipped. The body is cleared only after on_frame, because reply still needs its size. The
      // notification follows the answer, so a waiter wakes after the acknowledgement was written.
      if (b == kFlag) {
        if (!body_.empty()) on_frame();
        changed_.notify_all();
        body_.clear();
        escape_ = false;
      } else if (escape_) {
        body_.push_back(static_cast<char>(b ^ 0x20));
        escape_ = false;
      } else if (b == kEscape) {
        escape_ = true;
      } else {
        body_.push_back(static_cast<char>(b));
      }
      return;
  }
}

void ChipSim::on_frame() {
  const std::string& body = body_;
  // Six bytes are the minimum: type, length and CRC, two each. An 8-byte payload makes a body of
  // 14. The size test comes first, as it guards the reads behind it. A bad frame is refused
  // without being recorded or using up a fault.
  if (body.size() < 6 || be16(body, 2) + 6u != body.size() ||
      crc16(body.substr(0, body.size() - 2)) != be16(body, body.size() - 2)) {
    ++bad_crc_;
    write_line(frame_of(kNack, ""));
    return;
  }
  const uint16_t type = be16(body, 0);
  const std::string payload = body.substr(4, body.size() - 6);
  types_.push_back(type);
  const bool fault =
      options_.fault != Fault::kNone && options_.fault_type == type && options_.fault_times != 0;
  // A positive count runs down to 0, which ends the fault; -1 is never decremented and so lasts.
  if (fault && options_.fault_times > 0) --options_.fault_times;
  // A message the chip refuses or never answers does not count.
  const bool refused = fault && options_.fault != Fault::kZeroReply;
  switch (type) {
    case 5:  // SET_SPEED: not answered
      if (payload.size() == 4) speed_requests_.push_back(be32(payload, 0));
      return;
    case 0:  // CMD_CONNECT
      connect_speeds_.push_back(line_speed());
      break;
    case 1:  // DATA_START
      if (payload.size() == 8) {
        load_addr_ = be32(payload, 0);
        declared_size_ = be32(payload, 4);
      }
      // A new download starts empty even if the payload has the wrong size; the addresses then
      // keep their old values.
      image_.clear();
      chunks_ = 0;
      break;
    case 2:  // DATA_CHUNK
      // A chunk whose answer is spoiled isn't stored, so when the driver sends it again the image
      // holds it once.
      if (!refused) {
        image_ += payload;
        ++chunks_;
      }
      break;
    case 4:  // EXEC
      if (!refused && payload.size() == 4) {
        exec_addr_ = be32(payload, 0);
        ++boots_;
        // The closing flag of this frame is already consumed, so it can't count as the next
        // handshake.
        state_ = State::kWaitHandshake;
      }
      break;
    default:
      break;
  }
  reply(type, fault);
}

void ChipSim::reply(uint16_t type, bool fault_applies) {
  const Fault fault = fault_applies ? options_.fault : Fault::kNone;
  std::string answer = frame_of(kAck, "");
  switch (fault) {
    case Fault::kNone:
      break;
    case Fault::kNack:
      answer = frame_of(kNack, "");
      break;
    case Fault::kSilence:
      return;
    case Fault::kPartialReply:
      answer.resize(5);
      break;
    case Fault::kBadCrcReply:
      // Flips a bit in the last CRC byte, just before the closing flag: 5A becomes 5B.
      answer[answer.size() - 2] = static_cast<char>(answer[answer.size() - 2] ^ 0x01);
      break;
    case Fault::kZeroReply:
      answer = frame_of(0, "");
      break;
    case Fault::kStopReading:
      state_ = State::kDeaf;
      return;
  }
  (void)type;
  if (options_.pace_wire) {
    // Bytes of a frame this long at this speed, 10 bits a byte on the wire.
    const long speed = line_speed();
    if (speed > 0) {
      // Counts the request with its two flags plus the answer. An empty message is 6 + 2 + 8 = 16
      // bytes, or 160 bits, which takes 1388 microseconds at 115200. Escape bytes of the request
      // aren't counted.
      const auto wire =
          std::chrono::microseconds((body_.size() + 2 + answer.size()) * 10 * 1000000L / speed);
      std::this_thread::sleep_for(wire);
    }
  }
  write_line(answer);
}

// The getters return copies, since the threads may append as soon as the lock is released.
std::vector<uint32_t> ChipSim::power_requests() const {
  std::lock_guard lock(mutex_);
  return power_requests_;
}
bool ChipSim::powered() const {
  std::lock_guard lock(mutex_);
  return state_ != State::kOff;
}
int ChipSim::boots() const {
  std::lock_guard lock(mutex_);
  return boots_;
}
int ChipSim::bad_crc_frames() const {
  std::lock_guard lock(mutex_);
  return bad_crc_;
}
std::string ChipSim::image() const {
  std::lock_guard lock(mutex_);
  return image_;
}
uint32_t ChipSim::declared_size() const {
  std::lock_guard lock(mutex_);
  return declared_size_;
}
uint32_t ChipSim::load_addr() const {
  std::lock_guard lock(mutex_);
  return load_addr_;
}
uint32_t ChipSim::exec_addr() const {
  std::lock_guard lock(mutex_);
  return exec_addr_;
}
int ChipSim::chunks() const {
  std::lock_guard lock(mutex_);
  return chunks_;
}
std::vector<long> ChipSim::handshake_speeds() const {
  std::lock_guard lock(mutex_);
  return handshake_speeds_;
}
std::vector<long> ChipSim::connect_speeds() const {
  std::lock_guard lock(mutex_);
  return connect_speeds_;
}
std::vector<long> ChipSim::speed_requests() const {
  std::lock_guard lock(mutex_);
  return speed_requests_;
}
std::vector<uint16_t> ChipSim::message_types() const {
  std::lock_guard lock(mutex_);
  return types_;
}

// Counts boots since construction, so for a second boot pass 2. Returns at once if the count is
// already reached, and false on timeout.
bool ChipSim::wait_boots(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return boots_ >= n; });
}

bool ChipSim::wait_power_requests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return power_requests_.size() >= n; });
}

}  // namespace chipsim
