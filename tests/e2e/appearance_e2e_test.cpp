// End-to-end tests of what a person sees: the About box opened from the menu by keys, the launcher window's
// first frames while its page is still starting, and the hero of the launcher page at the widths the window
// allows. The real host under Xvfb, read back through the test probe and screenshots of its windows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using e2e::Json;
using e2e::wait_until;
using namespace std::chrono_literals;

constexpr const char* k_launcher_title = "Halvix Desktop";
// The application's icon name: its id, under which the window icon is installed and looked up.
constexpr const char* k_icon_name = "io.veltrano.halvix.desktop";
// The launcher page's own colours (ui/style.css): its background, and the rail at its left edge.
constexpr std::uint32_t k_page_background = 0xf0f0f0;
constexpr std::uint32_t k_rail = 0x426b97;
// The launcher window's inner height: the web view fills the window below the menu bar.
constexpr int k_launcher_inner_height = 748;

class Appearance : public e2e::HostTest {
 protected:
  Appearance() : HostTest("halvix-looks-e2e") {}

  // The shown toplevels of the host of `type`, in the probe's description.
  Json toplevels(const std::string& type) {
    Json found = Json::array();
    for (const auto& window : m_probe->request({{"op", "toplevels"}}).value("value", Json::array())) {
      if (window.value("type", "") == type && window.value("visible", false)) found.push_back(window);
    }
    return found;
  }
};

// Whether `colour` lies on the mark's tile, a gradient from #5a89bd to #426b97: no other part of the About
// box is drawn in these blues.
bool on_mark_tile(std::uint32_t colour) {
  const double from[] = {0x5a, 0x89, 0xbd}, to[] = {0x42, 0x6b, 0x97};
  const double part[] = {static_cast<double>((colour >> 16) & 0xFF), static_cast<double>((colour >> 8) & 0xFF),
                         static_cast<double>(colour & 0xFF)};
  double along = 0, length = 0;
  for (int c = 0; c < 3; ++c) {
    along += (part[c] - from[c]) * (to[c] - from[c]);
    length += (to[c] - from[c]) * (to[c] - from[c]);
  }
  const double t = std::clamp(along / length, 0.0, 1.0);
  for (int c = 0; c < 3; ++c) {
    if (std::abs(part[c] - (from[c] + t * (to[c] - from[c]))) > 6) return false;
  }
  return true;
}

// About, chosen from the application menu by keys as a user does: the box shows the application's icon,
// the one its windows use, as its logo, and opens with no text selected.
TEST_F(Appearance, AboutShowsTheApplicationIconWithNothingSelected) {
  ASSERT_NO_FATAL_FAILURE(start_host());
  ASSERT_TRUE(window_loaded("launcher")) << "the launcher page did not load";
  ASSERT_TRUE(wait_until([&] {
    return e2e::focus_window_titled(k_launcher_title) && m_probe->window("launcher").value("active", false);
  }, 20s)) << "the launcher window did not take the keyboard";
  ASSERT_TRUE(e2e::press_keys("alt+d"));
  ASSERT_TRUE(wait_until([&] { return m_probe->window("launcher")["open_menu"] == "Halvix Desktop"; }, 20s));
  // The menu opens with the keyboard on its first item, About.
  ASSERT_TRUE(e2e::press_keys("Return"));
  Json about;
  ASSERT_TRUE(wait_until([&] {
    Json shown = toplevels("GtkAboutDialog");
    if (shown.size() != 1) return false;
    about = shown[0];
    return about.value("active", false);
  })) << m_probe->request({{"op", "toplevels"}}).dump();

  EXPECT_EQ(about["logo"], Json(k_icon_name)) << about.dump();
  EXPECT_EQ(about["window_icon"], Json(k_icon_name)) << about.dump();
  EXPECT_EQ(about["logo_found"], true) << "the icon theme has no picture named " << k_icon_name;
  EXPECT_EQ(about["selected"], Json::array()) << about.dump();

  // The screenshot shows the mark where the logo belongs, not an empty area.
  const std::string title = about.value("title", "");
  std::size_t tile = 0;
  EXPECT_TRUE(wait_until([&] {
    auto shot = e2e::capture_window_titled(title);
    if (!shot) return false;
    tile = 0;
    for (std::uint32_t pixel : shot->pixels) tile += on_mark_tile(pixel) ? 1 : 0;
    return tile > 2000;
  }, 20s)) << "the About box \"" << title << "\" shows " << tile << " pixels of the mark's tile";

  // With nothing chosen in it, the box still answers the keyboard: Escape closes it.
  ASSERT_TRUE(e2e::press_keys("Escape"));
  EXPECT_TRUE(wait_until([&] { return toplevels("GtkAboutDialog").empty(); }));
}

