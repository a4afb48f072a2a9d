// The boot procedure against the simulated chip on a pty, in process.
#include "chip_sim.h"
#include "download.h"
#include "fixture.h"
#include "frame.h"
#include "htest/emulation.h"
#include "htest/pty.h"
#include "senders.h"
#include "uart.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

using chipsim::ChipOptions;
using chipsim::ChipSim;
using chipsim::Fault;
using skybridge::download_status;
using skybridge::g_manager;

// Boots a simulated GNSS chip by calling download_gnss_entry in process, then compares what the
// chip received with what the code logged. Each DownloadTest case prepares files, properties or
// manager flags under a private root, starts a ChipSim on a serial device there, runs the entry
// point and reads back messages, speeds, power requests and the image. The ChipSim has to exist
// before the call, because it stands behind the device that the code opens. The result also shows
// in the globals download_status and g_manager. Two cases at the end need no chip: they drive the
// message sender on a full socket and the speed setter on a pty.
constexpr uint32_t kBootReady = 0x7A09;
// Power requests of one attempt that gets past the handshake and then fails: two to switch on,
// kBootReady, two to switch off. An attempt that fails in the handshake lacks kBootReady, and a
// successful boot stops after it.
const std::vector<uint32_t> kOnReadyOff = {0x7A01, 0x7A04, kBootReady, 0x7A05, 0x7A02};

class DownloadTest : public skytest::SkybridgeTest {
 protected:
  void SetUp() override {
    // The file is exactly as long as the size in the firmware record, so the image the chip
    // received can be compared with it byte for byte, without zero filling at the end.
    firmware = skytest::pattern(skybridge::g_firmware_image.size);
    root.write_file("/vendor/etc/gnssmodem.bin", firmware);
  }

  // Waits up to five seconds for n requests, since the chip may record them after the entry point
  // has returned. A timeout is not reported here: the caller gets the list as it is, and its own
  // comparison fails.
  std::vector<uint32_t> power_after(const ChipSim& chip, size_t n) {
    chip.wait_power_requests(n, std::chrono::seconds(5));
    return chip.power_requests();
  }

  static std::vector<uint32_t> repeat(const std::vector<uint32_t>& v, int times) {
    std::vector<uint32_t> out;
    for (int i = 0; i < times; ++i) out.insert(out.end(), v.begin(), v.end());
    return out;
  }

  std::string firmware;
};

