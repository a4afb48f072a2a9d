// Certificates for tests, made with the openssl command in a temporary folder: a test CA, server
// certificates for localhost (also valid for 127.0.0.1), for another host name (whose common name
// is still localhost), for localhost named only in the common name, and for localhost from a
// second CA that no handset trusts.
#pragma once

#include "htest/files.h"
#include <filesystem>
#include <string>

#include "htest/handset_root.h"

namespace updater_test {

struct ServerCert {
  std::string cert;  // PEM file of the certificate
  std::string key;   // PEM file of its private key
};

class TestCa {
 public:
  // One set per test process, made on first use (removed when the process ends).
  static const TestCa& shared();

  TestCa();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  std::string ca_cert_file() const { return (dir_ / "ca.crt").string(); }
  std::string ca_pem() const;
  std::string other_ca_pem() const;

  ServerCert localhost() const { return cert("localhost"); }
  ServerCert wrong_host() const { return cert("wronghost"); }
  ServerCert untrusted() const { return cert("untrusted"); }
  ServerCert common_name_only() const { return cert("cnonly"); }

  // Writes the test CA as the handset's CA file "/system/etc/ca-bundle.crt".
  void install(const htest::HandsetRoot& root) const;
  // Writes the test CA as a file of the handset's CA directory "/system/etc/security/cacerts".
  void install_in_directory(const htest::HandsetRoot& root, const std::string& file_name) const;

 private:
  ServerCert cert(const std::string& name) const;
  htest::TempDir temp_;
  std::filesystem::path dir_ = temp_.path();
};


}  // namespace updater_test
