#include "shell/gtk/gtk_menu.h"

#include <webkit/webkit.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <set>
#include <utility>

#include "shell/gtk/compat.h"
#include "shell/gtk/gtk_app.h"
#include "shell/gtk/gtk_window.h"

namespace shell::gtk {
namespace {

// The shell's own actions for the standard items, in the "shell." namespace of the application's group so
// that no custom item id can take their names.
constexpr const char* k_about_action = "shell.about";
constexpr const char* k_bring_all_action = "shell.bring-all-to-front";

// Whether the shell binds an edit item's key itself or only shows it.
enum class EditKey { shown, bound };

// The name a screen reader gives the menu bar (its role, "menu bar", it says on its own).
constexpr const char* k_menu_bar_name = "Main menu";

struct EditCommand {
  StandardMenuRole role;
  const char* action;
  const char* label;
  const char* command;  // WebKit's editing command
  const char* accel;
  // The web view turns the clipboard and selection keys into its editing commands on its own, but not
  // undo and redo, which GTK 4's text widgets keep as actions of their own: those keys are bound here,
  // to run only when the page has left them unhandled (see add_edit_keys).
  EditKey key;
};
constexpr std::array<EditCommand, 6> k_edit_commands{{
    {StandardMenuRole::undo, "shell.undo", "Undo", WEBKIT_EDITING_COMMAND_UNDO, "<Primary>z", EditKey::bound},
    {StandardMenuRole::redo, "shell.redo", "Redo", WEBKIT_EDITING_COMMAND_REDO, "<Primary><Shift>z", EditKey::bound},
    {StandardMenuRole::cut, "shell.cut", "Cut", WEBKIT_EDITING_COMMAND_CUT, "<Primary>x", EditKey::shown},
    {StandardMenuRole::copy, "shell.copy", "Copy", WEBKIT_EDITING_COMMAND_COPY, "<Primary>c", EditKey::shown},
    {StandardMenuRole::paste, "shell.paste", "Paste", WEBKIT_EDITING_COMMAND_PASTE, "<Primary>v", EditKey::shown},
    {StandardMenuRole::select_all, "shell.select-all", "Select All", WEBKIT_EDITING_COMMAND_SELECT_ALL, "<Primary>a",
     EditKey::shown},
}};

// Keys that users of this desktop press for the same thing as a shown shortcut: the keypad's zoom keys,
// Ctrl with the plus sign (Shift and "=" on most layouts), and F11 for full screen where the menu shows
// the other platform's Control+Command+F. They are bound beside the shown key and never shown.
struct HabitKeys {
  const char* shown;
  std::array<const char*, 2> also;
};
constexpr std::array<HabitKeys, 4> k_habit_keys{{
    {"<Primary>equal", {"<Primary>plus", "<Primary>KP_Add"}},
    {"<Primary>minus", {"<Primary>KP_Subtract", nullptr}},
    {"<Primary>0", {"<Primary>KP_0", nullptr}},
    {"<Control><Super>f", {"F11", nullptr}},
}};

// Every key an item answers to: its shown accelerator first (the one a menu displays), then the habits.
std::vector<std::string> bound_keys(const std::string& shown) {
  std::vector<std::string> keys{shown};
  for (const auto& habit : k_habit_keys) {
    if (shown != habit.shown) continue;
    for (const char* also : habit.also) {
      if (also != nullptr) keys.emplace_back(also);
    }
  }
  return keys;
}

void set_accels(GtkApplication* app, const std::string& detailed_action, const std::vector<std::string>& keys) {
  std::vector<const char*> accels;
  for (const auto& key : keys) accels.push_back(key.c_str());
  accels.push_back(nullptr);
  gtk_application_set_accels_for_action(app, detailed_action.c_str(), accels.data());
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The GDK key name of the key part of an accelerator, or none when it names no key.
std::optional<std::string> key_name(std::string_view key) {
  if (key.size() == 1) {
    unsigned char c = static_cast<unsigned char>(key.front());
    if (std::isalnum(c)) return std::string(1, static_cast<char>(std::tolower(c)));
    // Printable punctuation: GDK names it by its Unicode key value.
    if (c > 0x20 && c < 0x7F) {
      const char* name = gdk_keyval_name(gdk_unicode_to_keyval(c));
      if (name != nullptr) return std::string(name);
    }
    return std::nullopt;
  }
  static const std::map<std::string, std::string, std::less<>> named = {
      {"plus", "plus"},         {"space", "space"},   {"tab", "Tab"},         {"backspace", "BackSpace"},
      {"delete", "Delete"},     {"insert", "Insert"}, {"return", "Return"},   {"enter", "Return"},
      {"escape", "Escape"},     {"esc", "Escape"},    {"up", "Up"},           {"down", "Down"},
      {"left", "Left"},         {"right", "Right"},   {"home", "Home"},       {"end", "End"},
      {"pageup", "Page_Up"},    {"pagedown", "Page_Down"},
  };
  std::string folded = lower(key);
  if (auto it = named.find(folded); it != named.end()) return it->second;
  // F1 to F24.
  if (folded.size() >= 2 && folded.size() <= 3 && folded.front() == 'f') {
    int number = 0;
    for (char c : folded.substr(1)) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      number = number * 10 + (c - '0');
    }
    if (number >= 1 && number <= 24 && folded[1] != '0') return "F" + std::to_string(number);
  }
  return std::nullopt;
}

// Custom item activation: the closure owns the id and is freed with the action's handler.
struct Activation {
  GtkApp* app;
  std::string id;
};

void on_custom_activate(GSimpleAction*, GVariant*, gpointer data) noexcept {
  auto* activation = static_cast<Activation*>(data);
  try {
    activation->app->deliver_menu_event(activation->id);
  } catch (...) {
    // A listener's failure ends with the selection.
  }
}

class GtkMenuItem final : public MenuItemHandle {
 public:
  GtkMenuItem(GtkApp& app, std::string id, g_ptr<GSimpleAction> action)
      : m_app(app), m_id(std::move(id)), m_action(std::move(action)) {}
  const std::string& id() const override { return m_id; }
  std::expected<bool, std::string> is_enabled() const override {
    return m_app.call_on_main_thread([this] { return static_cast<bool>(g_action_get_enabled(G_ACTION(m_action.get()))); });
  }
  std::expected<void, std::string> set_enabled(bool enabled) override {
    return m_app.call_on_main_thread([this, enabled] { g_simple_action_set_enabled(m_action.get(), enabled); });
  }

