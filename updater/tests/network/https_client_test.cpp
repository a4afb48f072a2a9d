/*
 * Tests the HTTPS client from building it out of the handset's CA files to reading the last byte
 * of a body. get() follows redirects and hands back a response once the head has arrived; the body
 * comes later through read() or text(), so timeouts, dropped connections and size limits met in
 * the body show up there. The HttpsClient tests run with the test CA installed in the handset
 * root, while the HttpsTrust tests choose their own trust files and server certificates. Both talk
 * to a TlsTestServer whose routes decide the answers.
 */
#include "https_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "htest/handset_root.h"
#include "htest/log_capture.h"
#include "htest/process.h"
#include "log.h"
#include "support/tls_test_server.h"

namespace {

using namespace std::chrono_literals;
using Kind = updater::HttpClientError::Kind;
using updater_test::Route;
using updater_test::TestCa;
using updater_test::TlsServerOptions;
using updater_test::TlsTestServer;

updater::HttpsClient make_client(const updater::HttpsClientSettings& settings = {}) {
  auto client = updater::build_https_client(settings);
  if (!client) ADD_FAILURE() << client.error().debug_text();
  return std::move(*client);
}

// The whole body, read in pieces of at most piece bytes.
std::string read_body(updater::HttpsResponse& response, std::size_t piece = 8192) {
  std::string body;
  std::string buffer(piece, '\0');
  for (;;) {
    auto got = response.read(buffer.data(), buffer.size());
    if (!got) {
      ADD_FAILURE() << got.error().debug_text();
      return body;
    }
    EXPECT_LE(*got, piece);
    // A read of 0 bytes means the end, so read() must never return 0 while more of the body is on
    // its way.
    if (*got == 0) return body;
    body.append(buffer.data(), *got);
  }
}

class HttpsClient : public htest::HandsetTest {
 protected:
  void SetUp() override {
    updater::init_logging(true);
    TestCa::shared().install(root);
  }
  // A GET that is expected to fail: the kind of its error.
  Kind failure_of(updater::HttpsClient& client, const std::string& url) {
    auto response = client.get(url);
    // The streamed message is evaluated only when the expectation fails, that is, when there is a
    // response to ask for its status.
    EXPECT_FALSE(response) << url << " answered " << response->status();
    // Build marks an unexpected success: no caller expects that kind, so the caller's comparison
    // fails as well.
    return response ? Kind::Build : response.error().kind;
  }

  TlsTestServer server;
};

TEST_F(HttpsClient, FetchesThroughTheTestCaWithItsDefaultHeaders) {
  server.set_route("/packages.toml", Route::text("a = \"1.0.0\"\n").with_header("ETag", "\"v1\""));
  auto client = make_client();
  auto response = client.get(server.url("/packages.toml"));
  ASSERT_TRUE(response) << response.error().debug_text();
  EXPECT_EQ(response->status(), 200u);
  EXPECT_EQ(response->header("etag"), "\"v1\"");
  EXPECT_EQ(response->header("ETag"), "\"v1\"");
  EXPECT_EQ(response->header("X-Missing"), std::nullopt);
  auto text = response->text();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "a = \"1.0.0\"\n");

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/packages.toml");
  EXPECT_EQ(seen[0].headers.at("accept"), "*/*");
  // gzip is the one encoding the client offers, and it undoes it itself before read() or text()
  // hand out bytes.
  EXPECT_EQ(seen[0].headers.at("accept-encoding"), "gzip");
  EXPECT_EQ(seen[0].headers.at("host"), "localhost:" + std::to_string(server.port()));
  EXPECT_NE(seen[0].headers.at("user-agent").find("Beast"), std::string::npos);
}

