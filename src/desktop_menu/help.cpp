#include "desktop_menu/help.h"

#include <nlohmann/json.hpp>

#include "desktop_menu/menu_state.h"
#include "url/url.h"

namespace desktop_menu {

namespace {

// The script is put together around the article; the article goes in as a JSON string literal, which is
// also a valid JavaScript string literal, so its quotation marks and line breaks cannot end it early.
constexpr std::string_view k_script_head =
    "document.addEventListener('DOMContentLoaded', () => { const article = "
    "document.getElementById('help-article'); if (article) article.innerHTML = ";
constexpr std::string_view k_script_tail = "; }, { once: true });";

}  // namespace

// One line per block element, so the article reads in the source as it reads on the page. It uses only
// headings, paragraphs, lists, strong text and code: exactly what help.css styles.
const std::string_view help_article_html =
    "<h1>Halvix Desktop application</h1>\n"
    "<p>Use Halvix Desktop to sign in to your institution from a dedicated app window. If you study or work "
    "at more than one institution, keep a saved connection for each of them and switch between them without "
    "sharing browser storage or sign-in sessions.</p>\n"
    "<h2>Install and connect</h2>\n"
    "<ol>\n"
    "<li>Get the macOS disk image from your institution or your desktop software publisher. The Apple silicon "
    "build requires macOS 14 or later.</li>\n"
    "<li>Open the disk image and drag <strong>Halvix Desktop</strong> into <strong>Applications</strong>. If an "
    "older copy is running, quit it with <strong>⌘Q</strong> first.</li>\n"
    "<li>Launch the app, choose <strong>Add institution</strong> and enter the full HTTPS address that your "
    "institution gave you, such as <code>https://halvix.university.example</code>. Enter the server address "
    "only, without a path like <code>/login/</code>.</li>\n"
    "<li>Choose <strong>Verify &amp; connect</strong>. The app checks that the server supports Halvix Desktop, "
    "saves the connection, and opens the institution window.</li>\n"
    "<li>Sign in with your institution account, or with a single sign-on option that your institution "
    "supports.</li>\n"
    "</ol>\n"
    "<p>Your password goes directly to your institution. The desktop app keeps its own sign-in cookies, "
    "separate from Safari or Chrome. Your sign-in expires under your institution’s existing rules, so you may "
    "occasionally need to sign in again.</p>\n"
    "<h2>Switch or manage institutions</h2>\n"
    "<p>Choose <strong>Institution → Switch Institution</strong> to open a saved connection or to bring its "
    "open window to the front. Choose <strong>Institution → Manage Institutions</strong> to edit or remove the "
    "connections you added. A profile marked <strong>Managed by IT</strong> is changed by contacting your "
    "institution.</p>\n"
    "<p><strong>Disconnect This Window</strong> closes the institution window without signing you out or "
    "removing the profile. To sign out, use <strong>Sign out</strong> in your institution’s account menu.</p>\n"
    "<h2>Use the desktop menus</h2>\n"
    "<ul>\n"
    "<li><strong>File → Print / Save as PDF</strong> opens the print dialog for the active institution page; "
    "choose the system’s PDF destination to save a copy.</li>\n"
    "<li><strong>View</strong> reloads the page, zooms in and out, resets to actual size, and toggles full "
    "screen.</li>\n"
    "<li><strong>Window</strong> manages your open windows or returns you to the institution directory.</li>\n"
    "<li><strong>Help → Desktop Documentation</strong> opens this guide in its own window, even when "
    "offline.</li>\n"
    "<li><strong>Help → Check for Updates</strong> checks for an update from your publisher when an update "
    "feed is configured. Without a feed, get updates from whoever supplied your installer.</li>\n"
    "</ul>\n"
    "<h2>Troubleshoot a connection</h2>\n"
    "<ul>\n"
    "<li><strong>The app can’t verify the server.</strong> Confirm your institution’s canonical HTTPS origin "
    "and that the server is reachable. For discovery or compatibility errors, contact institutional IT and "
    "include the error text.</li>\n"
    "<li><strong>Institutional sign-in is blocked or loops.</strong> Contact institutional IT. The app only "
    "follows approved sign-in origins, and providers that require a separate system browser may not work in "
    "the embedded sign-in flow.</li>\n"
    "<li><strong>You can sign in on the web but not in the app.</strong> Signing in to your browser does not "
    "sign you in to Halvix Desktop. Confirm that you chose the same institution and sign-in method, then "
    "share the desktop error with your institution.</li>\n"
    "</ul>\n"
    "<p>When reporting a problem, include the app version, macOS version, and steps to reproduce it. Leave "
    "out passwords, authentication links, and student or staff data.</p>\n";

std::string help_injection_script() {
  // Compact, with every non-ASCII character left as it is: the page is UTF-8, and escaping "’" would
  // only make the script longer.
  const std::string literal = nlohmann::json(std::string(help_article_html)).dump(-1, ' ', false);
  std::string script;
  script.reserve(k_script_head.size() + literal.size() + k_script_tail.size());
  script.append(k_script_head).append(literal).append(k_script_tail);
  return script;
}

void open_help(shell::App& app) {
  const bool shown = [&]() -> bool {
    if (shell::WindowPtr window = app.get_window(k_help_label)) {
      // The open window keeps its page, size and position; it is only brought back. Each step needs the
      // one before it, so the first failure ends the attempt.
      return window->unminimize() && window->show() && window->set_focus();
    }
    shell::WindowSpec spec;
    spec.label = std::string(k_help_label);
    spec.url = std::string(k_help_page);
    spec.title = std::string(k_help_title);
    spec.inner_size = k_help_size;
    spec.min_inner_size = k_help_min_size;
    spec.initialization_script = help_injection_script();
    spec.on_navigation = help_navigation_filter;
    spec.on_new_window = help_new_window_handler;
    return app.build_window(std::move(spec)).has_value();
  }();
  // The shell's own text would mean nothing to the user; the message says what to do instead.
  if (!shown) message(app, std::string(k_help_failed_title), std::string(k_help_failed_text));
}

shell::NavigationDecision help_navigation_filter(const std::string& url) {
  // The scheme is not a special one, so the parser keeps the host exactly as written: the comparison is
  // case-sensitive, as the launcher's is. Query and fragment do not change the page, so they may vary.
  auto parsed = url::Url::parse(url);
  if (parsed && parsed->scheme() == shell::k_asset_scheme && parsed->has_host() &&
      parsed->host() == shell::k_asset_host && parsed->path() == k_help_page) {
    return shell::NavigationDecision::allow;
  }
  return shell::NavigationDecision::refuse;
}

shell::NewWindowResponse help_new_window_handler(const std::string&, const shell::WindowFeatures&) {
  return shell::NewWindowResponse::deny;
}

}  // namespace desktop_menu