 private:
  GtkApp& m_app;
  std::string m_id;
  g_ptr<GSimpleAction> m_action;
};

// The shell window that GTK considers active, if it is one of the shell's.
std::shared_ptr<GtkShellWindow> active_window(GtkApp& app) {
  GtkWindow* active = gtk_application_get_active_window(app.native());
  if (active == nullptr) return nullptr;
  for (const auto& handle : app.windows()) {
    auto window = app.shell_window(handle->label());
    if (window && window->alive() && window->gtk_window() == active) return window;
  }
  return nullptr;
}

// Drops the selection of every label in `widget` and below it.
void clear_selections(GtkWidget* widget) {
  if (GTK_IS_LABEL(widget) && gtk_label_get_selectable(GTK_LABEL(widget))) gtk_label_select_region(GTK_LABEL(widget), 0, 0);
  for (GtkWidget* child = gtk_widget_get_first_child(widget); child != nullptr; child = gtk_widget_get_next_sibling(child)) {
    clear_selections(child);
  }
}

struct Pending {
  std::string id;
  std::string action;
  bool enabled;
  std::optional<std::string> accel;
};

}  // namespace

std::expected<std::string, std::string> gtk_accelerator(std::string_view accelerator) {
  const std::string whole(accelerator);
  auto refuse = [&](std::string_view why) {
    return std::unexpected("the accelerator \"" + whole + "\" " + std::string(why));
  };
  // "+" may itself be the key, as in "Ctrl++"; every other "+" joins two parts.
  std::string_view rest = accelerator;
  std::string_view key;
  if (rest.ends_with("++")) {
    key = "+";
    rest.remove_suffix(2);
  } else if (auto last = rest.rfind('+'); last == std::string_view::npos) {
    key = rest;
    rest = {};
  } else {
    key = rest.substr(last + 1);
    rest = rest.substr(0, last);
  }
  if (key.empty()) return refuse("has no key");
  std::vector<std::string_view> parts;
  while (!rest.empty()) {
    auto plus = rest.find('+');
    parts.push_back(rest.substr(0, plus));
    if (parts.back().empty()) return refuse("has an empty part");
    if (plus == std::string_view::npos) break;
    rest.remove_prefix(plus + 1);
    if (rest.empty()) return refuse("has an empty part");
  }
  parts.push_back(key);

  static const std::map<std::string, std::string, std::less<>> modifiers = {
      {"cmdorctrl", "<Primary>"}, {"commandorcontrol", "<Primary>"}, {"cmd", "<Super>"},
      {"command", "<Super>"},     {"super", "<Super>"},              {"ctrl", "<Control>"},
      {"control", "<Control>"},   {"shift", "<Shift>"},              {"alt", "<Alt>"},
      {"option", "<Alt>"},
  };
  std::string out;
  std::set<std::string> seen;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto it = modifiers.find(lower(parts[i]));
    if (it == modifiers.end()) return refuse("has an unknown modifier \"" + std::string(parts[i]) + "\"");
    // "Cmd+CmdOrCtrl" and the like collapse; a modifier named twice is harmless.
    if (seen.insert(it->second).second) out += it->second;
  }
  auto name = key_name(parts.back());
  if (!name) return refuse("has an unknown key \"" + std::string(parts.back()) + "\"");
  out += *name;
  guint keyval = 0;
  GdkModifierType mods{};
  if (!gtk_accelerator_parse(out.c_str(), &keyval, &mods) || keyval == 0) return refuse("cannot be used here");
  return out;
}

