// The sign-in overlay in a real WebKitGTK web view: local HTTPS servers serve pages shaped like a server's
// sign-in page (and pages that only look like one), a web view loads them with the overlay script injected
// at document start into every frame, as institution windows do, and the page is then inspected by script.
// Runs under scripts/with-display (Xvfb and a private D-Bus session).
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "https_server.h"
#include "main/signin_overlay.h"
#include "embedded_assets.h"
#include "harness.h"
#include "shell/gtk/g_ptr.h"
#include "test_ca.h"

namespace {

using Json = nlohmann::json;
using shell::gtk::g_ptr;
using namespace std::chrono_literals;

// Only a page that never loads reaches it, also on a machine loaded many times over.
constexpr auto k_deadline = 180s;
// What follows a load in a page that has loaded (a script run, the layout settling) waits the end-to-end
// harness's step limit, so that a broken case fails soon and with its message.
constexpr auto k_step_deadline = e2e::k_step_deadline;

// Runs the main loop until `done` holds or the deadline passes. A periodic wake-up makes the loop come
// back to test `done` even when nothing else happens.
bool spin_until(const std::function<bool()>& done, std::chrono::steady_clock::duration deadline = k_deadline) {
  const guint wake = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done() && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(wake);
  return done();
}

// The pages the servers answer with, by path; tests replace them between loads.
struct Pages {
  std::mutex mutex;
  std::map<std::string, std::string> by_path;

  void set(const std::string& path, std::string html) {
    std::lock_guard lock(mutex);
    by_path[path] = std::move(html);
  }
  test_support::ServerReply reply(const std::string& path) {
    std::lock_guard lock(mutex);
    auto page = by_path.find(path);
    if (page == by_path.end()) return {.status = 404};
    return {.status = 200, .headers = {{"Content-Type", "text/html; charset=utf-8"}}, .body = page->second};
  }
};

// Every path a test may serve; the server only answers routes it was started with.
const char* const k_paths[] = {"/login", "/login/", "/login//", "/Login", "/login/help", "/", "/frame-host", "/auth"};

// A sign-in page as a server renders it: a header outside the form container, and in the container a
// heading, a comment, a note, the password form, a single sign-on form and a link. Its own script keeps
// the container's content as it was before any change, marks the password form, counts submissions, and
// in a frame reports to the parent whether the overlay was built there.
std::string sign_in_page(const std::string& forms, const std::string& before = "") {
  return R"(<!doctype html><html><head><meta charset="utf-8"><title>Sign in</title></head><body>
<header class="site">Campus portal</header>)" +
         before + R"(<div class="campus-auth-form"><h2>Sign in to Campus</h2><!-- served -->
<p class="campus-muted">Use your campus account.</p>)" +
         forms + R"(<a href="/help">Help</a></div>
<script>
  const container = document.querySelector('.campus-auth-form');
  window.__before = container ? container.innerHTML : null;
  window.__order = container ? [...container.childNodes].filter(node => node.nodeName !== 'H2') : [];
  window.__submitted = 0;
  const form = document.getElementById('password');
  if (form) {
    form.__kept = true;
    form.addEventListener('submit', event => { event.preventDefault(); window.__submitted += 1; });
  }
  window.addEventListener('load', () => {
    if (window.top !== window) {
      parent.postMessage({restyled: document.body.classList.contains('halvix-desktop-sign-in')}, '*');
    }
  });
</script></body></html>)";
}

const std::string k_password_form = R"(<form id="password" method="post" action="/auth">
<label>Email <input name="email" type="email" autofocus></label>
<label>Password <input name="password" type="password"></label>
<button type="submit">Sign in</button></form>)";
const std::string k_sso_form = R"(<form method="post" action="/auth/sso/campus"><button>Campus single sign-on</button></form>)";

std::string frame_host(const std::string& frame_url) {
  return R"(<!doctype html><html><body><script>
  window.__frames = [];
  window.addEventListener('message', event => window.__frames.push(event.data));
</script><iframe src=")" + frame_url + R"("></iframe></body></html>)";
}

// What the checks read back from a page: whether the overlay was built, and whether the page is exactly
// as the server sent it.
constexpr const char* k_state = R"JS(
  const container = document.querySelector('.campus-auth-form');
  return {
    restyled: document.body.classList.contains('halvix-desktop-sign-in'),
    cards: document.querySelectorAll('#halvix-desktop-sign-in').length,
    untouched: !document.body.classList.contains('halvix-desktop-sign-in') &&
               document.adoptedStyleSheets.length === 0 &&
               document.querySelectorAll('#halvix-desktop-sign-in').length === 0 &&
               (!container || container.innerHTML === window.__before),
    emailFocused: !!document.activeElement && document.activeElement.type === 'email',
  };
)JS";

