// The WHATWG URL Standard's basic URL parser, host parser, serialisers and origins.
//
// The parser works on the input's code points: the input bytes are decoded as UTF-8 first, with
// every invalid sequence replaced by U+FFFD, so any byte string is a valid input. Every buffer that
// the state machine builds is UTF-8, and every piece of work is proportional to the input's length
// (the base URL's path is copied at most once).
#include "url/url.h"

#include <unicode/uidna.h>
#include <unicode/utypes.h>

#include <array>
#include <cstddef>
#include <limits>
#include <utility>

#include "url/url_text.h"

namespace url {

namespace {

constexpr char32_t kEof = 0xFFFFFFFF;

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// The standard's "forbidden host code point".
bool is_forbidden_host_code_point(char32_t c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// The standard's "forbidden domain code point".
bool is_forbidden_domain_code_point(char32_t c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// A Windows drive letter: an ASCII alpha followed by ":" or "|". The normalised form has ":".
bool is_windows_drive_letter(std::string_view s, bool normalized) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || (!normalized && s[1] == '|'));
}

bool is_single_dot_segment(std::string_view s) {
  return s == "." || ascii_iequals(s, "%2e");
}

bool is_double_dot_segment(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") ||
         ascii_iequals(s, "%2e%2e");
}

// ---- Hosts ----------------------------------------------------------------------------------

// The IPv4 number parser. Values that do not fit are saturated: the caller only needs to know that
// they are above 255 or above the limit for the last part.
std::optional<std::uint64_t> ipv4_number_parse(std::string_view input) {
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    radix = 16;
    input.remove_prefix(2);
  } else if (input.size() >= 2 && input[0] == '0') {
    radix = 8;
    input.remove_prefix(1);
  }
  if (input.empty()) return 0;
  constexpr std::uint64_t kSaturated = std::uint64_t{1} << 40;
  std::uint64_t value = 0;
  for (char ch : input) {
    int digit = hex_value(ch);
    if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
    if (radix == 10 && !is_ascii_digit(ch)) return std::nullopt;
    value = value * radix + static_cast<unsigned>(digit);
    if (value > kSaturated) value = kSaturated;
  }
  return value;
}

// The standard's "ends in a number checker".
bool ends_in_a_number(std::string_view input) {
  std::vector<std::string_view> parts = split(input, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && all_of(last, is_ascii_digit)) return true;
  return ipv4_number_parse(last).has_value();
}

// The IPv4 parser, for a domain that ends in a number.
std::expected<std::uint32_t, std::string> ipv4_parse(std::string_view input) {
  std::vector<std::string_view> parts = split(input, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected("invalid URL: IPv4-too-many-parts");
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto number = ipv4_number_parse(part);
    if (!number) return std::unexpected("invalid URL: IPv4-non-numeric-part");
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::unexpected("invalid URL: IPv4-out-of-range-part");
  }
  std::uint64_t last = numbers.back();
  if (last >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) {
    return std::unexpected("invalid URL: IPv4-out-of-range-part");
  }
  std::uint64_t ipv4 = last;
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) out += '.';
  }
  return out;
}

using Ipv6 = std::array<std::uint16_t, 8>;

