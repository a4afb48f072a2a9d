// Speed of the signing engine next to OpenSSL on the same 1024-bit key: one PKCS #1 v1.5
// signature and one verification each, and our key-pair generation. After the run the ratios
// ours / OpenSSL are printed (goal: signing within 3 times, key generation under a second).
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "digest.h"
#include "keygen.h"
#include "rsa.h"
#include "sign.h"

using namespace imgsign;

namespace {

// Inputs shared by the signing and verification benchmarks. The 35 bytes of digestInfo are the
// 15-byte DER prefix for SHA-1 plus the 20-byte digest; a signature is as long as the modulus,
// 1024 / 8 = 128 bytes.
struct Fixture {
  RsaPrivateKey privateKey;
  PublicKeyBlock publicBlock;
  EVP_PKEY* pkey = nullptr;
  uint8_t digest[20];
  uint8_t digestInfo[35];
  uint8_t signature[128];
};

// Reads the bytes as a big-endian number; the caller owns the result and must free it.
BIGNUM* Bn(const uint8_t* bytes, int len) { return BN_bin2bn(bytes, len, nullptr); }

// One key of our own generator, handed to OpenSSL as well.
Fixture& Shared() {
  // Built once, on the first call, and kept until the process ends. The benchmarks call Shared()
  // before their timing loops, so this setup is not counted.
  static Fixture* fixture = [] {
    auto* f = new Fixture;
    const uint8_t noPassword[8] = {};
    GenerateKeyPairForDb(f->publicBlock, reinterpret_cast<uint8_t*>(&f->privateKey), noPassword);
    const RsaPrivateKey& k = f->privateKey;
    // Paired by index with names below, so the two lists must keep the same order. The modulus and
    // both exponents take 128 bytes; the primes and the values derived from them take half, 64.
    std::vector<BIGNUM*> bns = {Bn(k.modulus, 128),        Bn(k.publicExponent, 128),
                                Bn(k.exponent, 128),       Bn(k.prime[0], 64),
                                Bn(k.prime[1], 64),        Bn(k.primeExponent[0], 64),
                                Bn(k.primeExponent[1], 64), Bn(k.coefficient, 64)};
    const char* names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                           OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                           OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                           OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    // The builder keeps pointers to the numbers until OSSL_PARAM_BLD_to_param copies them, so they
    // are freed only after that call.
    for (size_t i = 0; i < bns.size(); ++i) OSSL_PARAM_BLD_push_BN(build, names[i], bns[i]);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &f->pkey, EVP_PKEY_KEYPAIR, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    for (BIGNUM* bn : bns) BN_free(bn);

    std::vector<uint8_t> data(0x7A00, 0x5A);
    unsigned len = 0;
    // Hashing happens only here: the benchmarks start from the finished digest, so the 0x7A00
    // bytes of data have no effect on their times.
    ComputeDigest(f->digest, &len, data.data(), 0x7A00, DA_WORD_SHA1);
    EncodeDigestInfo(f->digestInfo, DA_WORD_SHA1, f->digest);
    RsaPrivateEncrypt(f->signature, &len, f->digestInfo, 35, f->privateKey);
    return f;
  }();
  return *fixture;
}

// Starts from the encoded DigestInfo, while OpenSslSign gets the bare digest and adds the prefix
// itself because its context names SHA-1. Both therefore pad and sign the same 35 bytes.
void OursSign(benchmark::State& state) {
  Fixture& f = Shared();
  uint8_t out[128];
  unsigned len = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(RsaPrivateEncrypt(out, &len, f.digestInfo, 35, f.privateKey));
}

void OpenSslSign(benchmark::State& state) {
  Fixture& f = Shared();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(f.pkey, nullptr);
  EVP_PKEY_sign_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha1());
  uint8_t out[128];
  for (auto _ : state) {
    // In and out: the room in the buffer before the call, the signature's length after it, so it
    // is set afresh each time.
    size_t len = sizeof(out);
    benchmark::DoNotOptimize(EVP_PKEY_sign(ctx, out, &len, f.digest, 20));
  }
  EVP_PKEY_CTX_free(ctx);
}