std::expected<std::string, std::string> menu_action_name(std::string_view id) {
  std::string name = std::string(k_menu_action_prefix) + std::string(id);
  if (id.empty() || !g_action_name_is_valid(name.c_str())) {
    return std::unexpected("the menu item id \"" + std::string(id) + "\" cannot name an action");
  }
  return name;
}

GtkMenuService::GtkMenuService(GtkApp& app) : m_app(app) {}

GtkMenuService::~GtkMenuService() {
  if (m_about_dialog != nullptr) {
    g_object_remove_weak_pointer(G_OBJECT(m_about_dialog), reinterpret_cast<gpointer*>(&m_about_dialog));
  }
}

GtkWidget* menu_bar_of(GtkWindow* window) {
  std::vector<GtkWidget*> pending{GTK_WIDGET(window)};
  while (!pending.empty()) {
    GtkWidget* widget = pending.back();
    pending.pop_back();
    if (GTK_IS_POPOVER_MENU_BAR(widget)) return widget;
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child != nullptr; child = gtk_widget_get_next_sibling(child)) {
      pending.push_back(child);
    }
  }
  return nullptr;
}

std::vector<GtkPopover*> menus_of(GtkWindow* window) {
  std::vector<GtkPopover*> menus;
  GtkWidget* bar = menu_bar_of(window);
  if (bar == nullptr) return menus;
  for (GtkWidget* item = gtk_widget_get_first_child(bar); item != nullptr; item = gtk_widget_get_next_sibling(item)) {
    for (GtkWidget* part = gtk_widget_get_first_child(item); part != nullptr; part = gtk_widget_get_next_sibling(part)) {
      if (GTK_IS_POPOVER(part)) menus.push_back(GTK_POPOVER(part));
    }
  }
  return menus;
}

bool menu_open_in(GtkWindow* window) {
  auto menus = menus_of(window);
  return std::any_of(menus.begin(), menus.end(), [](GtkPopover* menu) { return gtk_widget_get_visible(GTK_WIDGET(menu)); });
}

