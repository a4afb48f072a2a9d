/*
 * Runs blocking HTTP GETs over an asynchronous Asio and Beast event loop that has one background
 * thread per client. A get parses the URL, opens a fresh connection for each hop of a redirect
 * chain and hands the last one to the response, which pulls the body from it on demand. Network
 * coroutines run on the loop thread while the caller waits on a future, so the two sides take
 * turns with a connection's state without locks. A response shares ownership of the loop, and
 * connections are posted back to it to be destroyed. The TLS context must be in place before the
 * first get.
 */
#include "https_client.h"

#include <iconv.h>
#include <zlib.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/version.hpp>
#include <boost/url.hpp>
#include <cctype>
#include <cerrno>
#include <future>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include "codec.h"
#include "https_client_tls.h"

namespace updater {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace urls = boost::urls;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using Kind = HttpClientError::Kind;

namespace {

HttpClientError client_error(Kind kind, std::string message) {
  return HttpClientError{kind, std::move(message)};
}

// Where one request goes.
struct Target {
  bool tls = true;
  // Decides whether the name is sent in the TLS handshake (SNI), which does not allow literal
  // addresses.
  bool host_is_name = true;
  std::string host;       // name or address, without brackets
  std::string port;       // explicit or the scheme's default
  std::string authority;  // the Host header
  std::string path;       // path and query
};

// Accepts absolute URIs without a fragment, as that grammar has none; get() therefore strips the
// fragment from a redirect target before it comes back here.
ClientResult<Target> parse_target(std::string_view url) {
  auto parsed = urls::parse_absolute_uri(url);
  if (!parsed)
    return client_error(Kind::InvalidUrl, std::string(url) + ": " + parsed.error().message());
  const urls::url_view& u = *parsed;
  Target target;
  if (u.scheme_id() == urls::scheme::https) {
    target.tls = true;
  } else if (u.scheme_id() == urls::scheme::http) {
    target.tls = false;
  } else {
    return client_error(Kind::InvalidUrl, std::string(url) + ": not an http or https URL");
  }
  // The resolver needs an IPv6 address without its brackets, so the host is taken by type. Other
  // host forms leave it empty and are turned down below.
  switch (u.host_type()) {
    case urls::host_type::name:
      target.host = u.host_name();
      break;
    case urls::host_type::ipv4:
      target.host = u.host_ipv4_address().to_string();
      break;
    case urls::host_type::ipv6:
      target.host = u.host_ipv6_address().to_string();
      break;
    default:
      break;
  }
  if (target.host.empty()) return client_error(Kind::InvalidUrl, std::string(url) + ": no host");
  target.host_is_name = u.host_type() == urls::host_type::name;
  target.port =
      u.has_port() && !u.port().empty() ? std::string(u.port()) : (target.tls ? "443" : "80");
  // Unlike host, this keeps the brackets and an explicit port, as the Host header needs them:
  // "[::1]:8080" here against "::1" in host.
  target.authority = u.encoded_host_and_port();
  target.path = u.encoded_target();
  if (target.path.empty() || target.path.front() != '/') target.path.insert(0, "/");
  return target;
}

// Other 3xx codes, such as 304, count as ordinary responses and go back to the caller.
bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char above 0x7F can have.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return std::string(text);
}

// The charset parameter of a Content-Type value, lower case ("" when there is none).
std::string charset_of(std::string_view content_type) {
  std::size_t semicolon;
  // The first round drops the media type, each later one the parameter just looked at. For
  // `text/html; charset="GBK"` the parameter is ` charset="GBK"`, and the result is "gbk". The
  // first charset parameter wins.
  while ((semicolon = content_type.find(';')) != std::string_view::npos) {
    content_type.remove_prefix(semicolon + 1);
    const std::string_view param = content_type.substr(0, content_type.find(';'));
    const auto equals = param.find('=');
    if (equals == std::string_view::npos || lower(trim(param.substr(0, equals))) != "charset")
      continue;
    std::string value = trim(param.substr(equals + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    return lower(value);
  }
  return {};
}

// Converts text from a charset to UTF-8; undecodable bytes become U+FFFD. Unknown charsets are
// read as UTF-8.
std::string decode_text(const std::string& bytes, const std::string& charset) {
  if (charset.empty() || charset == "utf-8" || charset == "utf8") return lossy_utf8(bytes);
  const iconv_t converter = iconv_open("UTF-8", charset.c_str());
  if (converter == reinterpret_cast<iconv_t>(-1)) return lossy_utf8(bytes);
  std::string out;
  std::array<char, 4096> chunk;
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  // Each round converts as much as fits in chunk. E2BIG only means that chunk is full, so the next
  // round goes on from where iconv left in. Other errors leave in at the offending byte, which is
  // skipped: the ASCII bytes 41 FF 42 become "A", U+FFFD, "B".
  while (in_left > 0) {
    char* next = chunk.data();
    std::size_t out_left = chunk.size();
    const std::size_t rc = iconv(converter, &in, &in_left, &next, &out_left);
    // Appended before the error check, because iconv may have converted good text ahead of the
    // byte it stopped at.
    out.append(chunk.data(), chunk.size() - out_left);
    if (rc == static_cast<std::size_t>(-1) && errno != E2BIG) {
      out += "\xEF\xBF\xBD";
      ++in;
      --in_left;
    }
  }
  iconv_close(converter);
  return out;
}

std::string escape_quoted(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

// The switch has no default, so compiler warnings can point out a Kind that was added without a
// name here.
std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Build:
      return "Build";
    case Kind::InvalidUrl:
      return "InvalidUrl";
    case Kind::Connect:
      return "Connect";
    case Kind::Tls:
      return "Tls";
    case Kind::Timeout:
      return "Timeout";
    case Kind::Redirect:
      return "Redirect";
    case Kind::Http:
      return "Http";
    case Kind::Body:
      return "Body";
    case Kind::Io:
      return "Io";
  }
  return "Build";
}

// For example, a request that could not be sent in time reads Timeout("sending the request: timed
// out").
std::string HttpClientError::debug_text() const {
  return std::string(kind_name(kind)) + "(\"" + escape_quoted(message) + "\")";
}

// The event loop of one client and the thread that runs it.
class HttpsClientCore {
 public:
  explicit HttpsClientCore(const HttpsClientSettings& settings) : settings(settings) {}
  // Dropping the work guard lets run() return once the queued handlers are done, among them
  // connections given to dispose(); then the thread is joined. This must not happen on the
  // client's own thread, which cannot join itself. The thread is not joinable if it failed to
  // start.
  ~HttpsClientCore() {
    work.reset();
    if (thread.joinable()) thread.join();
  }

  // Runs the task on the client's thread and waits for its result.
  template <typename T>
  T run(asio::awaitable<T> task) {
    // Shared with the task, so that it outlives the task's last touch of it.
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    // The result comes by one of two ways: deliver() stores the value, or the completion handler
    // stores the exception that ended the coroutine, which get() then rethrows to the caller.
    asio::co_spawn(ioc, deliver(std::move(task), promise),
                   [promise](const std::exception_ptr& error) {
                     if (error) promise->set_exception(error);
                   });
    // Must not be reached on the client's thread: the loop could not run the task while its thread
    // waits here.
    return future.get();
  }

  // Destroys an object on the client's thread, where its pending handlers run.
  template <typename T>
  void dispose(std::unique_ptr<T> object) {
    // The handler body is empty on purpose: the object dies with the handler that owns it. A null
    // pointer, as a moved-from response has, posts nothing.
    if (object) asio::post(ioc, [object = std::move(object)]() {});
  }

  const HttpsClientSettings settings;
  asio::io_context ioc{1};
  // Keeps run() from returning while no request is under way; without it the thread would end as
  // soon as the loop was idle.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
      ioc.get_executor()};
  // Written on the client's thread during build_https_client() and read by connections afterwards,
  // so it has to be set before a https connection is made.
  std::unique_ptr<ssl::context> tls;
  std::thread thread;

 private:
  template <typename T>
  static asio::awaitable<void> deliver(asio::awaitable<T> task,
                                       std::shared_ptr<std::promise<T>> promise) {
    // An exception from the task leaves through here and reaches the completion handler in run().
    promise->set_value(co_await std::move(task));
  }
};

// One connection carrying one request and its response.
class HttpsConnection {
 public:
  using TlsStream = beast::ssl_stream<beast::tcp_stream>;

