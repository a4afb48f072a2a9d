// The HTTPS client through which the daemon fetches everything from the package server: a
// blocking client whose TLS context the daemon builds itself on OpenSSL (fixed options and cipher
// list, host-name verification, a trust store of OpenSSL's default paths, the platform's CA file
// and every certificate of the platform's CA directory). Each client runs its own event loop on a
// background thread of its own; the calling thread blocks on each request and each body read.
// GET only; gzip bodies are decoded; redirects are followed (at most 10 in a row, never from
// https to http); no proxy and no client certificate.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "result.h"

namespace updater {

// The trust store on the handset.
inline constexpr std::string_view kCaFile = "/system/etc/ca-bundle.crt";
inline constexpr std::string_view kCaDirectory = "/system/etc/security/cacerts";

// A failure of the client: it could not be created, or a request or a body read failed.
struct HttpClientError {
  enum class Kind {
    Build,       // the client could not be created (TLS context, trust store, thread)
    InvalidUrl,  // the URL is not an absolute http or https URL
    Connect,     // name resolution or connection failed
    Tls,         // the TLS handshake or the certificate check failed
    Timeout,     // no response head, or no body data, within the time limit
    Redirect,    // too many redirects, a loop, a bad Location or a downgrade to http
    Http,        // the response could not be parsed, or its status is not acceptable
    Body,        // reading or decoding the body failed
    Io,          // writing the body elsewhere failed
  };
  Kind kind = Kind::Build;
  std::string message;

  // "Tls(\"certificate verify failed\")": the kind's name and the message, quoted.
  std::string debug_text() const;
};

std::string_view kind_name(HttpClientError::Kind kind);

// A value, or the client error that kept it from being made.
template <typename T>
using ClientResult = Result<T, HttpClientError>;

// Limits of a client. The daemon always uses the defaults; tests shorten them.
struct HttpsClientSettings {
  std::chrono::milliseconds head_timeout{std::chrono::seconds(30)};  // per request, up to its head
  std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};  // per body read
  unsigned max_redirects = 10;
  // The largest body that text() holds in memory (package lists and descriptions are small;
  // a server must not make the daemon allocate without bound). Downloads stream to disk.
  std::size_t max_text_body = 16u << 20;
};

class HttpsClientCore;
class HttpsConnection;

// One response: status and headers are there at once, the body is read on demand.
class HttpsResponse {
 public:
  HttpsResponse(HttpsResponse&&) noexcept;
  HttpsResponse& operator=(HttpsResponse&&) noexcept;
  ~HttpsResponse();

  unsigned status() const;
  // The value of the first header of that name (any case), or nothing.
  std::optional<std::string> header(std::string_view name) const;
  // The URL that gave this response, after redirects.
  const std::string& url() const;

  // Reads up to capacity bytes of the (decoded) body; 0 means the body has ended.
  ClientResult<std::size_t> read(char* buffer, std::size_t capacity);
  // Reads at least wanted (at most capacity) bytes of the body, fewer only when it ends or fails:
  // bytes that came before a failure are given first and the failure with the next call. A body
  // without content coding arrives straight in buffer. The time limit holds for each wait for
  // data, as with read.
  ClientResult<std::size_t> read_at_least(char* buffer, std::size_t wanted, std::size_t capacity);
  // The rest of the body as UTF-8 text, decoded from the charset that Content-Type names
  // (UTF-8 when it names none); bytes that cannot be decoded become U+FFFD. A body (after
  // gzip) larger than the client's max_text_body is a Body error.
  ClientResult<std::string> text();

 private:
  friend class HttpsClient;
  HttpsResponse(std::shared_ptr<HttpsClientCore> core, std::unique_ptr<HttpsConnection> connection);
  std::shared_ptr<HttpsClientCore> core_;
  std::unique_ptr<HttpsConnection> connection_;
};

class HttpsClient {
 public:
  HttpsClient(HttpsClient&&) noexcept;
  HttpsClient& operator=(HttpsClient&&) noexcept;
  // Ends the background thread once every response of this client has been dropped too.
  ~HttpsClient();

  // Sends a GET and waits for the response head, following redirects. Any status is a response.
  ClientResult<HttpsResponse> get(std::string_view url);

 private:
  friend ClientResult<HttpsClient> build_https_client(const HttpsClientSettings&);
  explicit HttpsClient(std::shared_ptr<HttpsClientCore> core);
  std::shared_ptr<HttpsClientCore> core_;
};

// Starts the client's thread and builds its TLS context there; the error carries the OpenSSL
// error stack.
ClientResult<HttpsClient> build_https_client(const HttpsClientSettings& settings = {});

}  // namespace updater