std::vector<std::string> mnemonic_titles(const std::vector<std::string>& titles) {
  // One-word titles claim their initial first ("Help" keeps H), then the others take the first free
  // initial of a word, then any free letter. A title without a free letter stays without a mnemonic.
  std::vector<std::optional<std::size_t>> chosen(titles.size());
  std::set<char> taken;
  auto free_letter = [&](std::size_t at, const std::string& title) {
    unsigned char c = static_cast<unsigned char>(title[at]);
    return std::isalpha(c) && !taken.contains(static_cast<char>(std::tolower(c)));
  };
  auto claim = [&](std::size_t index, std::size_t at) {
    chosen[index] = at;
    taken.insert(static_cast<char>(std::tolower(static_cast<unsigned char>(titles[index][at]))));
  };
  for (std::size_t i = 0; i < titles.size(); ++i) {
    const auto& title = titles[i];
    if (!title.empty() && title.find(' ') == std::string::npos && free_letter(0, title)) claim(i, 0);
  }
  for (std::size_t i = 0; i < titles.size(); ++i) {
    if (chosen[i]) continue;
    const auto& title = titles[i];
    for (std::size_t at = 0; at < title.size() && !chosen[i]; ++at) {
      if ((at == 0 || title[at - 1] == ' ') && free_letter(at, title)) claim(i, at);
    }
    for (std::size_t at = 0; at < title.size() && !chosen[i]; ++at) {
      if (free_letter(at, title)) claim(i, at);
    }
  }
  std::vector<std::string> out;
  for (std::size_t i = 0; i < titles.size(); ++i) {
    std::string text;
    // An underscore of the title itself is written twice, so that it shows as one.
    for (std::size_t at = 0; at < titles[i].size(); ++at) {
      if (chosen[i] == at) text += '_';
      text += titles[i][at];
      if (titles[i][at] == '_') text += '_';
    }
    out.push_back(std::move(text));
  }
  return out;
}

void GtkMenuService::add_mnemonics(GtkWindow* window) const {
  // The application window builds its bar when it is realized.
  g_signal_connect_after(window, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer data) noexcept {
                           try {
                             static_cast<const GtkMenuService*>(data)->label_bar(GTK_WINDOW(widget));
                           } catch (...) {
                             // A bar without mnemonics still works with the pointer and the shortcuts.
                           }
                         }),
                         const_cast<GtkMenuService*>(this));
  label_bar(window);
}

void GtkMenuService::add_edit_keys(GtkWindow* window) const {
  // An application accelerator would run before the page saw the key, so a page with an undo of its own
  // (a web editor) would get the web view's instead. The web view hands every key its page leaves
  // unhandled back to the widgets above it; this controller, on the way up from the web view to the
  // window, runs the editing command only for those.
  GtkEventController* keys = gtk_shortcut_controller_new();
  gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_BUBBLE);
  for (const auto& edit : k_edit_commands) {
    if (edit.key != EditKey::bound) continue;
    std::string action = std::string("app.") + edit.action;
    gtk_shortcut_controller_add_shortcut(GTK_SHORTCUT_CONTROLLER(keys),
                                         gtk_shortcut_new(gtk_shortcut_trigger_parse_string(edit.accel),
                                                          gtk_named_action_new(action.c_str())));
  }
  gtk_widget_add_controller(GTK_WIDGET(window), keys);
}

namespace {

// A weak reference of its own for a signal or source that may outlive `object`; freed by free_weak_ref.
GWeakRef* new_weak_ref(gpointer object) {
  auto* weak = g_new0(GWeakRef, 1);
  g_weak_ref_init(weak, object);
  return weak;
}

void free_weak_ref(gpointer weak) {
  g_weak_ref_clear(static_cast<GWeakRef*>(weak));
  g_free(weak);
}

// Once the menus of a window's bar have closed, by a choice or by Escape, GTK leaves the keyboard focus on
// the bar's title, where typed keys go nowhere, no ring shows and a further Escape does nothing. The same
// happens when something the web engine showed over the page (a form field's check bubble) goes away with
// the keyboard: GTK hands it to the first part of the window that takes it, a title of the bar. The
// window's content, its web view, takes it back, and with it the page's own focus. It is done once the
// change has run its course, so that moving from one menu to the next (Left, Right) keeps the bar, and a
// dialog or window a choice opened keeps what it took.
void return_focus_from_bar(GtkWindow* window) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      +[](gpointer data) noexcept -> gboolean {
        auto* window = static_cast<GtkWindow*>(g_weak_ref_get(static_cast<GWeakRef*>(data)));
        if (window == nullptr) return G_SOURCE_REMOVE;
        GtkWidget* bar = menu_bar_of(window);
        GtkWidget* content = gtk_window_get_child(window);
        GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(window));
        bool on_bar = focus == nullptr || (bar != nullptr && (focus == bar || gtk_widget_is_ancestor(focus, bar)));
        if (bar != nullptr && content != nullptr && on_bar && !menu_open_in(window)) gtk_widget_grab_focus(content);
        g_object_unref(window);
        return G_SOURCE_REMOVE;
      },
      new_weak_ref(window), &free_weak_ref);
}