TEST_F(HttpsClient, AnyStatusIsAResponse) {
  server.set_route("/gone", Route::text("nothing here").with_status(404));
  server.set_route("/broken", Route().with_status(503));
  server.set_route("/odd", Route().with_status(799));
  auto client = make_client();
  // The client doesn't judge a status; callers that need 2xx have to check it themselves, as
  // download_to_file does.
  for (const auto& [path, status] : {std::pair{"/gone", 404u}, {"/broken", 503u}, {"/odd", 799u}}) {
    auto response = client.get(server.url(path));
    ASSERT_TRUE(response) << path;
    EXPECT_EQ(response->status(), status);
  }
}

TEST_F(HttpsClient, BodiesInEveryTransferForm) {
  std::string big;
  // Gives 208890 bytes, so a body takes at least 26 reads of 8192 bytes or 209 of 1000, and the
  // numbered lines make a lost, repeated or swapped piece visible.
  for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i) + "\n";
  server.set_route("/plain", Route::text(big));
  server.set_route("/gzip", Route::text(big).gzipped());
  server.set_route("/chunked", Route::text(big.substr(0, 5000)).chunk());
  server.set_route("/gzip-chunked", Route::text(big).gzipped().chunk());
  server.set_route("/until-close", Route::text(big).ending_with_close());
  server.set_route("/empty", Route());
  server.set_route("/empty-gzip", Route().gzipped());
  auto client = make_client();
  for (const auto& [path, expected] : {std::pair<std::string, std::string>{"/plain", big},
                                       {"/gzip", big},
                                       {"/chunked", big.substr(0, 5000)},
                                       {"/gzip-chunked", big},
                                       {"/until-close", big},
                                       {"/empty", ""},
                                       {"/empty-gzip", ""}}) {
    for (std::size_t piece : {std::size_t{1000}, std::size_t{8192}}) {
      SCOPED_TRACE(path + " in pieces of " + std::to_string(piece));
      auto response = client.get(server.url(path));
      ASSERT_TRUE(response) << response.error().debug_text();
      EXPECT_EQ(read_body(*response, piece), expected);
      // Reading past the end keeps answering 0. big serves as scratch space here; the expected
      // strings are copies made for the loop, so they wouldn't change even if bytes were written.
      auto after = response->read(big.data(), 10);
      ASSERT_TRUE(after);
      EXPECT_EQ(*after, 0u);
    }
  }
}

// text() holds a body in memory only up to its limit, counted after gzip, so a server can't make
// the daemon allocate without bound; reading in pieces has no such limit.
TEST_F(HttpsClient, TextRefusesABodyOverItsLimit) {
  const std::string body(100000, 'a');
  server.set_route("/big", Route::text(body));
  // 100000 equal letters shrink far below 4096 bytes with gzip, so this route is refused only if
  // the limit counts decoded bytes.
  server.set_route("/big-gzip", Route::text(body).gzipped());
  // Exactly at the limit, which is still allowed.
  server.set_route("/fits", Route::text(body.substr(0, 4096)));
  updater::HttpsClientSettings settings;
  settings.max_text_body = 4096;
  auto client = make_client(settings);
  for (const char* path : {"/big", "/big-gzip"}) {
    SCOPED_TRACE(path);
    auto response = client.get(server.url(path));
    ASSERT_TRUE(response) << response.error().debug_text();
    auto text = response->text();
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().debug_text(), "Body(\"body larger than 4096 bytes\")");
  }
  auto fits = client.get(server.url("/fits"));
  ASSERT_TRUE(fits);
  auto text = fits->text();
  ASSERT_TRUE(text) << text.error().debug_text();
  EXPECT_EQ(*text, body.substr(0, 4096));
  auto streamed = client.get(server.url("/big"));
  ASSERT_TRUE(streamed);
  EXPECT_EQ(read_body(*streamed), body);
}