class SignInOverlay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!e2e::has_display()) return;
    // Nothing of these tests needs the accessibility bus or a shader cache in the user's folders.
    setenv("GTK_A11Y", "none", 0);
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 0);
    static const bool initialised = gtk_init_check();
    s_display = initialised;
  }

  void SetUp() override {
    if (!s_display) GTEST_SKIP() << e2e::k_no_display;
    auto ca = test_support::TestCa::create("Halvix overlay test CA");
    ASSERT_TRUE(ca) << ca.error();
    auto certificate = ca->issue({"localhost"}, {"127.0.0.1"});
    ASSERT_TRUE(certificate) << certificate.error();
    for (auto* pages : {&m_institution_pages, &m_other_pages}) {
      std::map<std::string, test_support::HttpsServer::Handler> routes;
      for (const char* path : k_paths) {
        routes[path] = [pages](const test_support::ServerRequest& request) { return pages->reply(request.path); };
      }
      auto server = test_support::HttpsServer::start(*certificate, std::move(routes));
      ASSERT_TRUE(server) << server.error();
      (pages == &m_institution_pages ? m_institution : m_other) = std::move(*server);
    }
    // Only this session trusts the test server's certificate, and only for 127.0.0.1.
    m_session = g_ptr<WebKitNetworkSession>::adopt(webkit_network_session_new_ephemeral());
    GError* error = nullptr;
    auto tls = g_ptr<GTlsCertificate>::adopt(
        g_tls_certificate_new_from_pem(certificate->certificate.c_str(), -1, &error));
    ASSERT_TRUE(tls) << (error != nullptr ? error->message : "no certificate");
    webkit_network_session_allow_tls_certificate_for_host(m_session.get(), tls.get(), "127.0.0.1");
  }

  void TearDown() override {
    close_view();
    m_institution.reset();
    m_other.reset();
  }

  // "https://127.0.0.1:<port>" of the institution's server and of another one.
  std::string institution_origin() const { return "https://127.0.0.1:" + std::to_string(m_institution->port()); }
  std::string other_origin() const { return "https://127.0.0.1:" + std::to_string(m_other->port()); }

  // A window with a web view whose every document gets `script` at document start, as institution windows
  // are built.
  void open_view(const std::string& script, int width = 1000) {
    close_view();
    auto scripts = g_ptr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(scripts.get(), user_script);
    webkit_user_script_unref(user_script);
    m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session", m_session.get(),
                                          "user-content-manager", scripts.get(), nullptr));
    g_signal_connect(m_view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                       if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(data) = true;
                     }),
                     &m_loaded);
    m_window = GTK_WINDOW(gtk_window_new());
    gtk_window_set_default_size(m_window, width, 700);
    gtk_window_set_child(m_window, GTK_WIDGET(m_view));
    gtk_window_present(m_window);
  }

  // The overlay script for a sign-in page at `login_path` on the institution's server.
  void open_sign_in_view(const std::string& login_path, int width = 1000, std::string_view name = "Campus",
                         std::string_view mark = assets::mark_svg()) {
    auto login = url::Url::parse(institution_origin() + login_path);
    ASSERT_TRUE(login) << login.error();
    open_view(sign_in_overlay_script(*login, name, sign_in_overlay_css(), mark), width);
  }

  void close_view() {
    if (m_window != nullptr) gtk_window_destroy(m_window);
    m_window = nullptr;
    m_view = nullptr;
  }

  void load(const std::string& url) {
    m_loaded = false;
    webkit_web_view_load_uri(m_view, url.c_str());
    ASSERT_TRUE(spin_until([&] { return m_loaded; })) << "the page did not load: " << url;
  }

  // Runs `body` as an async function in the page's main world; its result as JSON, or an object with
  // "error" when it threw.
  Json run(const std::string& body) {
    struct Outcome {
      bool done = false;
      Json value;
    } outcome;
    webkit_web_view_call_async_javascript_function(
        m_view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          auto* out = static_cast<Outcome*>(data);
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value == nullptr) {
            out->value = Json{{"error", error != nullptr ? error->message : "failed"}};
            g_clear_error(&error);
          } else {
            gchar* json = jsc_value_to_json(value, 0);
            out->value = json != nullptr ? Json::parse(json, nullptr, false) : Json();
            g_free(json);
            g_object_unref(value);
          }
          out->done = true;
        },
        &outcome);
    EXPECT_TRUE(spin_until([&] { return outcome.done; }, k_step_deadline)) << "the script did not finish";
    return outcome.value;
  }

  // Runs the whole overlay script once more in the loaded page, as the page's own code would.
  void run_script_again(const std::string& script) {
    bool done = false;
    webkit_web_view_evaluate_javascript(
        m_view, script.c_str(), -1, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          g_autoptr(GError) error = nullptr;
          g_autoptr(JSCValue) value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          *static_cast<bool*>(data) = true;
        },
        &done);
    ASSERT_TRUE(spin_until([&] { return done; }, k_step_deadline)) << "the script did not finish";
  }

  static inline bool s_display = false;
  Pages m_institution_pages;
  Pages m_other_pages;
  std::unique_ptr<test_support::HttpsServer> m_institution;
  std::unique_ptr<test_support::HttpsServer> m_other;
  g_ptr<WebKitNetworkSession> m_session;
  GtkWindow* m_window = nullptr;
  WebKitWebView* m_view = nullptr;
  bool m_loaded = false;
};

