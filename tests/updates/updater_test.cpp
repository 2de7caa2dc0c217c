/*
 * Runs the updater against a loopback host with real minisign signatures, from the check through
 * download and verification to replacing the program and restarting. A test first adjusts
 * settings_ and the host's replies, then calls service(); check_for_update leaves what it finds in
 * that service's pending slot, and install_update takes it from there, so both calls need the same
 * service object. Refusals are judged by the error text, the bytes of the installed program and
 * the files left beside it. Steps that would replace or restrict the test process itself run in a
 * forked child.
 */
#include "updates/updater.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "support/base64.hpp"
#include "update_fixture.hpp"
#include "updates/app_updates.hpp"

namespace quenvale::updates::testing {
namespace {

namespace fs = std::filesystem;

// Keys, packages and the program live in separate folders. The program's folder thus holds nothing
// but the program, its marker and what the updater itself creates, which is what leftovers()
// relies on.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder_.path() / "keys");
    fs::create_directories(folder_.path() / "packages");
    fs::create_directories(bin_);
    key_ = std::make_unique<MinisignKey>(folder_.path() / "keys");
    write_file(program_, marker_program("old"));
    // A file made by write_file has no execute bit, and an installed program has one.
    fs::permissions(program_, fs::perms(0755));
    settings_.pubkey = key_->setting();
    settings_.current_version = "0.3.0";
    settings_.program_file = program_;
    settings_.allow_loopback_http = true;
  }

  // Puts a signed package and the stable manifest naming it on the host; the
  // signature text is handed to `edit` before it goes into the manifest.
  std::string publish(const std::string& version, const std::string& package, const std::string& comment,
                      bool legacy = false, const std::function<void(std::string&)>& edit = {}) {
    // The file name depends on the version alone, so publishing the same version again overwrites
    // the package and its signature file.
    const auto file = folder_.path() / "packages" / ("quenvale-" + version);
    write_file(file, package);
    std::string signature = key_->sign(file, comment, legacy);
    // Runs after signing, so the package on the host stays genuine and only the signature text in
    // the manifest is altered.
    if (edit) edit(signature);
    host_.put("/pkg/" + version, {200, package, "application/octet-stream"});
    // The extra text is inserted right after the opening brace and manifest_json adds the comma,
    // so it must be a list of members without one at the end.
    host_.put("/stable/latest.json", {200, manifest_json(version, host_.origin() + "/pkg/" + version, signature,
                                                         R"("notes":"Fixes","pub_date":"2026-03-01T09:05:00Z")")});
    return signature;
  }

  // Each call gives a service with an empty pending slot. Changes to settings_ belong before the
  // call; the tests that alter a limit or the key do so first.
  app_updates::UpdateService service() { return app_updates::UpdateService(host_.origin(), settings_); }

  // Files in the program's folder besides the program and its marker.
  std::vector<std::string> leftovers() {
    // The directory iterator also returns names that begin with a dot, so the updater's hidden
    // download files are counted.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(bin_)) {
      const auto name = e.path().filename().string();
      if (name != "quenvale-desktop" && name != "marker") names.push_back(name);
    }
    return names;
  }

  test_support::TempDir folder_;
  // bin_ is built from folder_ and program_ from bin_, so the three have to keep this order.
  fs::path bin_ = folder_.path() / "bin";
  fs::path program_ = bin_ / "quenvale-desktop";
  std::unique_ptr<MinisignKey> key_;
  UpdateHost host_;
  UpdaterSettings settings_;
};

