/*
 * Builds one shell script that makes two CAs and four server certificates with openssl, and runs
 * it once in a temporary folder. The accessors then give paths or PEM text from that folder by
 * base name, and the install methods copy the first CA into a handset root.
 */
#include "support/test_ca.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "htest/files.h"
#include "htest/process.h"

namespace updater_test {

namespace {

// Key, request and certificate of one server, signed by the CA in the named files.
std::string server_script(const std::string& name, const std::string& ca,
                          const std::string& subject, const std::string& alt_names) {
  // The doubled backslash leaves \n for the shell's printf to expand. Without alternative names
  // the extension is left out altogether, which is what "cnonly" needs.
  const std::string extensions = alt_names.empty() ? "" : "\\nsubjectAltName=" + alt_names;
  // The key is left unencrypted (-nodes), so no passphrase is asked for. The text ends in "&& " so
  // that pieces can be joined and the first failure stops the rest.
  return "printf 'basicConstraints=CA:FALSE" + extensions + "\\n' > " + name + ".ext && " +
         "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + name +
         ".key -out " + name + ".csr -subj '/CN=" + subject + "' 2>/dev/null && " +
         "openssl x509 -req -in " + name + ".csr -CA " + ca + ".crt -CAkey " + ca +
         ".key -CAcreateserial -days 30 -out " + name + ".crt -extfile " + name +
         ".ext 2>/dev/null && ";
}

std::string ca_script(const std::string& name, const std::string& subject) {
  return "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
         name + ".key -out " + name + ".crt -days 30 -subj '/CN=" + subject +
         "' -addext basicConstraints=critical,CA:TRUE -addext "
         "keyUsage=critical,keyCertSign,cRLSign 2>/dev/null && ";
}

}  // namespace

const TestCa& TestCa::shared() {
  // Initialisation of a local static is thread-safe and happens once, so the openssl runs are paid
  // for once per process by users of shared().
  static const TestCa ca;
  return ca;
}

TestCa::TestCa() {
  // The CAs come first because the server pieces sign with their .crt and .key files. The final
  // "true" gives the last "&&" a command to run.
  const std::string script =
      "cd '" + dir_.string() + "' && " + ca_script("ca", "Updater Test CA") +
      ca_script("otherca", "Other Test CA") +
      server_script("localhost", "ca", "localhost", "DNS:localhost,IP:127.0.0.1") +
      server_script("wronghost", "ca", "localhost", "DNS:wrong.example") +
      server_script("cnonly", "ca", "localhost", "") +
      server_script("untrusted", "otherca", "localhost", "DNS:localhost,IP:127.0.0.1") + "true";
  const auto result = htest::run_program("/bin/sh", {"-c", script});
  if (result.exit_code != 0)
    throw std::runtime_error("making test certificates failed: " + result.err);
}

TestCa::~TestCa() = default;

std::string TestCa::ca_pem() const { return htest::read_file(dir_ / "ca.crt"); }
std::string TestCa::other_ca_pem() const { return htest::read_file(dir_ / "otherca.crt"); }

ServerCert TestCa::cert(const std::string& name) const {
  // The name must be one of those passed to server_script above; the files are not checked here.
  return {(dir_ / (name + ".crt")).string(), (dir_ / (name + ".key")).string()};
}

void TestCa::install(const htest::HandsetRoot& root) const {
  root.write_file("/system/etc/ca-bundle.crt", ca_pem());
}

void TestCa::install_in_directory(const htest::HandsetRoot& root,
                                  const std::string& file_name) const {
  root.write_file("/system/etc/security/cacerts/" + file_name, ca_pem());
}

}  // namespace updater_test