void return_focus_after_menu(GtkPopover*, gpointer data) noexcept {
  auto* window = static_cast<GtkWindow*>(g_weak_ref_get(static_cast<GWeakRef*>(data)));
  if (window == nullptr) return;
  return_focus_from_bar(window);
  g_object_unref(window);
}

// The keyboard reaches the bar's titles only through a menu: Alt and a letter, F10, or a menu that closed.
// Where it lands on a title otherwise, with no menu open, it goes back to the content.
void on_focus_moved(GtkWindow* window, GParamSpec*, gpointer) noexcept {
  GtkWidget* bar = menu_bar_of(window);
  GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(window));
  if (bar == nullptr || focus == nullptr || !gtk_widget_is_ancestor(focus, bar) || menu_open_in(window)) return;
  return_focus_from_bar(window);
}

}  // namespace

void GtkMenuService::label_bar(GtkWindow* window) const {
  // The window's menu bar shows the model's titles as they are, and the model's titles are the program's,
  // which have no mnemonics. So the labels of this window's bar get them: GTK's menu bar items read their
  // labels with underlines, and the model never changes them afterwards.
  if (m_titles.empty() || g_object_get_data(G_OBJECT(window), "halvix-menu-mnemonics") != nullptr) return;
  GtkWidget* bar = menu_bar_of(window);
  if (bar == nullptr) return;
  std::vector<std::string> mnemonics = mnemonic_titles(m_titles);
  bool labelled = false;
  for (GtkWidget* item = gtk_widget_get_first_child(bar); item != nullptr; item = gtk_widget_get_next_sibling(item)) {
    const std::string* title = nullptr;
    for (GtkWidget* part = gtk_widget_get_first_child(item); part != nullptr; part = gtk_widget_get_next_sibling(part)) {
      if (!GTK_IS_LABEL(part)) continue;
      auto found = std::find(m_titles.begin(), m_titles.end(), gtk_label_get_label(GTK_LABEL(part)));
      if (found == m_titles.end()) continue;
      title = &*found;
      const std::string& text = mnemonics[static_cast<std::size_t>(found - m_titles.begin())];
      gtk_label_set_use_underline(GTK_LABEL(part), TRUE);
      gtk_label_set_label(GTK_LABEL(part), text.c_str());
      // GTK's own handling of a title's mnemonic may only move the keyboard to the title (seen with
      // GTK 4.8); the title opens its submenu instead, as choosing it with the pointer does.
      g_signal_connect(item, "mnemonic-activate", G_CALLBACK(+[](GtkWidget* widget, gboolean, gpointer) noexcept {
                         gtk_widget_activate(widget);
                         return TRUE;
                       }),
                       nullptr);
      labelled = true;
    }
    for (GtkWidget* part = gtk_widget_get_first_child(item); part != nullptr; part = gtk_widget_get_next_sibling(part)) {
      if (!GTK_IS_POPOVER(part)) continue;
      g_signal_connect_data(part, "closed", G_CALLBACK(&return_focus_after_menu), new_weak_ref(window),
                            +[](gpointer weak, GClosure*) { free_weak_ref(weak); }, GConnectFlags{});
      // Only once the menu shows: changed while the window is still being realized, the menu's parts tell
      // the accessibility bus of themselves before the window has, and GTK 4.8 then tells a screen reader
      // that this window (any but the first) is a plain part that is neither showing nor active.
      g_signal_connect(part, "show", G_CALLBACK(+[](GtkWidget* menu, gpointer) noexcept {
                         compat::keep_menu_keyboard_on_items(menu);
                       }),
                       nullptr);
      // A screen reader reads the open menu by its title.
      if (title != nullptr) compat::name_unnamed_parts(part, title->c_str());
    }
  }
  if (!labelled) return;
  g_object_set_data(G_OBJECT(window), "halvix-menu-mnemonics", GINT_TO_POINTER(1));
  g_signal_connect(window, "notify::focus-widget", G_CALLBACK(&on_focus_moved), nullptr);
  // Without a name of its own a screen reader would read out the bar's type name.
  gtk_accessible_update_property(GTK_ACCESSIBLE(bar), GTK_ACCESSIBLE_PROPERTY_LABEL, k_menu_bar_name, -1);
}

