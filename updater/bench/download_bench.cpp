// Downloads one large file from a local TLS server (nginx) with download_to_file and with
// "curl -o", in one run (best of five each), and prints the time ratio and the daemon side's
// peak memory after a small and after the large download (streamed bodies: it must not grow
// with the file).
//
// usage: updater_download_bench [megabytes]   (default 200)
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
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

#include "https_client.h"
#include "log.h"
#include "utils.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Runs a program (found on PATH) and waits for it; its exit status, or -1.
int run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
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

long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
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
              "keyUsage=critical,keyCertSign"}) == 0 &&
         run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
              "-nodes", "-keyout", d + "/server.key", "-out", d + "/server.csr", "-subj",
              "/CN=localhost"}) == 0 &&
         (std::ofstream(dir / "server.ext") << "subjectAltName=DNS:localhost\n", true) &&
         run({"openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.crt", "-CAkey",
              d + "/ca.key", "-CAcreateserial", "-days", "2", "-out", d + "/server.crt", "-extfile",
              d + "/server.ext"}) == 0;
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
    if (posix_spawnp(&pid_, "nginx", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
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

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
  char pattern[] = "/tmp/updater-download-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const fs::path dir = pattern;
  fs::create_directories(dir / "www");
  fs::create_directories(dir / "root/system/etc");
  setenv("HANDSET_ROOT", (dir / "root").c_str(), 1);
  updater::init_logging(false);

  int status = 1;
  if (!make_certificates(dir)) {
    std::fprintf(stderr, "could not make certificates with openssl\n");
  } else {
    fs::copy_file(dir / "ca.crt", dir / "root/system/etc/ca-bundle.crt");
    write_payload(dir / "www/small.bin", std::max<std::size_t>(1, megabytes / 10));
    write_payload(dir / "www/large.bin", megabytes);
    const int port = free_port();
    Nginx server(dir, port);
    const std::string base = "https://localhost:" + std::to_string(port) + "/";
    auto client = updater::build_https_client();
    // Wait until the server answers.
    for (int i = 0; i < 100 && client && !client->get(base + "small.bin"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!client || !server.running()) {
      std::fprintf(stderr, "no client or no server (is nginx installed?)\n");
    } else {
      auto ours = [&](const char* name) {
        const auto start = Clock::now();
        const auto done =
            updater::download_to_file(*client, base + name, (dir / "ours.bin").string());
        if (!done) std::fprintf(stderr, "download failed: %s\n", done.error().debug_text().c_str());
        return done ? seconds_since(start) : -1.0;
      };
      auto curl = [&](const char* name) {
        const auto start = Clock::now();
        const int rc = run({"curl", "-s", "-f", "--cacert", (dir / "ca.crt").string(), "-o",
                            (dir / "curl.bin").string(), base + name});
        return rc == 0 ? seconds_since(start) : -1.0;
      };
      ours("small.bin");
      const long small_peak = peak_rss_kib();
      double best_ours = 1e9, best_curl = 1e9;
      bool ok = true;
      for (int round = 0; round < 5 && ok; ++round) {
        const double a = ours("large.bin"), b = curl("large.bin");
        ok = a > 0 && b > 0 &&
             fs::file_size(dir / "ours.bin") == fs::file_size(dir / "www/large.bin");
        best_ours = std::min(best_ours, a), best_curl = std::min(best_curl, b);
      }
      if (ok) {
        std::printf("%zu MB over TLS from nginx (best of 5)\n", megabytes);
        std::printf("download_to_file: %.3f s (%.0f MB/s)\n", best_ours, megabytes / best_ours);
        std::printf("curl -o:          %.3f s (%.0f MB/s)\n", best_curl, megabytes / best_curl);
        std::printf("ratio ours/curl:  %.3f\n", best_ours / best_curl);
        std::printf("peak memory: %ld KiB after %zu MB, %ld KiB after %zu MB\n", small_peak,
                    std::max<std::size_t>(1, megabytes / 10), peak_rss_kib(), megabytes);
        status = 0;
      } else {
        std::fprintf(stderr, "a download failed\n");
      }
    }
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return status;
}
