// Builds offline Windows installations for tests: a folder tree with hives,
// or a Wine prefix with its registry files, written through the platform's
// own registry writers.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/offline/hive.h"
#include "platform/offline/wine_registry.h"

namespace kvtest {

// A value to write: the key path inside the hive, and the value.
using HiveValue = std::pair<std::string, kv::platform::RegValue>;
inline HiveValue Str(const std::string& key, const std::string& name, const std::string& text) {
  return {key, kv::platform::RegStringValue(name, text)};
}
inline HiveValue ExpandStr(const std::string& key, const std::string& name, const std::string& text) {
  return {key, kv::platform::RegStringValue(name, text, true)};
}
inline HiveValue Dword(const std::string& key, const std::string& name, uint32_t v) {
  return {key, kv::platform::RegDwordValue(name, v)};
}

// Writes `values` (and the keys they need) into an open registry file and
// commits it; raises std::runtime_error when it cannot.
inline void Fill(kv::platform::RegistryFile& file, const std::vector<HiveValue>& values) {
  namespace pf = kv::platform;
  for (const auto& [key, value] : values) {
    const auto node = file.CreateKey(key);
    if (!node) throw std::runtime_error("cannot make " + key);
    if ((!value.name.empty() || value.type != pf::RegType::kNone) && !file.SetValue(node, value))
      throw std::runtime_error("cannot set " + key + "!" + value.name);
  }
  if (const auto r = file.Commit(); !r.ok) throw std::runtime_error(r.error);
}

// Writes a hive holding `values` to `file`.
inline void WriteHive(const std::filesystem::path& file, const std::vector<HiveValue>& values) {
  namespace pf = kv::platform;
  std::filesystem::create_directories(file.parent_path());
  std::string error;
  if (!pf::Hive::CreateEmpty(file, error)) throw std::runtime_error(error);
  auto hive = pf::Hive::Open(file, true, error);
  if (!hive) throw std::runtime_error(error);
  Fill(*hive, values);
}

// Writes a Wine registry file whose keys are relative to `relative_to`.
inline void WriteWineFile(const std::filesystem::path& file, const std::string& relative_to,
                          const std::vector<HiveValue>& values) {
  namespace pf = kv::platform;
  std::filesystem::create_directories(file.parent_path());
  if (const auto r = pf::WineRegistryFile::CreateEmpty(file, relative_to); !r.ok) throw std::runtime_error(r.error);
  std::string error;
  auto reg = pf::WineRegistryFile::Open(file, true, error);
  if (!reg) throw std::runtime_error(error);
  Fill(*reg, values);
}

// A Winsock catalog entry as Windows packs it: the DLL path (260 bytes),
// then WSAPROTOCOL_INFOW with the provider GUID at 20 (its first byte
// `guid_first_byte`, the others 0xA1..0xAF) and the description at 116.
inline kv::platform::RegValue WinsockCatalogItem(const std::string& path, uint8_t guid_first_byte,
                                                 const std::u16string& description) {
  std::vector<uint8_t> d(260 + 628, 0);
  std::copy(path.begin(), path.end(), d.begin());
  d[260 + 20] = guid_first_byte;
  for (size_t i = 1; i < 16; ++i) d[260 + 20 + i] = static_cast<uint8_t>(0xA0 + i);
  for (size_t i = 0; i < description.size(); ++i) {
    d[260 + 116 + 2 * i] = static_cast<uint8_t>(description[i]);
    d[260 + 116 + 2 * i + 1] = static_cast<uint8_t>(description[i] >> 8);
  }
  return {"PackedCatalogItem", kv::platform::RegType::kBinary, d};
}

// A key with no value.
inline HiveValue Key(const std::string& key) { return {key, kv::platform::RegValue{}}; }

// A small Windows 10 installation: two user profiles (Ann, and Bob, whose
// folder ProfileList spells "Bob" but the volume holds as "bob"), the
// service accounts' short profile, CurrentControlSet =
// ControlSet002, Run keys in both registry views and in Ann's hive, a
// service, classes in the machine's and in Ann's classes hive.
inline void WriteWindowsVolume(const std::filesystem::path& root) {
  const std::string nt = "Microsoft\\Windows NT\\CurrentVersion";
  const std::string profiles = nt + "\\ProfileList";
  WriteHive(root / "Windows/System32/config/SOFTWARE",
            {Str(nt, "SystemRoot", "C:\\Windows"), Str(nt, "ProductName", "Windows 10 Pro"),
             Str(nt, "CurrentBuild", "19045"), ExpandStr(profiles, "ProgramData", "%SystemDrive%\\ProgramData"),
             ExpandStr(profiles + "\\S-1-5-18", "ProfileImagePath", "%systemroot%\\system32\\config\\systemprofile"),
             ExpandStr(profiles + "\\S-1-5-21-7-1001", "ProfileImagePath", "%SystemDrive%\\Users\\Ann"),
             ExpandStr(profiles + "\\S-1-5-21-7-1002", "ProfileImagePath", "C:\\Users\\Bob"),
             Str("Microsoft\\Windows\\CurrentVersion", "ProgramFilesDir", "C:\\Program Files"),
             Str("Microsoft\\Windows\\CurrentVersion", "ProgramFilesDir (x86)", "C:\\Program Files (x86)"),
             Str("Microsoft\\Windows\\CurrentVersion", "CommonFilesDir", "C:\\Program Files\\Common Files"),
             Str("Microsoft\\Windows\\CurrentVersion\\Run", "Updater", "\"C:\\Program Files\\Up\\up.exe\" /q"),
             Str("Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Run", "Old32", "C:\\Old\\old.exe"),
             Str("Classes\\CLSID\\{11111111-0000-0000-0000-000000000000}\\InprocServer32", "", "C:\\Windows\\a.dll")});
  WriteHive(root / "Windows/System32/config/SYSTEM",
            {Dword("Select", "Current", 2),
             ExpandStr("ControlSet002\\Services\\EvilSvc", "ImagePath", "C:\\Windows\\evil.exe -k"),
             Dword("ControlSet002\\Services\\EvilSvc", "Start", 2),
             Str("ControlSet002\\Services\\EvilSvc", "DisplayName", "Evil Service"),
             Key("ControlSet002\\Services\\EvilSvc\\Parameters"),
             Dword("ControlSet001\\Services\\OldSet", "Start", 3),
             ExpandStr("ControlSet002\\Control\\Session Manager\\Environment", "TEMP", "%SystemRoot%\\TEMP"),
             ExpandStr("ControlSet002\\Control\\Session Manager\\Environment", "KV_MACHINE", "%SystemDrive%\\m"),
             ExpandStr("ControlSet002\\Control\\Session Manager\\Environment", "Path",
                       "%SystemRoot%\\system32;%SystemRoot%;C:\\Tools"),
             Str("ControlSet002\\Control\\Session Manager\\Environment", "PATHEXT", ".COM;.EXE;.BAT")});
  const std::string shell = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
  WriteHive(root / "Users/Ann/NTUSER.DAT",
            {ExpandStr(shell, "AppData", "%USERPROFILE%\\AppData\\Roaming"),
             ExpandStr(shell, "Desktop", "D:\\Desktops\\Ann"),
             ExpandStr("Environment", "TEMP", "%USERPROFILE%\\AppData\\Local\\Temp"),
             Str("Software\\Microsoft\\Windows\\CurrentVersion\\Run", "AnnRun", "C:\\Users\\Ann\\run.exe")});
  WriteHive(root / "Users/Ann/AppData/Local/Microsoft/Windows/UsrClass.dat",
            {Str("CLSID\\{22222222-0000-0000-0000-000000000000}\\InprocServer32", "", "C:\\Users\\Ann\\b.dll")});
  WriteHive(root / "Users/bob/NTUSER.DAT", {ExpandStr(shell, "AppData", "%USERPROFILE%\\AppData\\Roaming")});
  std::filesystem::create_directories(root / "Users/bob/AppData/Roaming");
  std::filesystem::create_directories(root / "Users/Ann/AppData/Roaming");
}

// A small Wine prefix: one user, ann (S-1-5-21-0-0-0-1000), whose keys are
// in user.reg; the machine's in system.reg with CurrentControlSet a key of
// its own, as Wine keeps it; C: in drive_c, D: a link in dosdevices to a
// folder beside the prefix (`root`-d).
inline void WriteWinePrefix(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  const std::string nt = "Software\\Microsoft\\Windows NT\\CurrentVersion";
  const std::string cv = "Software\\Microsoft\\Windows\\CurrentVersion";
  const std::string sid = "S-1-5-21-0-0-0-1000";
  WriteWineFile(root / "system.reg", "REGISTRY\\Machine",
                {Str(nt, "SystemRoot", "C:\\windows"), Str(nt, "ProductName", "Microsoft Windows 10"),
                 Str(nt, "CurrentBuild", "19043"), Str(nt + "\\ProfileList", "ProgramData", "C:\\ProgramData"),
                 Str(nt + "\\ProfileList\\" + sid, "ProfileImagePath", "C:\\users\\ann"),
                 Str(cv, "ProgramFilesDir", "C:\\Program Files"),
                 Str(cv, "ProgramFilesDir (x86)", "C:\\Program Files (x86)"),
                 Str(cv, "CommonFilesDir", "C:\\Program Files\\Common Files"),
                 Str(cv + "\\Run", "Tool", "C:\\Program Files\\Tool\\tool.exe"),
                 Str("Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Run", "Old32", "D:\\old.exe"),
                 Str("Software\\Classes\\CLSID\\{11111111-0000-0000-0000-000000000000}\\InprocServer32", "",
                     "C:\\windows\\system32\\a.dll"),
                 Dword("System\\Select", "Current", 1),
                 ExpandStr("System\\CurrentControlSet\\Services\\EvilSvc", "ImagePath", "C:\\windows\\evil.exe"),
                 Dword("System\\CurrentControlSet\\Services\\EvilSvc", "Start", 2),
                 ExpandStr("System\\CurrentControlSet\\Control\\Session Manager\\Environment", "TEMP",
                           "%SystemRoot%\\temp")});
  const std::string shell = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
  WriteWineFile(root / "user.reg", "REGISTRY\\User\\" + sid,
                {ExpandStr(shell, "AppData", "%USERPROFILE%\\AppData\\Roaming"),
                 ExpandStr(shell, "Desktop", "%USERPROFILE%\\Desktop"),
                 ExpandStr("Environment", "TEMP", "%USERPROFILE%\\Temp"),
                 Str("Software\\Microsoft\\Windows\\CurrentVersion\\Run", "AnnRun", "C:\\users\\ann\\run.exe"),
                 Str("Software\\Classes\\CLSID\\{22222222-0000-0000-0000-000000000000}\\InprocServer32", "",
                     "C:\\users\\ann\\b.dll")});
  WriteWineFile(root / "userdef.reg", "REGISTRY\\User\\.Default", {Str("Control Panel\\Desktop", "Wallpaper", "")});
  fs::create_directories(root / "drive_c/users/ann/AppData/Roaming");
  fs::create_directories(root / "drive_c/windows/system32");
  fs::create_directories(root / "dosdevices");
  fs::create_directory_symlink("../drive_c", root / "dosdevices/c:");
  const fs::path d = root.string() + "-d";
  fs::create_directories(d);
  fs::create_directory_symlink(d, root / "dosdevices/d:");
}

}  // namespace kvtest
