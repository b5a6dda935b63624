// Which GL renderers make the web views composite without GL: the renderer texts that drivers report,
// software and hardware, and a display without GL.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "shell/gtk/gl_renderer.h"

namespace {

using shell::gtk::composite_without_gl;
using shell::gtk::is_software_renderer;

struct Renderer {
  const char* text;
  bool software;
};

// GL_RENDERER texts as drivers report them.
constexpr Renderer k_renderers[] = {
    // Mesa's software renderers, the Xvfb and virtual-machine case, in the spellings Mesa versions used.
    {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
    {"llvmpipe (LLVM 11.0.1, 128 bits)", true},
    {"LLVMPIPE (LLVM 17.0.6, 256 bits)", true},
    {"softpipe", true},
    {"Software Rasterizer", true},
    {"Mesa X11 swrast", true},
    {"swrast", true},
    // Layers over a software renderer name it.
    {"zink Vulkan 1.3(llvmpipe (LLVM 15.0.6, 256 bits) (MESA_LLVMPIPE))", true},
    {"virgl (LLVMPIPE (LLVM 15.0.7, 256 bits))", true},
    // Software rasterizers of other vendors.
    {"Google SwiftShader", true},
    {"D3D12 (Microsoft Basic Render Driver)", true},
    // Graphics processors; AMD's Mesa driver names the LLVM it compiles shaders with.
    {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
    {"Mesa DRI Intel(R) HD Graphics 4000 (IVB GT2)", false},
    {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-18-amd64)", false},
    {"AMD Radeon Graphics (renoir, LLVM 15.0.7, DRM 3.54, 6.5.0)", false},
    {"NVIDIA GeForce GTX 1650/PCIe/SSE2", false},
    {"NV167", false},
    {"Mali-G52 (Panfrost)", false},
    {"D3D12 (NVIDIA GeForce RTX 3060)", false},
    // Virtual graphics processors that hand the drawing to the host's: QEMU's virgl and VMware's SVGA3D.
    {"virgl", false},
    {"virgl (AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49))", false},
    {"SVGA3D; build: RELEASE;  LLVM;", false},
    // A driver that says nothing of itself is not taken for a software one.
    {"", false},
};

TEST(GlRenderer, SoftwareRenderersAreKnownByName) {
  for (const auto& [text, software] : k_renderers) {
    EXPECT_EQ(is_software_renderer(text), software) << "\"" << text << "\"";
    EXPECT_EQ(composite_without_gl(std::string(text)), software) << "\"" << text << "\"";
  }
}

TEST(GlRenderer, WithoutGlThePagesAreCompositedWithoutIt) {
  EXPECT_TRUE(composite_without_gl(std::nullopt));
}

}  // namespace
