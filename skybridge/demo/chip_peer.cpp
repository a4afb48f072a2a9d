// The navigation chip for the demonstration and by-hand runs, built on the tests' chip
// simulator: lays its UART (a pty) at <root>/dev/ttyS3 and its power device at
// <root>/dev/power_ctl, then prints what the chip sees (power requests, line speeds,
// downloads) until SIGINT or SIGTERM. Each image it booted is written to IMAGE_OUT.
//
//   skybridge_demo_chip ROOT IMAGE_OUT
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "chip_sim.h"

namespace {

void print_new(const char* what, const std::vector<long>& values, size_t& shown) {
  for (; shown < values.size(); ++shown) printf("chip: %s at %ld bit/s\n", what, values[shown]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: skybridge_demo_chip ROOT IMAGE_OUT\n");
    return 2;
  }
  // The simulator's threads inherit the mask: only the wait below takes the stop signals.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  setvbuf(stdout, nullptr, _IOLBF, 0);

  chipsim::ChipSim chip(argv[1]);
  printf("chip: UART %s%s (pty %s), power device %s/dev/power_ctl\n", argv[1], "/dev/ttyS3",
         chip.pty().slave_name().c_str(), argv[1]);
  size_t requests = 0, handshakes = 0, speeds = 0, connects = 0;
  int boots = 0;
  const timespec tick{0, 50'000'000};
  while (sigtimedwait(&stop, nullptr, &tick) < 0) {
    const auto power = chip.power_requests();
    for (; requests < power.size(); ++requests) {
      printf("chip: power request 0x%x (%s)\n", power[requests],
             chip.powered() ? "powered" : "off");
    }
    print_new("handshake answered", chip.handshake_speeds(), handshakes);
    print_new("speed change asked", chip.speed_requests(), speeds);
    print_new("CMD_CONNECT", chip.connect_speeds(), connects);
    if (chip.boots() > boots) {
      boots = chip.boots();
      const std::string image = chip.image();
      // Written beside it, then renamed, before the line that tells of the boot: whoever
      // compares the file after that line, or while the next boot's image is written, sees one
      // whole image.
      const std::string out = argv[2], part = out + ".part";
      std::ofstream(part, std::ios::binary | std::ios::trunc) << image;
      if (std::rename(part.c_str(), out.c_str()) != 0) perror("chip: rename");
      printf(
          "chip: EXEC: boot %d, %d DATA_CHUNKs, %zu of %u declared bytes, load 0x%x exec 0x%x, "
          "%d frames with a bad CRC\n",
          boots, chip.chunks(), image.size(), chip.declared_size(), chip.load_addr(),
          chip.exec_addr(), chip.bad_crc_frames());
    }
  }
  printf("chip: stopped after %d boots\n", boots);
  return 0;
}
