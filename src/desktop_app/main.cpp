// Entry of the desktop program: profile, panic report, the display, one
// instance per data folder, start-up store, logging, managed state, the
// compiled-in context, the host and its windows, the setup step, then the
// event loop until the tray's Quit (or, without a tray host, the main window's close).

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "auto_sync/auto_sync.hpp"
#include "command_handlers/app_state.hpp"
#include "core/assets/export_record.hpp"
#include "core/assets/work_files.hpp"
#include "core/store.hpp"
#include "desktop_app/app_state_setup.hpp"
#include "desktop_app/context_thread.hpp"
#include "desktop_app/dispatch.hpp"
#include "desktop_app/platform/desktop_services.hpp"
#include "desktop_app/setup.hpp"
#include "desktop_app/startup_failure.hpp"
#include "desktop_shell/tray/tray.hpp"
#include "desktop_shell/tray/tray_host.hpp"
#include "diagnostics/core_dumps.hpp"
#include "diagnostics/log_setup.hpp"
#include "diagnostics/panic.hpp"
#include "diagnostics/renderer_log.hpp"
#include "host/asset_scope.hpp"
#include "host/gtk/gtk_host.hpp"
#include "host/gtk/single_instance.hpp"
#include "profile/data_folder_lock.hpp"
#include "profile/profile.hpp"
#include "quick_capture/quick_capture.hpp"
#include "support/allocator.hpp"
#include "support/http.hpp"
#include "support/log.hpp"
#include "support/paths.hpp"
#include "sync/services/run_coordinator.hpp"
#include "updates/app_updates.hpp"
#include "web_config/generated_context.hpp"

#include "quenvale/build_info.hpp"

namespace {

using namespace quenvale;

// Set by run(); main() ends the process with it.
int g_exit_status = 0;

std::filesystem::path data_root_of(const std::optional<std::filesystem::path>& database_path) {
  if (!database_path || !database_path->has_parent_path()) return ".";
  return database_path->parent_path();
}

// What this process holds while it runs on a store.
struct HeldStore {
  profile::DataFolderLock folder;
  profile::StoreFileLock file;
};

// How a start stands towards the program that may already run on its store.
struct Taken {
  // Set when this process may run on the store.
  std::optional<HeldStore> held;
  // Set when the start is refused: one plain line of why.
  std::optional<std::string> refusal;
};

// Takes the store's locks, or asks the program holding them to show its
// main window (neither set: it was shown), or says why this start is refused.
// An error is a failure to lock at all (a read-only or missing folder).
support::Result<Taken> take_store(const std::filesystem::path& data_folder, const std::filesystem::path& database,
                                  host::InstanceWindow window) {
  using namespace std::chrono_literals;
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    QV_TRY(auto folder, profile::DataFolderLock::try_take(data_folder, database));
    if (folder) {
      QV_TRY(auto file, profile::StoreFileLock::try_take(database));
      if (file) return Taken{HeldStore{std::move(*folder), std::move(*file)}, std::nullopt};
      // Another name of a store that runs (a link, or a folder whose lock
      // file was removed): the folder's lock goes with this start.
    } else if (const auto holder = profile::DataFolderLock::holder_database(data_folder);
               holder && *holder != profile::DataFolderLock::comparable(database)) {
      // Attachments and web data live beside the database: two databases cannot share a folder.
      return Taken{std::nullopt,
                   fmt::format("another Quenvale uses this data folder: {} is open there; {} needs a data folder of "
                               "its own",
                               support::paths::display(*holder), support::paths::display(database))};
    }
    const auto now = std::chrono::steady_clock::now();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(started + 10s - now);
    // The holder makes the database file right after it takes the folder's lock.
    const auto identity = profile::StoreFileLock::identity_of(database);
    support::Status shown = support::make_error("its database file is not made yet");
    if (identity) {
      shown = host::ask_instance_to_show(host::instance_bus_name(*identity), std::max(left, 1ms), window);
    }
    if (shown.ok()) return Taken{};
    // Asked again while the holder may be a program ending into its restart,
    // or one that has no window yet; without a bus, only that wait is left.
    const bool no_bus = shown.error().kind() == support::ErrorKind::unreachable;
    if (std::chrono::steady_clock::now() >= started + (no_bus ? 2s : 10s)) {
      const bool no_window = shown.error().kind() == support::ErrorKind::unavailable;
      return Taken{std::nullopt, fmt::format("{}: {}",
                                             no_window ? "Quenvale is already starting, or showing why it could not "
                                                         "start"
                                                       : "Quenvale is already running but not answering",
                                             shown.error().full())};
    }
    std::this_thread::sleep_for(50ms);
  }
}

