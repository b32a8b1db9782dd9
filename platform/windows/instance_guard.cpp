// One copy per user on Windows: a named mutex, and WM_COPYDATA to a hidden
// window of the first copy.
#include "platform/instance_guard.h"

#include <windows.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "lib/md5.h"
#include "platform/host_info.h"
#include "platform/windows/win32_text.h"

namespace kv::platform {

using win32::Narrow;
using win32::Wide;

namespace {

constexpr wchar_t kWindowClass[] = L"TfrmMain";

std::wstring MutexName(const std::string& id) {
  // The text is hashed as the ANSI code page spells it; the names here are
  // ASCII (the machine's and processor's names, a GUID) in practice.
  return Wide(MD5ToString(MD5OfString(HostComputerName() + HostProcessorName() + id)));
}

}  // namespace

// The first copy's side: the mutex, and the window thread with the texts
// it received.
struct InstanceGuard::Windows {
  HANDLE mutex = nullptr;
  HWND window = nullptr;
  std::thread thread;
  std::mutex lock;
  std::condition_variable arrived;
  std::deque<std::string> texts;

  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_COPYDATA) {
      auto* self = reinterpret_cast<Windows*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
      const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(l);
      if (self && data && data->lpData && data->cbData >= 2) {
        // NUL-terminated UTF-16; a text without its NUL ends at the data's end.
        const auto* text = static_cast<const wchar_t*>(data->lpData);
        size_t length = 0;
        while (length < data->cbData / 2 && text[length]) ++length;
        {
          std::lock_guard<std::mutex> hold(self->lock);
          self->texts.push_back(Narrow({text, length}));
        }
        self->arrived.notify_all();
      }
      return 0;
    }
    if (message == WM_DESTROY) ::PostQuitMessage(0);
    return ::DefWindowProcW(window, message, w, l);
  }
};

InstanceGuard::InstanceGuard(const std::filesystem::path& /*folder*/, const std::string& id) : id_(id) {
  const std::wstring name = MutexName(id);
  if (HANDLE existing = ::OpenMutexW(MUTEX_ALL_ACCESS, FALSE, name.c_str())) {
    ::CloseHandle(existing);  // another copy runs
    return;
  }
  HANDLE mutex = ::CreateMutexW(nullptr, TRUE, name.c_str());
  if (!mutex) {
    error_ = "instance mutex: " + win32::ErrorText(::GetLastError());
    return;
  }
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {  // made by another copy meanwhile
    ::CloseHandle(mutex);
    return;
  }
  windows_ = std::make_unique<Windows>();
  windows_->mutex = mutex;
  // The window lives on a thread of its own, which runs its messages.
  std::promise<HWND> made;
  auto made_window = made.get_future();
  Windows* state = windows_.get();
  const std::wstring title = Wide(id);
  state->thread = std::thread([state, title, &made] {
    static const ATOM window_class = [] {
      WNDCLASSW c{};
      c.lpfnWndProc = &Windows::WindowProc;
      c.hInstance = ::GetModuleHandleW(nullptr);
      c.lpszClassName = kWindowClass;
      return ::RegisterClassW(&c);
    }();
    HWND window = window_class ? ::CreateWindowExW(WS_EX_TOOLWINDOW, kWindowClass, title.c_str(), WS_POPUP, 0, 0, 0, 0,
                                                   nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr)
                               : nullptr;
    if (window) ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state));
    made.set_value(window);
    if (!window) return;
    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
  });
  state->window = made_window.get();
  if (!state->window) error_ = "hand-over window: " + win32::ErrorText(::GetLastError());
}

InstanceGuard::~InstanceGuard() {
  if (!windows_) return;
  // Closing the window ends its thread's message loop.
  if (windows_->window) ::PostMessageW(windows_->window, WM_CLOSE, 0, 0);
  if (windows_->thread.joinable()) windows_->thread.join();
  ::ReleaseMutex(windows_->mutex);
  ::CloseHandle(windows_->mutex);
}

bool InstanceGuard::First() const { return windows_ != nullptr; }

bool InstanceGuard::HandOver(const std::vector<std::string>& args, std::chrono::milliseconds timeout) const {
  // The first copy may still be making its window: it is looked for until
  // the time is up.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::wstring title = Wide(id_);
  HWND target = nullptr;
  while (!(target = ::FindWindowW(kWindowClass, title.c_str()))) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::Sleep(20);
  }
  ::SetForegroundWindow(target);
  if (args.empty()) return true;
  const std::wstring text = Wide(JoinHandOverArguments(args));
  COPYDATASTRUCT data{};
  data.dwData = 0;
  data.cbData = static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t));
  data.lpData = const_cast<wchar_t*>(text.c_str());
  DWORD_PTR result = 0;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return ::SendMessageTimeoutW(target, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG,
                               static_cast<UINT>(std::max<long long>(left.count(), 1)), &result) != 0;
}

std::optional<std::vector<std::string>> InstanceGuard::Receive(std::chrono::milliseconds timeout) {
  if (!windows_) return std::nullopt;
  std::unique_lock<std::mutex> hold(windows_->lock);
  if (!windows_->arrived.wait_for(hold, timeout, [&] { return !windows_->texts.empty(); })) return std::nullopt;
  std::string text = std::move(windows_->texts.front());
  windows_->texts.pop_front();
  return SplitHandOverArguments(text);
}

}  // namespace kv::platform