void GtkMenuService::add_standard_actions() {
  if (m_standard_actions) return;
  m_standard_actions = true;
  GActionMap* map = G_ACTION_MAP(m_app.native());

  auto about = g_ptr<GSimpleAction>::adopt(g_simple_action_new(k_about_action, nullptr));
  g_signal_connect(about.get(), "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) noexcept {
                     auto* self = static_cast<GtkMenuService*>(data);
                     // One dialog at a time: choosing About again brings the open one forward.
                     if (self->m_about_dialog != nullptr) {
                       gtk_window_present(self->m_about_dialog);
                       return;
                     }
                     // It is not one of the application's windows, so it neither keeps the application
                     // alive nor shows the menu bar; the weak pointer forgets it when it is closed.
                     auto* dialog = GTK_ABOUT_DIALOG(gtk_about_dialog_new());
                     self->m_about_dialog = GTK_WINDOW(dialog);
                     g_object_add_weak_pointer(G_OBJECT(dialog), reinterpret_cast<gpointer*>(&self->m_about_dialog));
                     if (self->m_about) {
                       if (self->m_about->name) gtk_about_dialog_set_program_name(dialog, self->m_about->name->c_str());
                       if (self->m_about->version) gtk_about_dialog_set_version(dialog, self->m_about->version->c_str());
                       if (self->m_about->comments) gtk_about_dialog_set_comments(dialog, self->m_about->comments->c_str());
                     }
                     // The application's mark, as its windows show it, where the dialog keeps room for a logo.
                     if (const char* icon = gtk_window_get_default_icon_name()) {
                       gtk_about_dialog_set_logo_icon_name(dialog, icon);
                     }
                     if (GtkWindow* parent = gtk_application_get_active_window(self->m_app.native())) {
                       gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
                     }
                     gtk_window_present(GTK_WINDOW(dialog));
                     // Shown, the dialog gives the keyboard to its first label, the program's name, and GTK
                     // selects a selectable label's whole text when it takes the keyboard: the box would open
                     // with its name highlighted. It opens with nothing chosen instead; Tab still reaches the
                     // labels to copy from, and Escape closes it.
                     gtk_window_set_focus(GTK_WINDOW(dialog), nullptr);
                     clear_selections(GTK_WIDGET(dialog));
                     const char* program = gtk_about_dialog_get_program_name(dialog);
                     compat::name_unnamed_parts(GTK_WIDGET(dialog), program != nullptr ? program : "");
                   }),
                   this);
  g_action_map_add_action(map, G_ACTION(about.get()));

  for (const auto& edit : k_edit_commands) {
    auto action = g_ptr<GSimpleAction>::adopt(g_simple_action_new(edit.action, nullptr));
    g_signal_connect(action.get(), "activate", G_CALLBACK(+[](GSimpleAction* self, GVariant*, gpointer data) noexcept {
                       auto* service = static_cast<GtkMenuService*>(data);
                       try {
                         const char* name = g_action_get_name(G_ACTION(self));
                         for (const auto& command : k_edit_commands) {
                           if (g_strcmp0(command.action, name) != 0) continue;
                           // The command goes to the page of the window the user is working in.
                           if (auto window = active_window(service->m_app)) {
                             webkit_web_view_execute_editing_command(window->web_view(), command.command);
                           }
                         }
                       } catch (...) {
                         // Nothing to edit.
                       }
                     }),
                     this);
    g_action_map_add_action(map, G_ACTION(action.get()));
  }

  auto bring_all = g_ptr<GSimpleAction>::adopt(g_simple_action_new(k_bring_all_action, nullptr));
  g_signal_connect(bring_all.get(), "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) noexcept {
                     auto* service = static_cast<GtkMenuService*>(data);
                     try {
                       for (const auto& handle : service->m_app.windows()) {
                         auto window = service->m_app.shell_window(handle->label());
                         if (window && window->alive()) gtk_window_present(window->gtk_window());
                       }
                     } catch (...) {
                       // A window that went away meanwhile is simply not raised.
                     }
                   }),
                   this);
  g_action_map_add_action(map, G_ACTION(bring_all.get()));
}