// From its first frame on, the launcher window shows the page's background where the page will be, never
// an empty white or see-through area while the page is still starting (which takes seconds).
TEST_F(Appearance, LauncherWindowShowsThePageBackgroundFromItsFirstFrame) {
  // The window is watched from before the program starts, so that its first frames are seen.
  auto started = std::async(std::launch::async, [&] { start_host(); });
  int drawn = 0;
  std::vector<std::string> wrong;
  const bool page_drawn = wait_until([&] {
    auto shot = e2e::capture_window_titled(k_launcher_title);
    if (!shot || shot->height <= k_launcher_inner_height || shot->width < 800) return false;
    const int top = shot->height - k_launcher_inner_height;
    // Xvfb shows a window black until its program first draws it; GTK draws a whole frame at once, the
    // menu bar above the page included.
    if (shot->at(shot->width / 2, top / 2) == 0x000000) return false;
    ++drawn;
    // Where the drawn page shows only its background: the middle of its header bar, and its foot.
    const std::pair<int, int> places[] = {{400, top + 30}, {540, top + 30}, {700, top + 30}, {540, shot->height - 5}};
    for (auto [x, y] : places) {
      if (!e2e::same_colour(shot->at(x, y), k_page_background)) {
        wrong.push_back("frame " + std::to_string(drawn) + " shows " + e2e::colour_text(shot->at(x, y)) + " at (" +
                        std::to_string(x) + ", " + std::to_string(y) + ")");
      }
    }
    // The page is drawn once its rail shows at the bottom left.
    return e2e::same_colour(shot->at(5, shot->height - 10), k_rail);
  }, 120s);
  started.get();
  ASSERT_TRUE(page_drawn) << "the launcher page was never drawn";
  ASSERT_GT(drawn, 0);
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " places of " << drawn << " frames are not the page's background "
                             << e2e::colour_text(k_page_background) << ", the first: " << wrong.front();
}

// The test display is Xvfb, whose only GL is Mesa's software renderer: every web view, the launcher's, one
// with a data store of its own and the help window, is told never to composite with GL, and the launcher
// page is drawn all the same (the other tests here look at it closely).
TEST_F(Appearance, WebViewsNeverCompositeWithSoftwareGl) {
  ASSERT_NO_FATAL_FAILURE(start_host());
  ASSERT_TRUE(page_ready("launcher"));
  Json built = m_probe->request({{"op", "build_window"}, {"label", "institution-window"}, {"url", "/help.html"},
                                 {"store", "6f1c2a3b4d5e4f608a7b9c0d1e2f3a4b"}});
  ASSERT_TRUE(built.value("ok", false)) << built.dump();
  ASSERT_TRUE(m_probe->activate("menu.docs"));
  Json windows;
  ASSERT_TRUE(wait_until([&] {
    windows = m_probe->windows();
    return windows.size() == 3;
  })) << windows.dump();
  for (const auto& window : windows) {
    EXPECT_EQ(window["acceleration"], "never") << window["label"] << " " << window["url"];
  }
  EXPECT_TRUE(wait_until([&] {
    auto shot = e2e::capture_window_titled(k_launcher_title);
    return shot && shot->height > 10 && e2e::same_colour(shot->at(5, shot->height - 10), k_rail);
  })) << "the launcher page was never drawn";
}

// The launcher page's hero text (heading and paragraph) never runs over the faded mark beside it, at the
// window's minimum width, around the narrow layout's threshold (790 px) and wider.
TEST_F(Appearance, HeroTextStaysClearOfTheMarkAtEveryWidth) {
  ASSERT_NO_FATAL_FAILURE(start_host());
  ASSERT_TRUE(page_ready("launcher"));
  // The boxes of the mark, of the paragraph, and of the text itself of the heading and the paragraph.
  constexpr const char* k_boxes = R"JS(
    const box = (r) => ({left: r.left, top: r.top, right: r.right, bottom: r.bottom});
    const text = (e) => { const range = document.createRange(); range.selectNodeContents(e); return box(range.getBoundingClientRect()); };
    const paragraph = document.querySelector('.hero-copy > p:last-child');
    return {width: innerWidth, mark: box(document.querySelector('.orbit-mark').getBoundingClientRect()),
            boxes: {paragraph: box(paragraph.getBoundingClientRect()), 'paragraph text': text(paragraph),
                    'heading text': text(document.getElementById('title'))}};
  )JS";
  const auto apart = [](const Json& a, const Json& b) {
    return a["right"] <= b["left"] || b["right"] <= a["left"] || a["bottom"] <= b["top"] || b["bottom"] <= a["top"];
  };
  for (int width : {680, 700, 740, 760, 790, 791, 860, 1080, 1400}) {
    SCOPED_TRACE("width " + std::to_string(width));
    ASSERT_TRUE(e2e::resize_window_titled(k_launcher_title, width));
    Json seen;
    ASSERT_TRUE(wait_until([&] {
      seen = m_probe->eval_value("launcher", k_boxes);
      return seen.is_object() && seen["width"] == width;
    })) << seen.dump();
    for (const auto& [name, box] : seen["boxes"].items()) {
      EXPECT_TRUE(apart(box, seen["mark"])) << name << " " << box.dump() << " runs over the mark " << seen["mark"].dump();
    }
  }
}

}  // namespace