TEST_F(SignInOverlay, RecognisedPageBecomesTheDesktopCard) {
  const std::string name = R"(<b>Bold</b> "North" \ Campus)";
  m_institution_pages.set("/login", sign_in_page(k_password_form + k_sso_form));
  open_sign_in_view("/login", 1000, name);
  load(institution_origin() + "/login?next=%2Fhome");

  Json page = run(R"JS(
    const describe = node => node.nodeType !== 1 ? node.nodeName :
        node.localName + (node.getAttribute('class') ? '.' + node.getAttribute('class') : '') + (node.id ? '#' + node.id : '');
    const card = document.getElementById('halvix-desktop-sign-in');
    const [brand, pane] = card.children;
    const mark = brand.querySelector('svg');
    const controls = pane.querySelector('.hds-controls');
    const container = document.querySelector('.campus-auth-form');
    const email = document.querySelector('input[name=email]');
    const style = element => getComputedStyle(element);
    return {
      bodyClass: document.body.className,
      lastChild: document.body.lastChild === card,
      card: describe(card),
      sections: [...card.children].map(describe),
      brand: [...brand.children].map(describe),
      brandTexts: [...brand.children].slice(1).map(node => node.textContent),
      nameChildren: brand.querySelector('h1').children.length,
      mark: {namespace: mark.namespaceURI, width: mark.getAttribute('width'), height: mark.getAttribute('height'),
             hidden: mark.getAttribute('aria-hidden'), title: mark.querySelector('title').textContent,
             size: style(mark).width + ' ' + style(mark).height},
      pane: [...pane.children].map(describe),
      labelledBy: pane.getAttribute('aria-labelledby'),
      paneTexts: [...pane.children].slice(0, 2).map(node => node.textContent),
      movedInOrder: controls.childNodes.length === window.__order.length &&
                    window.__order.every((node, index) => controls.childNodes[index] === node),
      formKept: document.getElementById('password').__kept === true && controls.contains(document.getElementById('password')),
      containerLeft: container.isConnected ? [...container.childNodes].map(describe) : null,
      containerShown: style(container).display,
      headerShown: style(document.querySelector('header.site')).display,
      columns: style(card).gridTemplateColumns.split(' ').length,
      background: style(document.body).backgroundColor,
      focused: document.activeElement === email,
      globals: [typeof settings, typeof mountDesktopSignIn, typeof element],
    };
  )JS");
  ASSERT_FALSE(page.contains("error")) << page.dump();
  EXPECT_EQ(page["bodyClass"], "halvix-desktop-sign-in");
  EXPECT_EQ(page["lastChild"], true);
  EXPECT_EQ(page["card"], "main.hds-sign-in#halvix-desktop-sign-in");
  EXPECT_EQ(page["sections"], Json({"section.hds-brand", "section.hds-pane"}));
  EXPECT_EQ(page["brand"], Json({"svg.hds-mark", "p.hds-kicker", "h1.hds-institution", "p.hds-origin"}));
  // The name shows as the characters it holds, markup included; the host line carries the port.
  EXPECT_EQ(page["brandTexts"], Json({"Halvix DESKTOP", name, "127.0.0.1:" + std::to_string(m_institution->port())}));
  EXPECT_EQ(page["nameChildren"], 0);
  EXPECT_EQ(page["mark"], (Json{{"namespace", "http://www.w3.org/2000/svg"},
                                {"width", nullptr},
                                {"height", nullptr},
                                {"hidden", "true"},
                                {"title", "Halvix graduation mark"},
                                {"size", "78px 78px"}}));
  EXPECT_EQ(page["pane"], Json({"h2.hds-title#halvix-desktop-sign-in-title", "p.hds-instructions", "div.hds-controls"}));
  EXPECT_EQ(page["labelledBy"], "halvix-desktop-sign-in-title");
  EXPECT_EQ(page["paneTexts"], Json({"Sign in", "Use the account provided by your institution."}));
  EXPECT_EQ(page["movedInOrder"], true);
  EXPECT_EQ(page["formKept"], true);
  EXPECT_EQ(page["containerLeft"], Json({"h2"}));
  EXPECT_EQ(page["containerShown"], "none");
  EXPECT_EQ(page["headerShown"], "none");
  EXPECT_EQ(page["columns"], 2);
  EXPECT_EQ(page["background"], "rgb(240, 240, 240)");
  EXPECT_EQ(page["focused"], true);
  EXPECT_EQ(page["globals"], Json({"undefined", "undefined", "undefined"}));

  // The moved form still answers to the server page's own listener.
  Json submitted = run("document.querySelector('#halvix-desktop-sign-in #password button').click();"
                       "return window.__submitted;");
  EXPECT_EQ(submitted, 1);

  // A second run in the same document finds the body marked and builds nothing more.
  auto login = url::Url::parse(institution_origin() + "/login");
  run_script_again(sign_in_overlay_script(*login, name, sign_in_overlay_css(), assets::mark_svg()));
  EXPECT_EQ(run("return document.querySelectorAll('#halvix-desktop-sign-in').length;"), 1);
  EXPECT_EQ(run("return document.adoptedStyleSheets.length;"), 1);
}

