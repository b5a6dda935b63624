// A URL record and parser following the WHATWG URL Standard.
//
// This header is the contract the rest of the program relies on; the parser itself lives beside it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace url {

// The origin of a URL: a tuple (scheme, host, port) or an opaque origin. Two opaque origins are
// never the same origin.
struct Origin {
  bool opaque = true;
  std::string scheme;               // lower case, without ":"
  std::string host;                 // the host's serialisation (IPv6 in brackets)
  std::optional<std::uint16_t> port;  // none for the scheme's default port

  // "null" for an opaque origin, else scheme "://" host [":" port].
  [[nodiscard]] std::string serialize() const;
  // Same origin as the standard defines it: equal tuples; opaque origins are never equal.
  [[nodiscard]] bool same_origin(const Origin& other) const;
};

class Url {
 public:
  // The basic URL parser. `base` is used for relative input. The failure value is a short
  // description of the validation error that made parsing fail.
  [[nodiscard]] static std::expected<Url, std::string> parse(std::string_view input,
                                                             const Url* base = nullptr);

  // The serialisation (href).
  [[nodiscard]] const std::string& href() const;
  // The serialisation without the fragment.
  [[nodiscard]] std::string serialize_without_fragment() const;

  [[nodiscard]] const std::string& scheme() const;    // lower case, without ":"
  [[nodiscard]] bool is_special() const;              // http, https, ws, wss, ftp, file
  [[nodiscard]] const std::string& username() const;  // percent-encoded, may be empty
  [[nodiscard]] const std::string& password() const;  // percent-encoded, may be empty
  [[nodiscard]] bool has_credentials() const;         // username or password non-empty
  [[nodiscard]] bool has_host() const;                // host is not null (may be the empty host)
  [[nodiscard]] std::string host() const;             // serialised host, "" when null
  [[nodiscard]] std::optional<std::uint16_t> port() const;  // none when null (default port removed)
  [[nodiscard]] bool has_opaque_path() const;
  [[nodiscard]] std::string path() const;             // serialised path ("/a/b" or the opaque path)
  [[nodiscard]] const std::optional<std::string>& query() const;     // without "?", none when null
  [[nodiscard]] const std::optional<std::string>& fragment() const;  // without "#", none when null
  [[nodiscard]] Origin origin() const;

  friend bool operator==(const Url& a, const Url& b) { return a.href() == b.href(); }

  // Url is a plain value: copyable and movable. Its representation (below) is the parser's own.

 private:
  friend class Parser;

  // Rebuilds m_href from the components; the parser calls it once, when a URL is complete.
  void update_href();

  std::string m_scheme;
  std::string m_username;
  std::string m_password;
  std::optional<std::string> m_host;  // serialised host; "" is the empty host
  std::optional<std::uint16_t> m_port;
  bool m_opaque_path = false;
  std::vector<std::string> m_path;  // segments, or one item holding the opaque path
  std::optional<std::string> m_query;
  std::optional<std::string> m_fragment;
  std::string m_href;
};

// The standard's "domain to ASCII" with beStrict false: the UTS #46 ToASCII of a domain (any UTF-8
// text, not percent-decoded), or a failure. It does not check for forbidden domain code points.
[[nodiscard]] std::expected<std::string, std::string> domain_to_ascii(std::string_view domain);

// The default port of a special scheme, or none.
[[nodiscard]] std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace url
