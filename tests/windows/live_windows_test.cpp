// The live-Windows system through its interfaces, on the Windows it runs on
// (Wine's, in the tests): the registry in both views with save and restore,
// files and folders, processes, services and the Winsock catalog.
#include <windows.h>
// The headers below need windows.h first.
#include <gtest/gtest.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "lib/guid.h"
#include "lib/str_utils.h"
#include "platform/host_info.h"
#include "platform/inspected_system.h"
#include "platform/windows/wmi.h"
#include "tests/support/test_util.h"

namespace {

namespace fs = std::filesystem;
namespace pf = kv::platform;
using pf::RegRoot;
using pf::RegView;

// Windows paths and registry names ignore case and may come back spelled differently, so the
// comparisons below fold both sides.
std::string Lower(std::string s) { return kv::LowerAscii(std::move(s)); }

class LiveWindowsTest : public ::testing::Test {
 protected:
  // A new GUID for each test keeps the keys of different tests and runs apart. Nothing is created
  // yet; the key appears with the first SetValue.
  void SetUp() override {
    system_ = pf::OpenLocalSystem();
    key_ = "Software\\KvSweeperTest\\" + kv::NewGuid().ToString();
  }
  // Runs after a failed assertion too. It clears the two places where the tests write under key_:
  // the current user and the 32-bit view of the local machine. A test that writes elsewhere has to
  // clean up by itself.
  void TearDown() override {
    // A test that made no key leaves nothing to delete.
    (void)registry().DeleteKeyTree(RegRoot::kCurrentUser, key_, RegView::kDefault);
    (void)registry().DeleteKeyTree(RegRoot::kLocalMachine, key_, RegView::k32);
  }
  pf::Registry& registry() { return system_->registry(); }
  pf::FileSystem& files() { return system_->files(); }

  std::unique_ptr<pf::InspectedSystem> system_;
  std::string key_;
};

TEST_F(LiveWindowsTest, TheSystemSaysWhatItIs) {
  EXPECT_EQ(system_->Kind(), pf::SystemKind::kLiveWindows);
  EXPECT_EQ(system_->Description().rfind("Windows ", 0), 0u) << system_->Description();
  EXPECT_FALSE(system_->CurrentUser().empty());
  const auto users = system_->Users();
  // The current user must be among the listed profiles. Account names are compared without case.
  EXPECT_TRUE(std::any_of(users.begin(), users.end(), [&](const pf::UserProfile& u) {
    return kv::SameTextAscii(u.name, system_->CurrentUser());
  }));
}

TEST_F(LiveWindowsTest, RegistryValuesGoInAndOutExactly) {
  ASSERT_TRUE(registry().Available());
  // Holds a zero byte and 0xFF, so any handling as text, which would stop at the zero or convert
  // the last byte, would show in the comparison below.
  pf::RegValue binary{"blob", pf::RegType::kBinary, {0, 1, 2, 0xFF}};
  // The text is UTF-8 with a two-byte and a three-byte character, while the registry stores
  // UTF-16. It must survive the conversion both ways.
  ASSERT_TRUE(registry().SetValue(RegRoot::kCurrentUser, key_, pf::RegStringValue("Text", "caf\xC3\xA9 \xE2\x82\xAC")).ok);
  ASSERT_TRUE(registry().SetValue(RegRoot::kCurrentUser, key_ + "\\Sub", pf::RegDwordValue("Seven", 7)).ok);
  ASSERT_TRUE(registry().SetValue(RegRoot::kCurrentUser, key_, binary).ok);
  const auto key = registry().OpenKey(RegRoot::kCurrentUser, key_);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->SubKeyNames(), std::vector<std::string>{"Sub"});
  auto names = key->ValueNames();
  // The registry promises no order for value names. After a byte-wise sort the capital T comes
  // before the small b.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Text", "blob"}));
  EXPECT_EQ(pf::RegValueText(*key->Value("text")), "caf\xC3\xA9 \xE2\x82\xAC");  // names without case
  EXPECT_EQ(key->Value("blob")->data, binary.data);
  EXPECT_EQ(key->Value("blob")->type, pf::RegType::kBinary);
  EXPECT_FALSE(key->Value("absent"));