TEST_F(UpdaterTest, CheckAnswersPerManifest) {
  const std::string pkg = R"("platforms":{"linux-x86_64":{"url":"URL","signature":"s"}})";
  struct Case {
    const char* name;
    UpdateHost::Reply manifest;
    const char* version;  // found; empty when none
    const char* error;    // empty on success
  } cases[] = {
      {"newer", {200, manifest_json("0.3.1", "https://h.test/p", "s")}, "0.3.1", ""},
      {"pre-release of the next", {200, manifest_json("0.4.0-rc.1", "https://h.test/p", "s")}, "0.4.0-rc.1", ""},
      {"equal", {200, manifest_json("0.3.0", "https://h.test/p", "s")}, "", ""},
      {"older", {200, manifest_json("0.2.9", "https://h.test/p", "s")}, "", ""},
      {"no content", {204, ""}, "", ""},
      {"missing platform",
       {200, R"({"version":"0.3.1","platforms":{}})"},
       "",
       "invalid update manifest: no package for linux-x86_64"},
      {"not found", {404, "gone"}, "", "fetch the update manifest: 404 Not Found"},
      {"bad JSON", {200, "{\"version\":"}, "", "invalid update manifest: not JSON"},
      {"wrong type", {200, R"({"version":["0.3.1"]})"}, "", "invalid update manifest: `version`: invalid type"},
      {"plain http package elsewhere",
       {200, manifest_json("0.3.1", "http://h.test/p", "s")},
       "",
       "invalid update manifest: update package URL must use https: http://h.test/p"},
      {"server error", {503, "busy"}, "", "fetch the update manifest: 503 Service Unavailable"},
  };
  // A new service per row keeps an update found in one row from satisfying the pending check of
  // the next.
  for (const auto& c : cases) {
    host_.put("/stable/latest.json", c.manifest);
    auto svc = service();
    auto result = app_updates::check_for_update(svc, "0.3.0", "stable");
    if (std::string_view(c.error).empty()) {
      ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().full();
      const auto json = app_updates::to_json_text(result.value());
      if (std::string_view(c.version).empty()) {
        // An equal version, an older one and a 204 reply without a body all end in this same
        // answer.
        EXPECT_EQ(json, R"({"available":false,"currentVersion":"0.3.0"})") << c.name;
        EXPECT_FALSE(svc.pending.holds_update()) << c.name;
      } else {
        // The opening quote keeps the search from matching inside "currentVersion", so this proves
        // the offered version.
        EXPECT_NE(json.find(std::string(R"("version":")") + c.version + "\""), std::string::npos) << json;
        EXPECT_NE(json.find(host_.origin() + "/stable/" + c.version + "/quenvale_" + c.version + "_amd64.deb"),
                  std::string::npos)
            << json;
        EXPECT_TRUE(svc.pending.holds_update()) << c.name;
      }
    } else {
      ASSERT_FALSE(result.ok()) << c.name;
      // rfind with position 0 can match only at the start, so this is a prefix test: "invalid
      // update manifest: not JSON" passes even if parser details follow it.
      EXPECT_EQ(result.error().outermost().rfind(c.error, 0), 0U) << c.name << ": " << result.error().outermost();
    }
  }
}

TEST_F(UpdaterTest, CheckRefusesPlainHttpOutsideTests) {
  // Has to be changed before service() builds the updater from the settings.
  settings_.allow_loopback_http = false;
  host_.put("/stable/latest.json", {200, manifest_json("0.3.1", "https://h.test/p", "s")});
  auto svc = service();
  auto result = app_updates::check_for_update(svc, "0.3.0", "stable");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().outermost(), "update endpoint must use https: " + host_.origin() + "/stable/latest.json");
  // No hits means the address was refused before any request went out, not after a reply.
  EXPECT_EQ(host_.hits("/stable/latest.json"), 0);
}

TEST_F(UpdaterTest, CheckBoundsTheManifestBySizeAndTime) {
  // The 200-character signature alone exceeds 64 bytes, so the manifest is too large whatever the
  // rest of it takes.
  settings_.max_manifest_bytes = 64;
  host_.put("/stable/latest.json", {200, manifest_json("0.3.1", "https://h.test/p", std::string(200, 's'))});
  auto big = service();
  auto result = app_updates::check_for_update(big, "0.3.0", "stable");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().outermost(), "read the update manifest: response body is larger than 64 bytes");

  // A host that never answers is given up on instead of holding the task.
  settings_.manifest_timeouts.response = std::chrono::milliseconds(200);
  auto slow = service();
  test_support::LoopbackHttpServer stalled;
  stalled.server().Get(".*", [](const httplib::Request&, httplib::Response& res) {
    // Far beyond the 200 ms limit, so the timeout wins even on a slow machine, yet finite, so the
    // server's handler can end.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    res.set_content("{}", "application/json");
  });
  stalled.start();
  // Redirects the service after it was built; the check takes the base URL from this field when it
  // runs.
  slow.base_url = stalled.origin();
  result = app_updates::check_for_update(slow, "0.3.0", "stable");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().outermost(), "fetch the update manifest: operation timed out");
}