TEST_F(DownloadTest, BootsTheChipWithTheFirmware) {
  // The boot raises the line to 2000000 bit/s, and the speeds checked below would not hold under
  // an emulator that can't set it.
  const std::string why = htest::emulator_lacks("serial speeds above 460800 bit/s");
  if (!why.empty()) GTEST_SKIP() << why;
  ChipSim chip(root);
  ASSERT_EQ(skybridge::download_gnss_entry(), 0);
  EXPECT_EQ(download_status, skybridge::kStatusRunning);
  EXPECT_EQ(chip.boots(), 1);
  EXPECT_EQ(chip.bad_crc_frames(), 0);
  EXPECT_EQ(chip.declared_size(), 358400u);
  EXPECT_EQ(chip.load_addr(), 0x00200120u);
  EXPECT_EQ(chip.exec_addr(), 0u);
  // 358400 bytes in chunks of 2560 make exactly 140, with no short chunk at the end.
  EXPECT_EQ(chip.chunks(), 140);
  EXPECT_TRUE(chip.image() == firmware);
  // The handshake runs at 115200. The change to 2000000 is requested next, and the connect message
  // must already arrive at the new speed.
  EXPECT_EQ(chip.handshake_speeds(), (std::vector<long>{115200}));
  EXPECT_EQ(chip.speed_requests(), (std::vector<long>{2000000}));
  EXPECT_EQ(chip.connect_speeds(), (std::vector<long>{2000000}));
  // The whole conversation in order. With exactly one entry per message sent, a repeated or extra
  // message fails the comparison as surely as a missing one.
  std::vector<uint16_t> types = {skybridge::SET_SPEED, skybridge::CMD_CONNECT,
                                 skybridge::DATA_START};
  types.insert(types.end(), 140, skybridge::DATA_CHUNK);
  types.insert(types.end(), {skybridge::DATA_END, skybridge::EXEC});
  EXPECT_EQ(chip.message_types(), types);
  // A successful boot ends with kBootReady, so the two switch-off requests must not appear.
  EXPECT_EQ(power_after(chip, 3), (std::vector<uint32_t>{0x7A01, 0x7A04, kBootReady}));

  EXPECT_TRUE(logged(3, "download_gnss_entry"));
  EXPECT_TRUE(logged(3, "ro.tq9.uart id:"));
  EXPECT_TRUE(logged(3, "Version string received:"));
  EXPECT_TRUE(logged(3, "0x54"));  // 'T', the first character of the version
  EXPECT_TRUE(logged(3, "set AP uart speed = 2000000,Do Not check ACK"));
  EXPECT_TRUE(logged(3, "setting uart speed success!"));
  // The connect frame is 8 bytes: two flags around a 6-byte body that has no payload and needs no
  // escapes.
  EXPECT_TRUE(logged(3, "***********send_buffer translated_size = 8"));
  EXPECT_TRUE(logged(3, "***********send_buffer[0]:7e "));
  EXPECT_TRUE(logged(3, ">>>>>>>ACK CMD_CONNECT"));
  EXPECT_TRUE(logged(3, "connect success!"));
  EXPECT_TRUE(logged(3, ">>>>>>>ACK DATA_START"));
  EXPECT_TRUE(logged(3, ">>>>>>>ACK DATA_END"));
  EXPECT_TRUE(logged(3, ">>>>>>>ACK EXEC"));
  EXPECT_EQ(count("send data message ok"), 140u);
  EXPECT_TRUE(logged(3, "skybridge finished ......"));
  EXPECT_TRUE(
      htest::has_text_containing(log(), "SKYBRIDGE", "send_data_message0 translated_size="));
}

TEST_F(DownloadTest, LastChunkCarriesWhatRemains) {
  const std::string image = skytest::pattern(5121, 4);
  root.write_file("/vendor/etc/gnssmodem.bin", image);
  // The record's size decides how much is sent. 5121 is 2 * 2560 + 1, so the third chunk carries a
  // single byte.
  skybridge::g_firmware_image.size = 5121;
  ChipSim chip(root);
  ASSERT_EQ(skybridge::download_gnss_entry(), 0);
  EXPECT_EQ(chip.chunks(), 3);
  EXPECT_EQ(chip.declared_size(), 5121u);
  EXPECT_TRUE(chip.image() == image);
}

TEST_F(DownloadTest, UartPropertyChoosesTheDevice) {
  struct Row {
    const char* value;
    const char* device;
  };
  // Only the exact value "uart2" selects ttyS2. A longer value that begins with it and an empty
  // one both fall back to ttyS3.
  for (const Row& row :
       {Row{"uart2", "/dev/ttyS2"}, Row{"uart2x", "/dev/ttyS3"}, Row{"", "/dev/ttyS3"}}) {
    SCOPED_TRACE(row.value);
    root.set_property("ro.tq9.uart", row.value);
    ChipSim chip(root, row.device);
    // The boot in the previous row left the status at running, so each row starts again from not
    // booted.
    download_status = skybridge::kStatusNotBooted;
    EXPECT_EQ(skybridge::download_gnss_entry(), 0);
    EXPECT_EQ(chip.boots(), 1);
    EXPECT_TRUE(logged(3, std::string("ro.tq9.uart id:") + row.value));
    // Clears the device path, because the last two rows both put their chip on /dev/ttyS3.
    std::filesystem::remove(root.path(row.device));
  }
}

