// DesktopIntegration: the two places outside the settings file where the
// program's settings live on the machine that runs it: starting with the
// system (Windows: the "Run" value "Kelvo Sweeper"; Linux: an XDG autostart
// entry) and the file manager's "Scan with Kelvo Sweeper" item (Windows: the
// value "ShowContextMenu" of Software\Kelvo\Sweeper, read by the Explorer
// extension; Linux: the same value in the program's configuration folder,
// and the item itself in each file manager's own form, written while the
// switch is on and removed when it goes off).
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
  // On: the item runs `program` with the selected files and folders.
  virtual Result SetContextMenuShown(bool on, const std::string& program) = 0;
};

// The desktop of the machine this program runs on: the Linux one below, or
// the running Windows' (OpenWindowsDesktop of the local system).
std::unique_ptr<DesktopIntegration> OpenThisDesktop();

// A Windows system's settings for the current user, through its registry:
// the value "Kelvo Sweeper" of HKCU\Software\Microsoft\Windows\CurrentVersion\Run
// and the DWORD "ShowContextMenu" of HKCU\Software\Kelvo\Sweeper (missing
// reads as off). The Explorer extension itself is registered when it is
// installed (regsvr32 ctxscan.dll); the switch only decides whether it shows.
std::unique_ptr<DesktopIntegration> OpenWindowsDesktop(std::unique_ptr<InspectedSystem> system);

// The Linux desktop of this user: `config_home` is $XDG_CONFIG_HOME (or
// ~/.config), `data_home` $XDG_DATA_HOME (or ~/.local/share). The autostart
// entry is config_home/autostart/kvclean.desktop, the switch
// config_home/kelvo-sweeper/shell.conf ("ShowContextMenu=1"). The item:
//   Nautilus  data_home/nautilus/scripts/Scan with Kelvo Sweeper (a script)
//   Caja      config_home/caja/scripts/Scan with Kelvo Sweeper (a script)
//   Nemo      data_home/nemo/actions/kelvo-sweeper.nemo_action
//   Dolphin   data_home/kio/servicemenus/kelvo-sweeper.desktop
//   Thunar    an <action> in config_home/Thunar/uca.xml (the file's other
//             actions are kept; a link is followed and the file's
//             permissions kept; a file that cannot be read or is not
//             Thunar's actions is left as it is, and the change fails)
// Each starts `program` with "--" and the selection as absolute paths.
std::unique_ptr<DesktopIntegration> OpenLinuxDesktop(const std::filesystem::path& config_home,
                                                     const std::filesystem::path& data_home);
// $XDG_CONFIG_HOME, else $HOME/.config.
std::filesystem::path XdgConfigHome();
// $XDG_DATA_HOME, else $HOME/.local/share.
std::filesystem::path XdgDataHome();

// The text a file manager's menu item is called by.
inline constexpr const char* kScanWithText = "Scan with Kelvo Sweeper";
// Thunar's custom actions (the text of uca.xml, empty when there is none)
// with ours put in (or replaced) or, with `program` empty, taken out, in
// `out`; every other action and everything else in the file stays as it
// was. `out` is `uca_xml` itself when nothing changes. Fails, with the
// reason, on text that is not XML or whose root is not <actions>.
Result ThunarActionsWith(const std::string& uca_xml, const std::string& program, std::string& out);

}  // namespace kv::platform