// The whole road in a child process: check, download, verify, replace, exec.
// The new program runs and leaves its marker; the child's exit status is the
// new program's.
TEST_F(UpdaterTest, InstallReplacesTheProgramAndExecsTheNewOne) {
  // Covers both signature forms minisign can write: over a hash of the file, and the legacy form
  // over the file itself.
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
    // The previous pass left the new program and its marker behind; without this reset the second
    // pass could succeed on old results.
    write_file(program_, marker_program("old"));
    fs::remove(bin_ / "marker");
    // Status 7 can come only from the new script. The child itself would exit with 0 if the
    // installation returned without an exec, and with 3 if it failed.
    const std::string package = marker_program(legacy ? "new-legacy" : "new") + "exit 7\n";
    publish("0.3.1", package, "timestamp:1 file:quenvale-0.3.1 version:0.3.1", legacy);
    auto svc = service();
    auto checked = app_updates::check_for_update(svc, "0.3.0", "stable");
    ASSERT_TRUE(checked.ok()) << checked.error().full();

    // The child inherits a copy of the service with its pending update, while the loopback
    // server's threads stay in the parent and serve the child's download. The exec then replaces
    // the child, not the test program.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const std::string path = program_.string();
      // On success this callback does not return, because execv replaces the process. Coming back
      // means that execv failed, and errno becomes the installation's error.
      auto installed = app_updates::install_update(svc, [&path] {
        char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
        ::execv(path.c_str(), argv);
        return support::Status(support::errno_error(errno));
      });
      ::_exit(installed.ok() ? 0 : 3);
    }
    int status = 0;
    // Waiting for the exit also ensures that the script has finished writing its marker before the
    // marker is read.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7) << "the new program did not run";
    EXPECT_EQ(read_file(bin_ / "marker"), legacy ? "new-legacy\n" : "new\n");
    EXPECT_EQ(read_file(program_), package);
    // The replacement is a newly written file, so the execute bit has to be given to it; without
    // the bit the next start would fail.
    EXPECT_EQ(fs::status(program_).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(UpdaterTest, EveryTamperingLeavesTheOldProgramInPlace) {
  const std::string package = marker_program("new");
  const std::string comment = "timestamp:1 version:0.3.1";
  // Kept out of the "keys" folder, since both pairs use the same file names and this one would
  // overwrite the fixture's.
  MinisignKey foreign(folder_.path() / "packages");
  // The second line of a signature file is Base64 whose first two bytes name the algorithm.
  // Changing the second byte keeps the encoding and length valid, so only the algorithm itself can
  // be the reason for the refusal.
  auto replace_signature_algorithm = [](std::string& sig) {
    const auto start = sig.find('\n') + 1;
    const auto end = sig.find('\n', start);
    auto bytes = support::base64_decode_strict(sig.substr(start, end - start)).value();
    bytes[1] = 'X';
    sig.replace(start, end - start, support::base64_encode(bytes));
  };
  struct Case {
    const char* name;
    std::function<void()> prepare;
    const char* error;
    // False where the signature text or its key already decides the matter: the package must not
    // be fetched at all then.
    bool downloads;  // whether the package is fetched before the refusal
  } cases[] = {
      {"a byte of the package changed",
       [&] {
         publish("0.3.1", package, comment);
         // Must follow publish(), which puts the genuine package at the same address.
         host_.put("/pkg/0.3.1", {200, marker_program("evil"), "application/octet-stream"});
       },
       "update signature check failed: signature does not match the file", true},
      {"trusted comment edited",
       [&] {
         // Both texts are 13 characters long, so nothing but the version changes. The comment has
         // a signature of its own, and that is what no longer matches.
         publish("0.3.1", package, comment, false,
                 [](std::string& sig) { sig.replace(sig.find("version:0.3.1"), 13, "version:0.9.9"); });
       },
       "update signature check failed: trusted comment does not match its signature", true},
      {"old package signed for another version", [&] { publish("0.3.1", package, "timestamp:1 version:0.2.0"); },
       "update signature check failed: the signed comment does not name version 0.3.1", true},
      {"comment without a version", [&] { publish("0.3.1", package, "timestamp:1 file:quenvale"); },
       "update signature check failed: the signed comment does not name version 0.3.1", true},
      {"signed by a foreign key",
       [&] {
         // The foreign signature is valid for exactly these bytes. It replaces the fixture's
         // signature in the manifest, so the key is the only thing wrong.
         const auto file = folder_.path() / "packages" / "foreign";
         write_file(file, package);
         const auto sig = foreign.sign(file, comment);
         publish("0.3.1", package, comment, false, [&](std::string& s) { s = sig; });
       },
       "update signature: signed with key ", false},
      {"unknown algorithm", [&] { publish("0.3.1", package, comment, false, replace_signature_algorithm); },
       "update signature: unsupported minisign signature algorithm", false},
      {"truncated signature file",
       [&] { publish("0.3.1", package, comment, false, [](std::string& s) { s.resize(s.size() / 2); }); },
       "update signature: invalid minisign signature", false},
      {"package larger than the cap",
       [&] {
         // The script is longer than 16 bytes, so the download breaks the limit. The loop restores
         // the default before each row.
         settings_.max_package_bytes = 16;
         publish("0.3.1", package, comment);
       },
       "download the update package: response body is larger than 16 bytes", true},
      {"package missing",
       [&] {
         publish("0.3.1", package, comment);
         host_.remove("/pkg/0.3.1");
       },
       "download the update package: 404 Not Found", true},
  };
  // Read once for all rows: the program is not rewritten in between, so a single wrong replacement
  // would also show in the rows after it.
  const std::string old = read_file(program_);
  for (const auto& c : cases) {
    settings_.max_package_bytes = UpdaterSettings{}.max_package_bytes;
    // Runs before service() because a row may change settings_ as well as the host's replies.
    c.prepare();
    // The host's count grows over the whole test, so a row is judged by the increase. Requests
    // answered with 404 count too, which is why the missing package is marked as downloaded.
    const int fetched_before = host_.hits("/pkg/0.3.1");
    auto svc = service();
    // The check succeeds even with a damaged signature, since signatures are first looked at
    // during installation.
    ASSERT_TRUE(app_updates::check_for_update(svc, "0.3.0", "stable").ok()) << c.name;
    int restarts = 0;
    // Stands in for the restart and counts its calls; a refused update must not get this far.
    auto installed = app_updates::install_update(svc, [&] {
      ++restarts;
      return support::Status();
    });
    ASSERT_FALSE(installed.ok()) << c.name;
    EXPECT_EQ(installed.error().outermost().rfind(c.error, 0), 0U) << c.name << ": " << installed.error().outermost();
    EXPECT_EQ(restarts, 0) << c.name;
    EXPECT_EQ(read_file(program_), old) << c.name;
    EXPECT_TRUE(leftovers().empty()) << c.name;
    EXPECT_EQ(host_.hits("/pkg/0.3.1") > fetched_before, c.downloads) << c.name;
    // Taken and not put back.
    EXPECT_EQ(app_updates::install_update(svc, [] { return support::Status(); }).error().outermost(),
              "there is no pending update")
        << c.name;
  }
}

// A download file that no process holds is what a killed or quit program left:
// the next start removes it. One that a download holds stays.
TEST_F(UpdaterTest, LeftoverDownloadsAreRemovedButNotOneInProgress) {
  const auto leftover = bin_ / ".quenvale-desktop.update-2f1c7d8e-0c4b-4f3a-9a57-6f1b2f0d9e11";
  const auto in_progress = bin_ / ".quenvale-desktop.update-8a0e1c55-1d2f-4e6a-b3c4-d5e6f7a8b9c0";
  const auto outside = folder_.path() / "outside";
  write_file(leftover, std::string(4096, 'x'));
  write_file(in_progress, "partial");
  write_file(outside, "kept");
  write_file(bin_ / "notes.update-1", "kept");
  // Its name has the prefix of a download file, but it is a link: neither the link nor the file it
  // points to may be removed.
  fs::create_symlink(outside, bin_ / ".quenvale-desktop.update-link");
  const int held = ::open(in_progress.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // A flock belongs to the open file description, so a second open of the file conflicts with it
  // even within one process. That lets the test play the part of another program that is still
  // downloading.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  // Counts removed files: of the two download files only the one without a lock goes.
  EXPECT_EQ(remove_leftover_downloads(program_), 1u);
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(fs::exists(in_progress));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(bin_ / "notes.update-1"));
  EXPECT_TRUE(fs::is_symlink(bin_ / ".quenvale-desktop.update-link"));
  ::close(held);
  // Closing the descriptor dropped the lock, so the file that was spared before is now a leftover
  // like the first.
  EXPECT_EQ(remove_leftover_downloads(program_), 1u);
  EXPECT_FALSE(fs::exists(in_progress));
}

// Quitting during a download removes its file; the installation then fails
// and the installed program stays.
TEST_F(UpdaterTest, QuittingDuringADownloadRemovesItsFile) {
  publish("0.3.1", std::string(256 * 1024, 'n'), "version:0.3.1");
  // Set before the installation starts, so the host sends 128 KiB of the 256 KiB and then waits,
  // which leaves the download reliably unfinished.
  host_.hold("/pkg/0.3.1");
  auto svc = service();
  ASSERT_TRUE(app_updates::check_for_update(svc, "0.3.0", "stable").ok());
  const std::string old = read_file(program_);
  std::promise<support::Status> outcome;
  // The installation blocks on the held reply, so it needs its own thread while this one acts as
  // the quitting program.
  std::thread installing(
      [&] { outcome.set_value(app_updates::install_update(svc, [] { return support::Status(); })); });
  // The download's file exists and has the first half of the package.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < give_up) {
    const auto names = leftovers();
    // 128 * 1024 is exactly the half the host sends before it waits; a larger value would not be
    // reached until release().
    if (names.size() == 1 && fs::file_size(bin_ / names[0]) >= 128u * 1024) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(leftovers().size(), 1u);
  // Called while the other thread is still inside the download; the file has to be gone when this
  // returns, not when the download ends.
  svc.updater.discard_downloads();
  EXPECT_TRUE(leftovers().empty());
  // Has to come before the join: the host holds back the second half until then, and the
  // installing thread may be waiting for it.
  host_.release();
  installing.join();
  const auto installed = outcome.get_future().get();
  // The rest of the package can arrive now, but an installation whose file was discarded must
  // still fail.
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(read_file(program_), old);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(UpdaterTest, AProgramFolderItCannotWriteAsksForTheManualDownload) {
  publish("0.3.1", marker_program("new"), "version:0.3.1");
  auto svc = service();
  ASSERT_TRUE(app_updates::check_for_update(svc, "0.3.0", "stable").ok());
  // Takes the update out of the service so that the child can call the updater directly, without
  // the restart step of install_update.
  auto found = svc.pending.take();
  ASSERT_TRUE(found);
  // Lets another user pass through the temporary folder; otherwise the child could fail there
  // instead of at the program's folder.
  fs::permissions(folder_.path(), fs::perms(0755));
  // Readable and searchable but not writable, so the program can be found while no file can be
  // created next to it.
  fs::permissions(bin_, fs::perms(0555));

  // Root writes anywhere: the installation then runs as an unprivileged user.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Sets the real, effective and saved user together, so the child cannot return to root. Exit
    // status 2 marks a failure to switch, apart from 1 for a wrong result.
    if (::geteuid() == 0 && ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    auto installed = svc.updater.download_and_install(*found);
    // Compared in the child and reported by exit status, because a test failure recorded in the
    // child would not reach the parent.
    const bool expected = !installed.ok() && installed.error().outermost() ==
                                                 "cannot update " + program_.string() +
                                                     " in place: its folder is not writable; download the update "
                                                     "manually";
    ::_exit(expected ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Restored before the assertions, which may leave the test early, so that the temporary folder
  // can be emptied afterwards.
  fs::permissions(bin_, fs::perms(0755));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(program_), marker_program("old"));
  // The count is valid here because the server runs in the parent and would have seen a request
  // from the child.
  EXPECT_EQ(host_.hits("/pkg/0.3.1"), 0) << "nothing is downloaded that cannot be installed";
}

TEST_F(UpdaterTest, ABuildWithoutASigningKeyInstallsNothing) {
  publish("0.3.1", marker_program("new"), "version:0.3.1");
  // Cleared before service(). The check still succeeds without a key, so users hear of the update
  // and only the installation is refused.
  settings_.pubkey.clear();
  auto svc = service();
  ASSERT_TRUE(app_updates::check_for_update(svc, "0.3.0", "stable").ok());
  auto installed = app_updates::install_update(svc, [] { return support::Status(); });
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error().outermost(), "this build has no update signing key; download the update manually");
  EXPECT_EQ(read_file(program_), marker_program("old"));
}

}  // namespace
}  // namespace quenvale::updates::testing
