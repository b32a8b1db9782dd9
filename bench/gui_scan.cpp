// kvclean's cost over kvscan: the window's program (the real window, in an
// X server) runs custom scans of a folder, as a hand-over starts them, and
// prints the seconds from the start to the finished page; bench/gui.sh
// sets that beside kvscan's own scan time of the same folder.
//   gui_scan FOLDER RUNS     (KVSWEEPER_HOME names the program's folders)
#include <QApplication>
#include <QAction>
#include <QStackedWidget>
#include <QTest>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "app/core/program_paths.h"
#include "app/gui/main_window.h"
#include "app/gui/program.h"
#include "app/gui/results_model.h"
#include "scan/scanner_controller.h"
#include "scan/virus_checker.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: gui_scan FOLDER RUNS\n");
    return 2;
  }
  QApplication app(argc, argv);
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  kv::ProgramPathsInput input;
  input.home = kv::HomeFromEnvironment();
  input.app_dir = exe.parent_path();
  auto system = kv::platform::OpenLocalSystem();
  auto desktop = kv::platform::OpenLinuxDesktop(input.home / "config", input.home / "data");
  kv::gui::ProgramSetup setup;
  setup.paths = kv::ComputeProgramPaths(input);
  setup.language_folders = {setup.paths.LanguagesDir, setup.paths.UpdatedLanguagesDir};
  setup.bundled_database = kv::BundledDir(input.app_dir, "db");
  setup.system = system.get();
  setup.desktop = desktop.get();
  setup.program_file = exe.string();
  kv::gui::TProgram program(setup);
  kv::gui::TfrmMain& window = program.Window();
  window.show();
  while (!kv::TVirusChecker::FirstLoadDone()) QTest::qWait(5);
  auto* finished = window.findChild<QStackedWidget*>("ProgressPages");
  const int runs = std::atoi(argv[2]);
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    window.HandOver({argv[1]});
    while (program.Scanner().GetScanRunning() || finished->currentIndex() != 1) QTest::qWait(1);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Seconds, then the files checked and the threats found (the same work
    // as kvscan's is the condition of the comparison).
    std::printf("%.3f %d %zu\n", s, program.Scanner().ScanEngine()->GetProcessedCount(),
                static_cast<size_t>(program.Window().Results().rowCount()));
    std::fflush(stdout);
    program.Scanner().ScanEngine()->StopAndWait(std::chrono::milliseconds(5000));
    window.findChild<QAction*>("actGoMainMenu")->setEnabled(true);
    program.Window().Results().SetThreats({});  // no question on the way back
    window.findChild<QAction*>("actGoMainMenu")->trigger();
  }
  window.close();
  return 0;
}
