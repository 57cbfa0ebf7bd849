// A self-signed certificate for 127.0.0.1 and localhost, made at test time
// by the openssl tool, for the TLS peers of the tests.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::testing {

struct TestCertificate {
  std::string certPath;  // PEM certificate; also the root that trusts it
  std::string keyPath;   // PEM private key
  std::string CertPem() const;
  std::string KeyPem() const;
};

// Writes <name>.pem and <name>-key.pem into `dir`; nothing when openssl fails.
std::optional<TestCertificate> MakeTestCertificate(const std::filesystem::path& dir,
                                                   std::string_view name = "cert");

}  // namespace ostrel::testing
