// ctxscan.dll: the Explorer context-menu extension. An in-process COM
// server whose one class adds "Scan with Kelvo Sweeper" to the menus of
// files, folders and drives while the user's "ShowContextMenu" switch is on,
// and starts kvclean.exe from the extension's own folder with the selected
// paths (kvscan.exe "scan" when the window is not installed there).
//
// Explorer runs this code inside its own process: no error and no C++
// exception may leave it. Every entry point answers an HRESULT.
#include <windows.h>
// The headers below need windows.h first.
#include <ole2.h>
#include <olectl.h>
#include <shellapi.h>
#include <shlobj.h>

#include <atomic>
#include <new>
#include <string>

// COM objects are deleted by their own Release, never through an interface
// pointer: the interfaces' missing virtual destructors do not matter.
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace {

// {8E571ABB-30D3-402F-BBEC-3954466CF529}
constexpr CLSID kClsid = {0x8E571ABB, 0x30D3, 0x402F, {0xBB, 0xEC, 0x39, 0x54, 0x46, 0x6C, 0xF5, 0x29}};
constexpr wchar_t kClsidText[] = L"{8E571ABB-30D3-402F-BBEC-3954466CF529}";
constexpr wchar_t kDescription[] = L"CtxscanContextMenu Object";
constexpr wchar_t kMenuText[] = L"Scan with Kelvo Sweeper";
constexpr wchar_t kApprovedKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";
constexpr const wchar_t* kHandlerKeys[] = {
    L"*\\shellex\\ContextMenuHandlers\\Kelvo Sweeper",
    L"Directory\\shellex\\ContextMenuHandlers\\Kelvo Sweeper",
    L"Drive\\shellex\\ContextMenuHandlers\\Kelvo Sweeper",
    L"Folder\\shellex\\ContextMenuHandlers\\Kelvo Sweeper",
};

HMODULE g_module = nullptr;
std::atomic<long> g_objects{0};  // live objects and factories
std::atomic<long> g_locks{0};    // IClassFactory::LockServer

// The folder of this DLL, with a trailing backslash.
std::wstring ModuleFolder() {
  std::wstring path(32768, L'\0');
  const DWORD n = ::GetModuleFileNameW(g_module, path.data(), static_cast<DWORD>(path.size()));
  path.resize(n);
  const size_t cut = path.find_last_of(L"\\/");
  return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut + 1);
}

// HKCU\Software\Kelvo\Sweeper "ShowContextMenu": non-zero shows the item;
// a missing key or value (the program never ran for this user) is off.
bool MenuSwitchedOn() {
  DWORD value = 0, size = sizeof value;
  return ::RegGetValueW(HKEY_CURRENT_USER, L"Software\\Kelvo\\Sweeper", L"ShowContextMenu", RRF_RT_REG_DWORD,
                        nullptr, &value, &size) == ERROR_SUCCESS &&
         value != 0;
}

class ContextMenu final : public IShellExtInit, public IContextMenu {
 public:
  ContextMenu() : app_path_(ModuleFolder()) { ++g_objects; }
  ~ContextMenu() { --g_objects; }
  ContextMenu(const ContextMenu&) = delete;
  ContextMenu& operator=(const ContextMenu&) = delete;

  // IUnknown
  STDMETHODIMP QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IShellExtInit)) {
      *out = static_cast<IShellExtInit*>(this);
    } else if (IsEqualIID(riid, IID_IContextMenu)) {
      *out = static_cast<IContextMenu*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++refs_); }
  STDMETHODIMP_(ULONG) Release() override {
    const long left = --refs_;
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }

  // IShellExtInit: the selection, each path quoted, separated by spaces.
  STDMETHODIMP Initialize(PCIDLIST_ABSOLUTE, IDataObject* data, HKEY) override {
    try {
      file_names_.clear();
      if (!data) return S_OK;
      FORMATETC format = {CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
      STGMEDIUM medium{};
      if (FAILED(data->GetData(&format, &medium))) return E_FAIL;
      HRESULT result = S_OK;
      if (auto* drop = static_cast<HDROP>(::GlobalLock(medium.hGlobal))) {
        const UINT count = ::DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
        for (UINT i = 0; i < count; ++i) {
          const UINT length = ::DragQueryFileW(drop, i, nullptr, 0);
          std::wstring path(length + 1, L'\0');
          path.resize(::DragQueryFileW(drop, i, path.data(), length + 1));
          if (!file_names_.empty()) file_names_ += L' ';
          file_names_ += L'"' + path + L'"';
        }
        ::GlobalUnlock(medium.hGlobal);
      } else {
        result = E_FAIL;
      }
      ::ReleaseStgMedium(&medium);
      return result;
    } catch (...) {
      return E_FAIL;
    }
  }

  // IContextMenu
  STDMETHODIMP QueryContextMenu(HMENU menu, UINT, UINT first_command, UINT, UINT flags) override {
    try {
      if (!MenuSwitchedOn()) return MAKE_HRESULT(SEVERITY_SUCCESS, 0, 0);
      // Only the normal menu, Explorer's tree, or a verbs-only query.
      if ((flags & 0x000F) != 0 && !(flags & CMF_EXPLORE) && !(flags & CMF_VERBSONLY))
        return MAKE_HRESULT(SEVERITY_SUCCESS, 0, 0);
      if (!::InsertMenuW(menu, 1, MF_BYPOSITION | MF_STRING, first_command, kMenuText))
        return HRESULT_FROM_WIN32(::GetLastError());
      ::SetMenuItemBitmaps(menu, 1, MF_BYPOSITION, nullptr, nullptr);
      return MAKE_HRESULT(SEVERITY_SUCCESS, 0, 1);
    } catch (...) {
      return E_FAIL;
    }
  }

  STDMETHODIMP InvokeCommand(CMINVOKECOMMANDINFO* info) override {
    try {
      if (!info || HIWORD(reinterpret_cast<ULONG_PTR>(info->lpVerb)) != 0) return E_FAIL;  // a verb by name
      // The window when it is installed beside the extension, else the
      // console scanner. A failed start is not reported.
      std::wstring program = app_path_ + L"kvclean.exe";
      std::wstring parameters = file_names_;
      if (::GetFileAttributesW(program.c_str()) == INVALID_FILE_ATTRIBUTES) {
        program = app_path_ + L"kvscan.exe";
        parameters = L"scan " + file_names_;
      }
      ::ShellExecuteW(nullptr, L"open", program.c_str(), parameters.c_str(), nullptr, SW_SHOWNORMAL);
      return S_OK;
    } catch (...) {
      return S_OK;
    }
  }

  STDMETHODIMP GetCommandString(UINT_PTR, UINT type, UINT*, CHAR*, UINT) override {
    return type == GCS_VALIDATEW ? S_OK : E_INVALIDARG;
  }

 private:
  std::atomic<long> refs_{1};
  std::wstring file_names_;
  std::wstring app_path_;
};

