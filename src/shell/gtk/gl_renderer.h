// Whether the display's GL draws on a graphics processor or in software, which decides how the web views
// composite their pages.
//
// WebKit composites a page's layers with GL ("accelerated compositing"). Where GL is drawn by the CPU
// (Mesa's llvmpipe on a virtual machine, a remote desktop, a thin client or a bare X server), that costs
// more time and memory than painting the page without it, and every window pays it again. So when GTK's
// GL is rendered in software, or there is none, every web view is told never to composite with GL; with a
// graphics processor the engine's own default stays.
#pragma once

#include <gdk/gdk.h>

#include <optional>
#include <string>
#include <string_view>

namespace shell::gtk {

// Whether `renderer`, a GL_RENDERER text, names a renderer that draws in software. Renderers that
// forward to the host's graphics processor (virgl, VMware's SVGA3D) count as hardware, unless their text
// names a software renderer underneath; a text that says nothing (empty) is no software renderer.
[[nodiscard]] bool is_software_renderer(std::string_view renderer);

// Whether web views should composite without GL, given the GL_RENDERER text of the display's GL, or none
// when the display has no usable GL.
[[nodiscard]] bool composite_without_gl(const std::optional<std::string>& renderer);

// The GL_RENDERER text of a GL context of `display` as GTK makes them; none when GTK cannot make and
// realize one (GL disabled or missing). Main thread; leaves no context current.
[[nodiscard]] std::optional<std::string> display_gl_renderer(GdkDisplay* display);

}  // namespace shell::gtk
