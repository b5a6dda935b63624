// The rules that decide which web addresses the program accepts for an institution.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "url/url.h"

namespace protocol {

inline constexpr std::string_view kIncompleteAddress = "Enter a complete HTTPS server address.";
inline constexpr std::string_view kNotAnOrigin =
    "Use an HTTPS origin without a path, credentials, query, or fragment.";
inline constexpr std::string_view kInvalidDesktopPath = "The server supplied an invalid desktop path.";

// A typed or configured address as the normalised server URL of an institution, or a message.
[[nodiscard]] std::expected<url::Url, std::string> server(std::string_view address);
// An https URL with a host and without credentials.
[[nodiscard]] bool https(const url::Url& url);
// A server-relative path from a discovery document as an absolute URL on the same server, or a message.
[[nodiscard]] std::expected<url::Url, std::string> same_server_path(const url::Url& server,
                                                                    std::string_view path);

}  // namespace protocol