// A clean-up, a sync client or a restored folder may remove or replace the
// folder's lock file; the database file's lock still guards the store, and
// the folder's lock is put back for a later start to read. Only this thread
// touches the lock from here on.
void watch_lock_file(profile::DataFolderLock& lock) {
  std::thread([&lock] {
    diagnostics::run_guarded([&lock] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(5));
        if (lock.in_place()) continue;
        auto taken = lock.take_again();
        if (!taken.ok()) {
          support::log::warn(support::log::target::kStartup, "the data folder's lock file was removed or replaced: {}",
                             taken.error().full());
        } else if (*taken) {
          support::log::warn(support::log::target::kStartup,
                             "the data folder's lock file was removed or replaced; it is held again");
        } else {
          support::log::warn(support::log::target::kStartup,
                             "the data folder's lock file was replaced by one another process holds; the database "
                             "file's lock still keeps it from running on this store");
        }
      }
    });
  }).detach();
}

// A fatal start-up step. A start from a menu has no terminal: the failure is
// also shown in a dialog when a display can be opened.
// A start the program refuses itself (another copy runs, or hangs): an
// ordinary exit with one plain line and the dialog, not a failure report.
void refuse_start(const std::vector<std::string>& arguments, const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  host::GtkHost::show_startup_failure(arguments, why);
  g_exit_status = 1;
}

[[noreturn]] void stop_starting(const std::vector<std::string>& arguments, std::string_view context,
                                const support::Error& error,
                                std::source_location where = std::source_location::current()) {
  diagnostics::fatal(
      context, error, [&arguments](const std::string& text) { host::GtkHost::show_startup_failure(arguments, text); },
      where);
}

// The store could not be locked or opened: the report keeps the chain, the
// dialog says in plain words what is wrong and what to do, the chain after.
[[noreturn]] void stop_on_store(const std::vector<std::string>& arguments, const std::filesystem::path& database,
                                std::string_view context, const support::Error& error,
                                std::source_location where = std::source_location::current()) {
  const support::Error failed = context.empty() ? error : error.context(std::string(context));
  const std::string text = desktop_app::store_failure_text(database, failed);
  diagnostics::fatal(
      context, error, [&](const std::string&) { host::GtkHost::show_startup_failure(arguments, text); }, where);
}

constexpr std::string_view kHelp =
    "Usage: quenvale-desktop [--quick-capture]\n"
    "Quenvale, an inbox for quick capture. A second start shows the running Quenvale.\n"
    "\n"
    "  --quick-capture  show Quick Capture (in the running Quenvale, or in one started for it);\n"
    "                   a command for the desktop's keyboard settings where a program cannot grab keys\n"
    "  --version        print the version and exit\n"
    "  --help           print this help and exit\n"
    "\n"
    "Environment: QUENVALE_PROFILE names another profile, QUENVALE_DB another database file,\n"
    "QUENVALE_LOG_LEVEL the log's level.\n";

bool has_argument(const std::vector<std::string>& arguments, std::string_view wanted) {
  return std::find(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end(), wanted) != arguments.end();
}

void say_shown(host::InstanceWindow window) {
  fmt::print("Quenvale is already running for this profile; {} was shown\n",
             window == host::InstanceWindow::quick_capture ? "Quick Capture" : "its main window");
}

// --help and --version are answered on the terminal, before a display or any
// file is needed; true when one was.
bool answered_on_terminal(const std::vector<std::string>& arguments) {
  if (has_argument(arguments, "--help")) {
    fmt::print("{}", kHelp);
    return true;
  }
  if (has_argument(arguments, "--version")) {
    fmt::print("quenvale-desktop {}\n", build::kVersion);
    return true;
  }
  return false;
}