void GtkMenuService::remove_custom_actions() {
  GtkApplication* app = m_app.native();
  static const char* const no_accels[] = {nullptr};
  for (const auto& [id, action] : m_actions) {
    std::string detailed = "app." + std::string(g_action_get_name(G_ACTION(action.get())));
    gtk_application_set_accels_for_action(app, detailed.c_str(), no_accels);
    g_action_map_remove_action(G_ACTION_MAP(app), g_action_get_name(G_ACTION(action.get())));
  }
  m_actions.clear();
}

std::expected<void, std::string> GtkMenuService::install(const MenuBar& bar) {
  if (m_app.native() == nullptr) return std::unexpected(std::string("the application is not running"));

  // Check every custom item first: nothing is replaced by a bar that cannot be shown.
  std::vector<Pending> pending;
  std::set<std::string, std::less<>> ids;
  std::optional<AboutMetadata> about;
  for (const auto& submenu : bar.submenus) {
    for (const auto& entry : submenu.entries) {
      if (const auto* item = std::get_if<MenuItemSpec>(&entry)) {
        auto action = menu_action_name(item->id);
        if (!action) return std::unexpected(action.error());
        if (!ids.insert(item->id).second) {
          return std::unexpected("the menu item id \"" + item->id + "\" is used more than once");
        }
        std::optional<std::string> accel;
        if (item->accelerator) {
          auto translated = gtk_accelerator(*item->accelerator);
          if (!translated) return std::unexpected(translated.error());
          accel = *translated;
        }
        pending.push_back({item->id, *action, item->enabled, accel});
      } else if (const auto* standard = std::get_if<StandardMenuItemSpec>(&entry)) {
        if (standard->role == StandardMenuRole::about && standard->about) about = standard->about;
      }
    }
  }

  // The model: a separator ends one section and starts the next; GTK draws a line between sections.
  auto model = g_ptr<GMenu>::adopt(g_menu_new());
  std::vector<std::string> titles;
  std::size_t next = 0;
  for (const auto& submenu : bar.submenus) {
    auto menu = g_ptr<GMenu>::adopt(g_menu_new());
    auto section = g_ptr<GMenu>::adopt(g_menu_new());
    auto close_section = [&] {
      if (g_menu_model_get_n_items(G_MENU_MODEL(section.get())) > 0) {
        g_menu_append_section(menu.get(), nullptr, G_MENU_MODEL(section.get()));
      }
      section = g_ptr<GMenu>::adopt(g_menu_new());
    };
    for (const auto& entry : submenu.entries) {
      if (std::holds_alternative<MenuSeparator>(entry)) {
        close_section();
      } else if (std::holds_alternative<MenuItemSpec>(entry)) {
        const Pending& item = pending[next++];
        const auto& spec = std::get<MenuItemSpec>(entry);
        std::string detailed = "app." + item.action;
        auto menu_item = g_ptr<GMenuItem>::adopt(g_menu_item_new(spec.label.c_str(), detailed.c_str()));
        if (item.accel) g_menu_item_set_attribute(menu_item.get(), "accel", "s", item.accel->c_str());
        g_menu_append_item(section.get(), menu_item.get());
      } else {
        const auto& standard = std::get<StandardMenuItemSpec>(entry);
        const char* label = nullptr;
        const char* action = nullptr;
        const char* accel = nullptr;
        switch (standard.role) {
          case StandardMenuRole::about:
            label = standard.label ? standard.label->c_str() : "About";
            action = k_about_action;
            break;
          case StandardMenuRole::bring_all_to_front:
            label = "Bring All to Front";
            action = k_bring_all_action;
            break;
          case StandardMenuRole::hide:
          case StandardMenuRole::hide_others:
          case StandardMenuRole::show_all:
            // Hiding an application is not a thing on this desktop: these items are left out.
            break;
          default:
            for (const auto& edit : k_edit_commands) {
              if (edit.role == standard.role) {
                label = edit.label;
                action = edit.action;
                accel = edit.accel;
              }
            }
        }
        if (label == nullptr) continue;
        std::string detailed = std::string("app.") + action;
        auto menu_item = g_ptr<GMenuItem>::adopt(g_menu_item_new(label, detailed.c_str()));
        if (accel != nullptr) g_menu_item_set_attribute(menu_item.get(), "accel", "s", accel);
        g_menu_append_item(section.get(), menu_item.get());
      }
    }
    close_section();
    g_menu_append_submenu(model.get(), submenu.title.c_str(), G_MENU_MODEL(menu.get()));
    titles.push_back(submenu.title);
  }

  // Replace what was installed before: its actions, their key bindings and the registrations.
  add_standard_actions();
  remove_custom_actions();
  GtkApplication* app = m_app.native();
  for (const auto& item : pending) {
    auto action = g_ptr<GSimpleAction>::adopt(g_simple_action_new(item.action.c_str(), nullptr));
    g_simple_action_set_enabled(action.get(), item.enabled);
    g_signal_connect_data(action.get(), "activate", G_CALLBACK(&on_custom_activate), new Activation{&m_app, item.id},
                          +[](gpointer data, GClosure*) { delete static_cast<Activation*>(data); },
                          GConnectFlags{});
    g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action.get()));
    if (item.accel) set_accels(app, "app." + item.action, bound_keys(*item.accel));
    m_actions.emplace(item.id, std::move(action));
  }
  m_about = std::move(about);
  m_titles = std::move(titles);
  m_windows_menu.reset();
  m_help_menu.reset();
  m_bar = std::move(model);
  m_bar_height.reset();
  // Every GtkApplicationWindow shows the application's menu bar ("show-menubar" is on by default).
  gtk_application_set_menubar(app, G_MENU_MODEL(m_bar.get()));
  return {};
}