TEST_F(HttpsClient, TextFollowsTheCharsetOfContentType) {
  auto client = make_client();
  // The expected text is UTF-8. 0xE9 is U+00E9 in ISO-8859-1 and becomes C3 A9. Without a charset
  // the bytes are read as UTF-8, where the stray FF turns into U+FFFD (EF BF BD), and the cut-off
  // sequence E2 82 gives one such character for its two bytes. A charset that isn't known is no
  // error.
  struct Case {
    std::string content_type;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"text/plain; charset=ISO-8859-1", "caf\xE9", "caf\xC3\xA9"},
      {"text/plain; charset=\"latin1\"", "\xE9t\xE9", "\xC3\xA9t\xC3\xA9"},
      {"text/plain", "ok \xC3\xA9 \xFF end", "ok \xC3\xA9 \xEF\xBF\xBD end"},
      {"text/plain; charset=utf-8", "\xE2\x82", "\xEF\xBF\xBD"},
      {"text/plain; charset=no-such-charset", "plain", "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    // The server's route bodies are text: write raw bytes through a file.
    const std::string file = root.path("/body.bin");
    root.write_file("/body.bin", c.bytes);
    server.set_route("/text", Route::file(file).with_header("Content-Type", c.content_type));
    auto response = client.get(server.url("/text"));
    ASSERT_TRUE(response);
    auto text = response->text();
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.text);
  }
}

TEST_F(HttpsClient, FollowsRedirectChainsToTheFinalResponse) {
  server.set_route("/start", Route::redirect_to("/middle"));
  // The first hop has a relative Location and this one an absolute one with a query, which belongs
  // to the route's key and has to reach the server.
  server.set_route("/middle", Route::redirect_to(server.url("/final?x=1"), 301));
  server.set_route("/final?x=1", Route::text("arrived"));
  auto client = make_client();
  auto response = client.get(server.url("/start"));
  ASSERT_TRUE(response) << response.error().debug_text();
  EXPECT_EQ(response->status(), 200u);
  EXPECT_EQ(response->url(), server.url("/final?x=1"));
  EXPECT_EQ(*response->text(), "arrived");

  // A 3xx without Location is a response of its own.
  server.set_route("/not-modified", Route().with_status(304));
  auto plain = client.get(server.url("/not-modified"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status(), 304u);
}

TEST_F(HttpsClient, TenRedirectsInARowAreFollowedAndAnEleventhFails) {
  // hop0 to hop10 redirect and hop11 answers. Starting at hop1 takes the ten redirects of hop1 to
  // hop10; starting at hop0 takes eleven, one more than the client follows.
  for (int i = 0; i < 11; ++i) {
    server.set_route("/hop" + std::to_string(i),
                     Route::redirect_to("/hop" + std::to_string(i + 1)));
  }
  server.set_route("/hop11", Route::text("end"));
  auto client = make_client();
  auto ten = client.get(server.url("/hop1"));
  ASSERT_TRUE(ten) << ten.error().debug_text();
  EXPECT_EQ(*ten->text(), "end");
  EXPECT_EQ(failure_of(client, server.url("/hop0")), Kind::Redirect);
}

TEST_F(HttpsClient, RedirectLoopsAndDowngradesFail) {
  server.set_route("/a", Route::redirect_to("/b"));
  server.set_route("/b", Route::redirect_to("/a"));
  server.set_route("/self", Route::redirect_to("/self", 307));
  // Goes from https to http on the same port. The client has to refuse the new scheme itself,
  // before it sends anything, so the error is Redirect rather than Connect or Tls.
  server.set_route(
      "/down", Route::redirect_to("http://localhost:" + std::to_string(server.port()) + "/plain"));
  server.set_route("/bad-location", Route::redirect_to("http://[broken"));
  auto client = make_client();
  EXPECT_EQ(failure_of(client, server.url("/a")), Kind::Redirect);
  EXPECT_EQ(failure_of(client, server.url("/self")), Kind::Redirect);
  EXPECT_EQ(failure_of(client, server.url("/down")), Kind::Redirect);
  EXPECT_EQ(failure_of(client, server.url("/bad-location")), Kind::Redirect);
  EXPECT_EQ(server.request_count("/plain"), 0u);
}

TEST_F(HttpsClient, InvalidUrlsAndUnreachableServersFail) {
  auto client = make_client();
  EXPECT_EQ(failure_of(client, "not a url"), Kind::InvalidUrl);
  EXPECT_EQ(failure_of(client, "ftp://localhost/x"), Kind::InvalidUrl);
  EXPECT_EQ(failure_of(client, "https:///nohost"), Kind::InvalidUrl);
  // A port that nothing listens on: the server's own port after it has gone.
  std::string closed;
  {
    TlsTestServer gone;
    closed = gone.url("/x");
  }
  EXPECT_EQ(failure_of(client, closed), Kind::Connect);
}

TEST_F(HttpsClient, TimeLimitsEndStalledRequestsAndTheClientStaysUsable) {
  server.set_route("/stall-head", Route::text("late").stalling_head(3));
  server.set_route("/stall-body", Route::text(std::string(64 * 1024, 'x')).stalling_body(3));
  server.set_route("/ok", Route::text("fine"));
  // Both limits are set far below the stalls: head_timeout covers the wait for the response head,
  // read_timeout the wait for body data.
  auto client = make_client({.head_timeout = 300ms, .read_timeout = 300ms});
  EXPECT_EQ(failure_of(client, server.url("/stall-head")), Kind::Timeout);

  // The head arrives in time, so get() succeeds and the timeout comes out of text().
  auto response = client.get(server.url("/stall-body"));
  ASSERT_TRUE(response);
  auto text = response->text();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind, Kind::Timeout);

  // The stalled connections mustn't be taken up again for this request, or it would wait on them
  // too.
  auto after = client.get(server.url("/ok"));
  ASSERT_TRUE(after) << after.error().debug_text();
  EXPECT_EQ(*after->text(), "fine");
}

