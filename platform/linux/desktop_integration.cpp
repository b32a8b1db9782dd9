#include "platform/desktop_integration.h"

#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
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

// The unique-id of our action among Thunar's custom actions.
constexpr const char* kThunarId = "kelvo-sweeper-scan";

// The whole of a file the user keeps (through a link, if it is one); false
// with `why` when it cannot be read.
bool ReadWhole(const fs::path& file, std::string& text, std::string& why) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    why = fd < 0 ? (errno == ENOENT ? "a link that points to nothing" : std::strerror(errno)) : "not a regular file";
    if (fd >= 0) ::close(fd);
    return false;
  }
  text.clear();
  char block[65536];
  for (;;) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    text.append(block, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

// Thunar keeps all custom actions in one file, which people keep in their
// dot-file folders behind a link: the file is edited where the link points,
// with the permissions it had, and left as it is when it cannot be read or
// is not Thunar's actions (writing it anyway would drop the other actions).
Result UpdateThunarActions(const fs::path& uca, const std::string& program) {
  std::error_code ec;
  const auto status = fs::symlink_status(uca, ec);
  const bool missing = status.type() == fs::file_type::not_found;
  if (missing && program.empty()) return Result::Ok();
  fs::path target = uca;
  unsigned mode = 0644;
  std::string before;
  if (!missing) {
    std::string why;
    if (!ReadWhole(uca, before, why))
      return Result::Fail(uca.string() + ": cannot be read (" + why + "); Thunar's actions are left as they are");
    target = fs::canonical(uca, ec);
    struct stat st {};
    if (ec || ::stat(target.c_str(), &st) != 0)
      return Result::Fail(uca.string() + ": cannot be followed; Thunar's actions are left as they are");
    mode = st.st_mode & 07777;
  }
  std::string after;
  if (Result r = ThunarActionsWith(before, program, after); !r.ok)
    return Result::Fail(uca.string() + ": " + r.error + "; Thunar's actions are left as they are");
  if (after == before) return Result::Ok();
  fs::create_directories(target.parent_path(), ec);
  try {
    WriteFileAtomically(target, {reinterpret_cast<const uint8_t*>(after.data()), after.size()}, mode);
  } catch (const std::exception& e) {
    return Result::Fail(target.string() + ": " + e.what());
  }
  // The mask of this process may have taken bits the file had.
  if (::chmod(target.c_str(), mode) != 0) return Result::Fail(target.string() + ": " + std::strerror(errno));
  return Result::Ok();
}

// Owners of what libxml2 hands out.
struct XmlDocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
struct XmlParserFree {
  void operator()(xmlParserCtxt* ctxt) const { xmlFreeParserCtxt(ctxt); }
};
using XmlDoc = std::unique_ptr<xmlDoc, XmlDocFree>;

const xmlChar* X(const char* text) { return reinterpret_cast<const xmlChar*>(text); }

bool IsElement(const xmlNode* node, const char* name) {
  return node && node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, X(name)) == 0;
}

bool IsBlank(const xmlNode* node) { return node && node->type == XML_TEXT_NODE && xmlIsBlankNode(node); }

