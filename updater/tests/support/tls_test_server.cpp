/*
 * Runs a Python HTTPS server as a child process and talks to it through files in a temporary
 * folder. Options and routes go out as server.json, rewritten whole on each route change, and
 * requests come back as one JSON object per line in requests.log. The port is read from the
 * child's first line of output.
 */
#include "support/tls_test_server.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

namespace updater_test {

std::string tls_server_script() {
  return (std::filesystem::path(UPDATER_TEST_DATA).parent_path() / "support" / "tls_server.py")
      .string();
}

TlsTestServer::TlsTestServer(TlsServerOptions options) : options_(std::move(options)) {
  // The configuration must exist before the child starts, since its path is passed on the command
  // line.
  write_config();
  // The system's interpreter first: wrappers on PATH can take a second to start.
  const std::string python =
      ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  process_ = std::make_unique<htest::ChildProcess>(
      python, std::vector<std::string>{tls_server_script(), (dir_ / "server.json").string()});
  // Waits for a complete line, so that the port number is not read half printed.
  if (!process_->wait_for_out("\n", std::chrono::seconds(20))) {
    throw std::runtime_error("test server did not start: " + process_->err());
  }
  std::istringstream line(process_->out());
  std::string word;
  // A line such as "PORT 40123" sets port_ to 40123. If the number is missing or malformed, port_
  // is 0 and the check below throws.
  line >> word >> port_;
  if (word != "PORT" || port_ == 0)
    throw std::runtime_error("test server said: " + process_->out());
}

TlsTestServer::~TlsTestServer() {
  process_.reset();  // kills the server it started; the folder goes after it
}

std::string TlsTestServer::url(const std::string& path) const {
  return "https://localhost:" + std::to_string(port_) + path;
}

void TlsTestServer::set_route(const std::string& path, const Route& route) {
  // Replaces a route already set on the same path.
  routes_[path] = route;
  write_config();
}

void TlsTestServer::remove_route(const std::string& path) {
  routes_.erase(path);
  write_config();
}

void TlsTestServer::write_config() const {
  nlohmann::json config = {{"cert", options_.cert.cert},
                           {"key", options_.cert.key},
                           {"log", (dir_ / "requests.log").string()}};
  // Optional settings are written only when they differ from their defaults, so a missing key
  // means that the feature is off.
  if (!options_.ciphers.empty()) config["ciphers"] = options_.ciphers;
  if (options_.max_tls12) config["max_tls"] = "1.2";
  if (!options_.root.empty()) config["root"] = options_.root;
  nlohmann::json routes = nlohmann::json::object();
  for (const auto& [path, route] : routes_) {
    nlohmann::json r = {{"headers", route.headers}, {"body", route.body}};
    // 0 stands for "not chosen" and is left out, so the server picks the status itself.
    if (route.status != 0) r["status"] = route.status;
    if (!route.body_file.empty()) r["body_file"] = route.body_file;
    if (!route.redirect.empty()) r["redirect"] = route.redirect;
    if (route.gzip) r["gzip"] = true;
    if (route.chunked) r["chunked"] = true;
    if (route.until_close) r["until_close"] = true;
    if (route.drop_body) r["drop_body"] = true;
    if (route.stall_head > 0) r["stall_head"] = route.stall_head;
    if (route.stall_body > 0) r["stall_body"] = route.stall_body;
    routes[path] = r;
  }
  config["routes"] = routes;
  // Written aside and renamed, so that the server never reads half a file.
  const auto temporary = dir_ / "server.json.new";
  // The stream is a temporary, so the file is flushed and closed before the rename puts it in
  // place.
  std::ofstream(temporary) << config.dump();
  std::filesystem::rename(temporary, dir_ / "server.json");
}

std::vector<SeenRequest> TlsTestServer::requests() const {
  std::vector<SeenRequest> seen;
  std::ifstream log(dir_ / "requests.log");
  std::string line;
  while (std::getline(log, line)) {
    // Parsing without exceptions lets a line that is still being written be skipped instead of
    // failing the test.
    const auto entry = nlohmann::json::parse(line, nullptr, false);
    if (entry.is_discarded()) continue;
    seen.push_back(
        {entry.value("path", ""), entry.value("headers", std::map<std::string, std::string>{})});
  }
  return seen;
}

std::size_t TlsTestServer::request_count(const std::string& path) const {
  std::size_t count = 0;
  // Reads the log anew on each call and compares the whole path, so a query string, if recorded,
  // counts as a different path.
  for (const auto& request : requests()) count += request.path == path ? 1 : 0;
  return count;
}

}  // namespace updater_test
