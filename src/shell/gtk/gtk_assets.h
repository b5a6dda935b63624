// Serves the embedded pages at the asset origin ("halvix-app://localhost/<key>") under the content
// security policy.
#pragma once

#include <webkit/webkit.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace shell::gtk {

// Decompresses a whole Brotli stream. Truncated or corrupt input and trailing bytes after the stream's end
// are failures; the work is linear in the input and output sizes.
[[nodiscard]] std::expected<std::string, std::string> brotli_decode(std::span<const std::uint8_t> compressed);

// The policy with `hashes` appended to its script-src directive. A policy without script-src gets one made
// of default-src's sources plus the hashes, since otherwise the hashes would have nothing to widen; a policy
// with neither, or an empty hash list, is returned unchanged.
[[nodiscard]] std::string compose_csp(std::string_view policy, std::span<const std::string> hashes);

// "halvix-app://localhost" followed by the key.
[[nodiscard]] std::string asset_url(std::string_view key);
// Whether `url` has exactly the asset scheme and host (port, path, query and fragment are not examined).
[[nodiscard]] bool is_asset_origin(std::string_view url);

class AssetServer {
 public:
  explicit AssetServer(const AppContext& context);

  // The URI scheme handler's work for one request; always finishes the request.
  void serve(WebKitURISchemeRequest* request) const;

  // The decoded bytes and media type of a key, or the shell's text when there is no such asset.
  struct Body {
    std::string bytes;
    std::string mime_type;
  };
  [[nodiscard]] std::expected<Body, std::string> load(std::string_view key) const;
  // The Content-Security-Policy header value for a key.
  [[nodiscard]] std::string policy_for(std::string_view key) const;

 private:
  const AppContext& m_context;
};

}  // namespace shell::gtk