  ASSERT_TRUE(registry().DeleteValue(RegRoot::kCurrentUser, key_, "blob").ok);
  // Opened anew, so that the answer comes from the registry and not from the key object obtained
  // before the deletion.
  EXPECT_FALSE(registry().OpenKey(RegRoot::kCurrentUser, key_)->Value("blob"));
  const auto missing = registry().DeleteValue(RegRoot::kCurrentUser, key_, "blob");
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.error.find("blob"), std::string::npos) << missing.error;

  ASSERT_TRUE(registry().DeleteKeyTree(RegRoot::kCurrentUser, key_).ok);
  EXPECT_EQ(registry().OpenKey(RegRoot::kCurrentUser, key_), nullptr);
  // Deleting a key that is not there is reported as a failure, which is why TearDown ignores its
  // results.
  EXPECT_FALSE(registry().DeleteKeyTree(RegRoot::kCurrentUser, key_).ok);
}

TEST_F(LiveWindowsTest, AKeyWhoseNameHoldsANulIsReachedAndCleaned) {
  // A name the Win32 calls cannot spell: they stop at the NUL.
  const std::string hidden = std::string("run") + '\0' + "hidden";
  // The NUL is part of the name, which is 3 + 1 + 6 = 10 characters long. Creating it takes an
  // interface that passes names with a length instead of ending them at a NUL.
  ASSERT_TRUE(registry().SetValue(RegRoot::kCurrentUser, key_ + "\\" + hidden, pf::RegStringValue("Payload", "C:\\evil.exe")).ok);
  HKEY win32 = nullptr;
  // Win32 sees only "run" here, and no key of that name exists. Success would mean that the name
  // had been cut short when the key was created.
  EXPECT_NE(::RegOpenKeyExW(HKEY_CURRENT_USER, (fs::path(key_).wstring() + L"\\run").c_str(), 0, KEY_READ, &win32),
            ERROR_SUCCESS);
  const auto parent = registry().OpenKey(RegRoot::kCurrentUser, key_);
  ASSERT_NE(parent, nullptr);
  // The listing must return all 10 characters, since the returned name is what a caller needs to
  // open or delete the key.
  EXPECT_EQ(parent->SubKeyNames(), std::vector<std::string>{hidden});
  const auto key = registry().OpenKey(RegRoot::kCurrentUser, key_ + "\\" + hidden);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(pf::RegValueText(*key->Value("Payload")), "C:\\evil.exe");
  // Saved, deleted and put back as itself.
  kvtest::TempDir dir;
  ASSERT_TRUE(registry().SaveKeyTree(RegRoot::kCurrentUser, key_ + "\\" + hidden, dir / "hidden.hiv").ok);
  // Deleting between the save and the restore makes sure that what is read back below comes from
  // the hive file. A step that cut the name at the NUL would act on "run" instead.
  ASSERT_TRUE(registry().DeleteKeyTree(RegRoot::kCurrentUser, key_ + "\\" + hidden).ok);
  EXPECT_TRUE(registry().OpenKey(RegRoot::kCurrentUser, key_)->SubKeyNames().empty());
  ASSERT_TRUE(registry().RestoreKeyTree(RegRoot::kCurrentUser, key_ + "\\" + hidden, dir / "hidden.hiv").ok);
  EXPECT_EQ(pf::RegValueText(*registry().OpenKey(RegRoot::kCurrentUser, key_ + "\\" + hidden)->Value("Payload")),
            "C:\\evil.exe");
  const auto native = registry().NativeKeyPath(RegRoot::kCurrentUser, key_ + "\\" + hidden, RegView::kDefault);
  ASSERT_TRUE(native);
  EXPECT_EQ(Lower(*native), Lower(key_ + "\\" + hidden));
}

