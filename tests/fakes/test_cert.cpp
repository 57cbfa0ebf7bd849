/*
 * Creates a self-signed certificate and its key by running the openssl command line tool, then
 * reads the two PEM files back on request. The result holds paths rather than text, so the
 * directory must stay in place for as long as the PEM texts are wanted.
 */
#include "tests/fakes/test_cert.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace ostrel::testing {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::string TestCertificate::CertPem() const { return ReadAll(certPath); }
std::string TestCertificate::KeyPem() const { return ReadAll(keyPath); }

std::optional<TestCertificate> MakeTestCertificate(const std::filesystem::path& dir, std::string_view name) {
  TestCertificate made;
  made.certPath = (dir / (std::string(name) + ".pem")).string();
  made.keyPath = (dir / (std::string(name) + "-key.pem")).string();
  const std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
      " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout '" +
      made.keyPath + "' -out '" + made.certPath + "' >/dev/null 2>&1";
  // std::system waits for the command, so the paths are handed out after openssl has finished.
  if (std::system(command.c_str()) != 0) return std::nullopt;
  return made;
}

}  // namespace ostrel::testing
