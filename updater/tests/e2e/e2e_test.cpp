// The daemon end to end: nginx serves a package repository over TLS, the real program runs in a
// temporary handset root, and an independent python3 client talks to it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "daemon/daemon_fixture.h"
#include "operations/zip_writer.h"
#include "support/test_ca.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Found beside this source file through the path the compiler was given, so the source tree must
// still be there when the test runs.
const std::string client_script = (fs::path(__FILE__).parent_path() / "client.py").string();

// The port in the zeroed address is 0, which lets the kernel choose a free one; getsockname() then
// tells which. The port is released again on return, so another process may take it before nginx
// does. The constructor of Nginx therefore tries several times.
unsigned free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Tells whether something listens on the loopback port by connecting once and closing again;
// nothing is sent.
bool accepts(unsigned port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// nginx in the foreground, one process, serving a directory over TLS on a loopback port.
class Nginx {
 public:
  explicit Nginx(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir_ / "logs");
    fs::create_directories(dir_ / "www");
    const auto cert = updater_test::TestCa::shared().localhost();
    // Each attempt takes a new port and writes the configuration again, since the port is part of
    // it. After five failures process_ stays null, running() is false and the tests stop at their
    // first assertion.
    for (int attempt = 0; attempt < 5 && !process_; ++attempt) {
      port_ = free_port();
      // The temporary stream is destroyed at the end of this statement, so the file is complete
      // before nginx reads it. Log, pid and temporary paths all lie below dir_, because the
      // built-in ones may not be writable for the user who runs the tests.
      std::ofstream(dir_ / "nginx.conf")
          << "daemon off;\nmaster_process off;\npid " << (dir_ / "nginx.pid").string() << ";\n"
          << "error_log " << (dir_ / "logs/error.log").string() << ";\nevents {}\nhttp {\n"
          << "  access_log off;\n  default_type application/octet-stream;\n"
          << "  client_body_temp_path " << (dir_ / "tmp").string() << ";\n"
          << "  proxy_temp_path " << (dir_ / "tmp").string() << ";\n"
          << "  fastcgi_temp_path " << (dir_ / "tmp").string() << ";\n"
          << "  uwsgi_temp_path " << (dir_ / "tmp").string() << ";\n"
          << "  scgi_temp_path " << (dir_ / "tmp").string() << ";\n"
          << "  server {\n    listen 127.0.0.1:" << port_ << " ssl;\n    server_name localhost;\n"
          << "    ssl_certificate " << cert.cert << ";\n    ssl_certificate_key " << cert.key
          << ";\n"
          << "    root " << (dir_ / "www").string() << ";\n  }\n}\n";
      // The error log is given on the command line too, as nginx opens one before it has read its
      // configuration.
      auto process = std::make_unique<htest::ChildProcess>(
          "/usr/sbin/nginx",
          std::vector<std::string>{"-p", dir_.string(), "-e", (dir_ / "logs/error.log").string(),
                                   "-c", (dir_ / "nginx.conf").string()});
      // The wait ends early when nginx exits, for instance because the port is taken. The second
      // look at running() matters: an accepted connection alone could come from another process on
      // that port.
      if (htest::eventually([&] { return accepts(port_) || !process->running(); }, 10s) &&
          process->running()) {
        process_ = std::move(process);
      }
    }
  }
  bool running() const { return process_ != nullptr; }
  fs::path www() const { return dir_ / "www"; }
  // Uses the name localhost, not the address, because the certificate made for this server is the
  // one for localhost.
  std::string url(const std::string& path) const {
    return "https://localhost:" + std::to_string(port_) + path;
  }

 private:
  fs::path dir_;
  unsigned port_ = 0;
  std::unique_ptr<htest::ChildProcess> process_;
};

class EndToEnd : public daemon_test::DaemonTest {
 protected:
  // root belongs to a base class, so it exists before nginx is built inside it and is destroyed
  // after it.
  EndToEnd() : nginx(root.dir() / "nginx") {
    updater_test::TestCa::shared().install(root);
    keys["base_url"] = "\"" + nginx.url("/repo") + "\"";
    fs::create_directories(nginx.www() / "repo");
    root.make_dir("/data/root");
  }