// The IPv6 parser, for the text between the square brackets.
std::expected<Ipv6, std::string> ipv6_parse(std::string_view input) {
  auto fail = [](const char* name) { return std::unexpected(std::string("invalid URL: ") + name); };
  Ipv6 address{};
  std::size_t piece_index = 0;
  std::optional<std::size_t> compress;
  std::size_t pointer = 0;
  auto at = [&](std::size_t i) -> char32_t {
    return i < input.size() ? static_cast<unsigned char>(input[i]) : kEof;
  };
  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') return fail("IPv6-invalid-compression");
    pointer += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (at(pointer) != kEof) {
    if (piece_index == 8) return fail("IPv6-too-many-pieces");
    if (at(pointer) == ':') {
      if (compress) return fail("IPv6-multiple-compression");
      ++pointer;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && at(pointer) != kEof && is_ascii_hex_digit(at(pointer))) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(pointer))));
      ++pointer;
      ++length;
    }
    if (at(pointer) == '.') {
      if (length == 0) return fail("IPv4-in-IPv6-invalid-code-point");
      pointer -= length;
      if (piece_index > 6) return fail("IPv4-in-IPv6-too-many-pieces");
      int numbers_seen = 0;
      while (at(pointer) != kEof) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(pointer) == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return fail("IPv4-in-IPv6-invalid-code-point");
          }
        }
        if (at(pointer) == kEof || !is_ascii_digit(at(pointer))) {
          return fail("IPv4-in-IPv6-invalid-code-point");
        }
        while (at(pointer) != kEof && is_ascii_digit(at(pointer))) {
          unsigned number = at(pointer) - '0';
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return fail("IPv4-in-IPv6-invalid-code-point");
          } else {
            *ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return fail("IPv4-in-IPv6-out-of-range-part");
          ++pointer;
        }
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return fail("IPv4-in-IPv6-too-few-parts");
      break;
    }
    if (at(pointer) == ':') {
      ++pointer;
      if (at(pointer) == kEof) return fail("IPv6-invalid-code-point");
    } else if (at(pointer) != kEof) {
      return fail("IPv6-invalid-code-point");
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress) {
    std::size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return fail("IPv6-too-few-pieces");
  }
  return address;
}

std::string serialize_ipv6(const Ipv6& address) {
  // Compress the first longest run of two or more zero pieces.
  std::optional<std::size_t> compress;
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < 8 && address[end] == 0) ++end;
    if (end - i > best) {
      best = end - i;
      compress = i;
    }
    i = end;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::uint16_t piece = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned digit = (piece >> shift) & 0xF;
      if (digit != 0 || started || shift == 0) {
        out += kHex[digit];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// The opaque-host parser; `input` is UTF-8.
std::expected<std::string, std::string> opaque_host_parse(std::string_view input) {
  for (char ch : input) {
    if (is_forbidden_host_code_point(static_cast<unsigned char>(ch))) {
      return std::unexpected("invalid URL: host-invalid-code-point");
    }
  }
  std::string out;
  out.reserve(input.size());
  for (char ch : input) percent_encode_byte(out, static_cast<unsigned char>(ch), EncodeSet::C0Control);
  return out;
}

// The host parser; `input` is UTF-8. The result is the host's serialisation.
std::expected<std::string, std::string> host_parse(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::unexpected("invalid URL: IPv6-unclosed");
    auto address = ipv6_parse(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(address.error());
    return serialize_ipv6(*address);
  }
  if (is_opaque) return opaque_host_parse(input);
  // "UTF-8 decode without BOM" of the percent-decoded bytes: invalid sequences become U+FFFD,
  // which the IDNA mapping then refuses.
  std::string domain = sanitize_utf8(percent_decode(input));
  auto ascii_domain = domain_to_ascii(domain);
  if (!ascii_domain) return std::unexpected(ascii_domain.error());
  for (char ch : *ascii_domain) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(ch))) {
      return std::unexpected("invalid URL: domain-invalid-code-point");
    }
  }
  if (ends_in_a_number(*ascii_domain)) {
    auto address = ipv4_parse(*ascii_domain);
    if (!address) return std::unexpected(address.error());
    return serialize_ipv4(*address);
  }
  return std::move(*ascii_domain);
}

const UIDNA* uts46() {
  // The standard's "domain to ASCII" options: CheckHyphens false, CheckBidi true, CheckJoiners
  // true, UseSTD3ASCIIRules false, Transitional_Processing false. VerifyDnsLength is false too,
  // which ICU has no option for: its length errors are ignored below. ICU's UTS #46 object is
  // immutable after creation, so one instance serves every thread.
  static const UIDNA* instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    return U_SUCCESS(status) ? idna : nullptr;
  }();
  return instance;
}

}  // namespace