TEST_F(SignInOverlay, OnlyTheSignInPathIsRestyled) {
  struct Case {
    const char* login_path;  // of the window's settings
    const char* page;        // loaded from the institution's server
    bool restyled;
  } cases[] = {
      {"/login", "/login", true},      {"/login", "/login/", true},       {"/login", "/login//", true},
      {"/login", "/login?x=1#f", true}, {"/login", "/Login", false},      {"/login", "/login/help", false},
      {"/login/", "/login", true},     {"/", "/", true},                   {"/", "/login", false},
  };
  const std::string page = sign_in_page(k_password_form);
  for (const char* path : {"/login", "/login/", "/login//", "/Login", "/login/help", "/"}) {
    m_institution_pages.set(path, page);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.login_path) + " on " + c.page);
    open_sign_in_view(c.login_path);
    load(institution_origin() + c.page);
    Json state = run(k_state);
    EXPECT_EQ(state["restyled"], c.restyled) << state.dump();
    EXPECT_EQ(state["untouched"], !c.restyled) << state.dump();
  }
}

TEST_F(SignInOverlay, FramesAndOtherOriginsAreLeftAlone) {
  const std::string page = sign_in_page(k_password_form);
  m_institution_pages.set("/login", page);
  m_other_pages.set("/login", page);
  m_institution_pages.set("/frame-host", frame_host("/login"));
  m_other_pages.set("/frame-host", frame_host(institution_origin() + "/login"));
  open_sign_in_view("/login");

  // The same page on another origin (an approved sign-in origin, say) stays as it came.
  load(other_origin() + "/login");
  EXPECT_EQ(run(k_state)["untouched"], true);

  // In a frame, of the institution's own pages or of another origin's, the sign-in page stays as it came.
  for (const std::string& host : {institution_origin(), other_origin()}) {
    SCOPED_TRACE(host);
    load(host + "/frame-host");
    Json frames;
    ASSERT_TRUE(spin_until([&] {
      frames = run("return window.__frames;");
      return frames.is_array() && !frames.empty();
    }, k_step_deadline)) << "waited for the frames to report; they report " << frames.dump();
    EXPECT_EQ(frames, Json::array({{{"restyled", false}}}));
  }
}

