// A Windows system's start entry and context-menu switch, through the
// registry interface (so any Windows system can be asked: the running one,
// or a Wine prefix in tests).
#include <memory>
#include <string>

#include "lib/str_utils.h"
#include "platform/desktop_integration.h"

namespace kv::platform {
namespace {

// Windows starts the programs named by the values of this key when the user logs on; it is opened
// below HKEY_CURRENT_USER here, so the setting is one user's.
constexpr const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const char* kRunValue = "Kelvo Sweeper";
constexpr const char* kProgramKey = "Software\\Kelvo\\Sweeper";
constexpr const char* kContextMenuValue = "ShowContextMenu";

class WindowsDesktop final : public DesktopIntegration {
 public:
  explicit WindowsDesktop(std::unique_ptr<InspectedSystem> system) : system_(std::move(system)) {}

  bool StartsWithSystem() const override {
    const auto key = system_->registry().OpenKey(RegRoot::kCurrentUser, kRunKey, RegView::kDefault);
    // Only the presence of the value counts: an entry whose command names another program path
    // also answers true.
    return key && key->Value(kRunValue).has_value();
  }

  // Switching on overwrites an existing entry, which also brings a changed program path up to
  // date. The path is quoted because it may hold spaces: C:\My Apps\k.exe is stored as "C:\My
  // Apps\k.exe" -flash.
  Result SetStartWithSystem(bool on, const std::string& program) override {
    if (on)
      return system_->registry().SetValue(RegRoot::kCurrentUser, kRunKey,
                                          RegStringValue(kRunValue, "\"" + program + "\" -flash"), RegView::kDefault);
    // Switching off twice succeeds: without the value there is nothing to delete.
    if (!StartsWithSystem()) return Result::Ok();
    return system_->registry().DeleteValue(RegRoot::kCurrentUser, kRunKey, kRunValue, RegView::kDefault);
  }

  bool ContextMenuShown() const override {
    const auto key = system_->registry().OpenKey(RegRoot::kCurrentUser, kProgramKey, RegView::kDefault);
    const auto value = key ? key->Value(kContextMenuValue) : std::nullopt;
    if (!value || value->data.empty()) return false;
    uint32_t number = 0;
    // Takes up to four bytes, lowest first, as a REG_DWORD is stored: 01 00 00 00 gives 1. Shorter
    // data is not read past its end.
    for (size_t i = 0; i < value->data.size() && i < 4; ++i) number |= static_cast<uint32_t>(value->data[i]) << (8 * i);
    return number != 0;
  }

  Result SetContextMenuShown(bool on, const std::string&) override {
    return system_->registry().SetValue(RegRoot::kCurrentUser, kProgramKey, RegDwordValue(kContextMenuValue, on ? 1 : 0),
                                        RegView::kDefault);
  }

 private:
  std::unique_ptr<InspectedSystem> system_;
};

}  // namespace

std::unique_ptr<DesktopIntegration> OpenWindowsDesktop(std::unique_ptr<InspectedSystem> system) {
  return std::make_unique<WindowsDesktop>(std::move(system));
}

#ifdef _WIN32
std::unique_ptr<DesktopIntegration> OpenThisDesktop() { return OpenWindowsDesktop(OpenLocalSystem()); }
#endif

}  // namespace kv::platform