TEST_F(LiveWindowsTest, The32BitViewLivesUnderWow6432Node) {
  // Windows redirects the 32-bit view of the local machine's Software key, so the same path names
  // different keys in the two views. Writing here needs administrator rights.
  ASSERT_TRUE(registry().SetValue(RegRoot::kLocalMachine, key_, pf::RegDwordValue("Bits", 32), RegView::k32).ok);
  EXPECT_NE(registry().OpenKey(RegRoot::kLocalMachine, key_, RegView::k32), nullptr);
  EXPECT_EQ(registry().OpenKey(RegRoot::kLocalMachine, key_, RegView::k64), nullptr);
  // Puts Wow6432Node after the leading "Software\": Software\KvSweeperTest\X becomes
  // Software\Wow6432Node\KvSweeperTest\X.
  const std::string below = "Software\\Wow6432Node\\" + key_.substr(std::string("Software\\").size());
  EXPECT_NE(registry().OpenKey(RegRoot::kLocalMachine, below, RegView::k64), nullptr);
  const auto native = registry().NativeKeyPath(RegRoot::kLocalMachine, key_, RegView::k32);
  ASSERT_TRUE(native);
  EXPECT_EQ(Lower(*native), Lower(below));
  // A path that already names Wow6432Node must come back unchanged from the 64-bit view, without a
  // second Wow6432Node added.
  EXPECT_EQ(Lower(*registry().NativeKeyPath(RegRoot::kLocalMachine, below, RegView::k64)), Lower(below));
  // The key was made in the 32-bit view only, so the 64-bit view has no native path to give for
  // it.
  EXPECT_FALSE(registry().NativeKeyPath(RegRoot::kLocalMachine, key_, RegView::k64));
}

TEST_F(LiveWindowsTest, AKeyTreeIsSavedToAHiveAndPutBackOverWhatIsThere) {
  kvtest::TempDir dir;
  ASSERT_TRUE(registry().SetValue(RegRoot::kCurrentUser, key_, pf::RegStringValue("Run", "C:\\x.exe")).ok);
  ASSERT_TRUE(registry().SetValue(RegRoot::kCurrentUser, key_ + "\\Deep\\Er", pf::RegDwordValue("N", 5)).ok);
  const fs::path hive = dir / "key.hiv";
  const auto saved = registry().SaveKeyTree(RegRoot::kCurrentUser, key_, hive);
  ASSERT_TRUE(saved.ok) << saved.error;
  EXPECT_GT(fs::file_size(hive), 0u);
  // Saved again over the same file: replaced, not refused.
  ASSERT_TRUE(registry().SaveKeyTree(RegRoot::kCurrentUser, key_, hive).ok);

  // The key changed meanwhile: restored, it holds what the file holds.
  ASSERT_TRUE(registry().DeleteKeyTree(RegRoot::kCurrentUser, key_ + "\\Deep").ok);
  // With the deletion above, the key now differs in both directions: a subtree is missing and a
  // value is extra. A restore that merely merged would bring Deep back but leave Added in place.
  ASSERT_TRUE(registry().SetValue(RegRoot::kCurrentUser, key_, pf::RegStringValue("Added", "later")).ok);
  const auto restored = registry().RestoreKeyTree(RegRoot::kCurrentUser, key_, hive);
  ASSERT_TRUE(restored.ok) << restored.error;
  const auto key = registry().OpenKey(RegRoot::kCurrentUser, key_);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(pf::RegValueText(*key->Value("Run")), "C:\\x.exe");
  EXPECT_FALSE(key->Value("Added"));
  const auto deep = registry().OpenKey(RegRoot::kCurrentUser, key_ + "\\Deep\\Er");
  ASSERT_NE(deep, nullptr);
  // A DWORD is held as its raw little-endian bytes, so 5 reads as 5, 0, 0, 0.
  EXPECT_EQ(deep->Value("N")->data, (std::vector<uint8_t>{5, 0, 0, 0}));

  // A file that is no hive leaves the key as it is.
  kvtest::WriteFile(dir / "garbage.hiv", "not a hive at all");
  EXPECT_FALSE(registry().RestoreKeyTree(RegRoot::kCurrentUser, key_, dir / "garbage.hiv").ok);
  // The refusal has to come before anything is removed: a restore that emptied the key first and
  // then failed to read the file would lose Run.
  EXPECT_TRUE(registry().OpenKey(RegRoot::kCurrentUser, key_)->Value("Run"));
  EXPECT_FALSE(registry().SaveKeyTree(RegRoot::kCurrentUser, key_ + "\\Absent", dir / "absent.hiv").ok);
  // A failed save must leave no file behind that could later be taken for a backup.
  EXPECT_FALSE(fs::exists(dir / "absent.hiv"));
}