int GtkMenuService::bar_height() {
  if (!m_bar) return 0;
  if (!m_bar_height) {
    // A bar of the same model with the same theme has the height of the one a window shows; it is measured
    // once, unparented, and let go.
    GtkWidget* bar = gtk_popover_menu_bar_new_from_model(G_MENU_MODEL(m_bar.get()));
    g_object_ref_sink(bar);
    int minimum = 0;
    int natural = 0;
    gtk_widget_measure(bar, GTK_ORIENTATION_VERTICAL, -1, &minimum, &natural, nullptr, nullptr);
    g_object_unref(bar);
    m_bar_height = std::max(natural, 0);
  }
  return *m_bar_height;
}

// GTK keeps no Windows or Help menu of the application's; the registration only checks that the bar has
// the submenu, so the program learns of a title that does not match.
std::expected<void, std::string> GtkMenuService::set_windows_menu(std::string_view title) {
  if (std::find(m_titles.begin(), m_titles.end(), title) == m_titles.end()) {
    return std::unexpected("the installed menu bar has no submenu \"" + std::string(title) + "\"");
  }
  m_windows_menu = std::string(title);
  return {};
}

std::expected<void, std::string> GtkMenuService::set_help_menu(std::string_view title) {
  if (std::find(m_titles.begin(), m_titles.end(), title) == m_titles.end()) {
    return std::unexpected("the installed menu bar has no submenu \"" + std::string(title) + "\"");
  }
  m_help_menu = std::string(title);
  return {};
}

std::expected<MenuItemPtr, std::string> GtkMenuService::item(std::string_view id) const {
  auto it = m_actions.find(id);
  if (it == m_actions.end()) return std::unexpected("the installed menu bar has no item \"" + std::string(id) + "\"");
  return std::make_shared<GtkMenuItem>(m_app, it->first, it->second);
}

}  // namespace shell::gtk
