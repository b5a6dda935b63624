#include "shell/gtk/gl_renderer.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "shell/gtk/g_ptr.h"

namespace shell::gtk {
namespace {

// Parts of GL_RENDERER texts that only software renderers carry, in lower case: Mesa's llvmpipe, softpipe
// and swrast (older Mesa and GLX's indirect fallback call it "Software Rasterizer"), Google's SwiftShader,
// and the WARP rasterizer that Windows' GL-on-Direct3D layer falls back to ("D3D12 (Microsoft Basic Render
// Driver)"). Layers over another driver name it in parentheses ("zink (llvmpipe ...)", "virgl (LLVMPIPE
// ...)" when the host itself draws in software), so the whole text is searched.
constexpr std::array<std::string_view, 6> k_software_renderers = {
    "llvmpipe", "softpipe", "swrast", "software rasterizer", "swiftshader", "basic render driver",
};

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

bool is_software_renderer(std::string_view renderer) {
  const std::string text = lower(renderer);
  return std::ranges::any_of(k_software_renderers,
                             [&](std::string_view name) { return text.find(name) != std::string::npos; });
}

bool composite_without_gl(const std::optional<std::string>& renderer) {
  return !renderer || is_software_renderer(*renderer);
}

std::optional<std::string> display_gl_renderer(GdkDisplay* display) {
  if (display == nullptr) return std::nullopt;
  g_failure error;
  auto context = g_ptr<GdkGLContext>::adopt(gdk_display_create_gl_context(display, error.out()));
  if (!context || !gdk_gl_context_realize(context.get(), error.out())) return std::nullopt;
  gdk_gl_context_make_current(context.get());
  const auto* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  std::optional<std::string> renderer;
  if (name != nullptr) renderer = name;
  gdk_gl_context_clear_current();
  return renderer;
}

}  // namespace shell::gtk