// This start's claim on its store, or that it ends (another program runs
// on the store, or refused it).
struct StoreClaim {
  bool ends = false;
  // Lives until the process ends: SQLite's locks on the file last only as
  // long as every descriptor of it stays open.
  HeldStore* held = nullptr;
  std::unique_ptr<host::InstanceName> instance;
  // Why a later start cannot be shown this program's window.
  std::optional<support::Error> no_instance_name;
};

// One program per data folder: a second start shows the running one's main
// window and ends before it writes anything, or, when the running one does
// not answer, says so and ends all the same.
StoreClaim claim_store(const std::vector<std::string>& arguments, const std::filesystem::path& database,
                       host::InstanceWindow asked_for) {
  StoreClaim claim;
  auto taken = take_store(data_root_of(database), database, asked_for);
  if (!taken.ok()) stop_on_store(arguments, database, "", taken.error());
  claim.ends = true;
  if (taken->refusal) {
    refuse_start(arguments, *taken->refusal);
    return claim;
  }
  if (!taken->held) {
    say_shown(asked_for);
    g_exit_status = 0;
    return claim;
  }
  claim.held = std::make_unique<HeldStore>(std::move(*taken->held)).release();
  const auto bus_name = host::instance_bus_name(claim.held->file.identity());
  auto named = host::own_instance_name(bus_name);
  if (named.ok()) {
    claim.instance = std::move(named).value();
  } else if (named.error().kind() == support::ErrorKind::locked) {
    // A live process answers for this store although the locks were free
    // to take: it is shown, and this start ends rather than run beside it.
    if (auto shown = host::ask_instance_to_show(bus_name, std::chrono::seconds(10), asked_for); !shown.ok()) {
      refuse_start(arguments, "Quenvale is already running but not answering: " + shown.error().full());
      return claim;
    }
    say_shown(asked_for);
    g_exit_status = 0;
    return claim;
  } else {
    claim.no_instance_name = named.error();
  }
  claim.ends = false;
  return claim;
}

host::GtkHostOptions host_options(const std::vector<std::string>& arguments,
                                  const web_config::ApplicationContext& app_context,
                                  const std::filesystem::path& data_root) {
  host::GtkHostOptions options;
  options.asset_roots = host::asset_roots_for_data_root(data_root);
  options.webview_data_dir = data_root / "webview";
  options.arguments = arguments;
  options.app_name = app_context.product_name;
  options.app_version = app_context.version;
  const auto icon = desktop_shell::tray::tray_icon_png();
  options.window_icon_png.assign(icon.begin(), icon.end());
  for (const auto& argument : arguments) {
    if (argument == "--automation") options.automation = true;
  }
  options.argument_cap = desktop_app::max_args_bytes_of;
  return options;
}

// The update service, after what an earlier run left unfinished (a download
// beside the program, an export where it wrote) is removed.
std::shared_ptr<app_updates::UpdateService> make_update_service(
    [[maybe_unused]] const std::vector<std::string>& arguments, const web_config::ApplicationContext& app_context,
    [[maybe_unused]] bool automation, const std::filesystem::path& data_root) {
  updates::UpdaterSettings updater;
  updater.pubkey = app_context.updater.pubkey;
  updater.current_version = app_context.version;
  std::error_code no_program_file;
  // Read now: after an installation renames over it, this link names the old file.
  updater.program_file = std::filesystem::read_symlink("/proc/self/exe", no_program_file);
  updates::remove_leftover_downloads(updater.program_file);
  core::assets::export_record::remove_dead(data_root);
  std::string update_base_url(updates::kUpdateBaseUrl);
#ifdef QUENVALE_AUTOMATION
  // Test builds only: end-to-end runs keep the updater on this machine (the
  // page's daily check included) and may give it a test key.
  constexpr std::string_view kUpdateBaseArgument = "--automation-update-base-url=";
  constexpr std::string_view kUpdateKeyArgument = "--automation-update-pubkey=";
  if (automation) {
    update_base_url = "http://127.0.0.1:9";
    updater.allow_loopback_http = true;
    for (const auto& argument : arguments) {
      if (argument.starts_with(kUpdateBaseArgument)) update_base_url = argument.substr(kUpdateBaseArgument.size());
      if (argument.starts_with(kUpdateKeyArgument)) updater.pubkey = argument.substr(kUpdateKeyArgument.size());
    }
  }
#endif
  return std::make_shared<app_updates::UpdateService>(update_base_url, std::move(updater));
}