TEST_F(SignInOverlay, OnlyTheServersOwnPasswordFormQualifies) {
  const std::string email = R"(<input name="email" type="email">)";
  const std::string password = R"(<input name="password" type="password">)";
  struct Case {
    const char* name;
    std::string forms;
    bool restyled;
  } cases[] = {
      {"posts to /auth/", R"(<form method="post" action="/auth/">)" + email + password + "</form>", true},
      {"method in capitals, absolute action",
       R"(<form method="POST" action=")" + institution_origin() + R"(/auth?from=login">)" + email + password + "</form>",
       true},
      {"inside a nested element, after a GET form",
       R"(<form action="/auth">)" + email + password + R"(</form><div><form method="post" action="/auth">)" + email +
           password + "</form></div>",
       true},
      {"a control named action does not hide the form's action",
       R"(<form method="post" action="/auth"><input type="hidden" name="action" value="x">)" + email + password +
           "</form>",
       true},
      {"only GET", R"(<form method="get" action="/auth">)" + email + password + "</form>", false},
      {"no method", R"(<form action="/auth">)" + email + password + "</form>", false},
      {"posts below /auth/sso/", R"(<form method="post" action="/auth/sso/campus">)" + email + password + "</form>",
       false},
      {"posts to /auth on another origin",
       R"(<form method="post" action=")" + other_origin() + R"(/auth">)" + email + password + "</form>", false},
      {"no action: the page itself", R"(<form method="post">)" + email + password + "</form>", false},
      {"action that is no URL", R"(<form method="post" action="https://[">)" + email + password + "</form>", false},
      {"password field of type text",
       R"(<form method="post" action="/auth">)" + email + R"(<input name="password" type="text"></form>)", false},
      {"no password field", R"(<form method="post" action="/auth">)" + email + "</form>", false},
      {"email field of type text",
       R"(<form method="post" action="/auth"><input name="email" type="text">)" + password + "</form>", false},
  };
  open_sign_in_view("/login");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_institution_pages.set("/login", sign_in_page(c.forms));
    load(institution_origin() + "/login");
    Json state = run(k_state);
    EXPECT_EQ(state["restyled"], c.restyled) << state.dump();
    EXPECT_EQ(state["untouched"], !c.restyled) << state.dump();
    // Without "autofocus" the overlay moves no focus.
    EXPECT_EQ(state["emailFocused"], false) << state.dump();
  }

  // A password form outside the container, or no container at all, leaves the page alone.
  struct Layout {
    const char* name;
    std::string page;
  } layouts[] = {
      {"form outside the container", sign_in_page("", R"(<form method="post" action="/auth">)" + email + password + "</form>")},
      {"no container", R"(<!doctype html><body><div class="auth-form"><form method="post" action="/auth">)" + email +
                           password + "</form></div></body>"},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    m_institution_pages.set("/login", layout.page);
    load(institution_origin() + "/login");
    Json state = run(k_state);
    EXPECT_EQ(state["restyled"], false) << state.dump();
    EXPECT_EQ(state["untouched"], true) << state.dump();
  }
}

TEST_F(SignInOverlay, MarkThatIsNotSvgIsLeftOut) {
  m_institution_pages.set("/login", sign_in_page(k_password_form));
  for (std::string_view mark : {"<svg xmlns=\"http://www.w3.org/2000/svg\"><title>cut", "<div>not a mark</div>", ""}) {
    SCOPED_TRACE(mark);
    open_sign_in_view("/login", 1000, "Campus", mark);
    load(institution_origin() + "/login");
    Json brand = run("return [...document.querySelector('#halvix-desktop-sign-in .hds-brand').children]"
                     ".map(node => node.localName + '.' + node.getAttribute('class'));");
    EXPECT_EQ(brand, Json({"p.hds-kicker", "h1.hds-institution", "p.hds-origin"}));
  }
}

TEST_F(SignInOverlay, NarrowWindowShowsOneColumn) {
  m_institution_pages.set("/login", sign_in_page(k_password_form));
  open_sign_in_view("/login", 600);
  load(institution_origin() + "/login");
  Json layout;
  // The window may reach its size after the page loaded, so wait for the layout to settle on it.
  ASSERT_TRUE(spin_until([&] {
    layout = run(R"JS(
      const card = document.getElementById('halvix-desktop-sign-in');
      return {viewport: innerWidth, columns: getComputedStyle(card).gridTemplateColumns.split(' ').length,
              mark: getComputedStyle(card.querySelector('.hds-mark')).width};
    )JS");
    return layout.value("viewport", 0) > 0 && layout.value("viewport", 0) <= 650;
  }, k_step_deadline)) << "waited for the layout to settle at 650 pixels or less; it is " << layout.dump();
  EXPECT_EQ(layout["columns"], 1) << layout.dump();
  EXPECT_EQ(layout["mark"], "46px") << layout.dump();
}

}  // namespace
