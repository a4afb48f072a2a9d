// Both sides of quepmux for the demonstration and by-hand runs, built on the tests' peers:
// the modem on the pipe socket <root>/dev/spipe_lte9 and an IMS process on the FIFOs in
// <root>/data/local/dexo. Listens, waits for quepmux, does the ready handshake, carries one
// record from the modem to the "voiceStream" channel and one from the "sip" channel to the
// modem, printing every record; ends with status 0 when both arrived whole.
//
//   quepmux_demo_peers ROOT
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "htest/socket_peer.h"
#include "quep_peer.h"

namespace {

using namespace std::chrono_literals;
using queptest::kRecordSize;

void print_record(const char* direction, const std::string& r) {
  const uint32_t length = queptest::record_length(r);
  printf("%s record of %zu bytes: target %u, type %u, length %u", direction, r.size(),
         queptest::record_target(r), base::load_le32(r.data() + 3652), length);
  const std::string text = r.substr(0, std::min<size_t>(length, 40));
  if (!text.empty() && text.front() != '\0') printf(", payload \"%s\"", text.c_str());
  printf("\n");
}

// A record of the target whose payload starts with the text.
std::string text_record(uint32_t target, const std::string& text, uint32_t type) {
  std::string r = queptest::record(target, static_cast<uint32_t>(text.size()), type);
  r.replace(0, text.size(), text);
  return r;
}

bool handshake(htest::SocketPeer& modem) {
  const auto hello = modem.read_exact(kRecordSize);
  if (!hello) return false;
  print_record("modem <-", *hello);
  const std::string ready = queptest::record(8, 0);
  print_record("modem ->", ready);
  modem.send(ready);
  const auto answer = modem.read_exact(kRecordSize);
  if (!answer) return false;
  print_record("modem <-", *answer);
  return queptest::record_target(*answer) == 8;
}

bool modem_to_ims(htest::SocketPeer& modem, const std::string& fifos) {
  const std::string path = fifos + "/quep-voiceStream-r";
  const int voice = queptest::open_fifo(path, O_RDONLY | O_NONBLOCK);
  if (voice < 0) return false;
  printf("IMS: reading %s\n", path.c_str());
  const std::string text = "voice frame 0001";
  const std::string r = text_record(2, text, 5);
  print_record("modem ->", r);
  modem.send(r);
  const auto got = queptest::read_fd(voice, text.size());
  close(voice);
  if (!got) return false;
  printf("IMS <- %zu bytes from quep-voiceStream-r: \"%s\"\n", got->size(), got->c_str());
  return *got == text;
}

bool ims_to_modem(htest::SocketPeer& modem, const std::string& fifos) {
  const std::string path = fifos + "/quep-sip-w";
  const int sip = queptest::open_fifo(path, O_WRONLY | O_NONBLOCK);
  if (sip < 0) return false;
  const std::string r = text_record(5, "INVITE sip:demo@ims", 1);
  printf("IMS -> %zu bytes into %s\n", r.size(), path.c_str());
  const bool written = queptest::write_fd(sip, r);
  close(sip);
  const auto got = modem.read_exact(kRecordSize);
  if (!written || !got) return false;
  print_record("modem <-", *got);
  return *got == r;
}

// The FIFOs in the folder, while the modem side is still connected.
void list_fifos(const std::string& fifos) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(fifos)) {
    struct stat st {};
    if (stat(entry.path().c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
      char line[512];
      snprintf(line, sizeof line, "FIFO %04o %s", st.st_mode & 07777,
               entry.path().filename().c_str());
      names.push_back(line);
    }
  }
  std::sort(names.begin(), names.end());
  printf("%zu FIFOs in %s:\n", names.size(), fifos.c_str());
  for (const std::string& name : names) printf("  %s\n", name.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: quepmux_demo_peers ROOT\n");
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string root = argv[1];
  try {
    htest::SocketPeer modem(root + "/dev/spipe_lte9", SOCK_STREAM);
    printf("modem: listening on %s/dev/spipe_lte9\n", root.c_str());
    if (!modem.accept(20s)) {
      printf("modem: quepmux did not connect within 20 s\n");
      return 1;
    }
    printf("modem: quepmux connected\n");
    const std::string fifos = root + "/data/local/dexo";
    if (!handshake(modem)) {
      printf("modem: the ready handshake failed\n");
      return 1;
    }
    if (!modem_to_ims(modem, fifos)) {
      printf("IMS: the record did not reach quep-voiceStream-r\n");
      return 1;
    }
    if (!ims_to_modem(modem, fifos)) {
      printf("modem: the record from quep-sip-w did not arrive whole\n");
      return 1;
    }
    list_fifos(fifos);
    printf("modem: hangs up\n");
  } catch (const std::exception& e) {
    printf("peers: %s\n", e.what());
    return 1;
  }
  return 0;
}