TEST_F(HttpsClient, ADroppedConnectionBreaksTheBody) {
  server.set_route("/drop", Route::text(std::string(100000, 'd')).dropping_body());
  server.set_route("/drop-gzip", Route::text(std::string(100000, 'g')).gzipped().dropping_body());
  auto client = make_client();
  for (const char* path : {"/drop", "/drop-gzip"}) {
    auto response = client.get(server.url(path));
    ASSERT_TRUE(response);
    auto text = response->text();
    ASSERT_FALSE(text) << path;
    EXPECT_EQ(text.error().kind, Kind::Body) << text.error().debug_text();
  }
}

// The threads of this process.
std::size_t thread_count() {
  // Linux keeps one directory per thread in /proc/self/task, and directory_iterator leaves out .
  // and .., so the entries are the threads.
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++count;
  return count;
}

TEST_F(HttpsClient, AResponseOutlivesItsClientAndTheLastOneEndsTheThread) {
  server.set_route("/body", Route::text(std::string(300000, 'b')));
  const std::size_t before = thread_count();
  std::optional<updater::HttpsResponse> response;
  {
    auto client = make_client();
    EXPECT_GT(thread_count(), before);
    auto got = client.get(server.url("/body"));
    ASSERT_TRUE(got);
    // Moved out of the block so that the client goes first. From then on the response itself has
    // to keep the client's thread running, until its body is read and reset() drops it.
    response.emplace(std::move(*got));
  }
  EXPECT_EQ(read_body(*response), std::string(300000, 'b'));
  response.reset();
  // A joined thread can stay listed in /proc for a moment after its join returned.
  EXPECT_TRUE(htest::eventually([&] { return thread_count() == before; })) << thread_count();
}

TEST(HttpClientError, DebugTextNamesKindAndMessage) {
  // Quotes in the message are escaped. The outer parentheses keep the macro from splitting its
  // arguments at the comma inside the braces.
  EXPECT_EQ((updater::HttpClientError{Kind::Redirect, "too many \"hops\""}.debug_text()),
            "Redirect(\"too many \\\"hops\\\"\")");
}

// ---- trust store and TLS settings

