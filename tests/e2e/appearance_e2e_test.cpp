// End-to-end tests of what a person sees: the About box opened from the menu by keys, the launcher window's
// first frames while its page is still starting, and the launcher page at the widths the window allows
// crossed with the zoom steps. The real host under Xvfb, read back through the test probe and screenshots of
// its windows.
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
  }, e2e::k_step_deadline)) << "the launcher window did not take the keyboard";
  ASSERT_TRUE(e2e::press_keys("alt+d"));
  ASSERT_TRUE(wait_until([&] { return m_probe->window("launcher")["open_menu"] == "Halvix Desktop"; }, e2e::k_step_deadline));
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
  ASSERT_TRUE(wait_until([&] {
    auto shot = e2e::capture_window_titled(title);
    if (!shot) return false;
    tile = 0;
    for (std::uint32_t pixel : shot->pixels) tile += on_mark_tile(pixel) ? 1 : 0;
    return tile > 2000;
  })) << "the About box \"" << title << "\" shows " << tile << " pixels of the mark's tile";

  // With nothing chosen in it, the box still answers the keyboard: Escape closes it.
  ASSERT_TRUE(e2e::press_keys("Escape"));
  ASSERT_TRUE(wait_until([&] { return toplevels("GtkAboutDialog").empty(); }, e2e::k_step_deadline));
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
  ASSERT_TRUE(wait_until([&] {
    auto shot = e2e::capture_window_titled(k_launcher_title);
    return shot && shot->height > 10 && e2e::same_colour(shot->at(5, shot->height - 10), k_rail);
  })) << "the launcher page was never drawn";
}

// What the launcher page shows that must hold together at every size: every word of its text, as the
// boxes the page lays it out in, and whatever it finds wrong. A word must lie within the block that holds
// it and within the page's width, wholly inside any box that clips it (the hero), clear of every other
// block's words, and clear of the pictures and framed parts around it: the mark, the "Desktop client"
// pill, the counter, the buttons. Text that keeps within its block also keeps that block's scroll width
// within its width.
constexpr const char* k_layout_faults = R"JS(
  const faults = [];
  const at = Math.round;
  const text = (r) => `[${at(r.left)}, ${at(r.top)} to ${at(r.right)}, ${at(r.bottom)}]`;
  const name = (e) => e.id ? `#${e.id}` : `${e.tagName.toLowerCase()}${[...e.classList].map((c) => '.' + c).join('')}`;
  // Positions are fractions of a pixel; half a pixel is the rounding of a drawn edge.
  const slack = 0.5;
  const overlap = (a, b, gap) => a.left < b.right + gap - slack && b.left < a.right + gap - slack &&
                                 a.top < b.bottom + gap - slack && b.top < a.bottom + gap - slack;
  const block = (e) => { while (getComputedStyle(e).display === 'inline') e = e.parentElement; return e; };
  const framing = '.orbit-mark, .local, #count, #add, .brand-mark, .rail-current, .empty-icon';
  const framed = [...document.querySelectorAll(framing)].filter((e) => e.getClientRects().length > 0);
  const words = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    for (const match of node.data.matchAll(/\S+/g)) {
      const range = document.createRange();
      range.setStart(node, match.index);
      range.setEnd(node, match.index + match[0].length);
      const rects = [...range.getClientRects()].filter((r) => r.width > 0 && r.height > 0);
      if (rects.length > 0) words.push({word: match[0], rects, block: block(node.parentElement)});
    }
  }
  const blocks = new Set(words.map((w) => w.block));
  for (const b of blocks) {
    // Widths are whole pixels here, rounded each its own way: one pixel of difference is the rounding.
    if (b.scrollWidth > b.clientWidth + 1) {
      faults.push(`${name(b)} is ${b.scrollWidth} wide inside ${b.clientWidth}`);
    }
  }
  for (const w of words) {
    const where = `"${w.word}" of ${name(w.block)}`;
    const own = w.block.getBoundingClientRect();
    for (const r of w.rects) {
      if (r.left < own.left - slack || r.right > own.right + slack) {
        faults.push(`${where} ${text(r)} leaves its box ${text(own)}`);
      }
      if (r.left < -slack || r.right > innerWidth + slack) faults.push(`${where} ${text(r)} leaves the page`);
      for (let e = w.block; e; e = e.parentElement) {
        const style = getComputedStyle(e);
        if (style.overflowX === 'visible' && style.overflowY === 'visible') continue;
        const outer = e.getBoundingClientRect();
        const left = outer.left + e.clientLeft, top = outer.top + e.clientTop;
        const inner = {left, top, right: left + e.clientWidth, bottom: top + e.clientHeight};
        if (r.left < inner.left - slack || r.right > inner.right + slack || r.top < inner.top - slack ||
            r.bottom > inner.bottom + slack) {
          faults.push(`${where} ${text(r)} is cut at the edge of ${name(e)} ${text(inner)}`);
        }
      }
      for (const f of framed) {
        if (!f.contains(w.block) && overlap(r, f.getBoundingClientRect(), 2)) {
          faults.push(`${where} ${text(r)} touches ${name(f)} ${text(f.getBoundingClientRect())}`);
        }
      }
      for (const v of words) {
        if (v.block === w.block || v.block.contains(w.block) || w.block.contains(v.block)) continue;
        for (const s of v.rects) {
          if (overlap(r, s, 0)) faults.push(`${where} ${text(r)} overlaps "${v.word}" of ${name(v.block)} ${text(s)}`);
        }
      }
    }
  }
  // The hero's copy keeps its whole box, not only its words, beside the mark.
  const copy = document.querySelector('.hero-copy').getBoundingClientRect();
  const mark = document.querySelector('.orbit-mark').getBoundingClientRect();
  if (mark.width > 0 && overlap(copy, mark, 0)) {
    faults.push(`.hero-copy ${text(copy)} runs over the mark ${text(mark)}`);
  }
  for (const f of framed) {
    const r = f.getBoundingClientRect();
    if (r.left < -slack || r.right > innerWidth + slack) faults.push(`${name(f)} ${text(r)} leaves the page`);
  }
  const root = document.documentElement;
  if (root.scrollWidth > root.clientWidth) faults.push(`the page is ${root.scrollWidth} wide in ${root.clientWidth}`);
  // The lines of the heading, told apart by where its words stand.
  const heading = new Set(words.filter((w) => w.block.id === 'title').flatMap((w) => w.rects.map((r) => at(r.top))));
  return {width: innerWidth, faults, 'heading lines': heading.size};
)JS";