std::string Trimmed(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

// Whether an <action> is ours: its <unique-id> says so.
bool IsOurAction(xmlNode* action) {
  if (!IsElement(action, "action")) return false;
  for (xmlNode* child = action->children; child; child = child->next) {
    if (!IsElement(child, "unique-id")) continue;
    xmlChar* content = xmlNodeGetContent(child);
    const std::string id = content ? reinterpret_cast<const char*>(content) : "";
    xmlFree(content);
    if (Trimmed(id) == kThunarId) return true;
  }
  return false;
}

std::string NodeText(xmlDoc* doc, xmlNode* node) {
  xmlBuffer* buffer = xmlBufferCreate();
  xmlNodeDump(buffer, doc, node, 0, 0);
  std::string text(reinterpret_cast<const char*>(xmlBufferContent(buffer)), static_cast<size_t>(xmlBufferLength(buffer)));
  xmlBufferFree(buffer);
  return text;
}

// Our action, laid out as Thunar lays out its own.
xmlNode* NewOurAction(xmlDoc* doc, const std::string& program) {
  xmlNode* action = xmlNewDocNode(doc, nullptr, X("action"), nullptr);
  auto add = [&](const char* name, const std::string& text) {
    xmlAddChild(action, xmlNewDocText(doc, X("\n\t")));
    xmlNode* child = xmlNewDocNode(doc, nullptr, X(name), nullptr);
    if (!text.empty()) xmlAddChild(child, xmlNewDocText(doc, X(text.c_str())));  // escaped when written
    xmlAddChild(action, child);
  };
  add("icon", "kelvo-sweeper");
  add("name", kScanWithText);
  add("unique-id", kThunarId);
  add("command", ExecQuote(program) + " -- %F");
  add("description", "Scan the selection for malware");
  add("patterns", "*");
  for (const char* kind : {"directories", "audio-files", "image-files", "other-files", "text-files", "video-files"})
    add(kind, "");
  xmlAddChild(action, xmlNewDocText(doc, X("\n")));
  return action;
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
    // Every item hands the selection on after "--", so that no file name
    // is taken for a switch.
    const std::string exec = ExecQuote(program) + " -- %F";
    // Nautilus and Caja name the selection relative to the folder they
    // show (the script's working folder); a running window that is handed
    // the names works in a folder of its own, so the script makes them
    // absolute.
    const std::string script = "#!/bin/sh\n# " + std::string(kScanWithText) +
                               ": the selected files and folders, as absolute paths.\n"
                               "for f do\n"
                               "  shift\n"
                               "  case $f in /*) ;; *) f=$PWD/$f ;; esac\n"
                               "  set -- \"$@\" \"$f\"\n"
                               "done\n"
                               "exec " + ShellQuote(program) + " -- \"$@\"\n";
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
    return UpdateThunarActions(config_ / "Thunar" / "uca.xml", on ? program : "");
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

Result ThunarActionsWith(const std::string& uca_xml, const std::string& program, std::string& out) {
  out = uca_xml;
  XmlDoc doc;
  if (uca_xml.find_first_not_of(" \t\r\n") == std::string::npos) {
    // No file, or nothing in it: no actions to keep.
    if (program.empty()) return Result::Ok();
    doc.reset(xmlNewDoc(X("1.0")));
    xmlDocSetRootElement(doc.get(), xmlNewDocNode(doc.get(), nullptr, X("actions"), nullptr));
  } else {
    // The user's file: read as it is (no network, no entities replaced,
    // blanks kept), so that writing it back keeps it.
    if (uca_xml.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
      return Result::Fail("too large to be Thunar's actions");
    std::unique_ptr<xmlParserCtxt, XmlParserFree> parser(xmlNewParserCtxt());
    if (!parser) return Result::Fail("out of memory");
    doc.reset(xmlCtxtReadMemory(parser.get(), uca_xml.data(), static_cast<int>(uca_xml.size()), nullptr, nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!doc) {
      const xmlError* error = xmlCtxtGetLastError(parser.get());
      std::string why = "not well-formed XML";
      if (error && error->message) why = "line " + std::to_string(error->line) + ": " + Trimmed(error->message);
      return Result::Fail("cannot be read as Thunar's actions (" + why + ")");
    }
  }
  xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!IsElement(root, "actions"))
    return Result::Fail("not Thunar's actions (the document is <" +
                        std::string(root ? reinterpret_cast<const char*>(root->name) : "") + ">, not <actions>)");

  std::vector<xmlNode*> ours;
  for (xmlNode* child = root->children; child; child = child->next)
    if (IsOurAction(child)) ours.push_back(child);
  xmlNode* action = program.empty() ? nullptr : NewOurAction(doc.get(), program);
  // Nothing to change: no file is written at every start.
  if (!action && ours.empty()) return Result::Ok();
  if (action && ours.size() == 1 && NodeText(doc.get(), ours[0]) == NodeText(doc.get(), action)) {
    xmlFreeNode(action);
    return Result::Ok();
  }
  // Ours out (an older program path is replaced), with the line it stood on.
  for (xmlNode* node : ours) {
    if (IsBlank(node->prev)) {
      xmlNode* blank = node->prev;
      xmlUnlinkNode(blank);
      xmlFreeNode(blank);
    }
    xmlUnlinkNode(node);
    xmlFreeNode(node);
  }
  if (action) {
    // In last, on a line of its own, before the blank that ends the list.
    if (IsBlank(root->last)) {
      xmlAddPrevSibling(root->last, action);
    } else {
      xmlAddChild(root, action);
      xmlAddChild(root, xmlNewDocText(doc.get(), X("\n")));
    }
    if (!IsBlank(action->prev)) xmlAddPrevSibling(action, xmlNewDocText(doc.get(), X("\n")));
  }
  xmlChar* text = nullptr;
  int size = 0;
  xmlDocDumpMemoryEnc(doc.get(), &text, &size, "UTF-8");
  if (!text) return Result::Fail("out of memory");
  out.assign(reinterpret_cast<const char*>(text), static_cast<size_t>(size));
  xmlFree(text);
  return Result::Ok();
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
