// A pseudo-terminal pair in raw mode, standing in for a UART or a modem channel: the program
// under test opens slave_name() as its device, the test plays the peer on master().
#pragma once

#include <chrono>
#include <string>

namespace htest {

class PtyPair {
 public:
  PtyPair();
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  int master() const { return master_; }
  int slave() const { return slave_; }
  const std::string& slave_name() const { return slave_name_; }

  // Closes the test's own slave descriptor (the program opens the slave by name).
  void close_slave();

  // Writes all bytes to the master side.
  bool write_master(const std::string& bytes);
  // Reads from the master side until count bytes have come or the time is up.
  std::string read_master(size_t count, std::chrono::milliseconds timeout);
  // Reads whatever arrives from the master side within the time.
  std::string read_master_available(std::chrono::milliseconds timeout);

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slave_name_;
};

}  // namespace htest
