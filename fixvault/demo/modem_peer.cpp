// The modem's side of fixvault for the demonstration, built on the tests' modem simulator:
// makes sound flash copies, checks a copy, or listens on the NV channel, sends write requests
// and prints every packet and reply.
//
//   fixvault_demo_modem copies PREFIX FIXNV_SIZE RUNNV_SIZE   (sizes in hexadecimal)
//   fixvault_demo_modem check FILE...
//   fixvault_demo_modem write CHANNEL PART:SECTOR:TEXT...     (PART 1 fixnv, 2 runtimenv)
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "htest/files.h"
#include "htest/socket_peer.h"
#include "nv_image.h"
#include "nv_support.h"

namespace {

// Returns 2, which main passes on as the exit status, so that a wrong command line can be told
// from a failed run, which gives 1.
int usage() {
  fprintf(stderr,
          "usage: fixvault_demo_modem copies PREFIX FIXNV_SIZE RUNNV_SIZE\n"
          "       fixvault_demo_modem check FILE...\n"
          "       fixvault_demo_modem write CHANNEL PART:SECTOR:TEXT...\n");
  return 2;
}

// The first bytes of a sector as text, up to its first zero byte.
std::string sector_text(const std::string& data, size_t sector) {
  // The sector must start inside the data, or substr throws; the loop in check keeps to that. Near
  // the end of the data substr simply returns fewer than 32 bytes.
  const std::string bytes = data.substr(sector * 512, 32);
  // Without a zero byte find gives npos, and all the bytes taken are kept.
  return bytes.substr(0, bytes.find('\0'));
}

// Writes four files, two equal copies for each partition. One fill byte throughout an image is
// what later lets check pick out the sectors that were written.
int make_copies(const std::string& prefix, const char* fix_hex, const char* run_hex) {
  const struct {
    const char* name;
    size_t size;
    char fill;
  } images[] = {{"fixnv", strtoul(fix_hex, nullptr, 16), 'F'},
                {"runtimenv", strtoul(run_hex, nullptr, 16), 'R'}};
  for (const auto& image : images) {
    for (const char* copy : {"1", "2"}) {
      // The prefix is joined without a separator: "out/" gives out/fixnv1, while "out/a_" gives
      // out/a_fixnv1.
      const std::string path = prefix + image.name + copy;
      htest::write_file(path, nvtest::image_file(std::string(image.size, image.fill)));
      printf("%s: %zu data bytes of '%c' behind a sound header\n", path.c_str(), image.size,
             image.fill);
    }
  }
  return 0;
}

// An unsound file sets the status to 1, but the files after it are still checked.
int check(const std::vector<std::string>& files) {
  int status = 0;
  for (const std::string& path : files) {
    const auto data = nvtest::image_data(htest::read_file(path));
    if (!data) {
      printf("%s: NOT a sound image\n", path.c_str());
      status = 1;
      continue;
    }
    printf("%s: sound, %zu data bytes, checksum 0x%04x", path.c_str(), data->size(),
           nv_checksum(reinterpret_cast<const uint8_t*>(data->data()), data->size()));
    for (size_t sector = 0; sector * 512 < data->size(); ++sector) {
      // A sector is listed when its first byte differs from the first byte of the image, so sector
      // 0 serves as the reference and is not listed itself.
      if ((*data)[sector * 512] != data->front()) {
        printf(", sector %zu: \"%s\"", sector, sector_text(*data, sector).c_str());
      }
    }
    printf("\n");
  }
  return status;
}

int write_requests(const std::string& channel, const std::vector<std::string>& requests) {
  htest::SocketPeer modem(channel, SOCK_SEQPACKET);
  printf("modem: listening on %s\n", channel.c_str());
  // Pushed out before accept blocks, since stdout to a pipe or file is buffered and a script may
  // be waiting for this line.
  fflush(stdout);
  if (!modem.accept(std::chrono::seconds(20))) {
    printf("modem: fixvault did not connect within 20 s\n");
    return 1;
  }
  printf("modem: fixvault connected\n");
  // Each request takes a new group and three sequence numbers, one each for head, body and tail:
  // 1, 2, 3 and then 4, 5, 6.
  uint32_t group = 1, sequence = 1;
  int status = 0;
  for (const std::string& request : requests) {
    unsigned part = 0, sector = 0;
    int text_at = 0;
    // %n is not counted in the result and stays 0 if the second colon is missing, hence both
    // tests. "1:5:abc" gives part 1, sector 5 and text_at 4.
    if (sscanf(request.c_str(), "%u:%u:%n", &part, &sector, &text_at) != 2 || text_at == 0) {
      return usage();
    }
    std::string data = request.substr(static_cast<size_t>(text_at));
    // Pads with zeros or cuts to the one sector that the body record announces.
    data.resize(512, '\0');
    // Three records of 20 bytes and 512 of data make 572, or 592 with the packet header, so the
    // whole request fits in one packet.
    const std::string payload = nvtest::head(sequence, part) +
                                nvtest::body(sequence + 1, sector, 1) + data +
                                nvtest::tail(sequence + 2);
    printf(
        "modem -> group %u sub 0: head (partition %u), body (sector %u, 1 sector: \"%s\"), "
        "tail; %zu bytes\n",
        group, part, sector, request.c_str() + text_at, payload.size() + 20);
    modem.send(nvtest::packet(group, 0, payload));
    const auto r = nvtest::reply(modem);
    if (!r) {
      printf("modem: no reply within 10 s\n");
      return 1;
    }
    printf("modem <- reply group %u sub %u result %u (%s)\n", r->group, r->sub, r->result,
           r->result == 1 ? "committed" : "not committed");
    // A refused request is remembered for the exit status while the rest are still sent; a missing
    // reply ends the run at once.
    if (r->group != group || r->result != 1) status = 1;
    ++group;
    sequence += 3;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 4 && args[0] == "copies") {
      return make_copies(args[1], args[2].c_str(), args[3].c_str());
    }
    if (args.size() >= 2 && args[0] == "check") return check({args.begin() + 1, args.end()});
    if (args.size() >= 3 && args[0] == "write") {
      return write_requests(args[1], {args.begin() + 2, args.end()});
    }
  } catch (const std::exception& e) {
    printf("modem: %s\n", e.what());
    return 1;
  }
  return usage();
}
