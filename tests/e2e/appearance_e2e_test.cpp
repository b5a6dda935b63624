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

#include <X11/Xatom.h>
#include <X11/Xlib.h>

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
// pill, the counter, the buttons, a row's badge and tags. Text that keeps within its block also keeps that
// block's scroll width within its width. Every button lies whole inside the page and its row, clear of the
// other framed parts. A row's name or host too long for its line may end in an ellipsis, and is then
// readable in full elsewhere: in its title, which shows on hover, and in the row's accessible name. The
// rows whose text is cut that way are given back by their place in the list.
constexpr const char* k_layout_faults = R"JS(
  const faults = [];
  const at = Math.round;
  const text = (r) => `[${at(r.left)}, ${at(r.top)} to ${at(r.right)}, ${at(r.bottom)}]`;
  const name = (e) => e.id ? `#${e.id}` : `${e.tagName.toLowerCase()}${[...e.classList].map((c) => '.' + c).join('')}`;
  // Positions are fractions of a pixel; half a pixel is the rounding of a drawn edge.
  const slack = 0.5;
  const overlap = (a, b, gap) => a.left < b.right + gap - slack && b.left < a.right + gap - slack &&
                                 a.top < b.bottom + gap - slack && b.top < a.bottom + gap - slack;
  const within = (r, box) => r.left >= box.left - slack && r.right <= box.right + slack &&
                             r.top >= box.top - slack && r.bottom <= box.bottom + slack;
  const block = (e) => { while (getComputedStyle(e).display === 'inline') e = e.parentElement; return e; };
  const ellipsis = (e) => getComputedStyle(e).textOverflow === 'ellipsis';
  const framing = '.orbit-mark, .local, #count, #add, .brand-mark, .rail-current, .empty-icon, ' +
                  '.profile button, .badge, .tag';
  const framed = [...document.querySelectorAll(framing)].filter((e) => e.getClientRects().length > 0);
  const rows = [...document.querySelectorAll('#profiles > .profile')];
  // The boxes that end their text in an ellipsis rather than show all of it.
  const cut = new Set();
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
  // Widths are whole pixels here, rounded each its own way: one pixel of difference is the rounding. Any
  // more, or a word past the end of its box, and a box that ends its text in an ellipsis has cut it.
  for (const w of words) {
    const own = w.block.getBoundingClientRect();
    const wider = w.block.scrollWidth > w.block.clientWidth + 1 || w.rects.some((r) => r.right > own.right + slack);
    if (ellipsis(w.block) && wider) cut.add(w.block);
  }
  for (const b of blocks) {
    if (b.scrollWidth > b.clientWidth + 1 && !cut.has(b)) {
      faults.push(`${name(b)} is ${b.scrollWidth} wide inside ${b.clientWidth}`);
    }
  }
  for (const w of words) {
    const where = `"${w.word}" of ${name(w.block)}`;
    const own = w.block.getBoundingClientRect();
    for (const r of w.rects) {
      const ellipsed = cut.has(w.block);
      if (!ellipsed && (r.left < own.left - slack || r.right > own.right + slack)) {
        faults.push(`${where} ${text(r)} leaves its box ${text(own)}`);
      }
      if (r.left < -slack || (!ellipsed && r.right > innerWidth + slack)) {
        faults.push(`${where} ${text(r)} leaves the page`);
      }
      for (let e = w.block; e; e = e.parentElement) {
        const style = getComputedStyle(e);
        if (style.overflowX === 'visible' && style.overflowY === 'visible') continue;
        // A box that ends its text in an ellipsis cuts it at its end on purpose; whether it is cut at all
        // is told above, from its own box.
        if (e === w.block && ellipsis(e)) continue;
        const outer = e.getBoundingClientRect();
        const left = outer.left + e.clientLeft, top = outer.top + e.clientTop;
        const inner = {left, top, right: left + e.clientWidth, bottom: top + e.clientHeight};
        if (r.left < inner.left - slack || r.right > inner.right + slack || r.top < inner.top - slack ||
            r.bottom > inner.bottom + slack) {
          faults.push(`${where} ${text(r)} is cut at the edge of ${name(e)} ${text(inner)}`);
        }
      }
      const shown = ellipsed ? {...r.toJSON(), right: Math.min(r.right, own.right)} : r;
      for (const f of framed) {
        if (!f.contains(w.block) && overlap(shown, f.getBoundingClientRect(), 2)) {
          faults.push(`${where} ${text(r)} touches ${name(f)} ${text(f.getBoundingClientRect())}`);
        }
      }
      for (const v of words) {
        if (v.block === w.block || v.block.contains(w.block) || w.block.contains(v.block)) continue;
        for (const s of v.rects) {
          const other = cut.has(v.block) ? {...s.toJSON(), right: Math.min(s.right, v.block.getBoundingClientRect().right)} : s;
          if (overlap(shown, other, 0)) {
            faults.push(`${where} ${text(r)} overlaps "${v.word}" of ${name(v.block)} ${text(s)}`);
          }
        }
      }
    }
  }
  // A name or host cut short is readable in full on hover and to a screen reader.
  const accessibleName = (e) => e.getAttribute('aria-label') ?? (e.getAttribute('aria-labelledby') ?? '')
      .split(/\s+/).map((id) => document.getElementById(id)?.textContent ?? '').join(' ');
  const cutRows = new Set();
  for (const b of cut) {
    const row = b.closest('#profiles > .profile');
    const full = b.textContent;
    if (b.title !== full) faults.push(`${name(b)} "${full}" is cut short and its title reads "${b.title}"`);
    if (!row) {
      faults.push(`${name(b)} "${full}" is cut short outside a row`);
      continue;
    }
    cutRows.add(rows.indexOf(row));
    if (!accessibleName(row).includes(full)) {
      faults.push(`${name(b)} "${full}" is cut short and its row is named "${accessibleName(row)}"`);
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
    for (const g of framed) {
      if (f !== g && !f.contains(g) && !g.contains(f) && overlap(r, g.getBoundingClientRect(), 0)) {
        faults.push(`${name(f)} ${text(r)} runs into ${name(g)} ${text(g.getBoundingClientRect())}`);
      }
    }
  }
  for (const [index, row] of rows.entries()) {
    for (const b of row.querySelectorAll('button')) {
      if (!within(b.getBoundingClientRect(), row.getBoundingClientRect())) {
        faults.push(`${name(b)} "${b.textContent}" ${text(b.getBoundingClientRect())} leaves row ${index} ` +
                    text(row.getBoundingClientRect()));
      }
    }
  }
  const root = document.documentElement;
  if (root.scrollWidth > root.clientWidth) faults.push(`the page is ${root.scrollWidth} wide in ${root.clientWidth}`);
  // The lines of the heading, told apart by where its words stand.
  const heading = new Set(words.filter((w) => w.block.id === 'title').flatMap((w) => w.rects.map((r) => at(r.top))));
  return {width: innerWidth, faults, 'heading lines': heading.size, rows: rows.length,
          'cut rows': [...cutRows]};
)JS";

