// kvclean: the desktop program. The first argument decides what runs:
//   -uninstall   the uninstall notice is sent, nothing is shown
//   -hide        only the tray icon (one per user)
//   -update      the window, then an update
//   -flash       the window, then a flash scan
//   PATH...      the window, then a scan of these paths
//   -- PATH...   the same, with every argument after "--" a path whatever
//                its name (the file managers' items start it so, so that a
//                file called "-uninstall" is scanned, not obeyed)
// One window per user: a later start hands its arguments to the running
// window (a custom scan of them, relative paths made absolute against the
// later start's folder) and ends.
#include <QApplication>
#include <QSocketNotifier>
#include <QSystemTrayIcon>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <filesystem>
#include <string>
#include <vector>

#include "app/core/program_paths.h"
#include "app/core/settings_model.h"
#include "app/gui/main_window.h"
#include "app/gui/program.h"
#include "app/gui/program_icon.h"
#include "app/gui/tray_window.h"
#include "controls/kelvo_style.h"
#include "platform/instance_guard.h"
#include "report/statistics.h"
#include "app/core/network_settings.h"

namespace fs = std::filesystem;

namespace {

// The identifiers of the two kinds of process that run once per user.
constexpr const char* kWindowId = "{4E1EB310-6C48-43E0-901C-1E8180D639D0}";
constexpr const char* kTrayId = "{1CC5BC7C-87EA-473D-9B8F-8F780BBB2472}";

fs::path ProgramFile() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe;
}

// SIGTERM and SIGINT (a session ending, Ctrl-C in a terminal) close the
// window as its close button does, so the settings are written and the
// temporary folder goes: the handler only writes to a pipe the event loop
// watches.
int g_signal_pipe[2] = {-1, -1};

void OnSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(g_signal_pipe[1], &byte, 1);
}

void WatchEndSignals(QWidget& window) {
  if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto* notifier = new QSocketNotifier(g_signal_pipe[0], QSocketNotifier::Read, &window);
  QObject::connect(notifier, &QSocketNotifier::activated, &window, [&window] {
    char buffer[16];
    while (::read(g_signal_pipe[0], buffer, sizeof buffer) > 0) {
    }
    if (!window.close()) return;  // a running scan asks first
    QApplication::quit();
  });
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

void PrintHelp() {
  std::printf(
      "Usage: kvclean [-hide | -update | -flash | -uninstall | [--] PATH...]\n"
      "Kelvo Sweeper, the desktop program.\n\n"
      "  (none)      open the window\n"
      "  PATH...     open the window and scan these files and folders; when the\n"
      "              window is already open, it scans them (a custom scan)\n"
      "  -- PATH...  the same; every argument after -- is a path, even one\n"
      "              that starts with '-'\n"
      "  -update     open the window and check for updates\n"
      "  -flash      open the window and run a flash scan (used at log-in)\n"
      "  -hide       show only the icon in the notification area\n"
      "  -uninstall  tell the maker's server that the program was removed\n\n"
      "KVSWEEPER_HOME=DIR keeps settings, logs, quarantine and database under DIR.\n");
}

int Uninstall(const kv::ProgramPaths& paths) {
  kv::TSettingsModel settings;
  (void)settings.LoadFromFile(paths.ConfigFile);  // what cannot be read keeps its default
  const kv::TStatistic statistic(paths.UserDataDir / "init.dat");
  return statistic.InformUninstall(statistic.UninstallUrl(kv::UpdateDirFor(settings)), kv::HttpSettingsFor(settings))
             ? 0
             : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "--help" || args[0] == "-help")) {
    PrintHelp();
    return 0;
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName("Kelvo Sweeper");
  QApplication::setWindowIcon(kv::gui::ProgramIcon());
  QApplication::setQuitOnLastWindowClosed(false);
  const fs::path program = ProgramFile();
  kv::ProgramPathsInput input;
  input.home = kv::HomeFromEnvironment();
  input.app_dir = program.parent_path();
  const kv::ProgramPaths paths = kv::ComputeProgramPaths(input);

  if (!args.empty() && args[0] == "-uninstall") return Uninstall(paths);

  if (!args.empty() && args[0] == "-hide") {
    kv::platform::InstanceGuard guard(paths.InstanceDir, kTrayId);
    if (!guard.First()) {
      if (guard.Error().empty()) return 0;  // a tray runs already
      std::fprintf(stderr, "kvclean: %s\n", guard.Error().c_str());
      return 2;
    }
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
      std::fprintf(stderr, "kvclean: this desktop has no notification area, so the tray icon cannot be shown\n");
      return 1;
    }
    const auto desktop = kv::platform::OpenThisDesktop();
    kv::gui::TfrmTray tray(QString::fromStdString(program.string()), desktop.get());
    return QApplication::exec();
  }

  kv::platform::InstanceGuard guard(paths.InstanceDir, kWindowId);
  if (!guard.First()) {
    // A later copy: the running window takes the arguments (or comes to the
    // front), and this copy shows nothing.
    if (!guard.Error().empty()) {
      std::fprintf(stderr, "kvclean: %s\n", guard.Error().c_str());
      return 2;
    }
    std::error_code ec;
    guard.HandOver(kv::platform::HandOverPaths(args, fs::current_path(ec)));
    return 0;
  }

  kv::controls::ApplyKelvoStyle(app);
  const auto system = kv::platform::OpenLocalSystem();
  const auto desktop = kv::platform::OpenThisDesktop();
  kv::gui::ProgramSetup setup;
  setup.paths = paths;
  setup.language_folders = {paths.LanguagesDir, paths.UpdatedLanguagesDir};
  setup.bundled_database = kv::BundledDir(paths.AppDir, "db");
  setup.system = system.get();
  setup.desktop = desktop.get();
  setup.program_file = program.string();
  int status = 0;
  {
    kv::gui::TProgram kvclean(setup);
    if (!kvclean.SetupProblem().empty())
      std::fprintf(stderr, "kvclean: %s\n", kvclean.SetupProblem().c_str());
    kv::gui::TfrmMain& window = kvclean.Window();
    QSocketNotifier notifier(guard.ListenFd(), QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &window, [&] {
      notifier.setEnabled(false);  // the warning a hand-over may show runs a loop of its own
      if (auto handed = guard.Receive(std::chrono::milliseconds(0))) window.HandOver(*handed);
      notifier.setEnabled(true);
    });
    QObject::connect(&app, &QApplication::lastWindowClosed, &app, &QApplication::quit);
    WatchEndSignals(window);
    window.show();
    kvclean.Start(args);
    status = QApplication::exec();
  }
  return status;
}
