// The front end compiled into the program: the six files of ui/ as Brotli streams, the hash of the
// launcher script for the content security policy, the default window icon as raw pixels, and the
// product mark as plain text, and the configuration files of config/. All of it is produced while the program is built (ui/CMakeLists.txt),
// so nothing here is read from a file at run time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace assets {

struct EmbeddedFile {
  std::string_view key;                  // "/index.html": the file's path below ui/ with a leading "/"
  std::string_view mime;                 // the Content-Type the shell serves it with
  std::span<const std::uint8_t> brotli;  // the file's bytes, Brotli-compressed (RFC 7932)
};

// The colour the launcher and help pages are drawn on (the :root background of style.css and help.css). A
// window showing one of them is filled with it before the page has drawn, so its first frame already
// looks like the page.
inline constexpr std::string_view page_background = "#f0f0f0";

inline constexpr std::size_t window_icon_size = 256;  // pixels in each direction
inline constexpr std::size_t window_icon_bytes = window_icon_size * window_icon_size * 4;

// The six files, in the order index.html, app.js, style.css, help.html, help.css, halvix-mark.svg.
[[nodiscard]] std::span<const EmbeddedFile> files();
// The SHA-256 of app.js in hash-source form: "'sha256-" + 44 Base64 characters + "'".
[[nodiscard]] std::string_view app_script_hash();
// 256 x 256 pixels, 8-bit red, green, blue, alpha, straight alpha, rows from the top.
[[nodiscard]] std::span<const std::uint8_t> window_icon_rgba();
// halvix-mark.svg byte for byte, for pages that inline the mark instead of loading it.
[[nodiscard]] std::string_view mark_svg();
// config/halvix.conf.json and config/capabilities/launcher.json as written, read by the application
// context when it is built.
[[nodiscard]] std::string_view configuration_json();
[[nodiscard]] std::string_view launcher_capability_json();

}  // namespace assets