namespace {

struct IcuResult {
  std::string ascii;
  uint32_t errors = 0;
};

// One call of ICU's UTS #46 ToASCII on a valid UTF-8 text.
std::optional<IcuResult> icu_name_to_ascii(std::string_view text) {
  const UIDNA* idna = uts46();
  if (idna == nullptr || text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 4)) {
    return std::nullopt;
  }
  IcuResult result;
  result.ascii.assign(text.size() * 2 + 16, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = uidna_nameToASCII_UTF8(idna, text.data(), static_cast<int32_t>(text.size()),
                                          result.ascii.data(), static_cast<int32_t>(result.ascii.size()),
                                          &info, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    result.ascii.assign(static_cast<std::size_t>(length), '\0');
    info = UIDNA_INFO_INITIALIZER;
    status = U_ZERO_ERROR;
    length = uidna_nameToASCII_UTF8(idna, text.data(), static_cast<int32_t>(text.size()),
                                    result.ascii.data(), static_cast<int32_t>(result.ascii.size()),
                                    &info, &status);
  }
  if (U_FAILURE(status)) return std::nullopt;
  result.ascii.resize(static_cast<std::size_t>(length));
  result.errors = info.errors;
  return result;
}

// The length of a UTS #46 label separator at the start of `s` ("." and the three ideographic and
// full-width full stops), or 0.
std::size_t separator_length(std::string_view s) {
  if (s.starts_with('.')) return 1;
  if (s.starts_with("\xE3\x80\x82") || s.starts_with("\xEF\xBC\x8E") || s.starts_with("\xEF\xBD\xA1")) return 3;
  return 0;
}

// ICU rewrites its output once per converted label, which makes one call quadratic in the number
// of labels. Long domains are therefore converted in pieces of whole labels, each piece ending
// after a separator. Separators are starters without compositions, so normalisation never
// crosses them, and every check but one is local to a label.
constexpr std::size_t kPieceBytes = 2048;

std::vector<std::string_view> split_into_pieces(std::string_view domain) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  std::size_t i = kPieceBytes;
  while (i < domain.size()) {
    std::size_t separator = separator_length(domain.substr(i));
    if (separator == 0) {
      ++i;
      continue;
    }
    pieces.push_back(domain.substr(start, i + separator - start));
    start = i + separator;
    i = start + kPieceBytes;
  }
  if (start < domain.size()) pieces.push_back(domain.substr(start));
  return pieces;
}

// Converts `domain` piece by piece, each piece behind the label `prefix`, whose own conversion
// `prefix_ascii` is removed again.
std::optional<IcuResult> convert_pieces(const std::vector<std::string_view>& pieces,
                                        std::string_view prefix, std::string_view prefix_ascii,
                                        std::size_t size_hint) {
  IcuResult total;
  total.ascii.reserve(size_hint);
  std::string text;
  for (std::string_view piece : pieces) {
    text.assign(prefix);
    text.append(piece);
    auto result = icu_name_to_ascii(text);
    if (!result || !result->ascii.starts_with(prefix_ascii)) return std::nullopt;
    total.ascii.append(result->ascii, prefix_ascii.size());
    total.errors |= result->errors;
  }
  return total;
}

std::optional<IcuResult> icu_domain_to_ascii(std::string_view domain) {
  if (domain.size() <= kPieceBytes) return icu_name_to_ascii(domain);
  const std::vector<std::string_view> pieces = split_into_pieces(domain);
  // The one check that spans labels is CheckBidi: once any label is right-to-left, every label
  // must satisfy the Bidi Rule. The label "1" breaks that rule, so behind it a piece reports a
  // Bidi error exactly when the piece holds a right-to-left label.
  auto probe = convert_pieces(pieces, "1.", "1.", domain.size() * 2);
  if (!probe) return std::nullopt;
  if ((probe->errors & UIDNA_ERROR_BIDI) == 0) return probe;
  // The domain is a Bidi domain name: put a valid right-to-left label (U+05D0) before every piece,
  // so each piece is checked as part of a Bidi domain name.
  return convert_pieces(pieces, "\xD7\x90.", "xn--4db.", domain.size() * 2);
}

}  // namespace