TEST_F(DownloadTest, DumpModeSendsTheLoaderWithoutPowerOrSpeedChange) {
  const std::string loader = skytest::pattern(5120, 7);
  root.write_file("/vendor/etc/gnssfdl.bin", loader);
  ChipSim chip(root);
  ASSERT_EQ(skybridge::download_gnss_entry(), 0);
  // Waiting for all three requests of the first boot makes this count a reliable start for the
  // second boot's share of the list.
  const size_t before = power_after(chip, 3).size();

  g_manager.flag_dump = true;
  ASSERT_EQ(skybridge::download_gnss_entry(), 0);
  // The entry point clears the request itself, so a later call makes an ordinary boot again.
  EXPECT_FALSE(g_manager.flag_dump);
  EXPECT_EQ(chip.boots(), 2);
  EXPECT_TRUE(chip.image() == loader);
  // 5120 bytes are two chunks of 2560. The chip reports the chunks of the latest transfer, not 140
  // + 2.
  EXPECT_EQ(chip.chunks(), 2);
  EXPECT_EQ(chip.speed_requests().size(), 1u);  // only the first boot changed the speed
  EXPECT_EQ(chip.connect_speeds().back(), 115200);
  const std::vector<uint32_t> power = power_after(chip, before + 1);
  // Cuts off the first boot's requests. What remains is kBootReady alone: the chip was neither
  // switched on nor off for the loader.
  EXPECT_EQ(std::vector<uint32_t>(power.begin() + static_cast<long>(before), power.end()),
            std::vector<uint32_t>{kBootReady});
  EXPECT_TRUE(logged(3, "send_notify_to_client:dumpgnss-ok"));
}

TEST_F(DownloadTest, StopRequestOnlyPowersTheChipOff) {
  ChipSim chip(root);
  g_manager.flag_stop = true;
  // Starting from running shows that the stop path leaves the status as it was, since the same
  // value is expected afterwards.
  download_status = skybridge::kStatusRunning;
  EXPECT_EQ(skybridge::download_gnss_entry(), 0);
  EXPECT_FALSE(g_manager.flag_stop);
  EXPECT_EQ(download_status, skybridge::kStatusRunning);
  // Just the last two entries of kOnReadyOff, and no message reaches the chip.
  EXPECT_EQ(power_after(chip, 2), (std::vector<uint32_t>{0x7A05, 0x7A02}));
  EXPECT_TRUE(chip.message_types().empty());
  EXPECT_TRUE(logged(3, "send_notify_to_client:stopgnss-ok"));
}

struct FaultRow {
  const char* name;
  Fault fault;
  uint16_t type;
  const char* refusal;  // a line that shows the message was refused
};

// GoogleTest finds this overload by argument lookup and prints the row's name in its output
// instead of the raw bytes of the struct.
void PrintTo(const FaultRow& row, std::ostream* os) { *os << row.name; }

// WithParamInterface adds the parameter to the existing fixture, so these cases share its firmware
// file and helpers.
class DownloadFaultTest : public DownloadTest, public ::testing::WithParamInterface<FaultRow> {};

// Whatever message is refused, and however, the outcome must be the same: the whole boot is tried
// four times, with the chip switched off after each attempt.
TEST_P(DownloadFaultTest, FourAttemptsThenStatusThree) {
  const FaultRow& row = GetParam();
  ChipOptions options;
  options.fault = row.fault;
  options.fault_type = row.type;
  ChipSim chip(root, "/dev/ttyS3", options);
  EXPECT_EQ(skybridge::download_gnss_entry(), -1);
  EXPECT_EQ(download_status, skybridge::kStatusFailed);
  EXPECT_EQ(chip.boots(), 0);
  EXPECT_EQ(chip.bad_crc_frames(), 0);
  // One refusal per attempt. A failed message is not sent again by itself; the attempt ends and
  // the next one starts from power-on.
  EXPECT_EQ(count(row.refusal), 4u);
  // The countdown runs 2, 1, 0 after the first three failures, and the fourth logs that the limit
  // is reached.
  EXPECT_TRUE(logged(6, "failed to boot up tq9,2 retry left"));
  EXPECT_TRUE(logged(6, "failed to boot up tq9,1 retry left"));
  EXPECT_TRUE(logged(6, "failed to boot up tq9,0 retry left"));
  EXPECT_TRUE(logged(6, "failed to boot up tq9, max retry reached"));
  // Four attempts of five requests each give 20. Each attempt gets as far as kBootReady and still
  // switches off at the end.
  EXPECT_EQ(power_after(chip, 20), repeat(kOnReadyOff, 4));
  EXPECT_FALSE(chip.powered());
}