// A folder lock that holds no database path is logged; when the disk is full
// the main window says what still works.
void notice_unwritten_lock(host::GtkHost& host, const HeldStore* held, const std::filesystem::path& data_root) {
  if (held == nullptr || !held->folder.unwritten()) return;
  const support::Error& unwritten = *held->folder.unwritten();
  support::log::warn(support::log::target::kStartup, "the data folder's lock holds no database path: {}",
                     unwritten.full());
  if (desktop_app::store_trouble_of(unwritten, data_root) != desktop_app::StoreTrouble::disk_full) return;
  const std::string notice = fmt::format(
      "The disk that holds Quenvale's data folder is full ({}). Your items can be read and exported to another "
      "disk; new captures and changes cannot be saved until space is freed.",
      support::paths::display(data_root));
  if (auto noticed = host.show_notice(host::kMainWindow, notice); !noticed.ok()) {
    support::log::error(support::log::target::kWindow, "show the full disk notice: {}", noticed.error().full());
  }
}

// Hidden to a tray that is gone, the main window would have no way back.
void show_main_window_when_tray_goes(
    host::GtkHost& host, desktop_shell::tray::TrayHostWatch& tray_host,
    const std::shared_ptr<desktop_shell::tray::actions::AppTrayMenuActions>& tray_actions) {
  tray_host.on_change([&host, tray_actions](bool present) {
    if (present) return;
    if (auto visible = host.window_visible(host::kMainWindow); !visible.ok() || *visible) return;
    support::log::info(support::log::target::kWindow, "tray host gone: the hidden main window is shown again");
    if (auto shown = tray_actions->show_main_window(); !shown.ok()) {
      support::log::error(support::log::target::kWindow, "show the main window without a tray host: {}",
                          shown.error().full());
    }
  });
}

desktop_app::SetupFacilities setup_facilities(
    host::GtkHost& host, desktop_shell::tray::TrayFacility* tray, const profile::ProfileName& profile,
    std::shared_ptr<desktop_shell::tray::actions::AppTrayMenuActions> tray_actions,
    const std::shared_ptr<desktop_app::SessionDesktopServices>& desktop,
    std::shared_ptr<shortcut_diagnostics::types::ShortcutBindingState> binding, core::StoreHandle store,
    std::shared_ptr<sync::services::SyncRunCoordinator> runs) {
  desktop_app::SetupFacilities facilities;
  facilities.create_tray = [tray, &profile, tray_actions = std::move(tray_actions)] {
    return desktop_shell::tray::setup_tray(*tray, profile, tray_actions);
  };
  facilities.register_quick_capture_shortcut = [desktop] { return desktop->register_quick_capture_shortcut(); };
  facilities.set_trigger_description = [binding = std::move(binding)](std::optional<std::string> description) {
    binding->set_trigger_description(std::move(description));
  };
  facilities.start_auto_sync = [&host, store = std::move(store),
                                runs = std::move(runs)](desktop_app::AutoSyncReceiver receiver) {
    std::thread([&host, store, runs, receiver = std::move(receiver)]() mutable {
      diagnostics::run_guarded([&] { auto_sync::run_auto_sync_loop(host, std::move(receiver), store, runs); });
    }).detach();
  };
  return facilities;
}

// A later start on this store shows the main window, or Quick Capture.
void answer_later_starts(host::InstanceName& instance,
                         std::shared_ptr<desktop_shell::tray::actions::AppTrayMenuActions> tray_actions,
                         std::function<void()> show_quick_capture) {
  instance.on_activate([tray_actions = std::move(tray_actions)] {
    if (auto shown = tray_actions->show_main_window(); !shown.ok()) {
      support::log::error(support::log::target::kWindow, "show the main window for another start: {}",
                          shown.error().full());
    }
  });
  instance.on_quick_capture(std::move(show_quick_capture));
}