void OursVerify(benchmark::State& state) {
  Fixture& f = Shared();
  uint8_t out[128];
  unsigned len = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(RsaPublicDecrypt(out, &len, f.signature, 128, f.publicBlock.key));
}

// Checks the signature made by our engine against the digest, whereas OursVerify is given no
// digest and only recovers the signed block.
void OpenSslVerify(benchmark::State& state) {
  Fixture& f = Shared();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(f.pkey, nullptr);
  EVP_PKEY_verify_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha1());
  for (auto _ : state)
    benchmark::DoNotOptimize(EVP_PKEY_verify(ctx, f.signature, 128, f.digest, 20));
  EVP_PKEY_CTX_free(ctx);
}

// Needs no fixture: each iteration makes a new pair over the last one in the same buffers.
void OursKeyGeneration(benchmark::State& state) {
  PublicKeyBlock block;
  uint8_t stored[sizeof(RsaPrivateKey)];
  const uint8_t password[8] = {'b', 'e', 'n', 'c', 'h', 'p', 'w', '1'};
  for (auto _ : state) benchmark::DoNotOptimize(GenerateKeyPairForDb(block, stored, password));
}

BENCHMARK(OursSign)->Unit(benchmark::kMicrosecond);
BENCHMARK(OpenSslSign)->Unit(benchmark::kMicrosecond);
BENCHMARK(OursVerify)->Unit(benchmark::kMicrosecond);
BENCHMARK(OpenSslVerify)->Unit(benchmark::kMicrosecond);
// The iteration count is fixed at ten, since the time of one prime search varies widely and a
// single pair would say little.
BENCHMARK(OursKeyGeneration)->Unit(benchmark::kMillisecond)->Iterations(10);

// Keeps each benchmark's processor time per iteration for the ratios: the time of the process
// itself, so that other load on a shared machine counts less; with --benchmark_repetitions the
// best run of each.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // Aggregate rows such as mean or median are no measurements of their own, and a run without
      // iterations would divide by zero.
      if (run.run_type != Run::RT_Iteration || run.iterations <= 0) continue;
      // The accumulated time covers the whole run: 0.5 s over 1000 iterations gives 0.0005 s.
      double seconds = run.cpu_accumulated_time / static_cast<double>(run.iterations);
      // The function name lacks suffixes such as the iteration count, so main can look it up by
      // the bare name. On a repetition emplace leaves the stored time alone and the next line
      // lowers it if the new one is smaller.
      auto [it, added] = seconds_.emplace(run.run_name.function_name, seconds);
      if (!added && seconds < it->second) it->second = seconds;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Returns 0 for a benchmark that did not run, for instance one filtered out on the command line;
  // main tests for this before it divides or prints.
  double Seconds(const std::string& name) const {
    auto it = seconds_.find(name);
    return it == seconds_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Prints nothing unless both sides ran. With 300 us for ours and 100 us for OpenSSL it shows
  // 3.00, just within the signing goal.
  auto ratio = [&](const char* what, const char* ours, const char* theirs, const char* goal) {
    double o = reporter.Seconds(ours), t = reporter.Seconds(theirs);
    if (o > 0 && t > 0) std::printf("%s ours / OpenSSL = %.2f%s\n", what, o / t, goal);
  };
  std::printf("\n");
  ratio("signing:     ", "OursSign", "OpenSslSign", " (goal: at most 3)");
  ratio("verification:", "OursVerify", "OpenSslVerify", "");
  double keygen = reporter.Seconds("OursKeyGeneration");
  if (keygen > 0) std::printf("key generation: %.3f s on average (goal: under 1 s)\n", keygen);
  benchmark::Shutdown();
  return 0;
}
