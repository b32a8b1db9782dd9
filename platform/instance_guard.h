// One running copy of a kind of process per user, and the hand-over of a
// later copy's arguments to the first (a user who double-clicks a file while
// the program runs has it scanned by the running copy).
//
// On Linux: a lock file held with flock() marks the first copy; the first
// copy listens on a local socket beside it, and a later copy connects and
// sends its arguments. Both ends check the other's user (SO_PEERCRED): the
// first copy hears only a copy of the same user, and a later copy hands its
// arguments only to one. Both live in a folder that must be the user's
// alone (see UsePrivateFolder): one that may sit in /tmp, where another user
// could have made it first, is refused, with the reason in Error().
//
// On Windows: a named mutex marks the first copy (its name: the MD5 of the
// computer's name, the processor's name and `id`, as 32 upper-case
// hexadecimal digits; `folder` is not used). The first copy keeps a hidden
// top-level window of the class "TfrmMain", titled `id`, and a later copy
// sends it WM_COPYDATA with the argument text in UTF-16.
//
// The argument text is the one the Windows hand-over carries: the arguments joined with
// "|", each one holding a space, a control character, a double quote or "|"
// quoted with its double quotes doubled, an empty one as two quotes.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kv::platform {

std::string JoinHandOverArguments(const std::vector<std::string>& args);
std::vector<std::string> SplitHandOverArguments(const std::string& text);

// What a later copy hands over for its command line `args`, started in the
// folder `sender_folder`: every argument is a path to scan (a leading "--",
// which ends the switches, is left out), and a relative one is made
// absolute against the sender's folder, since the first copy runs in a
// folder of its own. UTF-8 text in and out.
std::vector<std::string> HandOverPaths(const std::vector<std::string>& args,
                                       const std::filesystem::path& sender_folder);

class InstanceGuard {
 public:
  // Takes the guard named `id` in `folder` (created 0700 when missing) if
  // no other copy holds it. A folder that is not this user's alone, or a
  // lock file that is a link, leaves the guard unset (First() false) with
  // Error() saying why.
  InstanceGuard(const std::filesystem::path& folder, const std::string& id);
  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  // True for the first copy: it holds the guard and receives hand-overs.
  bool First() const;
  // Why the guard could not be set up, "" when it could.
  const std::string& Error() const { return error_; }

  // A later copy: hands `args` to the first copy; false when none listens
  // or it does not take them within `timeout` (a busy first copy must not
  // hang the later one).
  bool HandOver(const std::vector<std::string>& args,
                std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // The first copy: the next hand-over's arguments, waiting up to `timeout`;
  // nullopt when none came.
  std::optional<std::vector<std::string>> Receive(std::chrono::milliseconds timeout);
  // The first copy's listening socket (-1 otherwise, and always on
  // Windows), for an event loop to watch: when it is readable, Receive(0)
  // takes the hand-over.
  int ListenFd() const { return listen_fd_; }

 private:
  std::filesystem::path lock_path_, socket_path_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::string error_;
#ifdef _WIN32
  struct Windows;
  std::unique_ptr<Windows> windows_;  // the first copy's mutex and window
  std::string id_;
#endif
};

}  // namespace kv::platform
