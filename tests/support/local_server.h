// The tests' HTTP server (tests/support/update_server.py) on a free port of
// 127.0.0.1, serving a folder; stopped when the object goes. It records every
// request in `log` and the bodies of POSTs in `log`.posts, one JSON line each.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/test_util.h"

namespace kvtest {

class LocalServer {
 public:
  // `script`: the server's path (the tests pass KV_TEST_SERVER_SCRIPT).
  LocalServer(const std::filesystem::path& root, const char* script, std::filesystem::path log) : log_(std::move(log)) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::execlp("python3", "python3", script, root.c_str(), log_.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    char buf[32] = {};
    for (size_t n = 0; n < sizeof buf - 1 && ::read(out[0], buf + n, 1) == 1 && buf[n] != '\n'; ++n) {
    }
    ::close(out[0]);
    port_ = std::atoi(buf);
    if (port_ <= 0) throw std::runtime_error("the test server did not start");
  }
  ~LocalServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  std::string Url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
  }
  // The bodies of the POSTs received so far, in order.
  std::vector<std::string> Bodies() const {
    std::vector<std::string> out;
    const std::filesystem::path posts = log_.string() + ".posts";
    const std::string text = std::filesystem::exists(posts) ? ReadFile(posts) : "";
    for (size_t at = 0; (at = text.find("\"body\": \"", at)) != std::string::npos;) {
      at += 9;
      out.push_back(text.substr(at, text.find('"', at) - at));
    }
    return out;
  }

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace kvtest