// The NACK lines print eight reply bytes in hex without leading zeros, so "c 6a" is the CRC
// 0x0C6A. Bytes that never came print as 0, which is why silence and a chip that stops reading
// look alike. In EndBadCrc the type is that of an ACK, but the CRC 3b 5b is one bit off the right
// value, 3b 5a. A reply of type 0 refuses only the connect message; the test below covers the
// others.
INSTANTIATE_TEST_SUITE_P(
    Replies, DownloadFaultTest,
    ::testing::Values(
        FaultRow{"ConnectNack", Fault::kNack, skybridge::CMD_CONNECT, "connect failed!"},
        FaultRow{"ConnectZeroType", Fault::kZeroReply, skybridge::CMD_CONNECT,
                 "CONNECT_NACK:7e 0 0 0 0 0 0 7e"},
        FaultRow{"StartSilence", Fault::kSilence, skybridge::DATA_START,
                 "START_NACK:0 0 0 0 0 0 0 0"},
        FaultRow{"ChunkPartialReply", Fault::kPartialReply, skybridge::DATA_CHUNK,
                 "DATA_NACK:7e 0 80 0 0 0 0 0"},
        FaultRow{"EndBadCrc", Fault::kBadCrcReply, skybridge::DATA_END,
                 "END_NACK:7e 0 80 0 0 3b 5b 7e"},
        FaultRow{"ExecNack", Fault::kNack, skybridge::EXEC, "EXEC_NACK:7e 0 81 0 0 c 6a 7e"},
        FaultRow{"ChunkNotRead", Fault::kStopReading, skybridge::DATA_CHUNK,
                 "DATA_NACK:0 0 0 0 0 0 0 0"}),
    [](const auto& info) { return std::string(info.param.name); });

// The counterpart of the ConnectZeroType row: once connected, a reply of type 0 with a good CRC
// counts as an acknowledgement for each of the four later message types.
TEST_F(DownloadTest, ZeroTypeReplyAcknowledgesDataMessages) {
  ChipOptions options;
  options.fault = Fault::kZeroReply;
  for (const uint16_t type :
       {skybridge::DATA_START, skybridge::DATA_CHUNK, skybridge::DATA_END, skybridge::EXEC}) {
    options.fault_type = type;
    ChipSim chip(root, "/dev/ttyS3", options);
    download_status = skybridge::kStatusNotBooted;
    EXPECT_EQ(skybridge::download_gnss_entry(), 0) << type;
    EXPECT_EQ(chip.boots(), 1);
    // Frees the path for the next type's chip, which uses the same device.
    std::filesystem::remove(root.path("/dev/ttyS3"));
  }
}

TEST_F(DownloadTest, OneRefusalIsRetriedAndTheNextAttemptBoots) {
  ChipOptions options;
  options.fault = Fault::kNack;
  options.fault_type = skybridge::DATA_CHUNK;
  // The fault is used up by the first chunk of the first attempt, so the second attempt runs
  // undisturbed.
  options.fault_times = 1;
  ChipSim chip(root, "/dev/ttyS3", options);
  EXPECT_EQ(skybridge::download_gnss_entry(), 0);
  EXPECT_EQ(download_status, skybridge::kStatusRunning);
  EXPECT_EQ(chip.boots(), 1);
  EXPECT_TRUE(chip.image() == firmware);
  EXPECT_EQ(count("DATA_NACK:7e 0 81 0 0 c 6a 7e"), 1u);
  EXPECT_TRUE(logged(6, "failed to boot up tq9,2 retry left"));
  // Only the first countdown line may appear, which shows that exactly one retry was used.
  EXPECT_FALSE(logged(6, "failed to boot up tq9,1 retry left"));
}

