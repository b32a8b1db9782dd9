// ctxscan.dll loaded the way Explorer loads it: through its exports and the
// class factory, then the extension-initialisation and context-menu
// interfaces, with a selection handed over as a file drop. A stand-in
// program beside the DLL records the command line it is started with.
#include <windows.h>
// The headers below need windows.h first.
#include <gtest/gtest.h>
#include <ole2.h>
#include <olectl.h>
#include <shlobj.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_util.h"

// The test's COM object lives on the stack and is never deleted through an
// interface pointer.
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace {

namespace fs = std::filesystem;
// The same identifier as kClsidText, in binary form: NewObject asks DllGetClassObject with this
// one, while the registration test builds its key names from the text. Change both together.
constexpr CLSID kClsid = {0x8E571ABB, 0x30D3, 0x402F, {0xBB, 0xEC, 0x39, 0x54, 0x46, 0x6C, 0xF5, 0x29}};
constexpr wchar_t kClsidText[] = L"{8E571ABB-30D3-402F-BBEC-3954466CF529}";
constexpr wchar_t kProgramKey[] = L"Software\\Kelvo\\Sweeper";

using GetClassObjectFn = HRESULT(__stdcall*)(REFCLSID, REFIID, void**);
using PlainFn = HRESULT(__stdcall*)();

// A selection as Explorer hands it over: CF_HDROP in global memory.
class DropData final : public IDataObject {
 public:
  explicit DropData(std::vector<std::wstring> paths, bool fail = false) : paths_(std::move(paths)), fail_(fail) {}
  // Leaves the count alone, as the object has fixed lifetime. An interface it does not have gives
  // a null pointer beside the error, as COM requires.
  STDMETHODIMP QueryInterface(REFIID riid, void** out) override {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDataObject)) {
      *out = static_cast<IDataObject*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // Both counts are fixed numbers and nothing is ever freed, so a DropData must outlive each use
  // the DLL makes of it.
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }  // lives on the test's stack
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP GetData(FORMATETC* format, STGMEDIUM* medium) override {
    if (fail_ || format->cfFormat != CF_HDROP) return DV_E_FORMATETC;
    std::wstring list;
    for (const auto& p : paths_) list += p + L'\0';
    list += L'\0';
    const size_t bytes = sizeof(DROPFILES) + list.size() * sizeof(wchar_t);
    // GHND means movable and zeroed: the memory has to be locked to get a pointer, and the header
    // fields not set below stay zero.
    HGLOBAL memory = ::GlobalAlloc(GHND, bytes);
    auto* drop = static_cast<DROPFILES*>(::GlobalLock(memory));
    // A byte offset from the start of the header to the first path. Together with fWide it tells
    // the reader where the list begins and that it is UTF-16.
    drop->pFiles = sizeof(DROPFILES);
    drop->fWide = TRUE;
    std::memcpy(reinterpret_cast<char*>(drop) + sizeof(DROPFILES), list.data(), list.size() * sizeof(wchar_t));
    ::GlobalUnlock(memory);
    medium->tymed = TYMED_HGLOBAL;
    medium->hGlobal = memory;
    // With no release object, the receiver of the medium owns the memory and frees it, so each
    // call has to allocate a new block.
    medium->pUnkForRelease = nullptr;
    return S_OK;
  }
  STDMETHODIMP GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
  STDMETHODIMP QueryGetData(FORMATETC*) override { return E_NOTIMPL; }
  STDMETHODIMP GetCanonicalFormatEtc(FORMATETC*, FORMATETC*) override { return E_NOTIMPL; }
  STDMETHODIMP SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
  STDMETHODIMP EnumFormatEtc(DWORD, IEnumFORMATETC**) override { return E_NOTIMPL; }
  STDMETHODIMP DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override { return E_NOTIMPL; }
  STDMETHODIMP DUnadvise(DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP EnumDAdvise(IEnumSTATDATA**) override { return E_NOTIMPL; }

 private:
  std::vector<std::wstring> paths_;
  bool fail_;
};

std::wstring RegText(HKEY root, const std::wstring& key, const wchar_t* name) {
  wchar_t text[1024];
  DWORD size = sizeof text;
  if (::RegGetValueW(root, key.c_str(), name, RRF_RT_REG_SZ, nullptr, text, &size) != ERROR_SUCCESS) return L"<none>";
  return text;
}

// A negative value removes the setting, so a test can tell "never written" from an explicit 0. A
// failed assertion here ends only this helper, not the test that called it.
void SetMenuSwitch(int value) {
  if (value < 0) {
    ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kProgramKey, L"ShowContextMenu");
    return;
  }
  const DWORD v = static_cast<DWORD>(value);
  ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, kProgramKey, L"ShowContextMenu", REG_DWORD, &v, sizeof v), 0);
}

