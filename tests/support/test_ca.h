// Certificate authorities and server certificates made at test time, so no key ever lives in the tree.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

// A certificate and its private key, both PEM.
struct Pem {
  std::string certificate;
  std::string private_key;
};

class TestCa {
 public:
  // A new self-signed CA (P-256 key) that nothing trusts.
  [[nodiscard]] static std::expected<TestCa, std::string> create(const std::string& common_name);
  // A CA from PEM files, such as the one tests/support/with_test_ca placed in the trust bundle.
  [[nodiscard]] static std::expected<TestCa, std::string> load(const std::string& certificate_path,
                                                               const std::string& key_path);

  // A server certificate signed by this CA, valid now, naming `dns_names` and `ip_addresses` as its
  // subject alternative names.
  [[nodiscard]] std::expected<Pem, std::string> issue(const std::vector<std::string>& dns_names,
                                                      const std::vector<std::string>& ip_addresses) const;

  [[nodiscard]] const Pem& pem() const { return m_pem; }

 private:
  explicit TestCa(Pem pem) : m_pem(std::move(pem)) {}
  Pem m_pem;
};

// The CA that the test wrapper made and made trusted for this process (through a CA bundle
// bind-mounted over the system's one in a private mount namespace), or the reason why there is none,
// for GTEST_SKIP. Made once per process.
[[nodiscard]] const std::expected<TestCa, std::string>& trusted_test_ca();

}  // namespace test_support
