// The OpenSSL context of an HTTPS client and its trust store (internal to the client).
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "result.h"

namespace updater {

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// Pops this thread's OpenSSL error queue into one line ("" when it is empty).
std::string openssl_error_stack();

// Builds a client context: options, modes, default paths, cipher list, peer verification,
// protocol range, the CA file and the CA directory. The error is the OpenSSL error stack.
Result<SslCtxPtr, std::string> build_tls_context();

// Adds the first PEM certificate of every file of the CA directory to the context's store.
void load_android_root_certs(SSL_CTX* ctx);

}  // namespace updater
