// Fuzz target for the folder walk and the engine's opens: the input builds a
// tree on disk (names of arbitrary bytes up to 255 long, any depth, paths
// far past PATH_MAX) with the EICAR test file planted somewhere among clean
// files. The walk hands every file to the checker by its full path, as
// kvscan does; the planted file must be reported as found exactly once, and
// every file must be visited exactly once. Anything else aborts.
//
// Input, read as a little program: each byte picks an action (op % 4: 0 go
// into a new folder, 1 back up, 2 a clean file, 3 the test file, only the
// first time), and the bytes after it give the new entry's name: a length
// byte (1 + b % 255) and that many name bytes ('/' and NUL replaced).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/check/checker.h"
#include "fuzz/eicar_checker.h"
#include "lib/folder_walker.h"

namespace {

// Removes everything under the folder `fd` refers to, through descriptors
// (a path-based removal stops at PATH_MAX).
void RemoveContents(int fd) {
  const int list = ::dup(fd);
  DIR* dir = ::fdopendir(list);
  if (!dir) std::abort();
  std::vector<std::string> folders;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (::unlinkat(fd, name.c_str(), 0) != 0) folders.push_back(name);
  }
  ::closedir(dir);
  for (const auto& name : folders) {
    const int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (child < 0) std::abort();
    RemoveContents(child);
    ::close(child);
    if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0) std::abort();
  }
}

const std::string& Root() {
  static const std::string root = [] {
    char templ[] = "/tmp/kvwalk.XXXXXX";
    if (!::mkdtemp(templ)) std::abort();
    return std::string(templ);
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kv::TChecker& checker = kvfuzz::EicarChecker();

  const std::string& root = Root();
  const int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
  if (root_fd < 0) std::abort();
  // The tree: a stack of open folders and the path each stands for.
  std::vector<int> fds{root_fd};
  std::vector<std::string> paths{root};
  std::map<std::string, int> files;  // path -> times seen
  std::string planted;
  const std::string eicar = kvfuzz::Eicar();
  size_t i = 0;
  for (int actions = 0; i < size && actions < 64; ++actions) {
    const uint8_t op = data[i++] % 4;
    if (op == 1) {
      if (fds.size() > 1) {
        ::close(fds.back());
        fds.pop_back();
        paths.pop_back();
      }
      continue;
    }
    if (i >= size) break;
    const size_t length = 1 + data[i++] % 255;
    std::string name;
    for (size_t k = 0; k < length && i < size; ++k, ++i)
      name += data[i] == '/' || data[i] == 0 ? '_' : static_cast<char>(data[i]);
    if (name.empty() || name == "." || name == "..") continue;
    const std::string path = paths.back() + "/" + name;
    if (op == 0) {
      if (::mkdirat(fds.back(), name.c_str(), 0755) != 0) continue;  // the name is taken
      const int fd = ::openat(fds.back(), name.c_str(), O_RDONLY | O_DIRECTORY);
      if (fd < 0) std::abort();
      fds.push_back(fd);
      paths.push_back(path);
      continue;
    }
    const bool plant = op == 3 && planted.empty();
    const int fd = ::openat(fds.back(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) continue;  // the name is taken
    const std::string content = plant ? eicar : "clean " + name;
    if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) std::abort();
    ::close(fd);
    files[path] = 0;
    if (plant) planted = path;
  }
  for (size_t k = 1; k < fds.size(); ++k) ::close(fds[k]);

  int found = 0;
  kv::FolderWalker walker({[&](const std::string& path) {
                              auto it = files.find(path);
                              if (it == files.end() || ++it->second > 1) std::abort();  // unknown or twice
                              kv::TDetect detect;
                              checker.Check(path, detect, kv::kDefaultScanOptions | kv::kOptIgnoreCheckedList,
                                            nullptr, nullptr);
                              if (detect.Item0().Kind != kv::okClean) {
                                if (path != planted) std::abort();  // a clean file found
                                ++found;
                              }
                            },
                            [](const std::string&, const std::string&) { std::abort(); },
                            [](const std::string&, const std::string&) { std::abort(); },
                            nullptr});
  walker.Walk(root);
  for (const auto& [path, seen] : files)
    if (seen != 1) std::abort();  // a file the walk missed
  if (found != (planted.empty() ? 0 : 1)) std::abort();  // the test file went unseen

  RemoveContents(root_fd);
  ::close(root_fd);
  return 0;
}