std::wstring MenuText(HMENU menu, int position) {
  wchar_t text[256] = {};
  ::GetMenuStringW(menu, static_cast<UINT>(position), text, 256, MF_BYPOSITION);
  return text;
}

class CtxscanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The DLL and a stand-in program in a folder of their own, as installed.
    dll_ = dir_ / "ctxscan.dll";
    fs::copy_file(KV_CTXSCAN_DLL, dll_);
    fs::copy_file(KV_RECORDER, dir_ / "kvclean.exe");
    record_ = dir_ / "started.txt";
    ::SetEnvironmentVariableW(L"KV_RECORD_FILE", record_.c_str());
    module_ = ::LoadLibraryW(dll_.c_str());
    ASSERT_NE(module_, nullptr);
    get_class_object_ = reinterpret_cast<GetClassObjectFn>(reinterpret_cast<void*>(::GetProcAddress(module_, "DllGetClassObject")));
    can_unload_ = reinterpret_cast<PlainFn>(reinterpret_cast<void*>(::GetProcAddress(module_, "DllCanUnloadNow")));
    register_ = reinterpret_cast<PlainFn>(reinterpret_cast<void*>(::GetProcAddress(module_, "DllRegisterServer")));
    unregister_ = reinterpret_cast<PlainFn>(reinterpret_cast<void*>(::GetProcAddress(module_, "DllUnregisterServer")));
    // A fatal failure in SetUp skips the test body, so the tests can call these pointers
    // unchecked. TearDown still runs, hence its check of module_.
    ASSERT_TRUE(get_class_object_ && can_unload_ && register_ && unregister_);
    ASSERT_NE(::GetProcAddress(module_, "DllInstall"), nullptr);
  }
  void TearDown() override {
    if (module_) ::FreeLibrary(module_);
  }

  // A new object through the class factory, asked for IShellExtInit.
  IShellExtInit* NewObject() {
    // The caller owns the returned reference and must release it; null means a step failed. The
    // factory is released here, which leaves the new object as the only thing the unloading test
    // has to let go of.
    IClassFactory* factory = nullptr;
    EXPECT_EQ(get_class_object_(kClsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    if (!factory) return nullptr;
    IShellExtInit* init = nullptr;
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IShellExtInit, reinterpret_cast<void**>(&init)), S_OK);
    factory->Release();
    return init;
  }

  // The command line the stand-in recorded (waits up to 20 s for it).
  std::string Started() {
    for (int i = 0; i < 400 && !fs::exists(record_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::error_code ec;
    std::string text(static_cast<size_t>(fs::file_size(record_, ec)), '\0');
    std::ifstream(record_, std::ios::binary).read(text.data(), static_cast<std::streamsize>(text.size()));
    // Removed so that the next call waits for a fresh record: one test starts two programs that
    // write to the same path.
    fs::remove(record_, ec);
    return text;
  }

  kvtest::TempDir dir_;
  fs::path dll_, record_;
  HMODULE module_ = nullptr;
  GetClassObjectFn get_class_object_ = nullptr;
  PlainFn can_unload_ = nullptr, register_ = nullptr, unregister_ = nullptr;
};

TEST_F(CtxscanTest, ClassFactoryAndUnloading) {
  // Starts as a non-null marker, so the null check below proves that the DLL itself cleared the
  // pointer when it refused the class.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(get_class_object_(IID_IUnknown, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(can_unload_(), S_OK);
  IShellExtInit* init = NewObject();
  ASSERT_NE(init, nullptr);
  EXPECT_EQ(can_unload_(), S_FALSE);  // an object is alive
  IUnknown* unknown = nullptr;
  // A refused interface must not leave a reference behind, or the single Release below would not
  // bring DllCanUnloadNow back to S_OK.
  EXPECT_EQ(init->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&unknown)), E_NOINTERFACE);
  init->Release();
  EXPECT_EQ(can_unload_(), S_OK);
}