std::expected<std::string, std::string> domain_to_ascii(std::string_view domain) {
  // An ASCII domain only needs lower-casing: UTS #46 maps ASCII upper case and keeps every other
  // ASCII code point when UseSTD3ASCIIRules is false, and labels that already look like Punycode
  // are kept as they are written.
  if (all_of(domain, [](char32_t c) { return c < 0x80; })) {
    if (domain.empty()) return std::unexpected("invalid URL: domain-to-ASCII");
    return ascii_lowercase(domain);
  }
  auto result = icu_domain_to_ascii(domain);
  if (!result) return std::unexpected("invalid URL: domain-to-ASCII");
  // Errors that only CheckHyphens and VerifyDnsLength would report do not fail the standard's
  // non-strict "domain to ASCII".
  constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if ((result->errors & ~kIgnored) != 0) return std::unexpected("invalid URL: domain-to-ASCII");
  if (result->ascii.empty()) return std::unexpected("invalid URL: domain-to-ASCII");
  return std::move(result->ascii);
}

// ---- The basic URL parser -------------------------------------------------------------------

namespace {

// One value per state of the basic URL parser.
enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

}  // namespace

class Parser {
 public:
  Parser(std::string_view input, const Url* base) : m_base(base) {
    m_input = decode_utf8(input);
    // Remove leading and trailing C0 controls and spaces, then every ASCII tab and newline.
    std::size_t begin = 0;
    std::size_t end = m_input.size();
    while (begin < end && m_input[begin] <= 0x20) ++begin;
    while (end > begin && m_input[end - 1] <= 0x20) --end;
    std::u32string cleaned;
    cleaned.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
      char32_t c = m_input[i];
      if (c != 0x09 && c != 0x0A && c != 0x0D) cleaned += c;
    }
    m_input = std::move(cleaned);
  }

  std::expected<Url, std::string> run();

 private:
  [[nodiscard]] char32_t at(std::ptrdiff_t i) const {
    return i >= 0 && static_cast<std::size_t>(i) < m_input.size() ? m_input[static_cast<std::size_t>(i)]
                                                                   : kEof;
  }
  // The standard's "remaining starts with".
  [[nodiscard]] bool remaining_starts_with(char32_t c) const { return at(m_pointer + 1) == c; }
  // Whether the code points from `pointer` on start with a Windows drive letter.
  [[nodiscard]] bool starts_with_windows_drive_letter(std::ptrdiff_t pointer) const {
    char32_t first = at(pointer);
    char32_t second = at(pointer + 1);
    if (first == kEof || !is_ascii_alpha(first) || (second != ':' && second != '|')) return false;
    char32_t third = at(pointer + 2);
    return third == kEof || third == '/' || third == '\\' || third == '?' || third == '#';
  }
  [[nodiscard]] bool special() const { return is_special_scheme(m_url.m_scheme); }

  // The standard's "shorten a URL's path".
  void shorten_path() {
    auto& path = m_url.m_path;
    if (m_url.m_scheme == "file" && path.size() == 1 && is_windows_drive_letter(path[0], true)) return;
    if (!path.empty()) path.pop_back();
  }

  void copy_authority_from_base() {
    m_url.m_username = m_base->m_username;
    m_url.m_password = m_base->m_password;
    m_url.m_host = m_base->m_host;
    m_url.m_port = m_base->m_port;
  }

  static std::unexpected<std::string> failure(const char* name) {
    return std::unexpected(std::string("invalid URL: ") + name);
  }

  const Url* m_base;
  std::u32string m_input;
  std::ptrdiff_t m_pointer = 0;
  Url m_url;
};

