/*
 * Serves the application's embedded pages to WebKit. The request's address must have the asset
 * scheme and host, and its path is then looked up verbatim as a key in the context's asset list.
 * The matching Brotli bytes are decoded in full and answered with their media type. Each answer
 * carries a Content-Security-Policy header: compose_csp takes the context's policy and widens it
 * with the global script hashes plus any listed for that page. Every failure, from a foreign
 * address to a truncated asset, finishes the request with a G_IO_ERROR_NOT_FOUND error holding the
 * shell's text.
 */
#include "shell/gtk/gtk_assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cstring>

#include "shell/gtk/g_ptr.h"

namespace shell::gtk {
namespace {

constexpr std::string_view k_truncated = "the embedded asset is truncated";
constexpr std::string_view k_corrupt = "the embedded asset is not valid Brotli data";

// Both members are views into the caller's policy string, so they stay valid only while that
// string lives; name is the part before the first space or tab.
struct Directive {
  std::string_view name;
  std::string_view text;  // the whole directive, trimmed
};

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Cuts at each ';', trims spaces and tabs and drops empty parts, so "default-src 'self';; img-src
// *" yields two directives, default-src and img-src.
std::vector<Directive> split_policy(std::string_view policy) {
  std::vector<Directive> directives;
  while (!policy.empty()) {
    auto end = policy.find(';');
    auto part = trim(policy.substr(0, end));
    // At the last part end is npos, and npos + 1 wraps to 0, so substr(end + 1) would return the
    // whole policy again and never end the loop; the rest is emptied instead.
    policy = end == std::string_view::npos ? std::string_view{} : policy.substr(end + 1);
    if (part.empty()) continue;
    auto name_end = part.find_first_of(" \t");
    directives.push_back({part.substr(0, name_end), part});
  }
  return directives;
}

// ASCII case-insensitive, so "Script-Src" matches "script-src"; unequal lengths fail before any
// character is read.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return g_ascii_tolower(x) == g_ascii_tolower(y);
         });
}

void finish_with_error(WebKitURISchemeRequest* request, const std::string& message) {
  // Every failure is reported with the same NOT_FOUND code, whatever its cause; only the message
  // differs.
  GError* failure = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message.c_str());
  webkit_uri_scheme_request_finish_error(request, failure);
  g_error_free(failure);
}

}  // namespace

// Decodes into a 16 KiB buffer per pass and appends each pass's output. Decoding ends on success,
// on a decoder error, or when the decoder wants input and none is left.
std::expected<std::string, std::string> brotli_decode(std::span<const std::uint8_t> compressed) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::unexpected(std::string("out of memory while decoding an embedded asset"));
  std::string output;
  const std::uint8_t* next_in = compressed.data();
  std::size_t available_in = compressed.size();
  std::uint8_t buffer[16384];
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // The initial NEEDS_MORE_OUTPUT only forces the first pass.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT || result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
    std::uint8_t* next_out = buffer;
    std::size_t available_out = sizeof buffer;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    // sizeof buffer - available_out is what this pass wrote, e.g. 16384 - 1000 = 15384 bytes.
    output.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
    // All input is consumed but the stream is unfinished; this becomes the truncated error. An
    // empty span ends here on the first pass.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && available_in == 0) break;
  }
  BrotliDecoderDestroyInstance(state);
  if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return std::unexpected(std::string(k_truncated));
  // Success with bytes still unread means data after the stream's end, which is reported as
  // corrupt, like a decoder error.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::unexpected(std::string(k_corrupt));
  return output;
}