  // The extra text comes last because it may open a [dependencies] table. Keys written after such
  // a header would belong to the table, so files and service must stand before it within extra.
  std::string text(const std::string& name, const std::string& version,
                   const std::string& extra) const {
    return "name = \"" + name + "\"\nversion = \"" + version +
           "\"\ndownload_size = 1000\ndisk_size = 2000\n" + extra;
  }
  // Puts a description where the daemon looks when it seeds its installed tree, so it must be
  // called before start(). No files of the package are created.
  void factory(const std::string& name, const std::string& version, const std::string& extra = "") {
    root.write_file("/system/updater/factory/" + name + "-" + version + ".toml",
                    text(name, version, extra));
  }
  // A description and its archive on the server; entries are "path:mode:method:contents"
  // with method "deflate" or "bzip2".
  void publish(const std::string& name, const std::string& version, const std::string& extra,
               const std::vector<std::string>& entries) {
    const fs::path repo = nginx.www() / "repo";
    std::ofstream(repo / (name + "-" + version + ".toml")) << text(name, version, extra);
    // create_system 3 marks the entry as made on Unix, where the upper 16 bits of external_attr
    // hold the file mode. Mode 4755 becomes 0o104755, a regular file with setuid, shifted left by
    // 16. Splitting at most three times keeps colons inside the contents.
    const std::string script =
        "import sys, zipfile\n"
        "methods = {'deflate': zipfile.ZIP_DEFLATED, 'bzip2': zipfile.ZIP_BZIP2}\n"
        "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
        "    for entry in sys.argv[2:]:\n"
        "        path, mode, method, contents = entry.split(':', 3)\n"
        "        info = zipfile.ZipInfo(path)\n"
        "        info.create_system = 3\n"
        "        info.external_attr = (0o100000 | int(mode, 8)) << 16\n"
        "        info.compress_type = methods[method]\n"
        "        z.writestr(info, contents)\n";
    // With -c, Python sets sys.argv[0] to "-c", so the archive's path is argv[1] and the entries
    // begin at argv[2].
    std::vector<std::string> args{"-c", script, (repo / (name + "-" + version + ".zip")).string()};
    args.insert(args.end(), entries.begin(), entries.end());
    const auto result = htest::run_program("/usr/bin/python3", args);
    // A failed assertion in a helper leaves the helper alone; the calling test goes on, marked as
    // failed.
    ASSERT_EQ(result.exit_code, 0) << result.err;
    // The list grows with each call and is written out whole, so packages published earlier stay
    // in it. A name can be published once per test, since TOML does not allow a key twice.
    list += name + " = \"" + version + "\"\n";
    std::ofstream(repo / "packages.toml") << list;
  }

  // The arguments are options of the script or whole JSON calls, passed on in order after the
  // socket path. The limit of 60 s has to cover the entire conversation, downloads included.
  htest::ProcessResult client(const std::vector<std::string>& args) {
    std::vector<std::string> all{client_script, socket_path()};
    all.insert(all.end(), args.begin(), args.end());
    return htest::run_program("/usr/bin/python3", all, {}, 60s);
  }

  // Installed: root 1.0.0 -> a; a 1.0.0 with a service. Served: root 1.1.0 -> a, b; a 1.1.0;
  // b 1.0.0.
  void standard_repository() {
    // The installed root knows no b, so b can only come in through the dependencies of the served
    // root 1.1.0. The factory calls require that the daemon is not yet started.
    factory("root", "1.0.0", "files = []\n[dependencies]\na = \"1\"\n");
    factory("a", "1.0.0", "files = [\"share/a.txt\"]\nservice = \"a-svc\"\n");
    root.write_file("/data/root/share/a.txt", "old a");
    publish("root", "1.1.0",
            "files = [\"share/root.txt\"]\n[dependencies]\na = \"1\"\nb = \"^1.0\"\n",
            {"share/root.txt:644:deflate:root 1.1.0"});
    publish("a", "1.1.0", "files = [\"share/a.txt\", \"bin/a\"]\nservice = \"a-svc\"\n",
            {"share/a.txt:644:deflate:new a", "bin/a:755:deflate:#!/bin/sh\n"});
    // The setuid bit in 4755 is there to be refused: the test expects 0755 after the installation.
    // This package also covers bzip2, while the other two use deflate.
    publish("b", "1.0.0", "files = [\"bin/b\", \"share/b.txt\"]\n",
            {"bin/b:4755:bzip2:b program", "share/b.txt:600:bzip2:b data"});
  }

  // The mask 07777 keeps the setuid, setgid and sticky bits beside the permissions, so a surviving
  // setuid would show as 04755. A path that does not exist gives 0, because info starts out
  // zeroed.
  static unsigned mode_of(const std::string& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
  }

  Nginx nginx;
  std::string list;
};