TEST_F(LiveWindowsTest, FoldersAndTheEnvironment) {
  const auto windows = files().Folder(pf::KnownFolder::kWindows);
  ASSERT_TRUE(windows);
  EXPECT_EQ(Lower(*windows), Lower(*files().Environment("SystemRoot")));
  EXPECT_EQ(Lower(*files().Folder(pf::KnownFolder::kSystem)), Lower(*windows + "\\system32"));
  // Each known folder must resolve to a path with a drive letter and no closing backslash, because
  // callers append "\name" to it, as the system32 check above does.
  for (const auto folder : pf::kAllKnownFolders) {
    const auto path = files().Folder(folder);
    ASSERT_TRUE(path) << pf::KnownFolderName(folder);
    EXPECT_TRUE(path->size() >= 3 && (*path)[1] == ':') << *path;
    EXPECT_NE(path->back(), '\\') << *path;
  }
  EXPECT_EQ(Lower(files().ExpandEnvironment("%SystemRoot%\\x.exe")), Lower(*windows + "\\x.exe"));
  // An unknown variable stays in the text as written, percent signs included, while asking for it
  // by name gives no value.
  EXPECT_EQ(files().ExpandEnvironment("%KV_NOT_SET_ANYWHERE%\\x"), "%KV_NOT_SET_ANYWHERE%\\x");
  EXPECT_FALSE(files().Environment("KV_NOT_SET_ANYWHERE"));
  // On the live system the inspected path and the path on the host are the same, so nothing is
  // translated.
  EXPECT_EQ(files().HostPath("C:\\a\\b.txt")->wstring(), L"C:\\a\\b.txt");
}

TEST_F(LiveWindowsTest, FilesAreDeletedNowOnCloseOrAtTheNextStart) {
  kvtest::TempDir dir;
  const std::string plain = (dir / "plain.txt").string(), locked = (dir / "readonly.txt").string();
  kvtest::WriteFile(plain, "x");
  kvtest::WriteFile(locked, "x");
  ::SetFileAttributesW(fs::path(locked).c_str(), FILE_ATTRIBUTE_READONLY);
  EXPECT_TRUE(files().DeleteNow(plain).ok);
  EXPECT_TRUE(files().DeleteNow(locked).ok);  // the read-only mark goes first
  EXPECT_FALSE(fs::exists(plain));
  EXPECT_FALSE(fs::exists(locked));
  const auto missing = files().DeleteNow(plain);
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.error.find("plain.txt"), std::string::npos) << missing.error;

  const std::string on_close = (dir / "on-close.txt").string();
  kvtest::WriteFile(on_close, "x");
  // The file disappears once its last handle is closed. With no other handle open, that has
  // already happened when the call returns.
  EXPECT_TRUE(files().DeleteOnClose(on_close).ok);
  EXPECT_FALSE(fs::exists(on_close));  // no other handle was open

  // At the next start: the system's list of pending renames names it.
  const std::string later = (dir / "at-next-start.txt").string();
  kvtest::WriteFile(later, "x");
  const auto pending = files().DeleteAtNextStart(later);
  ASSERT_TRUE(pending.ok) << pending.error;
  EXPECT_TRUE(fs::exists(later));
  const auto session = registry().OpenKey(RegRoot::kLocalMachine, "SYSTEM\\CurrentControlSet\\Control\\Session Manager");
  ASSERT_NE(session, nullptr);
  // The value is a list of strings separated by NULs and is read as raw bytes. It may hold entries
  // from other programs, so the test looks for its path inside the whole text instead of comparing
  // for equality.
  const auto list = session->Value("PendingFileRenameOperations");
  ASSERT_TRUE(list);
  // Two bytes make one UTF-16 unit, hence the halved size. Copying avoids reading the byte buffer
  // through a pointer of another type.
  std::u16string text(list->data.size() / 2, u'\0');
  std::memcpy(text.data(), list->data.data(), text.size() * 2);
  EXPECT_NE(Lower(kv::Utf16ToUtf8(text)).find(Lower(later)), std::string::npos);
}