std::expected<Url, std::string> Parser::run() {
  State state = State::SchemeStart;
  std::string buffer;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;

  for (;; ++m_pointer) {
    const char32_t c = at(m_pointer);
    switch (state) {
      case State::SchemeStart:
        if (c != kEof && is_ascii_alpha(c)) {
          buffer += static_cast<char>(ascii_lower(c));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --m_pointer;
        }
        break;

      case State::Scheme:
        if (c != kEof && (is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.')) {
          buffer += static_cast<char>(ascii_lower(c));
        } else if (c == ':') {
          m_url.m_scheme = std::move(buffer);
          buffer.clear();
          if (m_url.m_scheme == "file") {
            state = State::File;
          } else if (special() && m_base != nullptr && m_base->m_scheme == m_url.m_scheme) {
            state = State::SpecialRelativeOrAuthority;
          } else if (special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining_starts_with('/')) {
            state = State::PathOrAuthority;
            ++m_pointer;
          } else {
            m_url.m_opaque_path = true;
            m_url.m_path.assign(1, std::string());
            state = State::OpaquePath;
          }
        } else {
          buffer.clear();
          state = State::NoScheme;
          m_pointer = -1;  // start over from the first code point
        }
        break;

      case State::NoScheme:
        if (m_base == nullptr || (m_base->m_opaque_path && c != '#')) {
          return failure("missing-scheme-non-relative-URL");
        }
        if (m_base->m_opaque_path && c == '#') {
          m_url.m_scheme = m_base->m_scheme;
          m_url.m_opaque_path = true;
          m_url.m_path = m_base->m_path;
          m_url.m_query = m_base->m_query;
          m_url.m_fragment = std::string();
          state = State::Fragment;
        } else if (m_base->m_scheme != "file") {
          state = State::Relative;
          --m_pointer;
        } else {
          state = State::File;
          --m_pointer;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && remaining_starts_with('/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++m_pointer;
        } else {
          state = State::Relative;
          --m_pointer;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --m_pointer;
        }
        break;

      case State::Relative:
        m_url.m_scheme = m_base->m_scheme;
        if (c == '/') {
          state = State::RelativeSlash;
        } else if (special() && c == '\\') {
          state = State::RelativeSlash;
        } else {
          copy_authority_from_base();
          m_url.m_path = m_base->m_path;
          m_url.m_query = m_base->m_query;
          if (c == '?') {
            m_url.m_query = std::string();
            state = State::Query;
          } else if (c == '#') {
            m_url.m_fragment = std::string();
            state = State::Fragment;
          } else if (c != kEof) {
            m_url.m_query.reset();
            shorten_path();
            state = State::Path;
            --m_pointer;
          }
        }
        break;

      case State::RelativeSlash:
        if (special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          copy_authority_from_base();
          state = State::Path;
          --m_pointer;
        }
        break;

      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining_starts_with('/')) {
          ++m_pointer;
        } else {
          --m_pointer;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --m_pointer;
        }
        break;

      case State::Authority:
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char ch : buffer) {
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            std::string& target = password_token_seen ? m_url.m_password : m_url.m_username;
            percent_encode_byte(target, static_cast<unsigned char>(ch), EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return failure("host-missing");
          m_pointer -= static_cast<std::ptrdiff_t>(code_point_count(buffer)) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          append_utf8(buffer, c);
        }
        break;

      case State::Host:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return failure("host-missing");
          auto host = host_parse(buffer, !special());
          if (!host) return std::unexpected(host.error());
          m_url.m_host = std::move(*host);
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          --m_pointer;
          if (special() && buffer.empty()) return failure("host-missing");
          auto host = host_parse(buffer, !special());
          if (!host) return std::unexpected(host.error());
          m_url.m_host = std::move(*host);
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          append_utf8(buffer, c);
        }
        break;

      case State::Port:
        if (c != kEof && is_ascii_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char ch : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(ch - '0');
              if (port > 65535) return failure("port-out-of-range");
            }
            if (default_port(m_url.m_scheme) == port) {
              m_url.m_port.reset();
            } else {
              m_url.m_port = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::PathStart;
          --m_pointer;
        } else {
          return failure("port-invalid");
        }
        break;

      case State::File:
        m_url.m_scheme = "file";
        m_url.m_host = std::string();
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (m_base != nullptr && m_base->m_scheme == "file") {
          m_url.m_host = m_base->m_host;
          m_url.m_path = m_base->m_path;
          m_url.m_query = m_base->m_query;
          if (c == '?') {
            m_url.m_query = std::string();
            state = State::Query;
          } else if (c == '#') {
            m_url.m_fragment = std::string();
            state = State::Fragment;
          } else if (c != kEof) {
            m_url.m_query.reset();
            if (!starts_with_windows_drive_letter(m_pointer)) {
              shorten_path();
            } else {
              m_url.m_path.clear();
            }
            state = State::Path;
            --m_pointer;
          }
        } else {
          state = State::Path;
          --m_pointer;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (m_base != nullptr && m_base->m_scheme == "file") {
            m_url.m_host = m_base->m_host;
            if (!starts_with_windows_drive_letter(m_pointer) && !m_base->m_path.empty() &&
                is_windows_drive_letter(m_base->m_path[0], true)) {
              m_url.m_path.push_back(m_base->m_path[0]);
            }
          }
          state = State::Path;
          --m_pointer;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --m_pointer;
          if (is_windows_drive_letter(buffer, false)) {
            // The buffer is kept: the path state takes it as the first segment.
            state = State::Path;
          } else if (buffer.empty()) {
            m_url.m_host = std::string();
            state = State::PathStart;
          } else {
            auto host = host_parse(buffer, !special());
            if (!host) return std::unexpected(host.error());
            if (*host == "localhost") host->clear();
            m_url.m_host = std::move(*host);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          append_utf8(buffer, c);
        }
        break;

      case State::PathStart:
        if (special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --m_pointer;
        } else if (c == '?') {
          m_url.m_query = std::string();
          state = State::Query;
        } else if (c == '#') {
          m_url.m_fragment = std::string();
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --m_pointer;
        }
        break;

      case State::Path:
        if (c == kEof || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special() && c == '\\');
          if (is_double_dot_segment(buffer)) {
            shorten_path();
            if (!slash) m_url.m_path.emplace_back();
          } else if (is_single_dot_segment(buffer) && !slash) {
            m_url.m_path.emplace_back();
          } else if (!is_single_dot_segment(buffer)) {
            if (m_url.m_scheme == "file" && m_url.m_path.empty() &&
                is_windows_drive_letter(buffer, false)) {
              buffer[1] = ':';
            }
            m_url.m_path.push_back(std::move(buffer));
          }
          buffer.clear();
          if (c == '?') {
            m_url.m_query = std::string();
            state = State::Query;
          } else if (c == '#') {
            m_url.m_fragment = std::string();
            state = State::Fragment;
          }
        } else {
          percent_encode(buffer, c, EncodeSet::Path);
        }
        break;

      case State::OpaquePath:
        if (c == '?') {
          m_url.m_query = std::string();
          state = State::Query;
        } else if (c == '#') {
          m_url.m_fragment = std::string();
          state = State::Fragment;
        } else if (c == ' ') {
          // A space right before the query or fragment is encoded, so that the serialisation
          // keeps it when the URL is parsed again.
          char32_t next = at(m_pointer + 1);
          m_url.m_path[0] += (next == '?' || next == '#') ? "%20" : " ";
        } else if (c != kEof) {
          percent_encode(m_url.m_path[0], c, EncodeSet::C0Control);
        }
        break;

      case State::Query:
        if (c == '#') {
          m_url.m_fragment = std::string();
          state = State::Fragment;
        } else if (c != kEof) {
          percent_encode(*m_url.m_query, c, special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
        }
        break;

      case State::Fragment:
        if (c != kEof) percent_encode(*m_url.m_fragment, c, EncodeSet::Fragment);
        break;
    }
    // The machine stops once a run leaves the pointer on the end of the input; a state that
    // steps back to reprocess the end gets another run.
    if (m_pointer >= static_cast<std::ptrdiff_t>(m_input.size())) break;
  }
  m_url.update_href();
  return std::move(m_url);
}

// ---- Url ------------------------------------------------------------------------------------

std::expected<Url, std::string> Url::parse(std::string_view input, const Url* base) {
  try {
    Parser parser(input, base);
    return parser.run();
  } catch (const std::exception& e) {
    // Only allocation can throw here; it must not cross into the caller.
    return std::unexpected(std::string("invalid URL: ") + e.what());
  }
}

void Url::update_href() {
  std::string out = m_scheme;
  out += ':';
  if (m_host) {
    out += "//";
    if (!m_username.empty() || !m_password.empty()) {
      out += m_username;
      if (!m_password.empty()) {
        out += ':';
        out += m_password;
      }
      out += '@';
    }
    out += *m_host;
    if (m_port) {
      out += ':';
      out += std::to_string(*m_port);
    }
  } else if (!m_opaque_path && m_path.size() > 1 && m_path[0].empty()) {
    // Without this, a path that starts with an empty segment would read back as a host.
    out += "/.";
  }
  out += path();
  if (m_query) {
    out += '?';
    out += *m_query;
  }
  if (m_fragment) {
    out += '#';
    out += *m_fragment;
  }
  m_href = std::move(out);
}

const std::string& Url::href() const { return m_href; }

std::string Url::serialize_without_fragment() const {
  if (!m_fragment) return m_href;
  return m_href.substr(0, m_href.size() - m_fragment->size() - 1);
}

const std::string& Url::scheme() const { return m_scheme; }
bool Url::is_special() const { return is_special_scheme(m_scheme); }
const std::string& Url::username() const { return m_username; }
const std::string& Url::password() const { return m_password; }
bool Url::has_credentials() const { return !m_username.empty() || !m_password.empty(); }
bool Url::has_host() const { return m_host.has_value(); }
std::string Url::host() const { return m_host.value_or(std::string()); }
std::optional<std::uint16_t> Url::port() const { return m_port; }
bool Url::has_opaque_path() const { return m_opaque_path; }

std::string Url::path() const {
  if (m_opaque_path) return m_path.empty() ? std::string() : m_path[0];
  std::string out;
  for (const std::string& segment : m_path) {
    out += '/';
    out += segment;
  }
  return out;
}

const std::optional<std::string>& Url::query() const { return m_query; }
const std::optional<std::string>& Url::fragment() const { return m_fragment; }

Origin Url::origin() const {
  if (m_scheme == "blob") {
    // A blob URL shares the origin of the URL it wraps, when that is an http(s) URL.
    auto inner = Url::parse(path());
    if (inner && (inner->m_scheme == "http" || inner->m_scheme == "https")) return inner->origin();
    return Origin{};
  }
  if (m_scheme == "ftp" || m_scheme == "http" || m_scheme == "https" || m_scheme == "ws" ||
      m_scheme == "wss") {
    return Origin{false, m_scheme, host(), m_port};
  }
  return Origin{};
}

std::string Origin::serialize() const {
  if (opaque) return "null";
  std::string out = scheme + "://" + host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

bool Origin::same_origin(const Origin& other) const {
  return !opaque && !other.opaque && scheme == other.scheme && host == other.host && port == other.port;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

}  // namespace url
