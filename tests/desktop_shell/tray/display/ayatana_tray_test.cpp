// Runs under Xvfb inside a private D-Bus session: the real indicator, its
// exported menu clicked through D-Bus as a tray host would.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <regex>
#include <thread>

#include "desktop_shell/tray/tray.hpp"

#include <gtk/gtk.h>

namespace quenvale::desktop_shell::tray {
namespace {

// Notes which action a click reached. Calls arrive while the test thread turns the main loop, and
// the same thread reads the list, so no lock is needed. Quitting is just recorded, and the test
// goes on.
class RecordingActions final : public actions::TrayMenuActions {
 public:
  Status show_main_window() override {
    calls.emplace_back("main");
    return {};
  }
  Status show_quick_capture() override {
    calls.emplace_back("quick");
    return {};
  }
  void quit() override { calls.emplace_back("quit"); }
  std::vector<std::string> calls;
};

// Returns what the command wrote to standard output, or an empty text if it could not be started.
// The exit status is not reported; callers that want error messages add 2>&1 to the command.
std::string run_in_background(const std::string& command) {
  // The tool waits for an answer that this thread's main loop has to give, so reading its output
  // here would block both. The command is copied into the task.
  auto output = std::async(std::launch::async, [command] {
    std::string text;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return text;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    pclose(pipe);
    return text;
  });
  // The menu is served by this thread's main loop: keep it turning while the tool runs.
  while (output.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    // FALSE makes an iteration return at once when nothing is pending, so the inner loop drains
    // the waiting events and then goes back to look at the output.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  return output.get();
}

TEST(AyatanaTray, BuildsTheIndicatorAndItsMenuAnswersClicks) {
  // The process id keeps runs side by side out of each other's folder.
  const auto runtime = std::filesystem::temp_directory_path() / ("quenvale-tray-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  // Set before the tray is built, because its icon file is expected below this folder.
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  // The icon theme without this machine's folders: whether or not the program
  // is installed here, its icon is not found, and the built-in one is shown.
  const std::string no_icons = (runtime / "icons").string();
  const gchar* search_path[] = {no_icons.c_str()};
  // Replaces the whole search path with a folder that was not created, where prepending would
  // leave the machine's own folders in use.
  gtk_icon_theme_set_search_path(gtk_icon_theme_get_default(), search_path, 1);

  auto facility = make_ayatana_tray_facility();
  auto actions = std::make_shared<RecordingActions>();
  auto built = setup_tray(*facility, profile::ProfileName::parse("work").value(), actions);
  ASSERT_TRUE(built.ok()) << built.error().full();

  const auto icon_file = runtime / "quenvale" / "quenvale-tray-work.png";
  std::ifstream in(icon_file, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being read as a function
  // declaration.
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto icon = support::image::decode_png(bytes);
  ASSERT_TRUE(icon.ok()) << icon_file;
  EXPECT_EQ(icon->width, 256u);

  // Gives the process-wide shared session connection. Its unique name lets the tool address this
  // very process without a well-known bus name.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  // Ends in the object path with no trailing space, so that adding "/Menu" below addresses the
  // menu object and adding " --method" the indicator itself.
  const std::string call = std::string("gdbus call --session --dest ") + g_dbus_connection_get_unique_name(bus) +
                           " --object-path /org/ayatana/NotificationItem/quenvale_tray_work";
  // Gives back this test's reference; the unique name has already been copied into the command.
  g_object_unref(bus);

  // The indicator exports its object once its own asynchronous bus set-up has run on this
  // thread's main loop, which can be after setup_tray returns: ask until it answers.
  std::string id;
  // At most 100 tries with 50 ms between them, so about 5 seconds of sleeping plus the time the
  // tool takes. The main loop turns inside run_in_background, not during the sleep.
  for (int attempt = 0; attempt < 100 && id.find("'quenvale-tray-work'") == std::string::npos; ++attempt) {
    if (attempt != 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    id = run_in_background(call + " --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Id 2>&1");
  }
  EXPECT_NE(id.find("'quenvale-tray-work'"), std::string::npos) << id;
  const std::string label = run_in_background(call +
                                              " --method org.freedesktop.DBus.Properties.Get"
                                              " org.kde.StatusNotifierItem XAyatanaLabel");
  EXPECT_NE(label.find("'work'"), std::string::npos) << label;
  const std::string icon_name =
      run_in_background(call + " --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem IconName");
  EXPECT_NE(icon_name.find("'quenvale-tray-work'"), std::string::npos) << icon_name;

  // Asks for the tree from the root item 0, down to 10 levels, with an empty name list that stands
  // for all properties.
  const std::string layout =
      run_in_background(call + "/Menu --method com.canonical.dbusmenu.GetLayout 0 10 '@as []' 2>&1");
  std::map<std::string, std::string> item_by_label;
  // Captures an item's number and its label; [^}]* keeps the match within one item's properties.
  // From "(4, {'label': <'Quit Quenvale'>" the map gets "Quit Quenvale" with "4". An item without
  // a label, such as a separator, is not matched, hence the separate check for it.
  const std::regex item(R"(\((\d+), \{[^}]*'label': <'([^']*)'>)");
  for (auto it = std::sregex_iterator(layout.begin(), layout.end(), item); it != std::sregex_iterator(); ++it)
    item_by_label[(*it)[2]] = (*it)[1];
  ASSERT_EQ(item_by_label.size(), 3u) << layout;
  EXPECT_NE(layout.find("'separator'"), std::string::npos) << layout;

  const std::vector<std::pair<std::string, std::string>> clicks = {
      {"Open Quenvale", "main"}, {"Quick Capture", "quick"}, {"Quit Quenvale", "quit"}};
  for (const auto& [text, action] : clicks) {
    // Checked first because operator[] would add a missing label with an empty number and send a
    // broken command.
    ASSERT_TRUE(item_by_label.contains(text)) << layout;
    actions->calls.clear();
    // The arguments are the item's number, the event name, an unused data value and a timestamp of
    // 0. The tool's output is dropped; the effect is read from the recorded actions.
    run_in_background(call + "/Menu --method com.canonical.dbusmenu.Event " + item_by_label[text] + " clicked '<0>' 0");
    // The click may be handled after the tool has returned, so the main loop is kept turning until
    // an action is recorded or 20 seconds have passed.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (actions->calls.empty() && std::chrono::steady_clock::now() < give_up) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Compares the whole list, so a second call or a wrong action fails as well.
    EXPECT_EQ(actions->calls, std::vector<std::string>{action}) << text;
  }
  std::filesystem::remove_all(runtime);
}

// Installed, the program's icon is in the icon theme: the tray names it, and
// the tray host finds it in its own theme; no icon file is written.
TEST(AyatanaTray, NamesTheInstalledIconWhenTheThemeHasIt) {
  const auto runtime = std::filesystem::temp_directory_path() / ("quenvale-tray-installed-" + std::to_string(getpid()));
  const auto icons = runtime / "icons";
  std::filesystem::create_directories(icons);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  {
    // Stores the built-in picture under the name the theme lookup uses. The block closes the
    // stream, so the file is complete before the theme is searched.
    const auto png = tray_icon_png();
    std::ofstream out(icons / "com.quenvale.desktop.png", std::ios::binary);
    out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  }
  // Put in front of the existing folders, so this copy is found before any other of the same name.
  gtk_icon_theme_prepend_search_path(gtk_icon_theme_get_default(), icons.c_str());

  auto facility = make_ayatana_tray_facility();
  auto built = setup_tray(*facility, profile::ProfileName::parse("home").value(), std::make_shared<RecordingActions>());
  ASSERT_TRUE(built.ok()) << built.error().full();
  // The counterpart of the file check in the test above: with the icon in the theme, nothing is
  // written to the runtime folder.
  EXPECT_FALSE(std::filesystem::exists(runtime / "quenvale" / "quenvale-tray-home.png"));

  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  // This command already holds the method and the interface and ends in a space, so that a
  // property name can be added directly.
  const std::string call = std::string("gdbus call --session --dest ") + g_dbus_connection_get_unique_name(bus) +
                           " --object-path /org/ayatana/NotificationItem/quenvale_tray_home"
                           " --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem ";
  g_object_unref(bus);
  std::string icon_name;
  // Polls the icon name itself, since the object may not be exported yet when setup_tray returns.
  for (int attempt = 0; attempt < 100 && icon_name.find("'com.quenvale.desktop'") == std::string::npos; ++attempt) {
    if (attempt != 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    icon_name = run_in_background(call + "IconName 2>&1");
  }
  EXPECT_NE(icon_name.find("'com.quenvale.desktop'"), std::string::npos) << icon_name;
  const std::string theme_path = run_in_background(call + "IconThemePath 2>&1");
  EXPECT_NE(theme_path.find("<''>"), std::string::npos) << theme_path;
  std::filesystem::remove_all(runtime);
}

}  // namespace
}  // namespace quenvale::desktop_shell::tray