TEST_F(LiveWindowsTest, AShellLinkIsReadByTheShell) {
  kvtest::TempDir dir;
  // Making the link needs COM on this thread. Both interfaces are released before CoUninitialize,
  // and ShortcutTarget is called only afterwards, so it cannot lean on the test's own
  // initialisation.
  ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  IShellLinkW* link = nullptr;
  ASSERT_TRUE(SUCCEEDED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                           reinterpret_cast<void**>(&link))));
  link->SetPath(L"C:\\windows\\system32\\notepad.exe");
  IPersistFile* file = nullptr;
  ASSERT_TRUE(SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))));
  ASSERT_TRUE(SUCCEEDED(file->Save((dir / "notepad.lnk").c_str(), TRUE)));
  file->Release();
  link->Release();
  ::CoUninitialize();
  EXPECT_EQ(Lower(files().ShortcutTarget((dir / "notepad.lnk").string())), "c:\\windows\\system32\\notepad.exe");
  kvtest::WriteFile(dir / "plain.txt", "not a link");
  // A file that is no link and a file that does not exist both give an empty target, so a caller
  // cannot tell the two apart by the result.
  EXPECT_EQ(files().ShortcutTarget((dir / "plain.txt").string()), "");
  EXPECT_EQ(files().ShortcutTarget((dir / "absent.lnk").string()), "");
}

TEST_F(LiveWindowsTest, ShortNamesAreSpelledOut) {
  kvtest::TempDir dir;
  fs::create_directories(dir / "A Long Folder Name");
  kvtest::WriteFile(dir / "A Long Folder Name" / "file.txt", "x");
  const std::wstring long_path = (dir / "A Long Folder Name" / "file.txt").wstring();
  wchar_t short_path[MAX_PATH];
  // Asks Windows for the 8.3 form, in which the folder may read ALONGF~1. LongPathName has to turn
  // that back into the full spelling.
  ASSERT_GT(::GetShortPathNameW(long_path.c_str(), short_path, MAX_PATH), 0u);
  const auto spelled = files().LongPathName(kv::Utf16ToUtf8(reinterpret_cast<const char16_t*>(short_path)));
  ASSERT_TRUE(spelled);
  EXPECT_EQ(Lower(*spelled), Lower(fs::path(long_path).string()));
  EXPECT_FALSE(files().LongPathName((dir / "absent" / "x").string()));
}