  HttpsConnection(HttpsClientCore& core, const Target& target, std::string url)
      : core_(core), url_(std::move(url)) {
    if (target.tls) {
      tls_ = std::make_unique<TlsStream>(core.ioc, *core.tls);
    } else {
      plain_ = std::make_unique<beast::tcp_stream>(core.ioc);
    }
    // Beast stops response bodies at 8 MB by default, too little for downloads. The body passes
    // through bounded buffers, and text() applies a limit of its own.
    parser_.body_limit(std::numeric_limits<std::uint64_t>::max());
    buffer_.reserve(kReadAhead);
  }
  ~HttpsConnection() {
    // inflateEnd may follow only a successful inflateInit2, which gzip_active_ records.
    if (gzip_active_) inflateEnd(&zstream_);
  }

  const std::string& url() const { return url_; }
  const http::response<http::buffer_body>& head() const { return parser_.get(); }

  // Connects, shakes hands, sends the GET and reads the response head, all before deadline.
  asio::awaitable<std::optional<HttpClientError>> open(Target target, Clock::time_point deadline) {
    auto executor = co_await asio::this_coro::executor;
    auto resolver = std::make_shared<asio::ip::tcp::resolver>(executor);
    // The resolver has no time limit of its own, so a timer cancels it at the deadline. The
    // handler holds a weak pointer because it may run after the resolver is gone, and it does
    // nothing when the timer itself was cancelled.
    asio::steady_timer timer(executor, deadline);
    timer.async_wait([weak = std::weak_ptr(resolver)](error_code ec) {
      if (auto r = weak.lock(); r && !ec) r->cancel();
    });
    auto [resolve_ec, endpoints] = co_await resolver->async_resolve(
        target.host, target.port, asio::as_tuple(asio::use_awaitable));
    timer.cancel();
    if (resolve_ec)
      co_return failure(Kind::Connect, "resolving " + target.host, resolve_ec, deadline);

    tcp().expires_at(deadline);
    auto [connect_ec, endpoint] =
        co_await tcp().async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    if (connect_ec)
      co_return failure(Kind::Connect, "connecting to " + target.authority, connect_ec, deadline);

    if (tls_) {
      if (target.host_is_name) SSL_set_tlsext_host_name(tls_->native_handle(), target.host.c_str());
      // Has to be set before the handshake, which calls it for the peer's certificates. It checks
      // literal addresses as well as names.
      tls_->set_verify_callback(ssl::host_name_verification(target.host));
      tcp().expires_at(deadline);
      auto [handshake_ec] = co_await tls_->async_handshake(ssl::stream_base::client,
                                                           asio::as_tuple(asio::use_awaitable));
      // The empty error code keeps failure() from adding the message a second time, as
      // handshake_text() already holds it. A timeout is still recognised by the clock.
      if (handshake_ec) co_return failure(Kind::Tls, handshake_text(handshake_ec), {}, deadline);
    }

    http::request<http::empty_body> request{http::verb::get, target.path, 11};
    request.set(http::field::host, target.authority);
    request.set(http::field::user_agent, BOOST_BEAST_VERSION_STRING);
    request.set(http::field::accept, "*/*");
    // Offers gzip alone, the one coding that start_body() sets up a decoder for.
    request.set(http::field::accept_encoding, "gzip");
    tcp().expires_at(deadline);
    error_code ec;
    if (tls_) {
      co_await http::async_write(*tls_, request, asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await http::async_write(*plain_, request, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) co_return failure(Kind::Connect, "sending the request", ec, deadline);

    tcp().expires_at(deadline);
    if (tls_) {
      co_await http::async_read_header(*tls_, buffer_, parser_,
                                       asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await http::async_read_header(*plain_, buffer_, parser_,
                                       asio::redirect_error(asio::use_awaitable, ec));
    }
    // The head's deadline ends here, so the caller may wait as long as it likes before reading the
    // body; read_raw() sets its own limit.
    tcp().expires_never();
    if (ec) co_return failure(Kind::Http, "reading the response head", ec, deadline);
    co_return std::nullopt;
  }

  // Reads up to capacity bytes of the body as sent (before any content decoding). With wanted 0:
  // whatever has arrived, waiting only while nothing has. Otherwise at least wanted bytes, unless
  // the body ends or fails first; bytes that came before a failure are given and the failure is
  // kept for the next read. Each wait for data has the read time limit.
  asio::awaitable<ClientResult<std::size_t>> read_raw(char* data, std::size_t capacity,
                                                      std::size_t wanted = 0) {
    if (deferred_error_) co_return *std::exchange(deferred_error_, std::nullopt);
    auto& body = parser_.get().body();
    // The parser writes straight into the caller's memory, moving data on and lowering size as it
    // goes. So capacity - size is the number of bytes got: 8192 with 5000 left means 3192.
    body.data = data;
    body.size = capacity;
    auto deadline = Clock::now() + core_.settings.read_timeout;
    tcp().expires_at(deadline);
    while (!parser_.is_done() && body.size > 0) {
      const std::size_t got = capacity - body.size;
      if (wanted > 0) {
        if (got >= wanted) break;
        if (got > 0) {
          // Data came: the next wait has a time limit of its own.
          deadline = Clock::now() + core_.settings.read_timeout;
          tcp().expires_at(deadline);
        }
      } else if (got > 0 && buffer_.size() == 0 && !more_ready()) {
        // Once some bytes are in, go on only while more are ready at once.
        break;
      }
      error_code ec;
      if (tls_) {
        co_await http::async_read_some(*tls_, buffer_, parser_,
                                       asio::redirect_error(asio::use_awaitable, ec));
      } else {
        co_await http::async_read_some(*plain_, buffer_, parser_,
                                       asio::redirect_error(asio::use_awaitable, ec));
      }
      // need_buffer is the parser's sign that the caller's buffer is full, not a failure; the loop
      // then ends on its size check.
      if (ec == http::error::need_buffer) ec = {};
      // A body that ends with the connection: a close without TLS close_notify ends it too.
      if (ec == ssl::error::stream_truncated && parser_.need_eof()) parser_.put_eof(ec);
      // A cut TLS stream is still an error here when Content-Length or chunking marks the end of
      // the body, because then part of it is lacking.
      if (ec) {
        tcp().expires_never();
        auto error = failure(Kind::Body, "reading the body", ec, deadline);
        // With wanted 100 and a reset after 60 bytes, this call gives the 60 and the next one the
        // error.
        if (wanted > 0 && capacity > body.size) {
          deferred_error_ = std::move(error);
          break;
        }
        co_return error;
      }
    }
    tcp().expires_never();
    co_return capacity - body.size;
  }

  // Reads up to capacity bytes of the decoded body (gzip when the server used it).
  ClientResult<std::size_t> read(char* data, std::size_t capacity) {
    if (gzip_) return inflate_into(data, capacity);
    if (!fill()) return fill_error_;
    // fill() succeeds with nothing pending only when the body has ended, so for a non-empty buffer
    // n is 0 exactly then.
    const std::size_t n = std::min(capacity, pending_.size() - pending_begin_);
    std::copy_n(pending_.data() + pending_begin_, n, data);
    pending_begin_ += n;
    return n;
  }

  ClientResult<std::size_t> read_at_least(char* data, std::size_t wanted, std::size_t capacity) {
    wanted = std::min(wanted, capacity);
    // Bytes left in pending_ come before those still on the connection, so they must go out first,
    // through read(). Only with none left, and no gzip, may the body go straight into the caller's
    // buffer.
    if (gzip_ || pending_begin_ < pending_.size()) {
      std::size_t got = 0;
      while (got < wanted) {
        auto more = read(data + got, capacity - got);
        if (!more) {
          if (got == 0) return more.error();
          // The bytes already in data must not be lost, so the error waits for the next call.
          deferred_error_ = more.error();
          break;
        }
        if (*more == 0) break;
        got += *more;
      }
      return got;
    }
    if (raw_ended_ && !deferred_error_) return std::size_t{0};
    // At least 1, because 0 would switch read_raw() to its other mode, which gives whatever has
    // arrived.
    auto got = core_.run(read_raw(data, capacity, std::max<std::size_t>(wanted, 1)));
    if (got && *got == 0) raw_ended_ = true;
    return got;
  }

  // Prepares content decoding from the response head.
  void start_body() {
    // Must run after open() and before the first read. Bodies with a content coding other than
    // gzip are handed out as sent.
    const auto encoding = head().find(http::field::content_encoding);
    if (encoding == head().end() || lower(trim(encoding->value())) != "gzip") return;
    gzip_ = true;
    // 15 is zlib's largest window (32 KB), and adding 16 makes it expect a gzip header and
    // trailer. A failure here is reported by the first read.
    gzip_active_ = inflateInit2(&zstream_, 15 + 16) == Z_OK;
  }

 private:
  beast::tcp_stream& tcp() { return tls_ ? beast::get_lowest_layer(*tls_) : *plain_; }

  std::string handshake_text(const error_code& ec) const {
    std::string text = "handshake with " + url_ + ": " + ec.message();
    // The error code alone does not tell why a certificate was refused; OpenSSL's verify result
    // adds the reason, such as an expired certificate.
    const long verify = SSL_get_verify_result(tls_->native_handle());
    if (verify != X509_V_OK) text += std::string(": ") + X509_verify_cert_error_string(verify);
    return text;
  }

  // Looks in two places: bytes that OpenSSL has already decrypted no longer show up on the socket,
  // and bytes on the socket are unknown to SSL_pending. A "no" merely ends the current read with
  // fewer bytes.
  bool more_ready() {
    if (tls_ && SSL_pending(tls_->native_handle()) > 0) return true;
    error_code ec;
    return tcp().socket().available(ec) > 0 && !ec;
  }

  static HttpClientError failure(Kind kind, const std::string& what, const error_code& ec,
                                 Clock::time_point deadline) {
    // The clock is checked as well, since a lookup cancelled by the timer reports an abort, not a
    // timeout, and a failed handshake passes no code at all.
    if (ec == beast::error::timeout || Clock::now() >= deadline)
      return client_error(Kind::Timeout, what + ": timed out");
    return client_error(kind, ec ? what + ": " + ec.message() : what);
  }

  // Makes sure that received body bytes wait in pending_ unless the body has ended; one trip to
  // the client's thread fetches as much as has arrived, up to kReadAhead bytes.
  bool fill() {
    if (deferred_error_) {
      fill_error_ = *std::exchange(deferred_error_, std::nullopt);
      return false;
    }
    if (pending_begin_ < pending_.size() || raw_ended_) return true;
    pending_.resize(kReadAhead);
    auto got = core_.run(read_raw(pending_.data(), pending_.size()));
    if (!got) {
      // The vector was just grown for this read; left at that size, its filler would pass for
      // received bytes.
      pending_.clear();
      fill_error_ = got.error();
      return false;
    }
    pending_.resize(*got);
    pending_begin_ = 0;
    raw_ended_ = *got == 0;
    return true;
  }

  // Feeds pending compressed bytes to zlib until some output appears. One round may give none, for
  // instance when just the gzip header has arrived, so the loop fetches more instead of returning
  // 0, which would mean the end.
  ClientResult<std::size_t> inflate_into(char* data, std::size_t capacity) {
    if (!gzip_active_) return client_error(Kind::Body, "gzip decoder could not be started");
    for (;;) {
      if (gzip_ended_) return std::size_t{0};
      if (!fill()) return fill_error_;
      const std::size_t available = pending_.size() - pending_begin_;
      if (raw_ended_ && zstream_.total_in == 0) return std::size_t{0};  // an empty body
      zstream_.next_in = reinterpret_cast<Bytef*>(pending_.data() + pending_begin_);
      zstream_.avail_in = static_cast<uInt>(available);
      zstream_.next_out = reinterpret_cast<Bytef*>(data);
      // zlib counts in uInt, so a larger capacity is clamped; the caller gets the rest with later
      // reads.
      zstream_.avail_out =
          static_cast<uInt>(std::min<std::size_t>(capacity, std::numeric_limits<uInt>::max()));
      const uInt offered = zstream_.avail_out;
      const int rc = inflate(&zstream_, Z_NO_FLUSH);
      // Moves past what zlib consumed: with 1000 bytes offered and 200 left in avail_in, it
      // advances by 800.
      pending_begin_ += available - zstream_.avail_in;
      const std::size_t produced = offered - zstream_.avail_out;
      if (rc == Z_STREAM_END) gzip_ended_ = true;
      // Z_BUF_ERROR only says that no progress was possible with this input; the next round brings
      // more, or the check below finds that the body has ended.
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        return client_error(Kind::Body, "invalid gzip body");
      }
      if (produced > 0 || gzip_ended_) return produced;
      // No output, no end of the gzip stream and nothing more to come: the body was cut short.
      // Without this check the loop would never end.
      if (raw_ended_) return client_error(Kind::Body, "gzip body ended early");
    }
  }

  static constexpr std::size_t kReadAhead = 256 * 1024;

  // Only a reference: the response that owns the connection keeps the core alive, and the core's
  // destructor finishes posted disposals first.
  HttpsClientCore& core_;
  std::string url_;
  std::unique_ptr<TlsStream> tls_;
  std::unique_ptr<beast::tcp_stream> plain_;
  // May already hold the start of the body, read along with the head, so it has to live on from
  // open() to the body reads.
  beast::flat_buffer buffer_;
  http::response_parser<http::buffer_body> parser_;

  // Body bytes received but not yet handed out.
  std::vector<char> pending_;
  std::size_t pending_begin_ = 0;
  // The end of the body as transferred, whereas gzip_ended_ marks the end of the compressed stream
  // inside it.
  bool raw_ended_ = false;
  HttpClientError fill_error_;
  // A failure that came after bytes that a read gave; the next read reports it.
  std::optional<HttpClientError> deferred_error_;

  bool gzip_ = false;
  bool gzip_active_ = false;
  bool gzip_ended_ = false;
  // Zeroed, so that zlib finds null allocator pointers and uses its default allocation.
  z_stream zstream_{};
};

// ---- response

HttpsResponse::HttpsResponse(std::shared_ptr<HttpsClientCore> core,
                             std::unique_ptr<HttpsConnection> connection)
    : core_(std::move(core)), connection_(std::move(connection)) {}
HttpsResponse::HttpsResponse(HttpsResponse&&) noexcept = default;
// Written out because a memberwise move would destroy the old connection on the calling thread. It
// is posted to its own core before core_ is replaced.
HttpsResponse& HttpsResponse::operator=(HttpsResponse&& other) noexcept {
  if (this != &other) {
    if (core_) core_->dispose(std::move(connection_));
    core_ = std::move(other.core_);
    connection_ = std::move(other.connection_);
  }
  return *this;
}
// The disposal is queued before core_ is released, so even when this is the last owner the loop
// still gets to run it. A moved-from response has no core and does nothing.
HttpsResponse::~HttpsResponse() {
  if (core_) core_->dispose(std::move(connection_));
}

unsigned HttpsResponse::status() const { return connection_->head().result_int(); }

std::optional<std::string> HttpsResponse::header(std::string_view name) const {
  const auto& head = connection_->head();
  const auto it = head.find(beast::string_view(name.data(), name.size()));
  if (it == head.end()) return std::nullopt;
  return std::string(it->value());
}

const std::string& HttpsResponse::url() const { return connection_->url(); }

ClientResult<std::size_t> HttpsResponse::read(char* buffer, std::size_t capacity) {
  return connection_->read(buffer, capacity);
}

ClientResult<std::size_t> HttpsResponse::read_at_least(char* buffer, std::size_t wanted,
                                                       std::size_t capacity) {
  return connection_->read_at_least(buffer, wanted, capacity);
}

ClientResult<std::string> HttpsResponse::text() {
  std::string bytes;
  std::array<char, 8192> chunk;
  for (;;) {
    auto got = read(chunk.data(), chunk.size());
    if (!got) return got.error();
    if (*got == 0) break;
    // Checked before appending and on decoded bytes, so a small gzip body that expands enormously
    // is stopped too. A body of exactly the limit passes.
    if (bytes.size() + *got > core_->settings.max_text_body) {
      return client_error(Kind::Body, "body larger than " +
                                          std::to_string(core_->settings.max_text_body) + " bytes");
    }
    bytes.append(chunk.data(), *got);
  }
  // Converted only once the whole body is there, since a multi-byte character may be split between
  // two chunks.
  const std::string charset = charset_of(header("content-type").value_or(""));
  return decode_text(bytes, charset);
}

// ---- client

HttpsClient::HttpsClient(std::shared_ptr<HttpsClientCore> core) : core_(std::move(core)) {}
HttpsClient::HttpsClient(HttpsClient&&) noexcept = default;
HttpsClient& HttpsClient::operator=(HttpsClient&&) noexcept = default;
HttpsClient::~HttpsClient() = default;

ClientResult<HttpsResponse> HttpsClient::get(std::string_view url) {
  std::string current(url);
  // Holds the starting URL too, so a redirect back to it counts as a loop.
  std::set<std::string> visited{current};
  for (unsigned redirects = 0;; ++redirects) {
    auto target = parse_target(current);
    if (!target) return target.error();
    auto connection = std::make_unique<HttpsConnection>(*core_, *target, current);
    // Each hop gets a fresh deadline. With the default settings, 10 redirects make up to 11
    // requests of 30 seconds each.
    const auto deadline = Clock::now() + core_->settings.head_timeout;
    if (auto error = core_->run(connection->open(*target, deadline))) {
      core_->dispose(std::move(connection));
      return *error;
    }
    const auto& head = connection->head();
    const auto location = head.find(http::field::location);
    // A redirect status without a Location cannot be followed and is returned as a normal
    // response.
    if (!is_redirect(head.result_int()) || location == head.end()) {
      connection->start_body();
      return HttpsResponse(core_, std::move(connection));
    }

    // Copied first, because location points into the head that belongs to the connection disposed
    // of next.
    const std::string location_text(location->value());
    core_->dispose(std::move(connection));
    // With a limit of 10, redirects counts 0 to 9 for the hops that are followed; an eleventh
    // redirect fails here.
    if (redirects >= core_->settings.max_redirects)
      return client_error(Kind::Redirect, "too many redirects");
    auto reference = urls::parse_uri_reference(location_text);
    urls::url next;
    if (!reference || !urls::resolve(*urls::parse_absolute_uri(current), *reference, next)) {
      return client_error(Kind::Redirect, "invalid Location: " + location_text);
    }
    next.remove_fragment();
    // Going from http to https is allowed; the reverse would give up the protection that the
    // caller's URL asked for.
    if (target->tls && next.scheme_id() != urls::scheme::https) {
      return client_error(Kind::Redirect,
                          "refused redirect from https to " + std::string(next.buffer()));
    }
    current = std::string(next.buffer());
    if (!visited.insert(current).second)
      return client_error(Kind::Redirect, "redirect loop at " + current);
  }
}

ClientResult<HttpsClient> build_https_client(const HttpsClientSettings& settings) {
  auto core = std::make_shared<HttpsClientCore>(settings);
  try {
    core->thread = std::thread([&ioc = core->ioc]() { ioc.run(); });
  } catch (const std::system_error& e) {
    return client_error(Kind::Build, std::string("starting the client thread: ") + e.what());
  }
  auto ready = std::make_shared<std::promise<std::string>>();
  auto result = ready->get_future();
  // Borrows the core instead of sharing it, so that its last reference cannot be dropped on its
  // own thread. The reference stays valid because the caller waits for ready below.
  asio::post(core->ioc, [&core = *core, ready]() {
    auto ctx = build_tls_context();
    if (ctx) core.tls = std::make_unique<ssl::context>(ctx->release());
    ready->set_value(ctx ? std::string() : ctx.error());
  });
  const std::string error = result.get();
  // Goes by the missing context, not by the error text, which might be empty. Waiting on the
  // future also makes the loop thread's write to tls visible here.
  if (!core->tls) return client_error(Kind::Build, error);
  return HttpsClient(std::move(core));
}

}  // namespace updater
