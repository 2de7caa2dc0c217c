#pragma once
// A loopback update host and a minisign key pair made for the test: the host
// serves whatever manifests and packages a test puts on it, and packages are
// signed by Debian's minisign with a throwaway key that never leaves the
// test's temporary folder.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

#include "loopback_http_server.hpp"
#include "support/base64.hpp"
#include "support/json.hpp"
#include "temp_dir.hpp"

namespace quenvale::updates::testing {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string shell_quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// minisign, run with its input closed so it never waits for a password.
inline void run_minisign(const std::string& arguments) {
  const std::string command = "minisign " + arguments + " </dev/null >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

class MinisignKey {
 public:
  explicit MinisignKey(const std::filesystem::path& folder)
      : public_key_(folder / "update.pub"), secret_key_(folder / "update.key") {
    run_minisign("-G -W -p " + shell_quoted(public_key_) + " -s " + shell_quoted(secret_key_));
  }

  // The build setting's form: Base64 of the public key file.
  [[nodiscard]] std::string setting() const { return support::base64_encode(read_file(public_key_)); }

  // The .minisig text for `file`.
  [[nodiscard]] std::string sign(const std::filesystem::path& file, const std::string& trusted_comment,
                                 bool legacy = false) const {
    const auto signature = file.string() + ".minisig";
    run_minisign(std::string("-S ") + (legacy ? "-l " : "") + "-s " + shell_quoted(secret_key_) + " -m " +
                 shell_quoted(file) + " -x " + shell_quoted(signature) + " -t '" + trusted_comment + "'");
    return read_file(signature);
  }

 private:
  std::filesystem::path public_key_;
  std::filesystem::path secret_key_;
};

// Serves fixed replies by path; everything else is a 404.
class UpdateHost {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
  };

  UpdateHost() {
    server_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      ++hits_[req.path];
      const auto it = replies_.find(req.path);
      if (it == replies_.end()) {
        res.status = 404;
        res.set_content("not here", "text/plain");
        return;
      }
      res.status = it->second.status;
      if (!held_.contains(req.path)) {
        res.set_content(it->second.body, it->second.content_type);
        return;
      }
      // Half the body, then nothing until release().
      auto body = std::make_shared<std::string>(it->second.body);
      res.set_content_provider(body->size(), it->second.content_type,
                               [this, body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset == 0) return sink.write(body->data(), body->size() / 2);
                                 std::unique_lock wait(mutex_);
                                 released_.wait(wait, [this] { return held_.empty(); });
                                 return sink.write(body->data() + offset, body->size() - offset);
                               });
    });
    server_.start();
  }
  ~UpdateHost() { release(); }
  UpdateHost(const UpdateHost&) = delete;
  UpdateHost& operator=(const UpdateHost&) = delete;

  // Replies for `path` stop halfway through their body until release().
  void hold(const std::string& path) {
    std::lock_guard lock(mutex_);
    held_.insert(path);
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_.clear();
    }
    released_.notify_all();
  }

  void put(const std::string& path, Reply reply) {
    std::lock_guard lock(mutex_);
    replies_[path] = std::move(reply);
  }
  void remove(const std::string& path) {
    std::lock_guard lock(mutex_);
    replies_.erase(path);
  }
  int hits(const std::string& path) {
    std::lock_guard lock(mutex_);
    return hits_[path];
  }

  [[nodiscard]] std::string origin() const { return server_.origin(); }

 private:
  std::mutex mutex_;
  std::map<std::string, Reply> replies_;
  std::map<std::string, int> hits_;
  std::set<std::string> held_;
  std::condition_variable released_;
  test_support::LoopbackHttpServer server_;
};

// A manifest naming one package for this platform.
inline std::string manifest_json(const std::string& version, const std::string& url, const std::string& signature,
                                 const std::string& extra = "") {
  nlohmann::json out;
  out["version"] = version;
  out["platforms"]["linux-x86_64"] = {{"url", url}, {"signature", signature}};
  std::string text = out.dump();
  if (!extra.empty()) text.insert(1, extra + ",");
  return text;
}

// A program that writes its name into a marker file beside itself when it runs.
inline std::string marker_program(const std::string& name) {
  return "#!/bin/sh\necho " + name + " > \"$(dirname \"$0\")/marker\"\n";
}

}  // namespace quenvale::updates::testing