// Gives the keyboard to the first button of the row at `index` as Tab would, so that the row knows it
// has the keyboard (:focus-visible); true when it holds it.
constexpr const char* k_focus_row = R"JS(
  const row = document.querySelectorAll('#profiles > .profile')[INDEX];
  const control = row.querySelector('button');
  control.focus({focusVisible: true});
  return document.activeElement === control && control.matches(':focus-visible');
)JS";

// The institutions the launcher lists while its layout is looked at, as the user's institutions file
// holds them.
struct Rows {
  const char* what;
  Json file;
};

Json institution(const char* id, const char* name, const char* server, bool managed = false) {
  return {{"id", id}, {"server", server}, {"name", name}, {"accent", "#426b97"}, {"logo", nullptr},
          {"managed", managed}};
}

std::vector<Rows> row_sets() {
  constexpr const char* aurora = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
  const Json one = institution(aurora, "Aurora College", "https://aurora.example/");
  const Json several = {
      one,
      // Shown as IT-managed, with only its Open button and the tag "Managed by IT". The IT department's
      // file has a fixed place outside the test's HOME; the list passes the mark on from the user's file
      // just as it gives it to the entries of that one.
      institution("0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3", "Northfield Regional School District",
                  "https://halvix.northfield.example/", true),
      institution("9e8d7c6b-5a49-4382-a716-f5e4d3c2b1a0",
                  "The Northbridge Regional College of Art, Design and Music", "https://northbridge.example/"),
      institution("3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f", "Riverside",
                  "https://halvix.student-services.riverside-community-college.example:8443/"),
  };
  // The last-used institution shows its tag "Last used" as well.
  return {{"no institutions", {{"institutions", Json::array()}, {"last", nullptr}}},
          {"one institution", {{"institutions", {one}}, {"last", aurora}}},
          {"four institutions", {{"institutions", several}, {"last", aurora}}}};
}

// A desktop text scale, as a settings daemon passes it to the programs of an X11 session: the font
// resolution Xft.dpi among the display's resources, 96 dots per inch times the scale. GTK reads it as its
// gtk-xft-dpi, and the web view draws pages that much larger.
struct TextScale {
  const char* what;
  double scale;
};

// Sets the display's resources to give `scale` for as long as it lives, and puts back what they were.
// Every test program has a display of its own, shared by its tests one after the other.
class DesktopTextScale {
 public:
  explicit DesktopTextScale(double scale) : m_display(XOpenDisplay(nullptr)) {
    if (m_display == nullptr) return;
    if (char* before = XResourceManagerString(m_display)) m_before = before;
    const std::string resources = "Xft.dpi:\t" + std::to_string(std::lround(96 * scale)) + "\n";
    set(resources);
  }
  DesktopTextScale(const DesktopTextScale&) = delete;
  DesktopTextScale& operator=(const DesktopTextScale&) = delete;
  ~DesktopTextScale() {
    if (m_display == nullptr) return;
    if (m_before) {
      set(*m_before);
    } else {
      XDeleteProperty(m_display, DefaultRootWindow(m_display), XA_RESOURCE_MANAGER);
    }
    XCloseDisplay(m_display);
  }
  [[nodiscard]] bool set_up() const { return m_display != nullptr; }