// The attachment and thumbnail clean-ups of this long-lived store; every other
// opening in the program leaves them to it. A damaged file is told in the main window.
void start_housekeeping(host::GtkHost& host, core::QuenvaleStore& store) {
  core::QuenvaleStore::HousekeepingHooks hooks;
  hooks.on_damaged = [&host](std::string_view notice) {
    // Queued, never waited for: the main thread may be ending the store.
    host.run_on_main([&host, text = std::string(notice)] {
      const host::Host::NoticeButton restore{"Open Settings, Backups", "quenvale://open-settings",
                                             R"({"panel":"backups"})"};
      if (auto shown = host.show_notice_with_button(host::kMainWindow, text, restore); !shown.ok()) {
        support::log::error(support::log::target::kWindow, "show the damaged database notice: {}",
                            shown.error().full());
      }
    });
  };
  store.start_background_housekeeping(std::move(hooks));
  store.keep_insights_current();
}

void run(const std::vector<std::string>& arguments) {
  if (answered_on_terminal(arguments)) return;
  const auto asked_for =
      has_argument(arguments, "--quick-capture") ? host::InstanceWindow::quick_capture : host::InstanceWindow::main;
  const auto stop = [&arguments](std::string_view context, const support::Error& error,
                                 std::source_location where = std::source_location::current()) {
    stop_starting(arguments, context, error, where);
  };

  auto resolved = profile::runtime_profile_from_env();
  if (!resolved.ok()) stop("resolve quenvale runtime profile", resolved.error());
  const profile::ProfileName profile = std::move(resolved).value();

  std::call_once(diagnostics::PANIC_HOOK, [&] { diagnostics::install_panic_hook(profile.as_str(), build::kVersion); });

  // Without a display the program cannot start: find that out before the
  // log folder, the data folder or the database is made.
  if (auto display = host::GtkHost::open_display(arguments); !display.ok()) {
    diagnostics::fatal("error while running Quenvale", display.error());
  }

  // Resolved once: every part of the program works on the one store opened at it.
  const auto database = profile::runtime_db_path_from_env();
  StoreClaim claim;
  if (database.ok()) {
    claim = claim_store(arguments, database.value(), asked_for);
    if (claim.ends) return;
  }

  // Logging comes before the store so its opening warnings reach the log file.
  support::log::configure(diagnostics::desktop_log_config());
  if (claim.no_instance_name) {
    support::log::warn(support::log::target::kStartup,
                       "a later start cannot show this program's window; the data folder's lock still keeps it "
                       "from running beside it: {}",
                       claim.no_instance_name->full());
  }

  if (!database.ok()) stop("open quenvale local database", database.error());
  auto opened = core::QuenvaleStore::open_at(database.value());
  if (!opened.ok()) stop_on_store(arguments, database.value(), "open quenvale local database", opened.error());
  core::StoreHandle store = std::move(opened).value();

  auto app_state = desktop_app::make_app_state(store);
  auto binding = std::make_shared<shortcut_diagnostics::types::ShortcutBindingState>();

  auto context = desktop_app::build_context_on_thread(web_config::create_generated_context);
  if (!context.ok()) diagnostics::panic(context.error().full());
  const web_config::ApplicationContext app_context = std::move(context).value();

  const auto data_root = data_root_of(store->database_path());
  host::GtkHostOptions options = host_options(arguments, app_context, data_root);
  // Without a folder for them, a page sends its drafts inside its capture.
  auto staging = desktop_app::DraftStaging::open(data_root);
  if (staging.ok()) {
    options.staged_drafts = staging->drafts();
    app_state->staged_drafts = staging->drafts();
  } else {
    support::log::warn(support::log::target::kStartup, "attachment drafts are not staged: {}", staging.error().full());
  }
  auto created = host::GtkHost::create(options);
  if (!created.ok()) stop("error while running Quenvale", created.error());
  // Lives until the process ends: detached threads may still reach it.
  host::GtkHost& host = *created.value().release();

  auto desktop = std::make_shared<desktop_app::SessionDesktopServices>(
      host, desktop_shortcuts::make_x11_global_shortcuts(), binding);
  auto update_service = make_update_service(arguments, app_context, options.automation, data_root);

  // Lives until the process ends, like the host.
  desktop_shell::tray::TrayHostWatch& tray_host = *desktop_shell::tray::watch_tray_host().release();
  host.set_close_request_handler([&host, &tray_host](const std::string& label) {
    return desktop_app::handle_close_request(host, label, tray_host.present());
  });
  auto dispatch = std::make_shared<const desktop_app::DispatchContext>(desktop_app::DispatchContext{
      host, desktop_app::ManagedState{app_state, desktop, update_service}, desktop_app::make_read_lane()});
  host.set_command_handler(desktop_app::make_command_handler(dispatch));

  for (const auto& window : app_context.windows) {
    auto shown = host.create_window(window);
    if (!shown.ok()) stop("error while running Quenvale", shown.error());
  }
  notice_unwritten_lock(host, claim.held, data_root);

  auto tray = desktop_shell::tray::make_ayatana_tray_facility().release();
  auto tray_actions =
      std::make_shared<desktop_shell::tray::actions::AppTrayMenuActions>(host, desktop->show_quick_capture());
  show_main_window_when_tray_goes(host, tray_host, tray_actions);
  const auto show_quick_capture = [desktop] {
    if (auto shown = desktop->show_quick_capture()(); !shown.ok()) {
      support::log::error(support::log::target::kWindow, "show Quick Capture for a start that asked for it: {}",
                          shown.error().full());
    }
  };

  if (claim.held != nullptr) watch_lock_file(claim.held->folder);

  desktop_app::SetupContext setup{profile, app_context.product_name, app_context.identifier};
  auto set_up = desktop_app::setup_desktop_app(
      host, setup, setup_facilities(host, tray, profile, tray_actions, desktop, binding, store, app_state->sync_runs));
  // The setup step's error already begins with its step's fatal text.
  if (!set_up.ok()) stop("", set_up.error());
  // Only now are both windows there for another start to be shown.
  if (claim.instance) answer_later_starts(*claim.instance, tray_actions, show_quick_capture);
  if (asked_for == host::InstanceWindow::quick_capture) show_quick_capture();

  // Once the windows are up.
  start_housekeeping(host, *store);
  g_exit_status = host.run();
  // Changes made just before the end still go out, within a few seconds.
  auto_sync::run_last_sync(store, app_state->sync_runs);
  // A download or a backup export still running ends with the program: nothing of it stays.
  update_service->updater.discard_downloads();
  core::assets::export_record::remove_own(data_root);
}

}  // namespace

