#include "platform/desktop_integration.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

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

Result WriteText(const fs::path& file, const std::string& text, fs::perms mode = fs::perms::none) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  try {
    WriteFileAtomically(file, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  } catch (const std::exception& e) {
    return Result::Fail(file.string() + ": " + e.what());
  }
  if (mode != fs::perms::none) fs::permissions(file, mode, ec);
  if (ec) return Result::Fail(file.string() + ": " + ec.message());
  return Result::Ok();
}

Result Remove(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
  if (ec) return Result::Fail(file.string() + ": " + ec.message());
  return Result::Ok();
}

// A word for a POSIX shell: single-quoted.
std::string ShellQuote(const std::string& arg) {
  std::string out = "'";
  for (char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string XmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

constexpr const char* kThunarId = "<unique-id>kelvo-sweeper-scan</unique-id>";

std::string ReadText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class LinuxDesktop final : public DesktopIntegration {
 public:
  LinuxDesktop(fs::path config, fs::path data) : config_(std::move(config)), data_(std::move(data)) {}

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

  Result SetContextMenuShown(bool on, const std::string& program) override {
    if (auto r = WriteText(Switch(), std::string("ShowContextMenu=") + (on ? "1" : "0") + "\n"); !r.ok) return r;
    const std::string exec = ExecQuote(program) + " %F";
    const std::string script = "#!/bin/sh\n# " + std::string(kScanWithText) + ": the selected files and folders.\nexec " +
                               ShellQuote(program) + " \"$@\"\n";
    const fs::perms runnable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec;
    const std::vector<std::pair<fs::path, std::pair<std::string, fs::perms>>> files = {
        {data_ / "nautilus" / "scripts" / kScanWithText, {script, runnable}},
        {config_ / "caja" / "scripts" / kScanWithText, {script, runnable}},
        {data_ / "nemo" / "actions" / "kelvo-sweeper.nemo_action",
         {"[Nemo Action]\nName=" + std::string(kScanWithText) + "\nComment=Scan the selection for malware\nExec=" +
              exec + "\nIcon-Name=kelvo-sweeper\nSelection=notnone\nExtensions=any;\n",
          fs::perms::none}},
        {data_ / "kio" / "servicemenus" / "kelvo-sweeper.desktop",
         {"[Desktop Entry]\nType=Service\nMimeType=all/all;\nActions=scan\n"
          "X-KDE-ServiceTypes=KonqPopupMenu/Plugin\n\n[Desktop Action scan]\nName=" +
              std::string(kScanWithText) + "\nIcon=kelvo-sweeper\nExec=" + exec + "\n",
          runnable}},
    };
    for (const auto& [file, content] : files) {
      const Result r = on ? WriteText(file, content.first, content.second) : Remove(file);
      if (!r.ok) return r;
    }
    // Thunar keeps every custom action in one file: ours goes in or out,
    // the others stay.
    const fs::path uca = config_ / "Thunar" / "uca.xml";
    std::error_code ec;
    const bool exists = fs::exists(uca, ec);
    if (!on && !exists) return Result::Ok();
    const std::string before = exists ? ReadText(uca) : "";
    const std::string after = ThunarActionsWith(before, on ? program : "");
    return after == before ? Result::Ok() : WriteText(uca, after);
  }

 private:
  fs::path Autostart() const { return config_ / "autostart" / "kvclean.desktop"; }
  fs::path Switch() const { return config_ / "kelvo-sweeper" / "shell.conf"; }
  fs::path config_, data_;
};

}  // namespace

std::unique_ptr<DesktopIntegration> OpenLinuxDesktop(const fs::path& config_home, const fs::path& data_home) {
  return std::make_unique<LinuxDesktop>(config_home, data_home);
}

std::string ThunarActionsWith(const std::string& uca_xml, const std::string& program) {
  std::string xml = uca_xml;
  // Ours out first (an older program path is replaced).
  if (const size_t id = xml.find(kThunarId); id != std::string::npos) {
    const size_t open = xml.rfind("<action>", id);
    const size_t close = xml.find("</action>", id);
    if (open != std::string::npos && close != std::string::npos) {
      size_t end = close + std::string("</action>").size();
      if (end < xml.size() && xml[end] == '\n') ++end;
      size_t begin = open;
      while (begin > 0 && (xml[begin - 1] == ' ' || xml[begin - 1] == '\t')) --begin;
      xml.erase(begin, end - begin);
    }
  }
  if (program.empty()) return xml;
  const std::string action = "<action>\n\t<icon>kelvo-sweeper</icon>\n\t<name>" + std::string(kScanWithText) +
                             "</name>\n\t" + kThunarId + "\n\t<command>" + XmlEscape(ExecQuote(program)) +
                             " %F</command>\n\t<description>Scan the selection for malware</description>\n"
                             "\t<patterns>*</patterns>\n\t<directories/>\n\t<audio-files/>\n\t<image-files/>\n"
                             "\t<other-files/>\n\t<text-files/>\n\t<video-files/>\n</action>\n";
  const size_t end = xml.rfind("</actions>");
  if (end == std::string::npos) return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<actions>\n" + action + "</actions>\n";
  xml.insert(end, action);
  return xml;
}

fs::path XdgDataHome() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') return x;
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : "/") / ".local" / "share";
}

fs::path XdgConfigHome() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) return x;
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : "/") / ".config";
}

std::unique_ptr<DesktopIntegration> OpenThisDesktop() { return OpenLinuxDesktop(XdgConfigHome(), XdgDataHome()); }

}  // namespace kv::platform