// Example: policy "default-src 'self'" with hashes {"'sha256-A'"} has no script-src. The result is
// "default-src 'self'; script-src 'self' 'sha256-A'", because the fallback's text after its
// 11-character name is " 'self'".
std::string compose_csp(std::string_view policy, std::span<const std::string> hashes) {
  if (hashes.empty()) return std::string(policy);
  std::string joined;
  // Each hash gets a leading space so the list can follow a directive's last source directly.
  for (const auto& hash : hashes) joined += " " + hash;
  auto directives = split_policy(policy);
  auto script = std::find_if(directives.begin(), directives.end(),
                             [](const Directive& d) { return same_name(d.name, "script-src"); });
  auto fallback = std::find_if(directives.begin(), directives.end(),
                               [](const Directive& d) { return same_name(d.name, "default-src"); });
  if (script == directives.end() && fallback == directives.end()) return std::string(policy);
  // Once anything is added, the result is rebuilt from trimmed directives joined by "; ", so the
  // input's spacing and empty parts are not kept.
  std::string out;
  for (const auto& directive : directives) {
    if (!out.empty()) out += "; ";
    out += directive.text;
    // The directive is matched by the address of its text, not by its content, so only the first
    // script-src gets the hashes even if the name repeats.
    if (script != directives.end() && directive.text.data() == script->text.data()) out += joined;
  }
  if (script == directives.end()) {
    out += "; script-src";
    out += fallback->text.substr(fallback->name.size());
    out += joined;
  }
  return out;
}

std::string asset_url(std::string_view key) { return std::string(k_asset_origin) + std::string(key); }

// The copy supplies the NUL-terminated string g_uri_split needs. A parse failure or a URI without
// a host, such as a relative one, gives false, and scheme and host are compared exactly, with no
// case folding.
bool is_asset_origin(std::string_view url) {
  std::string text(url);
  gchar* scheme = nullptr;
  gchar* host = nullptr;
  bool split = g_uri_split(text.c_str(), G_URI_FLAGS_ENCODED, &scheme, nullptr, &host, nullptr, nullptr, nullptr,
                           nullptr, nullptr);
  g_text owned_scheme(scheme);
  g_text owned_host(host);
  return split && scheme != nullptr && host != nullptr && k_asset_scheme == scheme && k_asset_host == host;
}

AssetServer::AssetServer(const AppContext& context) : m_context(context) {}

// Linear search by exact key. The first match is decoded anew on every call, and a decoding error
// is passed on in place of the body.
std::expected<AssetServer::Body, std::string> AssetServer::load(std::string_view key) const {
  for (const auto& asset : m_context.assets) {
    if (asset.key != key) continue;
    auto bytes = brotli_decode(asset.brotli);
    if (!bytes) return std::unexpected(bytes.error());
    return Body{std::move(*bytes), asset.mime_type};
  }
  return std::unexpected("no embedded asset at " + std::string(key));
}

// The global hashes come first, then those of every entry whose page equals the key, so a page
// listed twice contributes both lists.
std::string AssetServer::policy_for(std::string_view key) const {
  std::vector<std::string> hashes = m_context.script_hashes;
  for (const auto& [page, page_hashes] : m_context.page_script_hashes) {
    if (page == key) hashes.insert(hashes.end(), page_hashes.begin(), page_hashes.end());
  }
  return compose_csp(m_context.content_security_policy, hashes);
}

void AssetServer::serve(WebKitURISchemeRequest* request) const {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (uri == nullptr || !is_asset_origin(uri)) {
    finish_with_error(request, std::string("not an address of the application's pages: ") + (uri ? uri : ""));
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  // Keys are exact: no default page for "/", no case folding, no decoding of escapes.
  std::string key = path != nullptr ? path : "";
  auto body = load(key);
  if (!body) {
    finish_with_error(request, body.error());
    return;
  }
  gsize size = body->bytes.size();
  // At least one byte is allocated, so an empty asset still gives the stream a valid pointer; the
  // stream releases it with g_free.
  auto* data = static_cast<gchar*>(g_malloc(size == 0 ? 1 : size));
  std::memcpy(data, body->bytes.data(), size);
  auto stream = g_ptr<GInputStream>::adopt(g_memory_input_stream_new_from_data(data, static_cast<gssize>(size), g_free));
  auto response = g_ptr<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_content_type(response.get(), body->mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The policy is computed per key, so pages with their own script hashes get a different header.
  soup_message_headers_append(headers, "Content-Security-Policy", policy_for(key).c_str());
  soup_message_headers_append(headers, "Content-Type", body->mime_type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace shell::gtk