TEST_F(CtxscanTest, RegistersAndUnregisters) {
  // The Approved list exists on Windows; made here so that its value shows.
  const wchar_t* approved = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";
  HKEY key = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, approved, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), 0);
  ::RegCloseKey(key);
  ASSERT_EQ(register_(), S_OK);
  const std::wstring clsid_key = std::wstring(L"CLSID\\") + kClsidText;
  EXPECT_EQ(RegText(HKEY_CLASSES_ROOT, clsid_key, nullptr), L"CtxscanContextMenu Object");
  EXPECT_EQ(fs::path(RegText(HKEY_CLASSES_ROOT, clsid_key + L"\\InprocServer32", nullptr)).filename(), "ctxscan.dll");
  EXPECT_EQ(RegText(HKEY_CLASSES_ROOT, clsid_key + L"\\InprocServer32", L"ThreadingModel"), L"Apartment");
  EXPECT_EQ(RegText(HKEY_LOCAL_MACHINE, approved, kClsidText), L"CtxscanContextMenu Object");
  // The handler is listed once for each kind of item: files, file-system folders, drives and shell
  // folders in general. Unregistering has to clear the same four.
  for (const wchar_t* kind : {L"*", L"Directory", L"Drive", L"Folder"})
    EXPECT_EQ(RegText(HKEY_CLASSES_ROOT, std::wstring(kind) + L"\\shellex\\ContextMenuHandlers\\Kelvo Sweeper", nullptr),
              kClsidText)
        << kind;

  ASSERT_EQ(unregister_(), S_OK);
  EXPECT_EQ(RegText(HKEY_CLASSES_ROOT, clsid_key, nullptr), L"<none>");
  EXPECT_EQ(RegText(HKEY_LOCAL_MACHINE, approved, kClsidText), L"<none>");
  for (const wchar_t* kind : {L"*", L"Directory", L"Drive", L"Folder"})
    EXPECT_EQ(RegText(HKEY_CLASSES_ROOT, std::wstring(kind) + L"\\shellex\\ContextMenuHandlers\\Kelvo Sweeper", nullptr),
              L"<none>");
}