TEST_F(EndToEnd, CheckAndUpdateWithDependencies) {
  ASSERT_TRUE(nginx.running());
  standard_repository();
  start();
  const auto result =
      client({R"({"name":"check","id":1,"data":{}})", R"({"name":"package_list","id":2,"data":{}})",
              R"({"name":"update_package","id":3,"data":{"name":"root"}})",
              R"({"name":"package_info","id":4,"data":{"name":"b"}})"});
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_NE(result.out.find(R"(<- {"name":"check","id":1,"data":{}})"), std::string::npos);
  EXPECT_NE(result.out.find(
                R"(<- {"name":"update_package","id":3,"data":{"name":"root","success":true}})"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find(R"(<- {"name":"package_info","id":4,"data":{"name":"b","success":true,)"
                            R"("version":"1.0.0"}})"),
            std::string::npos)
      << result.out;
  size_t requests = 0;
  // Searches on from one past the last hit, so each frame is counted once. Three are expected: one
  // archive each for root, a and b.
  for (size_t at = result.out.find("<- {\"name\":\"verify_zip\""); at != std::string::npos;
       at = result.out.find("<- {\"name\":\"verify_zip\"", at + 1)) {
    ++requests;
  }
  EXPECT_EQ(requests, 3u);

  EXPECT_EQ(root.read_file("/data/root/share/a.txt"), "new a");
  EXPECT_EQ(root.read_file("/data/root/share/root.txt"), "root 1.1.0");
  EXPECT_EQ(root.read_file("/data/root/bin/b"), "b program");
  EXPECT_EQ(mode_of(root.path("/data/root/bin/a")), 0755u);
  EXPECT_EQ(mode_of(root.path("/data/root/bin/b")), 0755u);  // never setuid
  for (const char* description : {"root-1.1.0.toml", "a-1.1.0.toml", "b-1.0.0.toml"}) {
    EXPECT_TRUE(root.exists(std::string("/data/updater/installed/") + description)) << description;
  }
  // The new description replaces the old one; both at once would leave two versions of a
  // installed.
  EXPECT_FALSE(root.exists("/data/updater/installed/a-1.0.0.toml"));
  // a alone has a service, and it is stopped once and started once in the whole update.
  EXPECT_EQ(programs.calls("stop"), std::vector<std::string>{"a-svc"});
  EXPECT_EQ(programs.calls("start"), std::vector<std::string>{"a-svc"});
  EXPECT_TRUE(fs::is_empty(root.path("/data/local/tmp/updater")));
}

TEST_F(EndToEnd, RejectedSignatureChangesNothing) {
  ASSERT_TRUE(nginx.running());
  standard_repository();
  start();
  const auto result = client({"--reject", "2", R"({"name":"check","id":1,"data":{}})",
                              R"({"name":"update_package","id":2,"data":{"name":"root"}})"});
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_NE(
      result.out.find(
          R"(<- {"name":"update_package","id":2,"data":{"error":"INVALID_SIGNATURE","name":"root",)"
          R"("success":false}})"),
      std::string::npos)
      << result.out;
  // The update covers root, a and b together. After the refusal a still has its old file and
  // description and b has no program, so no part of the set was applied.
  EXPECT_EQ(root.read_file("/data/root/share/a.txt"), "old a");
  EXPECT_TRUE(root.exists("/data/updater/installed/a-1.0.0.toml"));
  EXPECT_FALSE(root.exists("/data/root/bin/b"));
  EXPECT_TRUE(fs::is_empty(root.path("/data/local/tmp/updater")));
}

TEST_F(EndToEnd, PeriodicCheckUpdatesRootOnWifi) {
  ASSERT_TRUE(nginx.running());
  standard_repository();
  keys["update_interval"] = "1";
  keys["auto_update"] = "true";
  programs.add("ip", daemon_test::wifi_routes);
  start();
  // The script is given no call to send: the update of root comes from the daemon's own tick and
  // carries the id 4294967295.
  const auto result = client({"--wait-auto"});
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_NE(
      result.out.find(
          R"(<- {"name":"update_package","id":4294967295,"data":{"name":"root","success":true}})"),
      std::string::npos)
      << result.out;
  EXPECT_TRUE(root.exists("/data/updater/installed/root-1.1.0.toml"));
}

TEST_F(EndToEnd, SelfUpdateEndsTheDaemon) {
  ASSERT_TRUE(nginx.running());
  factory("updater", "1.0.0", "files = [\"bin/updater\"]\n");
  publish("updater", "1.1.0", "files = [\"bin/updater\"]\n",
          {"bin/updater:755:deflate:new daemon"});
  start();
  const auto result = client({"--expect-close", R"({"name":"check","id":1,"data":{}})",
                              R"({"name":"update_package","id":2,"data":{"name":"updater"}})"});
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  // No answer to the update is expected on the connection; the client sees it close instead.
  EXPECT_EQ(result.out.find("<- {\"name\":\"update_package\""), std::string::npos);
  // The daemon has to end by itself with status 0, and by then the new program and description are
  // in place and the downloads are gone.
  const auto ended = daemon->wait(10s);
  EXPECT_EQ(ended.exit_code, 0);
  EXPECT_EQ(root.read_file("/data/root/bin/updater"), "new daemon");
  EXPECT_TRUE(root.exists("/data/updater/installed/updater-1.1.0.toml"));
  EXPECT_TRUE(fs::is_empty(root.path("/data/local/tmp/updater")));
}

// Under a file-size limit a write past it fails as on a full disk, for a download and for an
// installed file alike: the call is answered, the old file stays whole, no temporary file is
// left, and the daemon goes on serving.
TEST_F(EndToEnd, AFileSizeLimitFailsTheWriteLikeAFullDisk) {
  ASSERT_TRUE(nginx.running());
  factory("a", "1.0.0", "files = []\n");
  root.write_file("/data/root/share/a.txt", "old a");
  // 100000 equal bytes deflate to a small archive, so the download fits under the limit of 32 KiB
  // and the failure comes when the file is unpacked.
  publish("a", "1.1.0", "files = [\"share/a.txt\"]\n",
          {"share/a.txt:644:deflate:" + std::string(100000, 'x')});
  factory("big", "1.0.0", "files = []\n");
  // Enters big in packages.toml and writes its description; the tiny archive made here is replaced
  // below.
  publish("big", "1.1.0", "files = []\n", {"x:644:deflate:x"});
  std::string incompressible(100000, '\0');
  std::uint32_t seed = 7;
  // A linear congruential generator gives the same bytes in each run. The top byte is taken
  // because the low bits of such a generator repeat after short periods. From seed 7 the first
  // state is 3429651764, whose top byte is 204.
  for (auto& byte : incompressible) {
    seed = seed * 1103515245u + 12345u;
    byte = static_cast<char>(seed >> 24);
  }
  // Stored without compression, the archive is larger than 100000 bytes, so already its download
  // passes the limit.
  updater::test::write_zip((nginx.www() / "repo/big-1.1.0.zip").string(),
                           {{"x", incompressible, 0, ZIP_OPSYS_UNIX, ZIP_CM_STORE}});
  start();
  // The limit is set from outside once the daemon runs, so nginx and the client are not bound by
  // it. Lowering the soft limit is enough, as that is the one the kernel enforces.
  const rlimit limit{32 * 1024, RLIM_INFINITY};
  ASSERT_EQ(prlimit(daemon->pid(), RLIMIT_FSIZE, &limit, nullptr), 0);

  // The failed download comes first, then the failed unpacking, then a ping on the same
  // connection, which shows that neither failure stopped the service.
  const auto result = client({R"({"name":"check","id":1,"data":{}})",
                              R"({"name":"update_package","id":2,"data":{"name":"big"}})",
                              R"({"name":"update_package","id":3,"data":{"name":"a"}})",
                              R"({"name":"ping_pong","id":4,"data":{"what":5}})"});
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_NE(
      result.out.find(R"(<- {"name":"update_package","id":2,"data":{"error":"DownloadFailure()"),
      std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find(R"(<- {"name":"update_package","id":3,"data":{"error":"ApplyError",)"
                            R"("name":"a","success":false}})"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find(R"(<- {"name":"ping_pong","id":4,"data":{"what":5}})"),
            std::string::npos)
      << result.out;
  // Worth a check of its own: a write past the limit also raises SIGXFSZ, whose default action
  // ends the process.
  EXPECT_TRUE(daemon->running());
  EXPECT_EQ(root.read_file("/data/root/share/a.txt"), "old a");
  // Any other name in this folder would be a temporary file left over from the failed write.
  for (const auto& entry : fs::directory_iterator(root.path("/data/root/share"))) {
    EXPECT_EQ(entry.path().filename(), "a.txt");
  }
  EXPECT_TRUE(root.exists("/data/updater/installed/a-1.0.0.toml"));
  // The part of an archive whose own download failed stays until the next start.
  EXPECT_FALSE(root.exists("/data/local/tmp/updater/a-1.1.0.zip"));
}

}  // namespace