TEST_F(DownloadTest, NoHandshakeAnswerFailsFourAttempts) {
  ChipOptions options;
  options.answer_handshake = false;
  ChipSim chip(root, "/dev/ttyS3", options);
  EXPECT_EQ(skybridge::download_gnss_entry(), -1);
  EXPECT_EQ(download_status, skybridge::kStatusFailed);
  EXPECT_EQ(count("try to connect device timeout"), 4u);
  // kBootReady is missing because it is sent only after a handshake. That leaves four requests per
  // attempt, 16 in all.
  EXPECT_EQ(power_after(chip, 16), repeat({0x7A01, 0x7A04, 0x7A05, 0x7A02}, 4));
  EXPECT_TRUE(chip.message_types().empty());
}

TEST_F(DownloadTest, VersionOfSixtyTwoBytesIsAccepted) {
  ChipOptions options;
  // With its two flags this version takes 64 bytes. The log shows each byte in hex: 62 times 0x76
  // for 'v' and twice 0x7e for the flags.
  options.version = std::string(62, 'v');
  ChipSim chip(root, "/dev/ttyS3", options);
  EXPECT_EQ(skybridge::download_gnss_entry(), 0);
  EXPECT_EQ(count("0x76"), 62u);
  EXPECT_EQ(count("0x7e"), 2u);
}

TEST_F(DownloadTest, VersionWithoutEndStartsTheHandshakeAgain) {
  ChipOptions options;
  // One opening flag and 63 characters also make 64 bytes, but no closing flag follows, so the
  // version is rejected.
  options.version = std::string(63, 'v');
  options.close_version = false;
  ChipSim chip(root, "/dev/ttyS3", options);
  EXPECT_EQ(skybridge::download_gnss_entry(), -1);
  // Each attempt logs both lines once: the version is thrown away, the handshake starts over, and
  // this time it ends in a timeout.
  EXPECT_EQ(count("invalid version: rubbish data in driver"), 4u);
  EXPECT_EQ(count("try to connect device timeout"), 4u);
  EXPECT_FALSE(logged(3, "Version string received:"));
  EXPECT_EQ(download_status, skybridge::kStatusFailed);
}

TEST_F(DownloadTest, UartThatCannotBeOpenedLeavesTheChipOff) {
  const std::string why = htest::emulator_lacks("the errno of an ioctl it does not know");
  if (!why.empty()) GTEST_SKIP() << why;
  // No ChipSim is created here, so there is no serial device to open. The power node is a plain
  // file whose control requests are recorded although they fail.
  root.write_file("/dev/power_ctl", "");  // a node that takes no control requests
  EXPECT_EQ(skybridge::download_gnss_entry(), -1);
  // A UART that can't be opened ends the boot at once: no retry follows, and the status stays at
  // not booted instead of changing to failed.
  EXPECT_EQ(download_status, skybridge::kStatusNotBooted);
  EXPECT_EQ(count("open_uart_device fail"), 1u);
  EXPECT_TRUE(logged(6, "open_uart_device fail"));
  // The chip is switched on before the UART is opened, so the failure path has to switch it off
  // again.
  EXPECT_EQ(root.records("power_ctl"),
            (std::vector<std::string>{"0x7a01 0", "0x7a04 0", "0x7a05 0", "0x7a02 0"}));
}

TEST_F(DownloadTest, MissingImageFailsEveryAttempt) {
  std::filesystem::remove(root.path("/vendor/etc/gnssmodem.bin"));
  ChipSim chip(root);
  EXPECT_EQ(skybridge::download_gnss_entry(), -1);
  EXPECT_EQ(download_status, skybridge::kStatusFailed);
  // The file is opened twice in each of the four attempts, which gives 8 lines. Error 2 is ENOENT.
  EXPECT_EQ(count("open file " + root.path("/vendor/etc/gnssmodem.bin") + " error = 2"), 8u);
  EXPECT_EQ(count("fdl image info : address (nil) size 0"), 4u);
}