class HttpsTrust : public htest::HandsetTest {
 protected:
  // Installs no CA, so each test starts with an empty trust store and adds what it needs.
  void SetUp() override { updater::init_logging(true); }
  // The outcome of one GET of "/" from a server with these options ("ok" or the error kind).
  std::string outcome(TlsServerOptions options) {
    TlsTestServer server(std::move(options));
    server.set_route("/", Route::text("hi"));
    // A new client for each call reads the trust files as they are now, so a test can change them
    // between two outcomes.
    auto client = updater::build_https_client();
    if (!client) return "build failed";
    auto response = client->get(server.url("/"));
    if (!response) return std::string(updater::kind_name(response.error().kind));
    return "ok";
  }
};

TEST_F(HttpsTrust, CaFileMissingOrWithoutCertificatesFailsCreation) {
  auto missing = updater::build_https_client();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Kind::Build);
  EXPECT_NE(missing.error().message.find("error:"), std::string::npos) << missing.error().message;

  // A file that holds no certificate fails like a missing one, instead of giving a client that
  // trusts nobody.
  root.write_file("/system/etc/ca-bundle.crt", "no certificate in here\n");
  EXPECT_FALSE(updater::build_https_client());
}

TEST_F(HttpsTrust, CaDirectoryIsOptionalAndAddsItsCertificates) {
  // The CA file alone (no CA directory) is enough.
  TestCa::shared().install(root);
  EXPECT_EQ(outcome({}), "ok");

  // The CA file trusts another CA only: the test CA comes from the CA directory, whose other
  // entries (not a certificate, a sub-folder, a FIFO) are skipped without a word.
  htest::LogCapture capture;
  root.write_file("/system/etc/ca-bundle.crt", TestCa::shared().other_ca_pem());
  EXPECT_EQ(outcome({}), "Tls");
  root.write_file("/system/etc/security/cacerts/00-readme.txt", "not a certificate");
  root.make_dir("/system/etc/security/cacerts/sub");
  // Opening a FIFO for reading normally blocks until there is a writer, so a loader that opened
  // each entry that way would hang here.
  ASSERT_EQ(::mkfifo(root.path("/system/etc/security/cacerts/0a-fifo").c_str(), 0600), 0);
  TestCa::shared().install_in_directory(root, "5ed36f99.0");
  EXPECT_EQ(outcome({}), "ok");
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(HttpsTrust, ChainHostNameAndCipherAreChecked) {
  TestCa::shared().install(root);
  EXPECT_EQ(outcome(TlsServerOptions::with_cert(TestCa::shared().untrusted())), "Tls");
  // Subject alternative names hide the common name, which says localhost.
  EXPECT_EQ(outcome(TlsServerOptions::with_cert(TestCa::shared().wrong_host())), "Tls");
  // Without subject alternative names the common name counts.
  EXPECT_EQ(outcome(TlsServerOptions::with_cert(TestCa::shared().common_name_only())), "ok");
  // AECDH is an anonymous key exchange in which the server shows no certificate. SECLEVEL=0 lets
  // the server offer it, and the client has to refuse because there would be nothing to check.
  EXPECT_EQ(outcome(TlsServerOptions::with_ciphers("AECDH-AES128-SHA:@SECLEVEL=0")), "Tls");
  EXPECT_EQ(outcome(TlsServerOptions::with_ciphers("ECDHE-ECDSA-AES128-GCM-SHA256")), "ok");
}

TEST_F(HttpsTrust, CertificateOfAnIpAddressIsCheckedAgainstThatAddress) {
  TestCa::shared().install(root);
  TlsTestServer server;
  server.set_route("/", Route::text("by address"));
  auto client = updater::build_https_client();
  ASSERT_TRUE(client);
  auto response = client->get("https://127.0.0.1:" + std::to_string(server.port()) + "/");
  ASSERT_TRUE(response) << response.error().debug_text();
  EXPECT_EQ(*response->text(), "by address");
}

}  // namespace
