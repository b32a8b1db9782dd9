#include "platform/instance_guard.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/private_folder.h"

namespace kv::platform {
namespace {

constexpr uint32_t kMaxHandOverBytes = 1 << 20;

bool WriteAll(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size) {
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, void* data, size_t size) {
  auto* p = static_cast<uint8_t*>(data);
  while (size) {
    const ssize_t n = ::recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool SocketAddress(const std::filesystem::path& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

// Whether the process at the other end of a connected local socket runs as
// this process's effective user (for a listening peer: the user it had
// when it began to listen).
bool SameUser(int fd) {
  ucred peer{};
  socklen_t len = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == ::geteuid();
}

}  // namespace

InstanceGuard::InstanceGuard(const std::filesystem::path& folder, const std::string& id)
    : lock_path_(folder / (id + ".lock")), socket_path_(folder / (id + ".sock")) {
  // The folder may sit in /tmp, where another user could have made it
  // first and would then hold the lock and hear the hand-overs: it is used
  // only when it is this user's alone.
  std::error_code ec;
  const std::filesystem::path own = lock_path_.parent_path();
  std::filesystem::create_directories(own.parent_path(), ec);
  if (std::string why = UsePrivateFolder(own); !why.empty()) {
    error_ = why;
    return;
  }
  // Never through a link: a link in its place would have the lock file
  // made (as whoever runs this, maybe root) wherever it points.
  const int fd = ::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    error_ = lock_path_.string() + ": " +
             (errno == ELOOP ? std::string("a link stands in its place") : std::string(std::strerror(errno)));
    return;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    error_ = lock_path_.string() + ": not a lock file of this user's";
    ::close(fd);
    return;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);  // another copy holds it
    return;
  }
  lock_fd_ = fd;
  // The first copy listens. A socket file left by a copy that died is
  // stale: the lock says no one else listens.
  sockaddr_un addr;
  if (!SocketAddress(socket_path_, addr)) {
    error_ = socket_path_.string() + ": path too long for a local socket";
    return;
  }
  ::unlink(socket_path_.c_str());
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(socket_path_.c_str(), 0600) != 0 || ::listen(listen_fd_, 8) != 0) {
    error_ = socket_path_.string() + ": " + std::strerror(errno);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
  }
}

bool InstanceGuard::First() const { return lock_fd_ >= 0; }

InstanceGuard::~InstanceGuard() {
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);  // releases the lock
}

bool InstanceGuard::HandOver(const std::vector<std::string>& args, std::chrono::milliseconds timeout) const {
  if (!error_.empty()) return false;  // the folder is not one to trust
  sockaddr_un addr;
  if (!SocketAddress(socket_path_, addr)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  // The arguments go only to a copy of the same user, as the first copy
  // hears only such a copy: whoever listens there otherwise gets nothing.
  ok = ok && SameUser(fd);
  if (ok) {
    const std::string text = JoinHandOverArguments(args);
    const uint32_t size = static_cast<uint32_t>(text.size());
    ok = size <= kMaxHandOverBytes && WriteAll(fd, &size, 4) && WriteAll(fd, text.data(), text.size());
    char ack = 0;
    ok = ok && ReadAll(fd, &ack, 1) && ack == 1;  // the first copy took it
  }
  ::close(fd);
  return ok;
}

std::optional<std::vector<std::string>> InstanceGuard::Receive(std::chrono::milliseconds timeout) {
  if (listen_fd_ < 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{listen_fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Only the same user may steer this copy.
    uint32_t size = 0;
    std::string text;
    bool ok = SameUser(fd);
    timeval tv{1, 0};  // a peer that connects and says nothing is dropped
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ok = ok && ReadAll(fd, &size, 4) && size <= kMaxHandOverBytes;
    if (ok) {
      text.resize(size);
      ok = ReadAll(fd, text.data(), size);
    }
    if (ok) {
      const char ack = 1;
      WriteAll(fd, &ack, 1);
    }
    ::close(fd);
    if (ok) return SplitHandOverArguments(text);
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
  }
}

}  // namespace kv::platform
