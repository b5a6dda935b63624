/*
 * Makes P-256 certificate authorities and server certificates with OpenSSL and keeps them only as
 * PEM text, each OpenSSL object owned by a unique_ptr that calls the matching free function.
 * create builds a self-signed CA, load reads one from files and checks that both parse, and issue
 * parses the stored CA again on each call to sign a fresh key and certificate. trusted_test_ca
 * loads, once per process, the CA that environment variables name and caches the result, failure
 * included.
 */
#include "test_ca.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string_view>
#include <utility>

namespace test_support {

namespace {

// A stateless deleter type with the free function as a template argument, so each pointer holds no
// function pointer beside the object.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

// Reports only the earliest queued OpenSSL error, then clears the whole queue so a later message
// does not pick up a stale one.
std::string openssl_error(const std::string& what) {
  std::string text = what;
  if (const unsigned long code = ERR_get_error(); code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += ": ";
    text += buffer;
  }
  ERR_clear_error();
  return text;
}

std::expected<std::string, std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// BIO_get_mem_data points into the BIO's own buffer, so the text is copied into the string before
// the BIO is freed.
std::string to_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

std::string to_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

// Gives nullptr when the text holds no PEM certificate; the BIO only views the bytes of `pem`,
// which outlives it.
CertPtr parse_certificate(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return CertPtr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

KeyPtr parse_key(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return KeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// Setting the issuer and subject in the context lets values such as "hash" and "keyid:always" find
// the keys they derive from; index -1 appends the extension.
bool add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  ExtPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
  return extension != nullptr && X509_add_ext(cert, extension.get(), -1) == 1;
}

// A certificate for `key` named `common_name`, valid from an hour ago for two days, with a random
// serial number; the caller adds extensions and signs it.
CertPtr new_certificate(EVP_PKEY* key, const std::string& common_name) {
  CertPtr cert(X509_new());
  if (!cert) return nullptr;
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  // Clearing the top bit keeps the DER encoding at 16 bytes, with no leading zero byte added for
  // the sign.
  serial[0] &= 0x7F;  // positive
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  // The && chain stops at the first failed step; notBefore is set 3600 seconds back so a slightly
  // slow clock still accepts it, and notAfter is 172800 seconds ahead.
  const bool ok = number != nullptr && X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
                  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get())) != nullptr &&
                  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
                  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2L * 24 * 3600) != nullptr &&
                  X509_set_pubkey(cert.get(), key) == 1 &&
                  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                                             reinterpret_cast<const unsigned char*>(common_name.c_str()),
                                             -1, -1, 0) == 1;
  // Freed on both paths, since the serial number field holds its own copy.
  BN_free(number);
  return ok ? std::move(cert) : nullptr;
}

}  // namespace

std::expected<TestCa, std::string> TestCa::create(const std::string& common_name) {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return std::unexpected(openssl_error("cannot make a CA key"));
  CertPtr cert = new_certificate(key.get(), common_name);
  // Extensions are added before signing because the signature covers them; the subject key
  // identifier made from the public key is what issue's authority key identifier refers to.
  if (!cert || X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) != 1 ||
      !add_extension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !add_extension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !add_extension(cert.get(), cert.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    return std::unexpected(openssl_error("cannot make a CA certificate"));
  }
  return TestCa(Pem{to_pem(cert.get()), to_pem(key.get())});
}

std::expected<TestCa, std::string> TestCa::load(const std::string& certificate_path,
                                                const std::string& key_path) {
  auto certificate = read_file(certificate_path);
  if (!certificate) return std::unexpected(certificate.error());
  auto key = read_file(key_path);
  if (!key) return std::unexpected(key.error());
  // The parsed objects only validate the files and are dropped; the original text is kept.
  if (!parse_certificate(*certificate) || !parse_key(*key)) {
    return std::unexpected(openssl_error("cannot read the test CA from " + certificate_path));
  }
  return TestCa(Pem{std::move(*certificate), std::move(*key)});
}

std::expected<Pem, std::string> TestCa::issue(const std::vector<std::string>& dns_names,
                                              const std::vector<std::string>& ip_addresses) const {
  // The CA is parsed again on each call, so a TestCa holds nothing but strings and copies freely.
  CertPtr ca_cert = parse_certificate(m_pem.certificate);
  KeyPtr ca_key = parse_key(m_pem.private_key);
  if (!ca_cert || !ca_key) return std::unexpected(openssl_error("cannot read the CA"));

  std::string names;
  for (const auto& name : dns_names) names += (names.empty() ? "DNS:" : ",DNS:") + name;
  for (const auto& address : ip_addresses) names += (names.empty() ? "IP:" : ",IP:") + address;
  const std::string common_name = !dns_names.empty()      ? dns_names.front()
                                  : !ip_addresses.empty() ? ip_addresses.front()
                                                          : "server";

  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return std::unexpected(openssl_error("cannot make a server key"));
  CertPtr cert = new_certificate(key.get(), common_name);
  if (!cert || X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_cert.get())) != 1 ||
      !add_extension(cert.get(), ca_cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !add_extension(cert.get(), ca_cert.get(), NID_key_usage, "critical,digitalSignature") ||
      !add_extension(cert.get(), ca_cert.get(), NID_ext_key_usage, "serverAuth") ||
      !add_extension(cert.get(), ca_cert.get(), NID_authority_key_identifier, "keyid:always") ||
      (!names.empty() && !add_extension(cert.get(), ca_cert.get(), NID_subject_alt_name, names)) ||
      X509_sign(cert.get(), ca_key.get(), EVP_sha256()) == 0) {
    return std::unexpected(openssl_error("cannot make a server certificate"));
  }
  return Pem{to_pem(cert.get()), to_pem(key.get())};
}

const std::expected<TestCa, std::string>& trusted_test_ca() {
  // A function-local static is initialised once, on the first call, even with several threads; the
  // result, an error included, stays for the process, so later environment changes are not seen.
  static const std::expected<TestCa, std::string> ca = []() -> std::expected<TestCa, std::string> {
    const char* trusted = std::getenv("HALVIX_TEST_CA_TRUSTED");
    const char* certificate = std::getenv("HALVIX_TEST_CA_CERT");
    const char* key = std::getenv("HALVIX_TEST_CA_KEY");
    if (trusted == nullptr || certificate == nullptr || key == nullptr) {
      return std::unexpected(std::string(
          "needs a trusted test CA: run through tests/support/with_test_ca (as CTest does)"));
    }
    // Any value other than "1" is passed on as the reason, so the wrapper can report why trust
    // failed.
    if (std::string_view(trusted) != "1") {
      return std::unexpected("the test CA could not be made trusted: " + std::string(trusted));
    }
    return TestCa::load(certificate, key);
  }();
  return ca;
}

}  // namespace test_support
