// DesktopIntegration: the two places outside the settings file where the
// program's settings live on the machine that runs it: starting with the
// system (Windows: the "Run" value "Kelvo Sweeper"; Linux: an XDG autostart
// entry) and the file manager's "scan with" item (Windows: the value
// "ShowContextMenu" of Software\Kelvo\Sweeper; Linux: the same value in the
// program's configuration folder, read by the file-manager extension).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/inspected_system.h"

namespace kv::platform {

class DesktopIntegration {
 public:
  virtual ~DesktopIntegration() = default;
  // Whether the program starts with the system (the entry exists).
  virtual bool StartsWithSystem() const = 0;
  // On: the entry runs `program` (quoted) with " -flash"; off: it goes.
  virtual Result SetStartWithSystem(bool on, const std::string& program) = 0;
  // The "scan with" item's switch; false when it was never written.
  virtual bool ContextMenuShown() const = 0;
  virtual Result SetContextMenuShown(bool on) = 0;
};

// The Linux desktop of this user: `config_home` is $XDG_CONFIG_HOME (or
// ~/.config); the autostart entry is config_home/autostart/kvclean.desktop,
// the switch config_home/kelvo-sweeper/shell.conf ("ShowContextMenu=1").
std::unique_ptr<DesktopIntegration> OpenLinuxDesktop(const std::filesystem::path& config_home);
// $XDG_CONFIG_HOME, else $HOME/.config.
std::filesystem::path XdgConfigHome();

}  // namespace kv::platform
