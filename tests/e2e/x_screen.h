// The program's windows on the X display, found by title, and what the screen shows of them: shared by the
// end-to-end tests and the start-up benchmark. Callers that talk to X themselves include Xlib; this header
// does not, so its macros (None, Bool, Status) stay out of the test programs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct _XDisplay;

namespace e2e {

// An X window id as Xlib's clients spell it (XID).
using XWindowId = unsigned long;

// An area of the screen: colours as 0xRRGGBB, rows from the top.
struct WindowImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;

  [[nodiscard]] std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

// The first shown window titled `title` among `parent` and its descendants, or 0. Windows come and go
// while it looks: the caller's X error handler must let a failed request return instead of ending the
// program.
XWindowId find_titled(_XDisplay* display, XWindowId parent, const std::string& title);

// What the screen shows of the area of `window` at (x, y), `width` by `height` pixels; none when it cannot
// be read (the window was unmapped or destroyed meanwhile, or the area leaves it).
std::optional<WindowImage> capture_area(_XDisplay* display, XWindowId window, int x, int y, int width, int height);

// What the screen shows of the whole of `window`; none while it is not shown.
std::optional<WindowImage> capture_window(_XDisplay* display, XWindowId window);

}  // namespace e2e