TEST_F(LiveWindowsTest, ProcessesAreListedStartedAndEnded) {
  pf::Processes& processes = system_->processes();
  ASSERT_TRUE(processes.Available());
  wchar_t own[MAX_PATH];
  ::GetModuleFileNameW(nullptr, own, MAX_PATH);
  const std::string own_path = kv::Utf16ToUtf8(reinterpret_cast<const char16_t*>(own));
  const auto list = processes.List();
  // Found by process id, since another process could be running under the same name.
  const auto self = std::find_if(list.begin(), list.end(),
                                 [](const pf::ProcessInfo& p) { return p.id == ::GetCurrentProcessId(); });
  ASSERT_NE(self, list.end());
  EXPECT_EQ(Lower(self->image_path), Lower(own_path));
  EXPECT_EQ(Lower(self->name), Lower(fs::path(own_path).filename().string()));
  const auto modules = processes.Modules(::GetCurrentProcessId());
  ASSERT_FALSE(modules.empty());
  // The first module listed is the program file itself; the loaded libraries follow.
  EXPECT_EQ(Lower(modules.front()), Lower(own_path));

  // A program started hidden, which waits until it is ended.
  kvtest::TempDir dir;
  ::SetEnvironmentVariableW(L"KV_RECORD_FILE", (dir / "started.txt").c_str());
  ::SetEnvironmentVariableW(L"KV_HOLD", L"1");
  // KV_HOLD reaches the program through the inherited environment, so it is set just before the
  // start and cleared right after, to keep it from later children. The quotes inside the arguments
  // must arrive unchanged.
  ASSERT_TRUE(processes.Start(KV_RECORDER, "one \"two three\"").ok);
  ::SetEnvironmentVariableW(L"KV_HOLD", nullptr);
  // Waits at most 200 times 50 ms, that is 10 s, for the program to write its record.
  for (int i = 0; i < 200 && !fs::exists(dir / "started.txt"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::ifstream in(dir / "started.txt");
  std::string line;
  std::getline(in, line);
  EXPECT_NE(line.find("one \"two three\""), std::string::npos) << line;
  uint32_t started = 0;
  std::string image;
  // The test takes nothing but success or failure from Start, so the new process is looked up by
  // its file name. If several match, the last one listed is used.
  for (const auto& p : processes.List()) {
    if (kv::SameTextAscii(p.name, "record_command_line.exe")) {
      started = p.id;
      image = p.image_path;
    }
  }
  ASSERT_NE(started, 0u);
  // Windows may reuse a process id, so Terminate also takes the expected program path and refuses
  // when it differs. The process must survive this call, as the next one ends it.
  const auto wrong = processes.Terminate(started, "C:\\windows\\notepad.exe");
  EXPECT_FALSE(wrong.ok);
  EXPECT_NE(wrong.error.find("left alone"), std::string::npos) << wrong.error;
  const auto ended = processes.Terminate(started, kv::UpperAscii(image));  // compared without case
  EXPECT_TRUE(ended.ok) << ended.error;
  const auto after = processes.List();
  // Checked without waiting, so the process has to be gone from the list by the time Terminate
  // returns.
  EXPECT_TRUE(std::none_of(after.begin(), after.end(), [&](const pf::ProcessInfo& p) { return p.id == started; }));
  EXPECT_FALSE(processes.Start("C:\\no\\such\\program.exe", "").ok);
}

TEST_F(LiveWindowsTest, ServicesAreListedDisabledAndStopped) {
  pf::Services& services = system_->services();
  ASSERT_TRUE(services.Available());
  SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  // The process id in the name keeps test programs that run at the same time from creating the
  // same service.
  const std::wstring name = L"KvSweeperTest" + std::to_wstring(::GetCurrentProcessId());
  // The program file need not exist: creating a service only records its command line, and this
  // one is never started.
  SC_HANDLE made = ::CreateServiceW(manager, name.c_str(), L"Kelvo Sweeper test", SERVICE_ALL_ACCESS,
                                    SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE,
                                    L"C:\\kv\\test-service.exe -x", nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(made, nullptr) << ::GetLastError();
  const std::string utf8 = kv::Utf16ToUtf8(reinterpret_cast<const char16_t*>(name.c_str()));
  const auto list = services.List();
  const auto found = std::find_if(list.begin(), list.end(), [&](const pf::ServiceInfo& s) { return s.name == utf8; });
  ASSERT_NE(found, list.end());
  EXPECT_EQ(found->display_name, "Kelvo Sweeper test");
  EXPECT_EQ(found->image_path, "C:\\kv\\test-service.exe -x");
  EXPECT_EQ(found->start, pf::ServiceStart::kManual);
  EXPECT_FALSE(found->running);
  // Windows compares service names without case, so the lower-case spelling must find the service
  // as well.
  EXPECT_TRUE(services.Exists(kv::LowerAscii(utf8)));

  EXPECT_TRUE(services.Stop(utf8).ok);  // not running: nothing to stop
  ASSERT_TRUE(services.Disable(utf8).ok);
  // Listed again because the first list is a snapshot and would still show the old start type.
  const auto disabled = services.List();
  const auto again = std::find_if(disabled.begin(), disabled.end(), [&](const pf::ServiceInfo& s) { return s.name == utf8; });
  ASSERT_NE(again, disabled.end());
  EXPECT_EQ(again->start, pf::ServiceStart::kDisabled);
  ::DeleteService(made);
  ::CloseServiceHandle(made);
  ::CloseServiceHandle(manager);
  EXPECT_FALSE(services.Disable("KvSweeperNoSuchService").ok);
}

TEST_F(LiveWindowsTest, TheWinsockCatalogIsListed) {
  pf::WinsockCatalog& winsock = system_->winsock();
  const auto providers = winsock.List();
  ASSERT_FALSE(providers.empty());
  // At least one TCP/IP provider is expected, and its id must parse as a GUID, the form in which
  // Remove takes it.
  EXPECT_TRUE(std::any_of(providers.begin(), providers.end(), [](const pf::WinsockProvider& p) {
    return p.description.find("TCP/IP") != std::string::npos && kv::TGUID::FromString(p.id).has_value();
  }));
  EXPECT_FALSE(winsock.Remove("not a guid").ok);
  // A well-formed GUID that no provider has is refused just like malformed text. Only refusals are
  // tried, as a successful removal would change the catalog of the machine running the tests.
  EXPECT_FALSE(winsock.Remove("{00000000-1111-2222-3333-444444444444}").ok);
}

TEST(HostFacts, WmiIsAskedAndTheSecurityCenterWhereThereIsOne) {
  // WMI answers through the same query the Security Center is asked with.
  const auto systems = pf::WmiQuery("ROOT\\CIMV2", "SELECT * FROM Win32_OperatingSystem", {"Caption", "NoSuchProperty"});
  ASSERT_TRUE(systems.has_value());
  ASSERT_EQ(systems->size(), 1u);
  EXPECT_NE(systems->front().at("Caption").find("Windows"), std::string::npos) << systems->front().at("Caption");
  // A property the class does not have is still present in the row, with empty text, so at() does
  // not throw for any name that was asked for.
  EXPECT_EQ(systems->front().at("NoSuchProperty"), "");
  // A namespace that cannot be reached gives no value at all, which keeps a failed query apart
  // from one that was answered.
  EXPECT_FALSE(pf::WmiQuery("ROOT\\NoSuchSpace", "SELECT * FROM Win32_OperatingSystem", {}).has_value());
  // Wine keeps no Security Center (its namespace is unknown there): the
  // question then has no answer, and the statistics leave the products out.
  const auto antivirus = pf::HostSecurityProducts("AntiVirusProduct");
  // Both outcomes pass, depending on the host. Where there is an answer, each product in it must
  // have a name.
  if (antivirus) {
    for (const auto& product : *antivirus) EXPECT_FALSE(product.name.empty());
  }
  EXPECT_FALSE(pf::HostSecurityProducts("NoSuchProductClass").has_value());
  EXPECT_FALSE(pf::HostUserId().empty());
  // The user id is a security identifier in text form; S-1-5- is the prefix of those issued by
  // Windows itself.
  EXPECT_EQ(pf::HostUserId().rfind("S-1-5-", 0), 0u) << pf::HostUserId();
  EXPECT_GT(pf::HostMemoryBytes(), 0u);
  EXPECT_EQ(pf::HostSystemFacts().name, "Windows");
}

}  // namespace