TEST(SendersOnAFullLine, WriteBudgetEndsTheMessage) {
  // A line that takes nothing more: a socket whose peer never reads. (A pty moves its buffers on
  // in the background, so a full pty may take bytes again at any time; a full socket does not.)
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  const int fd = sv[0];
  // Without O_NONBLOCK the loop below would hang in write as soon as the socket is full, instead
  // of ending with EAGAIN.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  const std::string block(4096, 'x');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);
  htest::LogCapture capture;
  // This test has no fixture, so it puts the time limits at their defaults itself.
  skybridge::g_timing = skybridge::Timing{};
  const uint8_t chunk[skybridge::kChunkSize] = {};
  EXPECT_EQ(skybridge::send_data_message(fd, chunk, sizeof(chunk)), -1);
  EXPECT_TRUE(capture.has(6, "SKYBRIDGE", "wait write timeout!!!"));
  // Every failed write is logged, the last one before the budget runs out too.
  const std::vector<htest::LogRecord> records = capture.records();
  const auto timeout = std::find(records.begin(), records.end(),
                                 htest::LogRecord{6, "SKYBRIDGE", "wait write timeout!!!"});
  ASSERT_NE(timeout, records.end());
  // Two records must come before the timeout, or the iterators below would point in front of the
  // list.
  ASSERT_GE(timeout - records.begin(), 2);
  // Built with the simulator's own framing rather than written as a number, since escapes in the
  // header or CRC would lengthen it. Without escapes it is 2560 + 6 + 2 = 2568.
  const std::string frame_size = std::to_string(
      chipsim::frame_of(skybridge::DATA_CHUNK, std::string(skybridge::kChunkSize, '\0')).size());
  // The size line, one warning and the timeout are adjacent, so exactly one failed write was
  // logged before the budget ran out. Errno 11 is EAGAIN on Linux.
  EXPECT_EQ((timeout - 1)->prio, 3);
  EXPECT_EQ((timeout - 1)->text, "warning: write errno=11,try again");
  EXPECT_EQ((timeout - 2)->prio, 6);
  EXPECT_EQ((timeout - 2)->text, "send_data_message0 translated_size=" + frame_size);
  // No reply was read, so the reply bytes print as zeros.
  EXPECT_TRUE(capture.has(3, "SKYBRIDGE", "DATA_NACK:0 0 0 0 0 0 0 0"));
  EXPECT_FALSE(capture.has(3, "SKYBRIDGE", "send data message ok"));
  close(sv[0]);
  close(sv[1]);
}

TEST(UartSpeed, TableSpeedsAreSetOthersLeaveTheLine) {
  const std::string why = htest::emulator_lacks("serial speeds above 460800 bit/s");
  if (!why.empty()) GTEST_SKIP() << why;
  htest::PtyPair pty;
  // Reads the speed back from the terminal, so the test sees what was really set and not what was
  // asked for.
  const auto speed = [&] {
    termios tio{};
    tcgetattr(pty.slave(), &tio);
    return cfgetospeed(&tio);
  };
  struct Row {
    long rate;
    speed_t expected;
  };
  // The order matters, as the rows share one line. 12345 is not a known speed and must leave the
  // 2000000 of the row before it; likewise 0 leaves 2500000.
  for (const Row& row : {Row{115200, B115200}, Row{2000000, B2000000}, Row{12345, B2000000},
                         Row{300, B300}, Row{2500000, B2500000}, Row{0, B2500000}}) {
    skybridge::set_uart_speed(pty.slave(), row.rate);
    EXPECT_EQ(speed(), row.expected) << row.rate;
  }
  termios tio{};
  tcgetattr(pty.slave(), &tio);
  // Setting the speed also puts the line in a raw form: 8 data bits, no echo, no line editing and
  // no signal characters. Binary frames would be altered otherwise.
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(tio.c_lflag & (ECHO | ICANON | ISIG), 0u);
}

}  // namespace