// The launcher page holds together at the window's widths, from its minimum up, crossed with the zoom
// steps of the View menu from 50 % to 200 %: no text is cut, leaves its box or the page, or runs over the
// faded mark, the header's pill or other text.
TEST_F(Appearance, LauncherHoldsTogetherAtEveryWidthAndZoomStep) {
  ASSERT_NO_FATAL_FAILURE(start_host());
  ASSERT_TRUE(page_ready("launcher"));
  ASSERT_TRUE(wait_until([&] {
    return e2e::focus_window_titled(k_launcher_title) && m_probe->window("launcher").value("active", false);
  }, e2e::k_step_deadline)) << "the launcher window did not take the keyboard";
  // Every zoom step, as the View menu reaches it: Zoom Out five times, from 100 % down to 50 %, then Zoom In
  // one step at a time up to 200 %.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(m_probe->activate("menu.zoom-out"));
  for (int step = -5; step <= 10; ++step) {
    if (step > -5) {
      ASSERT_TRUE(m_probe->activate("menu.zoom-in"));
    }
    const double factor = step / 10.0 + 1.0;
    ASSERT_TRUE(wait_until([&] { return m_probe->window("launcher").value("zoom", 0.0) == factor; }, e2e::k_step_deadline))
        << "the launcher did not zoom to " << factor;
    // A wider window never gives the heading more lines than a narrower one.
    int narrower_lines = 0;
    for (int width : {680, 700, 740, 760, 790, 791, 800, 860, 1000, 1080, 1400}) {
      SCOPED_TRACE(std::to_string(width) + " px at " + std::to_string(100 + step * 10) + " %");
      ASSERT_TRUE(e2e::resize_window_titled(k_launcher_title, width));
      Json seen;
      ASSERT_TRUE(wait_until([&] {
        seen = m_probe->eval_value("launcher", k_layout_faults);
        // The page is as many CSS pixels wide as the window's pixels at this zoom, in whole pixels.
        return seen.is_object() && std::abs(seen["width"].get<double>() - width / factor) <= 1;
      }, e2e::k_step_deadline)) << seen.dump();
      EXPECT_EQ(seen["faults"], Json::array()) << seen["faults"].dump(2);
      const int lines = seen["heading lines"].get<int>();
      if (narrower_lines > 0) {
        EXPECT_LE(lines, narrower_lines) << "more lines than in a narrower window";
      }
      narrower_lines = lines;
    }
  }
}

}  // namespace
