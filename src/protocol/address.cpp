#include "protocol/address.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace protocol {

namespace {

// Removes every code point with the Unicode White_Space property from both ends. Bytes that are
// not valid UTF-8 are never white space, so they stop the trimming and reach the parser.
std::string_view trim_white_space(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c = 0;
    U8_NEXT(bytes, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t previous = end;
    UChar32 c = 0;
    U8_PREV(bytes, begin, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

}  // namespace

std::expected<url::Url, std::string> server(std::string_view address) {
  if (address.size() > static_cast<std::size_t>(INT32_MAX)) {
    return std::unexpected(std::string(kIncompleteAddress));
  }
  auto parsed = url::Url::parse(trim_white_space(address));
  if (!parsed) return std::unexpected(std::string(kIncompleteAddress));
  if (!https(*parsed) || parsed->path() != "/" || parsed->query() || parsed->fragment()) {
    return std::unexpected(std::string(kNotAnOrigin));
  }
  return std::move(*parsed);
}

bool https(const url::Url& url) {
  return url.scheme() == "https" && url.has_host() && url.username().empty() &&
         url.password().empty();
}

std::expected<url::Url, std::string> same_server_path(const url::Url& server,
                                                      std::string_view path) {
  auto refuse = [] { return std::unexpected(std::string(kInvalidDesktopPath)); };
  if (path.empty() || path.front() != '/' || path.starts_with("//")) return refuse();
  auto resolved = url::Url::parse(path, &server);
  if (!resolved) return refuse();
  if (!https(*resolved)) return refuse();
  // The parser has already dropped a default port, so equal origins have equal optional ports.
  const url::Origin origin = resolved->origin();
  if (!origin.same_origin(server.origin())) return refuse();
  if (resolved->fragment()) return refuse();
  return std::move(*resolved);
}

}  // namespace protocol
