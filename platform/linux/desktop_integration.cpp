#include "platform/desktop_integration.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "lib/file_utils.h"

namespace kv::platform {
namespace fs = std::filesystem;
namespace {

// An argument of a desktop entry's Exec key: quoted, with the characters
// the quoting gives meaning escaped.
std::string ExecQuote(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

Result WriteText(const fs::path& file, const std::string& text) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  try {
    WriteFileAtomically(file, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  } catch (const std::exception& e) {
    return Result::Fail(file.string() + ": " + e.what());
  }
  return Result::Ok();
}

class LinuxDesktop final : public DesktopIntegration {
 public:
  explicit LinuxDesktop(fs::path config) : config_(std::move(config)) {}

  bool StartsWithSystem() const override {
    std::error_code ec;
    return fs::exists(Autostart(), ec);
  }

  Result SetStartWithSystem(bool on, const std::string& program) override {
    if (!on) {
      std::error_code ec;
      fs::remove(Autostart(), ec);
      if (ec) return Result::Fail(Autostart().string() + ": " + ec.message());
      return Result::Ok();
    }
    return WriteText(Autostart(), "[Desktop Entry]\nType=Application\nName=Kelvo Sweeper\nComment=Flash scan at start\n"
                                  "Exec=" + ExecQuote(program) + " -flash\nTerminal=false\n"
                                  "X-GNOME-Autostart-enabled=true\n");
  }

  bool ContextMenuShown() const override {
    std::ifstream in(Switch());
    for (std::string line; std::getline(in, line);)
      if (line.rfind("ShowContextMenu=", 0) == 0) return line.substr(16) == "1";
    return false;
  }

  Result SetContextMenuShown(bool on) override {
    return WriteText(Switch(), std::string("ShowContextMenu=") + (on ? "1" : "0") + "\n");
  }

 private:
  fs::path Autostart() const { return config_ / "autostart" / "kvclean.desktop"; }
  fs::path Switch() const { return config_ / "kelvo-sweeper" / "shell.conf"; }
  fs::path config_;
};

}  // namespace

std::unique_ptr<DesktopIntegration> OpenLinuxDesktop(const fs::path& config_home) {
  return std::make_unique<LinuxDesktop>(config_home);
}

fs::path XdgConfigHome() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) return x;
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : "/") / ".config";
}

}  // namespace kv::platform
