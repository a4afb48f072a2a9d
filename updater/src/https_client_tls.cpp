/*
 * Builds the OpenSSL client context that HTTPS connections use, and fills its trust store.
 * build_tls_context first points OpenSSL's environment variables at the system certificates, once
 * per process, then sets options, modes, ciphers and peer verification on a fresh context. Trust
 * comes from three places in turn: the default paths, a CA file that must load, and a CA directory
 * from which load_android_root_certs takes what it can. Failures travel through the thread's
 * OpenSSL error queue, which openssl_error_stack drains into text, so the queue is cleared at the
 * points where old entries could mix with new ones.
 */
#include "https_client_tls.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "base/retry_eintr.h"
#include "base/unique_fd.h"
#include "https_client.h"
#include "log.h"
#include "platform/handset_root.h"

namespace updater {

namespace {

constexpr std::string_view kTarget = "updater::https_client";

constexpr const char* kCipherList =
    "DEFAULT:!aNULL:!eNULL:!MD5:!3DES:!DES:!RC4:!IDEA:!SEED:!aDSS:!SRP:!PSK";

// Usual places of the system's CA bundle and CA directory, in the order they are tried.
constexpr const char* kBundleLocations[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/ssl/cert.pem",
    "/usr/local/share/certs/ca-root-nss.crt",
};
constexpr const char* kDirectoryLocations[] = {"/etc/ssl/certs", "/etc/pki/tls/certs"};

std::once_flag trust_probe_once;

bool is_file(const char* path) {
  // stat follows symbolic links, so a link to a bundle counts as a file; a path that cannot be
  // examined counts as absent.
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Points SSL_CERT_FILE and SSL_CERT_DIR, where unset, at the first location found, so that
// OpenSSL's default verification paths find the system's certificates.
void probe_system_trust() {
  // A variable that is set but empty is not null, so it is left alone and no location is probed
  // for it.
  if (std::getenv("SSL_CERT_FILE") == nullptr) {
    for (const char* path : kBundleLocations) {
      if (is_file(path)) {
        ::setenv("SSL_CERT_FILE", path, 0);
        break;
      }
    }
  }
  if (std::getenv("SSL_CERT_DIR") == nullptr) {
    for (const char* path : kDirectoryLocations) {
      if (is_directory(path)) {
        ::setenv("SSL_CERT_DIR", path, 0);
        break;
      }
    }
  }
}

// The whole file, read in a buffer sized from its length; false when it cannot be read.
bool read_whole_file(const std::string& path, std::string& contents) {
  // Without blocking: a FIFO planted among the certificates is skipped, not waited on.
  base::unique_fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) return false;
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // The extra byte leaves room for the read that reports end of file: a 1000-byte file gets 1001
  // bytes, is read whole, and the next read returns 0 without growing the buffer. It also keeps
  // the size above zero, so doubling always makes progress.
  contents.assign(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t used = 0;
  for (;;) {
    // A read of zero bytes would return 0 and pass for end of file, so a full buffer grows first;
    // this covers a file that is longer than its reported length.
    if (used == contents.size()) contents.resize(contents.size() * 2);
    const ssize_t n = base::retry_eintr(
        [&] { return ::read(file.get(), contents.data() + used, contents.size() - used); });
    if (n < 0) return false;
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  contents.resize(used);
  return true;
}

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct DirClose {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

std::string openssl_error_stack() {
  std::string stack;
  // ERR_get_error removes the oldest entry and returns 0 once the queue is empty, so the text
  // lists the errors in the order they arose.
  while (const unsigned long code = ERR_get_error()) {
    char line[256];
    ERR_error_string_n(code, line, sizeof line);
    if (!stack.empty()) stack += ", ";
    stack += line;
  }
  return stack;
}

void load_android_root_certs(SSL_CTX* ctx) {
  const std::string directory = platform::handset_path(kCaDirectory);
  std::unique_ptr<DIR, DirClose> dir(::opendir(directory.c_str()));
  // A directory that cannot be opened is not an error here: the context keeps the certificates it
  // already has.
  if (!dir) return;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string contents;
    if (!read_whole_file(directory + "/" + name, contents)) continue;
    std::unique_ptr<BIO, BioFree> bio(
        BIO_new_mem_buf(contents.data(), static_cast<int>(contents.size())));
    if (!bio) continue;
    std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) {
      // A file without a readable certificate leaves entries in the error queue; dropping them
      // keeps them out of the text logged for a later certificate.
      ERR_clear_error();
      continue;
    }
    // The store takes its own reference to the certificate, so the unique_ptr still releases the
    // one held here.
    if (X509_STORE_add_cert(store, cert.get()) != 1) {
      log(Level::Debug, kTarget, "load_android_root_certs error: ", openssl_error_stack());
    }
  }
}

Result<SslCtxPtr, std::string> build_tls_context() {
  // Must come before SSL_CTX_set_default_verify_paths below, which reads the variables that the
  // probe sets.
  std::call_once(trust_probe_once, probe_system_trust);
  // Errors left on this thread by earlier calls would otherwise show up in the text that fail
  // returns.
  ERR_clear_error();
  auto fail = []() {
    std::string error = openssl_error_stack();
    if (error.empty()) error = "unknown OpenSSL error";
    return error;
  };

  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return fail();

  // SSL_OP_ALL includes the flag that turns off empty fragments, a protection for CBC ciphers in
  // old protocol versions; masking it out keeps that protection on.
  SSL_CTX_set_options(ctx.get(), (SSL_OP_ALL & ~SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS) |
                                     SSL_OP_NO_COMPRESSION | SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3 |
                                     SSL_OP_SINGLE_DH_USE | SSL_OP_SINGLE_ECDH_USE |
                                     SSL_OP_CIPHER_SERVER_PREFERENCE);

  // With partial writes enabled, SSL_write may accept only part of the data, so writers must go on
  // from the count it returns; a repeated write may pass a buffer at another address.
  long modes =
      SSL_MODE_AUTO_RETRY | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE;
  // Asks the library loaded at run time, not the headers compiled against; an older one goes
  // without the mode that frees the buffers of idle connections.
  if (OpenSSL_version_num() >= 0x10001080UL) modes |= SSL_MODE_RELEASE_BUFFERS;
  SSL_CTX_set_mode(ctx.get(), modes);

  if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) return fail();
  // This list governs TLS 1.2 and earlier; OpenSSL configures the TLS 1.3 suites separately.
  if (SSL_CTX_set_cipher_list(ctx.get(), kCipherList) != 1) return fail();

  // The host name check itself is installed on each connection, for the host of its URL.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);

  // Lifts every protocol version ban, those set above included, so the two SSL bans have to be set
  // again afterwards.
  SSL_CTX_clear_options(ctx.get(), SSL_OP_NO_SSL_MASK);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3);

  const std::string ca_file = platform::handset_path(kCaFile);
  if (SSL_CTX_load_verify_locations(ctx.get(), ca_file.c_str(), nullptr) != 1) return fail();

  load_android_root_certs(ctx.get());
  // Leftover entries could make a later SSL_get_error on this thread report a failure that did not
  // happen.
  ERR_clear_error();
  return ctx;
}

}  // namespace updater
