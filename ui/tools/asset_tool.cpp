// Build-time helper for the embedded front end. It runs only while the program is built, never at run
// time, so it may use libpng and OpenSSL, which the program itself does not link.
//
//   asset_tool rgba  <in.png> <out.rgba>    raw 8-bit RGBA, straight alpha, rows top to bottom
//   asset_tool ico   <in.png> <out.ico>     one 256 x 256 PNG-compressed icon entry
//   asset_tool icns  <in.png> <out.icns>    one 'ic08' (256 x 256 PNG) element
//   asset_tool embed <out.cpp> <app.js> <icon.rgba> <mark.svg> <config.json> <capability.json>
//                    (<key> <mime> <file.br>)...
//
// Every failure ends the tool with a message and exit status 1, so the build stops instead of
// embedding a partial file.
#include <openssl/evp.h>
#include <png.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "asset_tool: %s\n", message.c_str());
  std::exit(1);
}

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) fail("cannot write " + path);
}

void write_text(const std::string& path, const std::string& text) {
  write_file(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

// Decodes a PNG into straight-alpha RGBA through libpng's simplified API, which converts every
// colour type and bit depth for us.
std::vector<std::uint8_t> decode_png(const std::string& path, std::uint32_t& width, std::uint32_t& height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) fail(path + ": " + image.message);
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) fail(path + ": " + image.message);
  width = image.width;
  height = image.height;
  return pixels;
}

void put_be32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void put_le(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::vector<std::uint8_t> read_square_png(const std::string& path) {
  std::uint32_t width = 0, height = 0;
  decode_png(path, width, height);
  if (width != 256 || height != 256) fail(path + ": expected a 256 x 256 image");
  return read_file(path);
}

int make_ico(const std::string& in, const std::string& out) {
  const auto png = read_square_png(in);
  std::vector<std::uint8_t> ico;
  put_le(ico, 0, 2);  // reserved
  put_le(ico, 1, 2);  // type: icon
  put_le(ico, 1, 2);  // one image
  ico.push_back(0);   // width 256 is written as 0
  ico.push_back(0);   // height likewise
  ico.push_back(0);   // no palette
  ico.push_back(0);   // reserved
  put_le(ico, 1, 2);  // colour planes
  put_le(ico, 32, 2); // bits per pixel
  put_le(ico, static_cast<std::uint32_t>(png.size()), 4);
  put_le(ico, 6 + 16, 4);  // the image follows the one directory entry
  ico.insert(ico.end(), png.begin(), png.end());
  write_file(out, ico);
  return 0;
}

int make_icns(const std::string& in, const std::string& out) {
  const auto png = read_square_png(in);
  std::vector<std::uint8_t> icns{'i', 'c', 'n', 's'};
  put_be32(icns, static_cast<std::uint32_t>(8 + 8 + png.size()));
  icns.insert(icns.end(), {'i', 'c', '0', '8'});
  put_be32(icns, static_cast<std::uint32_t>(8 + png.size()));
  icns.insert(icns.end(), png.begin(), png.end());
  write_file(out, icns);
  return 0;
}

int make_rgba(const std::string& in, const std::string& out) {
  std::uint32_t width = 0, height = 0;
  write_file(out, decode_png(in, width, height));
  return 0;
}

std::string base64(const std::uint8_t* data, std::size_t size) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t i = 0; i < size; i += 3) {
    const std::uint32_t chunk = (std::uint32_t{data[i]} << 16) | (i + 1 < size ? std::uint32_t{data[i + 1]} << 8 : 0u) |
                                (i + 2 < size ? std::uint32_t{data[i + 2]} : 0u);
    text += alphabet[(chunk >> 18) & 63];
    text += alphabet[(chunk >> 12) & 63];
    text += i + 1 < size ? alphabet[(chunk >> 6) & 63] : '=';
    text += i + 2 < size ? alphabet[chunk & 63] : '=';
  }
  return text;
}

std::string sha256_source(const std::vector<std::uint8_t>& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) || length != 32)
    fail("SHA-256 failed");
  return "'sha256-" + base64(digest, length) + "'";
}

// Writes bytes as a C++ array initializer, twenty to a line, so that the generated file stays readable
// in a diff and compiles quickly.
void emit_array(std::ostringstream& out, const std::string& name, const std::vector<std::uint8_t>& bytes) {
  out << "alignas(16) constexpr std::uint8_t " << name << "[" << (bytes.empty() ? 1 : bytes.size()) << "] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 20 == 0) out << "\n   ";
    out << ' ' << static_cast<unsigned>(bytes[i]) << ',';
  }
  out << "\n};\n";
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

int make_embed(int argc, char** argv) {
  constexpr int first_file = 8;
  if (argc < first_file || (argc - first_file) % 3 != 0)
    fail("embed: expected <out.cpp> <app.js> <icon.rgba> <mark.svg> <config.json> <capability.json> (<key> <mime> <file.br>)...");
  const std::string out_path = argv[2];
  const auto script = read_file(argv[3]);
  const auto icon = read_file(argv[4]);
  if (icon.size() != 256u * 256u * 4u) fail(std::string(argv[4]) + ": expected 262144 bytes of RGBA");
  const auto mark = read_file(argv[5]);
  const auto configuration = read_file(argv[6]);
  const auto capability = read_file(argv[7]);

  std::ostringstream out;
  out << "// Generated while building by ui/tools/asset_tool.cpp from the files in ui/. Do not edit.\n"
      << "#include \"embedded_assets.h\"\n\n#include <array>\n\nnamespace assets {\nnamespace {\n\n";
  std::size_t count = 0;
  std::ostringstream table;
  for (int i = first_file; i < argc; i += 3, ++count) {
    const std::string name = "file_" + std::to_string(count);
    const auto bytes = read_file(argv[i + 2]);
    emit_array(out, name, bytes);
    table << "    EmbeddedFile{" << quoted(argv[i]) << ", " << quoted(argv[i + 1]) << ", std::span<const std::uint8_t>("
          << name << ", " << bytes.size() << ")},\n";
  }
  emit_array(out, "icon_pixels", icon);
  emit_array(out, "mark_bytes", mark);
  emit_array(out, "configuration_bytes", configuration);
  emit_array(out, "capability_bytes", capability);
  out << "\nconstexpr std::array<EmbeddedFile, " << count << "> table{\n" << table.str() << "};\n\n}  // namespace\n\n"
      << "std::span<const EmbeddedFile> files() { return table; }\n"
      << "std::string_view app_script_hash() { return " << quoted(sha256_source(script)) << "; }\n"
      << "std::span<const std::uint8_t> window_icon_rgba() { return icon_pixels; }\n"
      << "std::string_view mark_svg() {\n  return {reinterpret_cast<const char*>(mark_bytes), " << mark.size()
      << "};\n}\n"
      << "std::string_view configuration_json() {\n  return {reinterpret_cast<const char*>(configuration_bytes), "
      << configuration.size() << "};\n}\n"
      << "std::string_view launcher_capability_json() {\n  return {reinterpret_cast<const char*>(capability_bytes), "
      << capability.size() << "};\n}\n\n}  // namespace assets\n";
  write_text(out_path, out.str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "embed") return make_embed(argc, argv);
  if (argc != 4) fail("usage: asset_tool rgba|ico|icns <in.png> <out> | embed ...");
  if (mode == "rgba") return make_rgba(argv[2], argv[3]);
  if (mode == "ico") return make_ico(argv[2], argv[3]);
  if (mode == "icns") return make_icns(argv[2], argv[3]);
  fail("unknown mode " + mode);
}
