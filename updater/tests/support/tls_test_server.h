// A scripted HTTPS server for tests: a python3 process on an ephemeral loopback port that serves
// scripted routes (status, headers, body, gzip, chunked coding, redirects, stalls, a dropped
// connection) and, optionally, the files of a directory. Routes can change while it runs; every
// request it receives is recorded.
#pragma once

#include "htest/files.h"
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "htest/process.h"
#include "support/test_ca.h"

namespace updater_test {

// What the server answers on one path. Built fluently: Route::text("a = 1").with_header("ETag",
// "x").
struct Route {
  unsigned status = 0;  // 0: 200, or 302 with a redirect
  std::map<std::string, std::string> headers;
  std::string body;
  std::string body_file;     // send this file instead of body
  std::string redirect;      // Location header
  bool gzip = false;         // gzip the body, with Content-Encoding: gzip
  bool chunked = false;      // chunked transfer coding instead of Content-Length
  bool until_close = false;  // no length: the body ends when the connection closes
  bool drop_body = false;    // close the connection after half of the body
  double stall_head = 0;     // seconds to wait before the response head
  double stall_body = 0;     // seconds to wait after half of the body

  static Route text(std::string body) {
    Route route;
    route.body = std::move(body);
    return route;
  }
  static Route file(std::string path) {
    Route route;
    route.body_file = std::move(path);
    return route;
  }
  static Route redirect_to(std::string location, unsigned status = 302) {
    Route route;
    route.redirect = std::move(location);
    route.status = status;
    return route;
  }
  Route& with_status(unsigned code) { return status = code, *this; }
  Route& with_header(const std::string& name, const std::string& value) {
    return headers[name] = value, *this;
  }
  Route& gzipped() { return gzip = true, *this; }
  Route& chunk() { return chunked = true, *this; }
  Route& ending_with_close() { return until_close = true, *this; }
  Route& dropping_body() { return drop_body = true, *this; }
  Route& stalling_head(double seconds) { return stall_head = seconds, *this; }
  Route& stalling_body(double seconds) { return stall_body = seconds, *this; }
};

// A request as the server saw it.
struct SeenRequest {
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
};

struct TlsServerOptions {
  ServerCert cert = TestCa::shared().localhost();
  std::string ciphers;     // OpenSSL cipher string the server is limited to
  bool max_tls12 = false;  // offer nothing above TLS 1.2
  std::string root;        // a directory whose files are served

  static TlsServerOptions with_cert(ServerCert cert) {
    TlsServerOptions options;
    options.cert = std::move(cert);
    return options;
  }
  // TLS 1.2 at most, with only these ciphers.
  static TlsServerOptions with_ciphers(std::string ciphers) {
    TlsServerOptions options;
    options.ciphers = std::move(ciphers);
    options.max_tls12 = true;
    return options;
  }
  static TlsServerOptions serving(std::string directory) {
    TlsServerOptions options;
    options.root = std::move(directory);
    return options;
  }
};

class TlsTestServer {
 public:
  explicit TlsTestServer(TlsServerOptions options = {});
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  unsigned port() const { return port_; }
  // "https://localhost:<port>" followed by the path.
  std::string url(const std::string& path = "") const;

  void set_route(const std::string& path, const Route& route);
  void remove_route(const std::string& path);

  std::vector<SeenRequest> requests() const;
  std::size_t request_count(const std::string& path) const;

 private:
  void write_config() const;

  TlsServerOptions options_;
  htest::TempDir temp_;
  std::filesystem::path dir_ = temp_.path();
  std::map<std::string, Route> routes_;
  std::unique_ptr<htest::ChildProcess> process_;
  unsigned port_ = 0;
};

// The script that the server runs (in the source tree).
std::string tls_server_script();

}  // namespace updater_test
