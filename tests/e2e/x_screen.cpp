/*
 * Finds a viewable X window by its exact title and copies its pixels into a WindowImage of packed
 * 0xRRGGBB values, stored row by row. find_titled walks the window tree depth first.
 * capture_window checks that the window is viewable and reads its size, then passes to
 * capture_area, which converts the XImage.
 */
#include "x_screen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace e2e {

namespace {

// The part of `pixel` under the colour mask `mask`, scaled to 0 to 255.
std::uint32_t channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  int shift = 0;
  while (((mask >> shift) & 1) == 0) ++shift;
  const unsigned long max = mask >> shift;
  // Example: a mask of 0xF800 gives shift 11 and max 31, so a field of 16 becomes 16*255/31 = 131.
  return static_cast<std::uint32_t>(((pixel & mask) >> shift) * 255 / max);
}

}  // namespace

XWindowId find_titled(Display* display, XWindowId parent, const std::string& title) {
  Window root = 0, up = 0, *children = nullptr;
  unsigned count = 0;
  // A window id of 0 means not found, so a failed query ends this branch empty.
  if (!XQueryTree(display, parent, &root, &up, &children, &count)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < count && found == 0; ++i) {
    XWindowAttributes attributes{};
    char* name = nullptr;
    // The window must be viewable and its name must match exactly; a child that matches wins over
    // its own descendants.
    if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable &&
        XFetchName(display, children[i], &name) && name != nullptr && title == name) {
      found = children[i];
    }
    if (name != nullptr) XFree(name);
    // Only a child that does not match is searched below, and the loop stops at the first hit.
    if (found == 0) found = find_titled(display, children[i], title);
  }
  if (children != nullptr) XFree(children);
  return found;
}

std::optional<WindowImage> capture_area(Display* display, XWindowId window, int x, int y, int width, int height) {
  if (width <= 0 || height <= 0) return std::nullopt;
  XImage* image = XGetImage(display, window, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height),
                            AllPlanes, ZPixmap);
  if (image == nullptr) return std::nullopt;
  WindowImage shot;
  shot.width = image->width;
  shot.height = image->height;
  shot.pixels.resize(static_cast<std::size_t>(shot.width) * shot.height);
  // The usual 24-bit visual in 32-bit pixels is read as it lies; any other through Xlib, pixel by pixel.
  const bool direct = image->bits_per_pixel == 32 && image->byte_order == LSBFirst && image->red_mask == 0xFF0000 &&
                      image->green_mask == 0xFF00 && image->blue_mask == 0xFF;
  for (int row = 0; row < shot.height; ++row) {
    // Rows can be padded, so each row starts at its bytes_per_line stride rather than at width*4.
    const char* line = image->data + static_cast<std::ptrdiff_t>(row) * image->bytes_per_line;
    for (int column = 0; column < shot.width; ++column) {
      std::uint32_t colour = 0;
      if (direct) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(line) + static_cast<std::ptrdiff_t>(column) * 4;
        // With LSBFirst, each pixel's bytes lie as blue, green, red, then an unused byte.
        colour = static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[1]) << 8 | bytes[0];
      } else {
        const unsigned long pixel = XGetPixel(image, column, row);
        colour = channel(pixel, image->red_mask) << 16 | channel(pixel, image->green_mask) << 8 |
                 channel(pixel, image->blue_mask);
      }
      shot.pixels[static_cast<std::size_t>(row) * shot.width + column] = colour;
    }
  }
  XDestroyImage(image);
  return shot;
}

std::optional<WindowImage> capture_window(Display* display, XWindowId window) {
  XWindowAttributes attributes{};
  // An unmapped window cannot be read, so it yields no image.
  if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable) return std::nullopt;
  return capture_area(display, window, 0, 0, attributes.width, attributes.height);
}

}  // namespace e2e
