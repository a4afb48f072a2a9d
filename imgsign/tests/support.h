// Helpers of the imgsign tests: hex text, the python3 and openssl commands as independent
// oracles, and RSA keys made by OpenSSL at test time.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "crypto_types.h"
#include "htest/files.h"
#include "random_pool.h"

namespace imgsign_test {

using Bytes = std::vector<uint8_t>;

std::string Hex(const uint8_t* data, size_t len);
inline std::string Hex(const Bytes& data) { return Hex(data.data(), data.size()); }
Bytes FromHex(const std::string& hex);
Bytes RandomBytes(size_t len, unsigned seed);

// Runs python3 with a script and standard input; returns standard output (the test fails on a
// non-zero status).
std::string Python(const std::string& script, const std::string& input = {});
// Runs the openssl command; returns its standard output and sets status.
std::string OpenSsl(const std::vector<std::string>& args, int* status = nullptr,
                    const std::string& input = {});

using htest::TempDir;

void WriteFile(const std::string& path, const Bytes& data);
Bytes ReadFile(const std::string& path);

// A 1024-bit key made by OpenSSL with p > q, in our layouts and as a PEM file.
struct TestKey {
  imgsign::RsaPrivateKey privateKey;
  imgsign::PublicKeyBlock publicBlock;  // with R^2 mod n
  std::string pemPath;                  // private key, PEM
  std::string publicPemPath;            // public key, PEM
};
// Keys made once per test process; index 0 and 1 are different keys.
const TestKey& SharedKey(int index);

// A random pool fed 256 repeatable seed bytes.
imgsign::RandomPool SeededPool(unsigned seed);

// Runs fn with standard output captured; returns what it printed.
template <typename Fn>
std::string CapturedStdout(Fn fn) {
  ::testing::internal::CaptureStdout();
  fn();
  std::fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

// Every group of four bytes reversed (the byte order the word-order SHA-1 reads).
Bytes SwapWords(const Bytes& data);

}  // namespace imgsign_test

namespace imgsign_test {

struct DbEntry {
  std::string name;
  std::string password;  // "" for a record without password
  int key;               // index of SharedKey
  unsigned size = 1728;  // the record's size field
};
// Builds a key database with the python3 script from the record layout.
void MakeKeyDb(const std::string& path, const std::vector<DbEntry>& entries);
// Runs a tests/ script with python3 and returns its standard output.
std::string RunScript(const std::string& script, const std::vector<std::string>& args);

}  // namespace imgsign_test
