#include "main/startup.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>

#include "desktop_menu/actions.h"
#include "desktop_menu/menu.h"
#include "desktop_menu/menu_state.h"
#include "desktop_menu/updates.h"
#include "desktop_menu/window_events.h"
#include "main/commands.h"
#include "main/context.h"
#include "main/launcher.h"
#include "main/link.h"
#include "main/store.h"
#include "url/url.h"

namespace {

struct ThreadWork {
  const std::function<void()>* work;
  std::optional<std::string> failure;
};

void* thread_main(void* data) noexcept {
  auto* job = static_cast<ThreadWork*>(data);
  // Named so that a failure report or a debugger shows what the thread was for.
  pthread_setname_np(pthread_self(), "halvix-context");
  try {
    (*job->work)();
  } catch (const std::exception& failure) {
    job->failure = failure.what();
  } catch (...) {
    job->failure = "unknown failure";
  }
  if (job->failure) std::fprintf(stderr, "application context thread failed: %s\n", job->failure->c_str());
  return nullptr;
}

}  // namespace

std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_size, const std::function<void()>& work) {
  pthread_attr_t attributes;
  if (int code = pthread_attr_init(&attributes); code != 0) {
    return std::unexpected(std::string(k_thread_failed) + ": " + std::strerror(code));
  }
  ThreadWork job{&work, std::nullopt};
  pthread_t thread;
  int code = pthread_attr_setstacksize(&attributes, stack_size);
  if (code == 0) code = pthread_create(&thread, &attributes, &thread_main, &job);
  pthread_attr_destroy(&attributes);
  if (code != 0) return std::unexpected(std::string(k_thread_failed) + ": " + std::strerror(code));
  // The main thread does nothing else until the context exists.
  pthread_join(thread, nullptr);
  if (job.failure) return std::unexpected(*job.failure);
  return {};
}

int run_program(const shell::BuilderFactory& make_builder) {
  // 1-2. The context, on its own thread with a large stack, while the main thread waits.
  std::optional<std::expected<app_context::ApplicationContext, std::string>> built;
  auto ran = run_on_thread_with_stack(k_context_stack_size, [&built] {
    built = build_application_context();
    if (!*built) {
      std::fprintf(stderr, "application context thread failed: %s\n", built->error().c_str());
    }
  });
  if (!ran) {
    // A thread that could not be made is reported here; a failure on the thread was reported there.
    if (ran.error().starts_with(k_thread_failed)) {
      std::fprintf(stderr, "%s\n", ran.error().c_str());
      return k_exit_start_failure;
    }
    std::fprintf(stderr, "%s\n", std::string(k_context_failed).c_str());
    return k_exit_start_failure;
  }
  if (!built || !*built) {
    std::fprintf(stderr, "%s\n", std::string(k_context_failed).c_str());
    return k_exit_start_failure;
  }
  const app_context::ApplicationContext& context = **built;

  // 3-14. The builder, assembled with the update switch of the configuration's plugin settings.
  auto builder = make_builder();
  assemble_application(*builder, context.configuration.plugins);

  // 15. Run.
  auto outcome = builder->run(app_context::to_shell_context(context));
  if (!outcome) {
    std::fprintf(stderr, "%s: %s\n", std::string(k_could_not_start).c_str(), outcome.error().c_str());
    return k_exit_start_failure;
  }
  return *outcome;
}

bool update_service_wanted(const nlohmann::json& plugin_settings) {
  return plugin_settings.is_object() && plugin_settings.contains("updater");
}

std::shared_ptr<desktop_menu::MenuState> make_menu_state() {
  return std::make_shared<desktop_menu::MenuState>(desktop_menu::Program{
      .launcher_label = std::string(k_launcher_label),
      .launcher = &launcher,
      .notify = &notify,
      .check_caller = &check_caller,
  });
}

void assemble_application(shell::ApplicationBuilder& builder, const nlohmann::json& plugin_settings) {
  const bool updater = update_service_wanted(plugin_settings);
  // The desktop-link mailbox, empty.
  builder.manage(std::make_shared<Link>());
  // The menu's state: no zoom steps, an empty action queue, no update check running.
  builder.manage(make_menu_state());
  // Services.
  builder.add_single_instance(&on_second_instance);
  builder.add_desktop_links();
  builder.add_notifications();
  if (updater) builder.add_updater();
  // Handlers.
  builder.set_command_handler(&dispatch_command);
  builder.set_setup_hook(&setup_application);
  builder.add_window_event_listener(&desktop_menu::window_event);
  builder.add_menu_event_listener(&forward_menu_event);
}

std::expected<void, std::string> setup_application(shell::App& app) {
  // 1. The local data directory.
  auto dir = app.local_data_dir();
  if (!dir) return std::unexpected(dir.error());
  // 2. The store, or the message of its failed load; either way start-up goes on.
  StoreState state = [&]() -> StoreState {
    auto loaded = Store::load(*dir);
    if (!loaded) return std::unexpected(loaded.error());
    return std::shared_ptr<Store>(std::move(*loaded));
  }();
  app.manage(std::make_shared<StoreState>(std::move(state)));
  // 3. The menu bar, before any window exists; a menu that cannot be installed stops start-up.
  if (auto installed = desktop_menu::install(app); !installed) return installed;
  // 4. The launcher window; the handle is dropped, the shell keeps the window.
  if (auto window = launcher(app); !window) return std::unexpected(window.error());
  // Other copies' changes of the list reach the page from now on. Without a watch the page still sees
  // them at its next listing, so a file that cannot be watched does not stop start-up. The watch begins
  // after the launcher window, which keeps its browser data in the same folder and so has made it: a
  // folder that exists is watched at once, one that is missing only once it has been noticed.
  if (const auto store = app.state<StoreState>(); store && *store) (void)follow_institutions_file(app, **store);
  // 5. Links delivered while the program runs.
  app.on_open_urls(&handle_opened_urls);
  // 6. Links that started the program; a failed query is not reported.
  if (auto urls = app.launch_urls(); urls && *urls) {
    std::vector<url::Url> links;
    for (const std::string& text : **urls) {
      // The service hands over what the desktop gave it; a text that is no URL at all cannot be a link.
      if (auto parsed = url::Url::parse(text)) links.push_back(std::move(*parsed));
    }
    link(app, links);
  }
  // 7. The start-up update check, in the background: it speaks only if it installed something.
  desktop_menu::check_updates(app, desktop_menu::CheckMode::background);
  return {};
}

void on_second_instance(shell::App& app, std::vector<std::string>, std::string) { (void)launcher(app); }

void forward_menu_event(shell::App& app, const shell::MenuEvent& event) { desktop_menu::on_action(app, event.id); }