int main(int argc, char** argv) {
#ifdef NDEBUG
  // The program holds Cloud Sync tokens: no core file may carry them. Debug
  // builds keep core files for their developers.
  if (auto guarded = diagnostics::keep_secrets_out_of_core_files(); !guarded.ok()) {
    std::fprintf(stderr, "%s\n", guarded.error().full().c_str());
  }
#endif
  support::prepare_allocator();
  // A closed stdout or peer socket must not end the program silently.
  std::signal(SIGPIPE, SIG_IGN);
  // libcurl's global set-up is not thread-safe: once, before any thread starts.
  if (auto curl = support::http::global_init(); !curl.ok()) {
    std::fprintf(stderr, "%s\n", curl.error().full().c_str());
    return 1;
  }
  // Before any SQLite call and before other threads start. Without it SQLite
  // keeps its own choice of folder.
  const auto sqlite_temp = core::assets::work_files::SqliteTempFolder::claim_for_process();
  if (!sqlite_temp.ok()) std::fprintf(stderr, "%s\n", sqlite_temp.error().full().c_str());
  std::vector<std::string> arguments(argv, argv + argc);
  const bool completed = diagnostics::run_guarded([&] { run(arguments); });
  support::log::flush();
  // Ended without exit handlers: the folder goes here.
  if (sqlite_temp.ok()) {
    std::error_code ec;
    std::filesystem::remove_all(*sqlite_temp, ec);
  }
  // Detached threads (automatic sync, resize workers, the task pool) may
  // still run: end without static destructors under them.
  std::_Exit(completed ? g_exit_status : 101);
}