 private:
  void set(const std::string& resources) {
    XChangeProperty(m_display, DefaultRootWindow(m_display), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(resources.data()), static_cast<int>(resources.size()));
    XSync(m_display, False);
  }

  Display* m_display;
  std::optional<std::string> m_before;
};

void PrintTo(const TextScale& text_scale, std::ostream* out) { *out << text_scale.what; }

class LauncherLayout : public Appearance, public ::testing::WithParamInterface<TextScale> {};

// The launcher page holds together at the window's widths, from its minimum up, crossed with the zoom
// steps of the View menu from 50 % to 200 %, with no institutions, one and several, at the desktop's
// text scale: no text is cut, leaves its box or the page, or runs over the faded mark, the header's pill
// or other text; the page never scrolls sideways; every button is whole. A name or host cut short is
// shown in full while its row has the keyboard.
TEST_P(LauncherLayout, HoldsTogetherAtEveryWidthAndZoomStep) {
  const double scale = GetParam().scale;
  const DesktopTextScale text_scale(scale);
  ASSERT_TRUE(text_scale.set_up()) << "cannot open the X display";
  ASSERT_NO_FATAL_FAILURE(start_host());
  ASSERT_TRUE(page_ready("launcher", "if (typeof started === 'undefined') return false; await started; return true;"));
  ASSERT_TRUE(wait_until([&] {
    return e2e::focus_window_titled(k_launcher_title) && m_probe->window("launcher").value("active", false);
  }, e2e::k_step_deadline)) << "the launcher window did not take the keyboard";
  const std::vector<Rows> sets = row_sets();
  // Every zoom step, as the View menu reaches it: Zoom Out five times, from 100 % down to 50 %, then Zoom In
  // one step at a time up to 200 %.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(m_probe->activate("menu.zoom-out"));
  for (int step = -5; step <= 10; ++step) {
    if (step > -5) {
      ASSERT_TRUE(m_probe->activate("menu.zoom-in"));
    }
    const double factor = step / 10.0 + 1.0;
    // The web view keeps its zoom multiplied by the text scale and gives it back divided by it again, which
    // may differ from the factor set in its last digits.
    ASSERT_TRUE(wait_until([&] { return std::abs(m_probe->window("launcher").value("zoom", 0.0) - factor) < 1e-9; },
                            e2e::k_step_deadline))
        << "the launcher did not zoom to " << factor;
    // A wider window never gives the heading more lines than a narrower one.
    int narrower_lines = 0;
    for (int width : {680, 700, 740, 760, 790, 791, 800, 860, 1000, 1080, 1400}) {
      ASSERT_TRUE(e2e::resize_window_titled(k_launcher_title, width));
      for (const Rows& rows : sets) {
        SCOPED_TRACE(std::to_string(width) + " px at " + std::to_string(100 + step * 10) + " % with " + rows.what);
        // The core reads the institutions file again when it has changed, and the page lists what it holds.
        e2e::write_file(institutions_file(), rows.file.dump());
        const std::size_t listed = rows.file["institutions"].size();
        Json seen;
        ASSERT_TRUE(wait_until([&] {
          seen = m_probe->eval_value("launcher", std::string("await refresh();\n") + k_layout_faults);
          // The page is as many CSS pixels wide as the window's pixels at this zoom and text scale, in whole
          // pixels.
          return seen.is_object() && std::abs(seen["width"].get<double>() - width / factor / scale) <= 1 &&
                 seen["rows"] == listed;
        }, e2e::k_step_deadline)) << seen.dump();
        ASSERT_EQ(seen["faults"], Json::array()) << seen["faults"].dump(2);
        const int lines = seen["heading lines"].get<int>();
        if (narrower_lines > 0 && &rows == &sets.front()) {
          ASSERT_LE(lines, narrower_lines) << "more lines than in a narrower window";
        }
        if (&rows == &sets.front()) narrower_lines = lines;
        for (const Json& index : seen["cut rows"]) {
          SCOPED_TRACE("with the keyboard on row " + index.dump());
          std::string focus = k_focus_row;
          focus.replace(focus.find("INDEX"), 5, index.dump());
          ASSERT_EQ(m_probe->eval_value("launcher", focus), true);
          Json focused = m_probe->eval_value("launcher", k_layout_faults);
          ASSERT_TRUE(focused.is_object());
          ASSERT_EQ(focused["faults"], Json::array()) << focused["faults"].dump(2);
          const Json& still_cut = focused["cut rows"];
          ASSERT_EQ(std::find(still_cut.begin(), still_cut.end(), index), still_cut.end())
              << "the row keeps its text cut short while it has the keyboard";
          ASSERT_EQ(m_probe->eval_value("launcher", "document.activeElement.blur(); return true;"), true);
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Appearance, LauncherLayout,
                         ::testing::Values(TextScale{"Unscaled", 1.0}, TextScale{"TextScaledByHalf", 1.5}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