TEST_F(CtxscanTest, TheItemFollowsTheSwitchAndTheFlags) {
  IShellExtInit* init = NewObject();
  ASSERT_NE(init, nullptr);
  IContextMenu* menu = nullptr;
  ASSERT_EQ(init->QueryInterface(IID_IContextMenu, reinterpret_cast<void**>(&menu)), S_OK);
  // The expected result depends on the lowest four flag bits taken together: CMF_DEFAULTONLY (1)
  // alone suppresses the item, but with CMF_EXPLORE (4) the value is 5 and the item appears.
  // CMF_EXTENDEDVERBS is 0x100, which leaves those bits 0, the same as CMF_NORMAL.
  struct Case {
    int switch_value;  // -1: no value
    UINT flags;
    int added;
  } cases[] = {
      {-1, CMF_NORMAL, 0},  // never written: off
      {0, CMF_NORMAL, 0},
      {1, CMF_NORMAL, 1},
      {1, CMF_DEFAULTONLY, 0},
      {1, CMF_NOVERBS, 0},
      {1, CMF_VERBSONLY, 1},
      {1, CMF_EXPLORE, 1},
      {1, CMF_DEFAULTONLY | CMF_EXPLORE, 1},
      {1, CMF_EXTENDEDVERBS, 1},  // above the lowest four bits
  };
  for (const Case& c : cases) {
    SetMenuSwitch(c.switch_value);
    HMENU popup = ::CreatePopupMenu();
    ::AppendMenuW(popup, MF_STRING, 1, L"Open");
    ::AppendMenuW(popup, MF_STRING, 2, L"Properties");
    const HRESULT r = menu->QueryContextMenu(popup, 0, 100, 200, c.flags);
    // The code part of the result is the number of command ids used, from which the shell works
    // out where the next handler's ids may start. One added item gives 1, none gives 0.
    EXPECT_EQ(r, MAKE_HRESULT(SEVERITY_SUCCESS, 0, c.added)) << c.switch_value << " " << c.flags;
    EXPECT_EQ(::GetMenuItemCount(popup), 2 + c.added);
    if (c.added) {
      EXPECT_EQ(MenuText(popup, 1), L"Scan with Kelvo Sweeper");
      // The first id of the offered range 100 to 200, that is offset 0. The same offset names the
      // item in GetCommandString and InvokeCommand.
      EXPECT_EQ(::GetMenuItemID(popup, 1), 100u);
    }
    ::DestroyMenu(popup);
  }
  SetMenuSwitch(-1);
  EXPECT_EQ(menu->GetCommandString(0, GCS_VALIDATEW, nullptr, nullptr, 0), S_OK);
  EXPECT_EQ(menu->GetCommandString(0, GCS_VERBW, nullptr, nullptr, 0), E_INVALIDARG);
  menu->Release();
  init->Release();
}

TEST_F(CtxscanTest, TheChosenItemStartsTheProgramWithTheSelection) {
  IShellExtInit* init = NewObject();
  ASSERT_NE(init, nullptr);
  IContextMenu* menu = nullptr;
  ASSERT_EQ(init->QueryInterface(IID_IContextMenu, reinterpret_cast<void**>(&menu)), S_OK);

  // The refused selection goes first and the same object is then initialised again, so a failure
  // must not stop a later Initialize from working.
  DropData broken({}, true);
  EXPECT_EQ(init->Initialize(nullptr, &broken, nullptr), E_FAIL);

  DropData two({L"C:\\users\\a b\\x.txt", L"C:\\y.txt"});
  ASSERT_EQ(init->Initialize(nullptr, &two, nullptr), S_OK);
  CMINVOKECOMMANDINFO by_name{};
  by_name.cbSize = sizeof by_name;
  by_name.lpVerb = "open";
  EXPECT_EQ(menu->InvokeCommand(&by_name), E_FAIL);

  CMINVOKECOMMANDINFO info{};
  info.cbSize = sizeof info;
  // lpVerb holds either a string pointer or, when its high part is zero, a command offset. This is
  // offset 0, the added item; the call above used the string form and is refused.
  info.lpVerb = MAKEINTRESOURCEA(0);
  info.nShow = SW_SHOWNORMAL;
  ASSERT_EQ(menu->InvokeCommand(&info), S_OK);
  const std::string started = Started();
  EXPECT_NE(started.find("kvclean.exe"), std::string::npos) << started;
  const std::string expected = R"("C:\users\a b\x.txt" "C:\y.txt")";
  // Keeps the subtraction below from wrapping: the expected text has 31 characters, and a shorter
  // record would make substr throw. Only the end is compared, because the program's path in front
  // changes with the temporary folder.
  ASSERT_GE(started.size(), expected.size()) << started;
  EXPECT_EQ(started.substr(started.size() - expected.size()), expected) << started;

  // Without the window beside it: the console scanner, asked to scan.
  fs::remove(dir_ / "kvclean.exe");
  fs::copy_file(KV_RECORDER, dir_ / "kvscan.exe");
  // No second Initialize: the object must still hold the selection after an invocation, and must
  // look for the program anew each time.
  ASSERT_EQ(menu->InvokeCommand(&info), S_OK);
  const std::string console = Started();
  EXPECT_NE(console.find("kvscan.exe"), std::string::npos) << console;
  EXPECT_NE(console.find(std::string("scan ") + expected), std::string::npos) << console;
  menu->Release();
  init->Release();
}

}  // namespace
