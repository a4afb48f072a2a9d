/*
 * Supplies the test programs with repeatable input, runs of outside commands and RSA keys that
 * both sides can use. Keys are drawn by OpenSSL on first request, copied into the fixed-width
 * fields of our structures and written as PEM files, then kept for the life of the process. The
 * key database is built from those same PEM files, so a record and SharedKey with the same index
 * hold the same key. Failures of commands are reported as test failures here, which means the
 * helpers are to be called from within a running test.
 */
#include "support.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>

#include "htest/process.h"

namespace imgsign_test {

std::string Hex(const uint8_t* data, size_t len) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < len; ++i) {
    // The high half comes first, so 0xA3 becomes "a3".
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

// Reads two digits at a time and ignores an odd last one: "abc" gives the single byte 0xab. A pair
// that does not start like a number makes stoi throw.
Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The standard fixes the output sequence of mt19937, so a seed gives the same bytes on each
// platform. Each byte is the low end of one 32-bit draw.
Bytes RandomBytes(size_t len, unsigned seed) {
  std::mt19937 generator(seed);
  Bytes out(len);
  for (auto& b : out) b = static_cast<uint8_t>(generator());
  return out;
}

std::string Python(const std::string& script, const std::string& input) {
  auto result = htest::run_program("python3", {"-c", script}, {}, std::chrono::seconds(60), input);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return result.out;
}

std::string OpenSsl(const std::vector<std::string>& args, int* status, const std::string& input) {
  std::vector<std::string> argv;
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = htest::run_program("openssl", argv, {}, std::chrono::seconds(60), input);
  // A caller that passes status takes over the judgement, which tests of expected failures need;
  // without it a non-zero exit fails the test.
  if (status != nullptr)
    *status = result.exit_code;
  else
    EXPECT_EQ(result.exit_code, 0) << result.err;
  return result.out;
}

void WriteFile(const std::string& path, const Bytes& data) {
  // The explicit length keeps zero bytes in the data from ending the text early.
  htest::write_file(path,
                    std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

Bytes ReadFile(const std::string& path) {
  const std::string text = htest::read_file(path);
  return Bytes(text.begin(), text.end());
}

imgsign::RandomPool SeededPool(unsigned seed) {
  imgsign::RandomPool pool;
  imgsign::RandomInit(pool);
  // Feeds exactly the amount the pool asks for, so it is ready for use, and the same seed repeats
  // the same padding.
  Bytes bytes = RandomBytes(imgsign::RANDOM_BYTES_NEEDED, seed);
  imgsign::RandomUpdate(pool, bytes.data(), imgsign::RANDOM_BYTES_NEEDED);
  return pool;
}

Bytes SwapWords(const Bytes& data) {
  Bytes out;
  // Handles whole words only: {1,2,3,4,5} gives {4,3,2,1}, and the fifth byte is dropped.
  for (size_t i = 0; i + 4 <= data.size(); i += 4)
    for (int j = 3; j >= 0; --j) out.push_back(data[i + j]);
  return out;
}

namespace {

struct BnFree {
  void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

BnPtr GetParam(EVP_PKEY* pkey, const char* name) {
  // Null on entry makes OpenSSL allocate the number, which the returned pointer then owns. If the
  // parameter cannot be read, the result is null.
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(pkey, name, &bn);
  return BnPtr(bn);
}

// Writes big-endian with zeros in front, so the exponent 65537 in a 128-byte field is 125 zeros
// and then 01 00 01. The number must fit in len bytes.
void Put(uint8_t* field, size_t len, const BIGNUM* bn) {
  BN_bn2binpad(bn, field, static_cast<int>(len));
}

TestKey MakeKey(const TempDir& dir, int index) {
  TestKey key{};
  EVP_PKEY* pkey = nullptr;
  BnPtr p, q;
  // Draw until p > q holds as made (the key is then usable by both sides unchanged).
  for (;;) {
    pkey = EVP_RSA_gen(1024);
    p = GetParam(pkey, OSSL_PKEY_PARAM_RSA_FACTOR1);
    q = GetParam(pkey, OSSL_PKEY_PARAM_RSA_FACTOR2);
    // Swapping p and q would not do, because the prime exponents and the coefficient computed with
    // them depend on their order.
    if (BN_cmp(p.get(), q.get()) > 0) break;
    // Frees only the rejected key; the accepted one is needed until its PEM files are written.
    EVP_PKEY_free(pkey);
  }
  auto n = GetParam(pkey, OSSL_PKEY_PARAM_RSA_N);
  auto e = GetParam(pkey, OSSL_PKEY_PARAM_RSA_E);
  auto d = GetParam(pkey, OSSL_PKEY_PARAM_RSA_D);
  auto dp = GetParam(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT1);
  auto dq = GetParam(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT2);
  auto qinv = GetParam(pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);

  auto& priv = key.privateKey;
  priv.bits = 1024;
  Put(priv.modulus, 128, n.get());
  Put(priv.publicExponent, 128, e.get());
  Put(priv.exponent, 128, d.get());
  Put(priv.prime[0], 64, p.get());
  Put(priv.prime[1], 64, q.get());
  Put(priv.primeExponent[0], 64, dp.get());
  Put(priv.primeExponent[1], 64, dq.get());
  Put(priv.coefficient, 64, qinv.get());

  key.publicBlock.key.bits = 1024;
  Put(key.publicBlock.key.modulus, 128, n.get());
  Put(key.publicBlock.key.exponent, 128, e.get());
  // Computes 2^2048 mod n. With R = 2^1024 for a modulus of 1024 bits, this is R^2 mod n, the
  // constant that brings numbers into Montgomery form.
  BN_CTX* ctx = BN_CTX_new();
  BnPtr r2(BN_new()), two(BN_new()), power(BN_new());
  BN_set_word(two.get(), 2);
  BN_set_word(power.get(), 2048);
  BN_mod_exp(r2.get(), two.get(), power.get(), n.get(), ctx);
  BN_CTX_free(ctx);
  Put(key.publicBlock.r2_mod_n, 128, r2.get());

  key.pemPath = dir.file("key" + std::to_string(index) + ".pem");
  key.publicPemPath = dir.file("key" + std::to_string(index) + ".pub.pem");
  FILE* f = fopen(key.pemPath.c_str(), "w");
  // No cipher and no passphrase, so the openssl command can read the file without asking for one.
  PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  fclose(f);
  f = fopen(key.publicPemPath.c_str(), "w");
  PEM_write_PUBKEY(f, pkey);
  fclose(f);
  EVP_PKEY_free(pkey);
  return key;
}

}  // namespace

// The lock is held while a key is made, so two threads cannot draw different keys for one index.
// References stay valid as more keys are added, because std::map does not move its elements, and
// the static directory keeps the PEM files for as long.
const TestKey& SharedKey(int index) {
  static TempDir dir;
  static std::mutex mutex;
  static std::map<int, TestKey> keys;
  std::lock_guard<std::mutex> lock(mutex);
  auto it = keys.find(index);
  if (it == keys.end()) it = keys.emplace(index, MakeKey(dir, index)).first;
  return it->second;
}

}  // namespace imgsign_test

namespace imgsign_test {

// The scripts live in the source tree: python3 must not leave its byte-code caches there,
// whatever the caller's environment says.
const std::vector<std::string> kPythonEnv = {"PYTHONDONTWRITEBYTECODE=1"};

std::string RunScript(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv{std::string(IMGSIGN_TEST_SCRIPTS) + "/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = htest::run_program("python3", argv, kPythonEnv, std::chrono::seconds(60));
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return result.out;
}

void MakeKeyDb(const std::string& path, const std::vector<DbEntry>& entries) {
  std::string json = "[";
  for (const auto& entry : entries) {
    // At size 1 the text is just the opening bracket, so the first record gets no comma.
    if (json.size() > 1) json += ",";
    // Names and passwords are pasted in without escaping, so they must not contain quotes or
    // backslashes.
    json += "{\"name\":\"" + entry.name + "\",\"password\":\"" + entry.password + "\",\"pem\":\"" +
            SharedKey(entry.key).pemPath + "\",\"size\":" + std::to_string(entry.size) + "}";
  }
  json += "]";
  auto result = htest::run_program(
      "python3", {std::string(IMGSIGN_TEST_SCRIPTS) + "/make_keydb.py", path}, kPythonEnv,
      std::chrono::seconds(60), json);
  // ASSERT_EQ leaves only this function, which must return void for it; the caller carries on
  // unless it checks for the failure.
  ASSERT_EQ(result.exit_code, 0) << result.err;
}

}  // namespace imgsign_test
