// Downloads one large file from a local TLS server (nginx) with download_to_file and with
// "curl -o", both as whole processes that write a file in the same folder, in alternating order,
// and prints min / median / max of each side, the ratio of the medians and the peak memory of
// the daemon side's process (streamed bodies: it must not grow with the file).
//
// usage: updater_download_bench [megabytes] [rounds]   (default 200 MB, 7 rounds)
//        updater_download_bench --fetch URL FILE       (one download, as the daemon makes it)
//
// usage: updater_download_bench [megabytes]   (default 200)
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "htest/spread.h"
#include "https_client.h"
#include "log.h"
#include "utils.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct ProcessRun {
  int status = -1;     // exit status, -1 when it did not exit normally
  double seconds = 0;  // from the start to the end of the process
  long peak_kib = 0;   // its peak resident set
};

// Runs a program (found on PATH, or a path) and waits for it, timing the whole process.
ProcessRun run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  ProcessRun result;
  const auto start = Clock::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return result;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) < 0 || !WIFEXITED(status)) return result;
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.status = WEXITSTATUS(status);
  result.peak_kib = usage.ru_maxrss;
  return result;
}

// A loopback port that was free a moment ago.
int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

void write_payload(const fs::path& path, std::size_t megabytes) {
  std::string block(1u << 20, '\0');
  std::uint64_t seed = 88172645463325252ull;
  for (char& c : block) {
    seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
    c = static_cast<char>(seed);
  }
  std::ofstream out(path, std::ios::binary);
  for (std::size_t i = 0; i < megabytes; ++i) {
    block[i % block.size()] = static_cast<char>(i);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

bool make_certificates(const fs::path& dir) {
  const std::string d = dir.string();
  return run({"openssl",
              "req",
              "-x509",
              "-newkey",
              "ec",
              "-pkeyopt",
              "ec_paramgen_curve:prime256v1",
              "-nodes",
              "-keyout",
              d + "/ca.key",
              "-out",
              d + "/ca.crt",
              "-days",
              "2",
              "-subj",
              "/CN=Bench CA",
              "-addext",
              "basicConstraints=critical,CA:TRUE",
              "-addext",
              "keyUsage=critical,keyCertSign"})
                 .status == 0 &&
         run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
              "-nodes", "-keyout", d + "/server.key", "-out", d + "/server.csr", "-subj",
              "/CN=localhost"})
                 .status == 0 &&
         (std::ofstream(dir / "server.ext") << "subjectAltName=DNS:localhost\n", true) &&
         run({"openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.crt", "-CAkey",
              d + "/ca.key", "-CAcreateserial", "-days", "2", "-out", d + "/server.crt", "-extfile",
              d + "/server.ext"})
                 .status == 0;
}

// nginx in the foreground, as one process, serving dir/www over TLS.
class Nginx {
 public:
  Nginx(const fs::path& dir, int port) {
    const std::string d = dir.string();
    std::ofstream(dir / "nginx.conf")
        << "daemon off; master_process off; worker_processes 1; pid " << d << "/nginx.pid;\n"
        << "error_log " << d << "/error.log;\nevents {}\nhttp {\n  access_log off;\n"
        << "  client_body_temp_path " << d << "/tmp; proxy_temp_path " << d
        << "/tmp; fastcgi_temp_path " << d << "/tmp; uwsgi_temp_path " << d
        << "/tmp; scgi_temp_path " << d << "/tmp;\n"
        << "  server { listen 127.0.0.1:" << port << " ssl; server_name localhost;\n"
        << "    ssl_certificate " << d << "/server.crt; ssl_certificate_key " << d
        << "/server.key;\n"
        << "    root " << d << "/www; }\n}\n";
    fs::create_directories(dir / "tmp");
    const std::vector<std::string> args = {"nginx", "-e", d + "/error.log", "-p",
                                           d,       "-c", d + "/nginx.conf"};
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // Where Debian installs it: a normal user's PATH leaves /usr/sbin out.
    if (posix_spawn(&pid_, "/usr/sbin/nginx", nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
  }
  ~Nginx() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

// The daemon's download, as one process: a client with the default settings, then
// download_to_file.
int fetch(const std::string& url, const std::string& file) {
  updater::init_logging(false);
  auto client = updater::build_https_client();
  if (!client) {
    std::fprintf(stderr, "no client: %s\n", client.error().debug_text().c_str());
    return 1;
  }
  const auto done = updater::download_to_file(*client, url, file);
  if (!done) std::fprintf(stderr, "download failed: %s\n", done.error().debug_text().c_str());
  return done ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--fetch") return fetch(argv[2], argv[3]);
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
  const int rounds = std::max(5, argc > 2 ? std::atoi(argv[2]) : 7);
  char pattern[] = "/tmp/updater-download-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const fs::path dir = pattern;
  fs::create_directories(dir / "www");
  fs::create_directories(dir / "root/system/etc");
  setenv("HANDSET_ROOT", (dir / "root").c_str(), 1);

  int status = 1;
  if (!make_certificates(dir)) {
    std::fprintf(stderr, "could not make certificates with openssl\n");
  } else {
    fs::copy_file(dir / "ca.crt", dir / "root/system/etc/ca-bundle.crt");
    write_payload(dir / "www/large.bin", megabytes);
    const int port = free_port();
    Nginx server(dir, port);
    const std::string url = "https://localhost:" + std::to_string(port) + "/large.bin";
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string ours_file = (dir / "ours.bin").string();
    const std::string curl_file = (dir / "curl.bin").string();
    auto ours = [&] { return run({self, "--fetch", url, ours_file}); };
    auto curl = [&] {
      return run({"curl", "-s", "-f", "--cacert", (dir / "ca.crt").string(), "-o", curl_file, url});
    };
    // Wait until the server answers (the first download also warms the page cache).
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
      up = server.running() && curl().status == 0;
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::vector<double> ours_seconds, curl_seconds;
    long peak = 0;
    bool ok = up;
    for (int round = 0; round < rounds && ok; ++round) {
      // Alternating order, so that neither side always runs on the other's leftovers.
      ProcessRun a, b;
      if (round % 2 == 0) {
        a = ours(), b = curl();
      } else {
        b = curl(), a = ours();
      }
      ok = a.status == 0 && b.status == 0 &&
           fs::file_size(ours_file) == fs::file_size(dir / "www/large.bin") &&
           fs::file_size(curl_file) == fs::file_size(dir / "www/large.bin");
      ours_seconds.push_back(a.seconds);
      curl_seconds.push_back(b.seconds);
      peak = std::max(peak, a.peak_kib);
    }
    if (ok) {
      const htest::Spread o = htest::spread(ours_seconds), c = htest::spread(curl_seconds);
      std::printf("%zu MB over TLS from nginx to a file, whole processes, %d rounds\n", megabytes,
                  rounds);
      std::printf("download_to_file: min %.3f  median %.3f  max %.3f s (%.0f MB/s median)\n", o.min,
                  o.median, o.max, megabytes / o.median);
      std::printf("curl -o:          min %.3f  median %.3f  max %.3f s (%.0f MB/s median)\n", c.min,
                  c.median, c.max, megabytes / c.median);
      std::printf("ratio of the medians ours/curl: %.3f (min/min %.3f)\n", o.median / c.median,
                  o.min / c.min);
      std::printf("peak memory of the download process: %ld KiB\n", peak);
      status = 0;
    } else {
      std::fprintf(stderr, "no server or a download failed (are nginx and curl installed?)\n");
    }
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return status;
}