class ClassFactory final : public IClassFactory {
 public:
  ClassFactory() { ++g_objects; }
  ~ClassFactory() { --g_objects; }
  ClassFactory(const ClassFactory&) = delete;
  ClassFactory& operator=(const ClassFactory&) = delete;

  STDMETHODIMP QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
      *out = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++refs_); }
  STDMETHODIMP_(ULONG) Release() override {
    const long left = --refs_;
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }

  // A new object for every client.
  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    auto* object = new (std::nothrow) ContextMenu();
    if (!object) return E_OUTOFMEMORY;
    const HRESULT result = object->QueryInterface(riid, out);
    object->Release();
    return result;
  }
  STDMETHODIMP LockServer(BOOL lock) override {
    lock ? ++g_locks : --g_locks;
    return S_OK;
  }

 private:
  std::atomic<long> refs_{1};
};

LSTATUS SetText(HKEY root, const std::wstring& key, const wchar_t* name, const std::wstring& text) {
  return ::RegSetKeyValueW(root, key.c_str(), name, REG_SZ, text.c_str(),
                           static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

HRESULT Register() {
  wchar_t module[32768];
  const DWORD n = ::GetModuleFileNameW(g_module, module, 32768);
  if (n == 0 || n >= 32768) return SELFREG_E_CLASS;
  const std::wstring class_key = std::wstring(L"CLSID\\") + kClsidText;
  if (SetText(HKEY_CLASSES_ROOT, class_key, nullptr, kDescription) != ERROR_SUCCESS ||
      SetText(HKEY_CLASSES_ROOT, class_key + L"\\InprocServer32", nullptr, module) != ERROR_SUCCESS ||
      SetText(HKEY_CLASSES_ROOT, class_key + L"\\InprocServer32", L"ThreadingModel", L"Apartment") != ERROR_SUCCESS)
    return SELFREG_E_CLASS;
  // The Approved list: skipped when its key cannot be opened.
  HKEY approved = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kApprovedKey, 0, KEY_SET_VALUE, &approved) == ERROR_SUCCESS) {
    SetText(approved, L"", kClsidText, kDescription);
    ::RegCloseKey(approved);
  }
  for (const wchar_t* key : kHandlerKeys)
    if (SetText(HKEY_CLASSES_ROOT, key, nullptr, kClsidText) != ERROR_SUCCESS) return SELFREG_E_CLASS;
  return S_OK;
}

HRESULT Unregister() {
  ::RegDeleteTreeW(HKEY_CLASSES_ROOT, (std::wstring(L"CLSID\\") + kClsidText).c_str());
  HKEY approved = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kApprovedKey, 0, KEY_SET_VALUE, &approved) == ERROR_SUCCESS) {
    ::RegDeleteValueW(approved, kClsidText);
    ::RegCloseKey(approved);
  }
  for (const wchar_t* key : kHandlerKeys) ::RegDeleteTreeW(HKEY_CLASSES_ROOT, key);
  return S_OK;
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    g_module = instance;
    ::DisableThreadLibraryCalls(instance);
  }
  return TRUE;
}

extern "C" __declspec(dllexport) HRESULT __stdcall DllGetClassObject(REFCLSID clsid, REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!IsEqualCLSID(clsid, kClsid)) return CLASS_E_CLASSNOTAVAILABLE;
  auto* factory = new (std::nothrow) ClassFactory();
  if (!factory) return E_OUTOFMEMORY;
  const HRESULT result = factory->QueryInterface(riid, out);
  factory->Release();
  return result;
}

extern "C" __declspec(dllexport) HRESULT __stdcall DllCanUnloadNow() {
  return g_objects == 0 && g_locks == 0 ? S_OK : S_FALSE;
}

extern "C" __declspec(dllexport) HRESULT __stdcall DllRegisterServer() {
  try {
    return Register();
  } catch (...) {
    return SELFREG_E_CLASS;
  }
}

extern "C" __declspec(dllexport) HRESULT __stdcall DllUnregisterServer() {
  try {
    return Unregister();
  } catch (...) {
    return SELFREG_E_CLASS;
  }
}

// regsvr32 /i: install registers, uninstall unregisters.
extern "C" __declspec(dllexport) HRESULT __stdcall DllInstall(BOOL install, PCWSTR) {
  return install ? DllRegisterServer() : DllUnregisterServer();
}
