// The window driven as a user drives it, in a real X server (Xvfb, started
// by tests/support/with_xvfb.sh): a quick scan of an offline Windows volume
// with the bundled database, pause and resume, results, Clean, the removal
// log, the quarantine with its restores, the ignore list, the logs, the
// settings and the language switch, a restart, every confirmation with both
// answers, bad files, and a hundred thousand results. Each page is also
// written as a picture into the build folder (KV_SCREENSHOT_DIR), so that
// a change that breaks a page shows.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QSystemTrayIcon>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <QTabWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include "app/core/language_controller.h"
#include "app/core/settings_controller.h"
#include "app/gui/custom_folder_list.h"
#include "app/gui/main_window.h"
#include "app/gui/program.h"
#include "app/gui/qt_main_thread.h"
#include "app/gui/results_model.h"
#include "app/gui/tray_window.h"
#include "controls/kelvo_style.h"
#include "controls/tile_button.h"
#include "controls/vertical_tab_strip.h"
#include "platform/offline/offline_windows.h"
#include "remedy/ignore_list.h"
#include "remedy/quarantine.h"
#include "remedy/threats.h"
#include "scan/file_scanners.h"
#include "report/scan_log.h"
#include "scan/virus_checker.h"
#include "tests/support/local_server.h"
#include "tests/support/test_util.h"
#include "tests/support/windows_volume.h"

namespace fs = std::filesystem;
using namespace kv;
using namespace kv::gui;
using namespace std::chrono_literals;

namespace {

// Answers the next message boxes, one answer each, in order, and keeps
// the text and title of each box answered.
struct MessageBoxAnswer {
  QString text, title;
  bool seen = false;
};

std::vector<std::shared_ptr<MessageBoxAnswer>> AnswerNextMessageBoxes(std::vector<QMessageBox::StandardButton> answers) {
  std::vector<std::shared_ptr<MessageBoxAnswer>> results;
  for (size_t i = 0; i < answers.size(); ++i) results.push_back(std::make_shared<MessageBoxAnswer>());
  auto* timer = new QTimer(qApp);  // goes with the application if no box comes
  auto state = std::make_shared<std::pair<size_t, QPointer<QMessageBox>>>(0, nullptr);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  QObject::connect(timer, &QTimer::timeout, [=] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box && box != state->second && box->isVisible()) {
      auto& r = *results[state->first];
      r.text = box->text();
      r.title = box->windowTitle();
      r.seen = true;
      state->second = box;
      if (QAbstractButton* b = box->button(answers[state->first])) b->click();
      else box->close();
      ++state->first;
    }
    if (state->first == answers.size() || std::chrono::steady_clock::now() > deadline) {
      timer->stop();
      timer->deleteLater();
    }
  });
  timer->start(20);
  return results;
}

std::shared_ptr<MessageBoxAnswer> AnswerNextMessageBox(QMessageBox::StandardButton answer) {
  return AnswerNextMessageBoxes({answer})[0];
}

// Runs the event loop until `done` holds (at most `limit`).
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QTest::qWait(10);
  }
  return true;
}

QString LabelText(QWidget& window, const char* name) {
  auto* label = window.findChild<QLabel*>(name);
  return label ? label->text() : QString("<no %1>").arg(name);
}

QPushButton* Button(QWidget& window, const char* name) { return window.findChild<QPushButton*>(name); }

void Click(QWidget* w) {
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(w->isVisible()) << w->objectName().toStdString();
  // A check box takes clicks on its box and text, at its left.
  const QPoint at = qobject_cast<QCheckBox*>(w) ? QPoint(8, w->height() / 2) : w->rect().center();
  QTest::mouseClick(w, Qt::LeftButton, {}, at);
}

LanguageEntries ReadLanguage(const char* file) {
  return ParseLanguageText(kvtest::ReadFile(fs::path(KV_LANGUAGES_DIR) / file));
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("LC_ALL", "C", 1);
    kvtest::WriteWindowsVolume(volume);
    // Three EICAR copies where a quick scan looks (Windows\Temp with its
    // folders, Ann's profile) and a clean file.
    fs::create_directories(volume / "Windows/Temp/sub");
    fs::create_directories(volume / "Users/Ann/Downloads");
    kvtest::WriteFile(volume / "Windows/Temp/dropper.com", kvtest::Eicar());
    kvtest::WriteFile(volume / "Windows/Temp/sub/payload.exe", kvtest::Eicar());
    kvtest::WriteFile(volume / "Users/Ann/Downloads/invoice.com", kvtest::Eicar());
    kvtest::WriteFile(volume / "Users/Ann/Downloads/notes.exe", "a clean file");
    std::string error;
    system = platform::OpenOfflineWindows(volume, "Ann", error);
    ASSERT_TRUE(system) << error;
    desktop = platform::OpenLinuxDesktop(home / "config", home / "data");
  }

  ProgramSetup MakeSetup() {
    ProgramPathsInput input;
    input.home = home / "home";
    input.app_dir = KV_APP_DIR;
    ProgramSetup s;
    s.paths = ComputeProgramPaths(input);
    s.language_folders = {KV_LANGUAGES_DIR};
    s.bundled_database = KV_BUNDLED_DB;
    s.system = system.get();
    s.desktop = desktop.get();
    s.program_file = "/opt/kelvo/bin/kvclean";
    return s;
  }

  // Settings that keep the network out of the test (no report, no
  // automatic update, no server), with `change` made to them, written
  // before the program starts.
  void WriteSettings(const std::function<void(TSettingsModel&)>& change = {}) {
    const ProgramPaths paths = MakeSetup().paths;
    fs::create_directories(paths.UserDataDir);
    TSettingsModel m;
    m.ReportStatistics = false;
    m.UpdateAutomatically = false;
    m.UpdateUrl = "http://127.0.0.1:9/";
    if (change) change(m);
    ASSERT_EQ(m.SaveToFile(paths.ConfigFile), "");
  }

  // A program started as a user starts it; with the quiet settings above
  // unless a settings file is there already (or `write_settings` is off).
  std::unique_ptr<TProgram> Start(bool write_settings = true) {
    ProgramSetup s = MakeSetup();
    if (write_settings && !fs::exists(s.paths.ConfigFile)) WriteSettings();
    auto program = std::make_unique<TProgram>(s);
    program->Window().show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&program->Window()));
    EXPECT_TRUE(WaitFor([&] { return TVirusChecker::FirstLoadDone(); }));
    QTest::qWait(50);  // the load's notification
    return program;
  }

  void Snap(QWidget& window, const std::string& name) {
    QApplication::processEvents();
    // scripts/screenshots.sh points this at docs/screenshots.
    const char* dir = std::getenv("KV_SCREENSHOT_DIR");
    const fs::path folder = dir && *dir ? fs::path(dir) : fs::path(KV_SCREENSHOT_DIR);
    const QString file = QString::fromStdString((folder / (name + ".png")).string());
    QDir().mkpath(QString::fromStdString(folder.string()));
    EXPECT_TRUE(window.grab().save(file)) << file.toStdString();
  }

  // Runs the quick scan from its tile to the finished page.
  void QuickScan(TfrmMain& w) {
    Click(w.findChild<controls::TileButton*>("TileQuick"));
    ASSERT_TRUE(WaitFor([&] { return w.findChild<QStackedWidget*>("ProgressPages")->currentIndex() == 1; }));
  }

  kvtest::TempDir home;
  fs::path volume = home / "volume";
  std::unique_ptr<platform::InspectedSystem> system;
  std::unique_ptr<platform::DesktopIntegration> desktop;
};

}  // namespace

TEST_F(WindowTest, AQuickScanFromTheTileToTheQuarantineAndBack) {
  auto program = Start();
  TfrmMain& w = program->Window();
  EXPECT_EQ(w.windowTitle().toStdString().rfind("Kelvo Sweeper ", 0), 0u);
  EXPECT_TRUE(w.windowTitle().endsWith(" BETA"));
  EXPECT_EQ(w.size(), QSize(786, 572));
  EXPECT_EQ(LabelText(w, "HeaderTitle"), "Scanner");
  Snap(w, "en-scanner");

  // Start, pause at once, see the paused line, resume, finish.
  Click(w.findChild<controls::TileButton*>("TileQuick"));
  EXPECT_EQ(w.CurrentPage(), TfrmMain::pgScanner);
  EXPECT_EQ(w.CurrentScannerPage(), TfrmMain::spProgress);
  EXPECT_EQ(LabelText(w, "lScanType"), "Scan type: Quick scan");
  EXPECT_FALSE(w.AllowChangePages());
  QPushButton* pause = Button(w, "btnScanPause");
  if (pause->isVisible()) {  // the scan may already be over on a fast machine
    Click(pause);
    EXPECT_EQ(LabelText(w, "CurrentItem"), "Paused");
    EXPECT_TRUE(Button(w, "btnScanResume")->isVisible());
    Click(Button(w, "btnScanResume"));
    EXPECT_TRUE(Button(w, "btnScanPause")->isVisible());
  }
  ASSERT_TRUE(WaitFor([&] { return w.findChild<QStackedWidget*>("ProgressPages")->currentIndex() == 1; }));
  EXPECT_EQ(LabelText(w, "lObjectDetected"), "Threats detected: 3");
  EXPECT_NE(LabelText(w, "lObjectScanned"), "Objects scanned: 0");
  EXPECT_EQ(LabelText(w, "StatusLine"), "Scan completed. Threats were found.");
  EXPECT_EQ(LabelText(w, "ScannerState"), "Scan completed.");
  EXPECT_TRUE(Button(w, "btnShowResults")->isVisible());
  EXPECT_FALSE(w.findChild<QPushButton*>("btnFinishedMainMenu")->isVisible());
  Snap(w, "en-scan-finished");

  // The pages stay locked while there are results.
  w.TabStrip()->setCurrentIndex(TfrmMain::pgQuarantine);
  EXPECT_EQ(w.CurrentPage(), TfrmMain::pgScanner);
  w.TabStrip()->setCurrentIndex(TfrmMain::pgScanner);

  Click(Button(w, "btnShowResults"));
  ASSERT_EQ(w.CurrentScannerPage(), TfrmMain::spResults);
  QTableView* results = w.ResultsView();
  ASSERT_EQ(results->model()->rowCount(), 3);
  std::set<std::string> items;
  for (int row = 0; row < 3; ++row) {
    EXPECT_EQ(results->model()->index(row, 0).data().toString().toStdString().find("EICAR") != std::string::npos ||
                  !results->model()->index(row, 0).data().toString().isEmpty(),
              true);
    EXPECT_EQ(results->model()->index(row, 1).data().toString(), "File");
    items.insert(fs::path(results->model()->index(row, 2).data().toString().toStdString()).filename().string());
  }
  EXPECT_EQ(items, (std::set<std::string>{"dropper.com", "payload.exe", "invoice.com"}));
  EXPECT_EQ(results->model()->headerData(0, Qt::Horizontal).toString(), "Threat");
  Snap(w, "en-results");

  // Select all, then Clean: every threat goes to the quarantine first.
  results->setFocus();
  QTest::keyClick(results, Qt::Key_A, Qt::ControlModifier);
  EXPECT_EQ(results->selectionModel()->selectedRows().size(), 3);
  EXPECT_TRUE(Button(w, "btnIgnore")->isEnabled());
  Click(Button(w, "btnRemoveThreat"));
  EXPECT_EQ(w.CurrentScannerPage(), TfrmMain::spRemoval);
  QTreeWidget* removal = w.RemovalList();
  int success = 0;
  for (int i = 0; i < removal->topLevelItemCount(); ++i) success += removal->topLevelItem(i)->text(1) == "Success";
  EXPECT_EQ(success, 3);
  EXPECT_FALSE(fs::exists(volume / "Windows/Temp/dropper.com"));
  EXPECT_FALSE(fs::exists(volume / "Users/Ann/Downloads/invoice.com"));
  EXPECT_TRUE(fs::exists(volume / "Users/Ann/Downloads/notes.exe"));
  Snap(w, "en-removal");

  // Main Menu without results asks nothing and unlocks the pages.
  w.findChild<QAction*>("actGoMainMenu")->trigger();
  EXPECT_EQ(w.CurrentScannerPage(), TfrmMain::spMain);
  EXPECT_TRUE(w.AllowChangePages());

  // The quarantine holds the three files.
  w.TabStrip()->setCurrentIndex(TfrmMain::pgQuarantine);
  ASSERT_EQ(w.CurrentPage(), TfrmMain::pgQuarantine);
  EXPECT_EQ(LabelText(w, "HeaderTitle"), "QUARANTINE");
  QTreeWidget* quarantine = w.QuarantineList();
  ASSERT_EQ(quarantine->topLevelItemCount(), 3);
  EXPECT_EQ(quarantine->topLevelItem(0)->text(2), "File");
  EXPECT_EQ(LabelText(w, "lblTotalCount"), "Total items: 3");
  Snap(w, "en-quarantine");

  // Restore one.
  QTreeWidgetItem* first = quarantine->topLevelItem(0);
  const std::string restored_name = fs::path(first->text(3).toStdString()).filename().string();
  quarantine->setCurrentItem(first);
  Click(Button(w, "btnQuarantineRestore"));
  EXPECT_EQ(quarantine->topLevelItemCount(), 2);
  EXPECT_EQ(LabelText(w, "lblTotalCount"), "Total items: 2");
  bool back = false;
  for (const auto& f : fs::recursive_directory_iterator(volume))
    back |= f.path().filename() == restored_name && kvtest::ReadFile(f.path()) == kvtest::Eicar();
  EXPECT_TRUE(back) << restored_name;

  // Restore All: No keeps everything, Yes restores the rest.
  auto no = AnswerNextMessageBox(QMessageBox::No);
  Click(Button(w, "btnQuarantineRestoreAll"));
  EXPECT_TRUE(no->seen);
  EXPECT_EQ(no->text, "Are you sure you want to restore all quarantined items?");
  EXPECT_EQ(no->title, "Kelvo Sweeper");
  EXPECT_EQ(quarantine->topLevelItemCount(), 2);
  auto yes = AnswerNextMessageBox(QMessageBox::Yes);
  Click(Button(w, "btnQuarantineRestoreAll"));
  EXPECT_TRUE(yes->seen);
  EXPECT_EQ(quarantine->topLevelItemCount(), 0);
  EXPECT_FALSE(w.findChild<QLabel*>("lblTotalCount")->isVisible());
  EXPECT_EQ(kvtest::ReadFile(volume / "Windows/Temp/dropper.com"), kvtest::Eicar());
  EXPECT_EQ(kvtest::ReadFile(volume / "Users/Ann/Downloads/invoice.com"), kvtest::Eicar());

  // The scan's log was saved (AutomaticLog is on) and is listed.
  w.TabStrip()->setCurrentIndex(TfrmMain::pgLogs);
  QTreeWidget* logs = w.LogsList();
  ASSERT_EQ(logs->topLevelItemCount(), 1);
  EXPECT_NE(kvtest::ReadFile(logs->topLevelItem(0)->text(0).toStdString()).find("Scan type: Quick"), std::string::npos);
  std::vector<fs::path> opened;
  w.OpenFile = [&](const fs::path& f) { opened.push_back(f); };
  logs->setCurrentItem(logs->topLevelItem(0));
  Click(Button(w, "btnLogsOpen"));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].string(), logs->topLevelItem(0)->text(0).toStdString());
  Snap(w, "en-logs");
  const fs::path log_file = opened[0];
  // The Delete key of a list (the window active again after the boxes).
  w.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
  logs->setFocus();
  QTest::keyClick(logs, Qt::Key_Delete);
  EXPECT_EQ(logs->topLevelItemCount(), 0);
  EXPECT_FALSE(fs::exists(log_file));
}

TEST_F(WindowTest, ConfirmationsAndTheirTwoAnswers) {
  auto program = Start();
  TfrmMain& w = program->Window();
  // Abort, Main Menu with results, closing during a scan: each with No,
  // then Yes. A long scan: a thousand files in a custom scan.
  fs::create_directories(home / "many");
  for (int i = 0; i < 3000; ++i) kvtest::WriteFile(home / "many" / ("f" + std::to_string(i) + ".exe"), "x");
  w.CustomFolders()->AddFolder(QString::fromStdString((home / "many").string()));
  program->Scanner().Scan(w.CustomFolders()->Folders());
  ASSERT_TRUE(program->Scanner().GetScanRunning());
  program->Scanner().Pause();  // holds the scan until the answers are in
  auto no = AnswerNextMessageBox(QMessageBox::No);
  w.findChild<QAction*>("actScanAbort")->trigger();
  EXPECT_TRUE(no->seen);
  EXPECT_EQ(no->text, "Are you sure you want to abort the scan?");
  EXPECT_TRUE(program->Scanner().GetScanRunning());

  // A hand-over while the scan runs: the warning, and nothing else starts.
  auto warned = AnswerNextMessageBox(QMessageBox::Ok);
  w.HandOver({(home / "many").string()});
  EXPECT_TRUE(warned->seen);
  EXPECT_EQ(warned->text,
            "Another scan is in progress. Wait for the first scan to finish or cancel it before starting a new scan.");

  auto keep_open = AnswerNextMessageBox(QMessageBox::No);
  EXPECT_FALSE(w.close());
  EXPECT_TRUE(keep_open->seen);
  EXPECT_EQ(keep_open->text, "A scan is currently in progress. Are you sure you want to close Kelvo Sweeper?");
  EXPECT_TRUE(w.isVisible());

  auto yes = AnswerNextMessageBox(QMessageBox::Yes);
  w.findChild<QAction*>("actScanAbort")->trigger();
  EXPECT_TRUE(yes->seen);
  ASSERT_TRUE(WaitFor([&] { return w.findChild<QStackedWidget*>("ProgressPages")->currentIndex() == 1; }));
  EXPECT_EQ(LabelText(w, "StatusLine").toStdString().rfind("Scan aborted.", 0), 0u);

  // A finished scan with results: Main Menu asks; No keeps them.
  Click(w.findChild<QPushButton*>("btnFinishedMainMenu"));
  ASSERT_EQ(w.CurrentScannerPage(), TfrmMain::spMain);
  Click(w.findChild<controls::TileButton*>("TileQuick"));
  ASSERT_TRUE(WaitFor([&] { return w.findChild<QStackedWidget*>("ProgressPages")->currentIndex() == 1 &&
                                   !program->Scanner().GetScanRunning(); }));
  Click(Button(w, "btnShowResults"));
  ASSERT_EQ(w.Results().rowCount(), 3);
  auto lose_no = AnswerNextMessageBox(QMessageBox::No);
  w.findChild<QAction*>("actGoMainMenu")->trigger();
  EXPECT_EQ(lose_no->text, "Your scan results will be lost. Would you like to continue?");
  EXPECT_EQ(w.Results().rowCount(), 3);
  EXPECT_EQ(w.CurrentScannerPage(), TfrmMain::spResults);

  // Ignore two of three rows: two entries, exactly those rows gone.
  QTableView* results = w.ResultsView();
  results->selectionModel()->select(results->model()->index(0, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
  results->selectionModel()->select(results->model()->index(2, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
  const QString kept = results->model()->index(1, 2).data().toString();
  w.findChild<QAction*>("actIgnore")->trigger();
  ASSERT_EQ(w.Results().rowCount(), 1);
  EXPECT_EQ(results->model()->index(0, 2).data().toString(), kept);
  EXPECT_EQ(program->IgnoreList().Count(), 2u);

  // A tab chosen while the pages are locked shows, the page does not; the
  // main menu brings both back to the scanner.
  w.TabStrip()->setCurrentIndex(TfrmMain::pgLogs);
  EXPECT_EQ(w.CurrentPage(), TfrmMain::pgScanner);
  auto lose_yes = AnswerNextMessageBox(QMessageBox::Yes);
  w.findChild<QAction*>("actGoMainMenu")->trigger();
  EXPECT_TRUE(lose_yes->seen);
  EXPECT_EQ(w.Results().rowCount(), 0);
  EXPECT_EQ(w.CurrentScannerPage(), TfrmMain::spMain);
  EXPECT_EQ(w.TabStrip()->currentIndex(), TfrmMain::pgScanner);
  EXPECT_EQ(w.CurrentPage(), TfrmMain::pgScanner);
  EXPECT_TRUE(w.AllowChangePages());

  // A scan that finds nothing (everything is ignored or clean now) ends
  // with Main Menu and free pages at once.
  fs::create_directories(home / "clean");
  kvtest::WriteFile(home / "clean/readme.txt", "nothing here");
  program->Scanner().Scan(std::vector<std::string>{(home / "clean").string()});
  ASSERT_TRUE(WaitFor([&] { return !program->Scanner().GetScanRunning() &&
                                   w.findChild<QStackedWidget*>("ProgressPages")->currentIndex() == 1; }));
  EXPECT_EQ(LabelText(w, "StatusLine"), "Scan completed. No threats were found.");
  EXPECT_TRUE(w.findChild<QPushButton*>("btnFinishedMainMenu")->isVisible());
  EXPECT_TRUE(w.AllowChangePages());

  // Closing when no scan runs asks nothing.
  EXPECT_TRUE(w.close());
}

TEST_F(WindowTest, ProgressAndThreatCountMoveDuringAScan) {
  auto program = Start();
  TfrmMain& w = program->Window();
  // A scan slow enough to watch: each checked file takes 2 ms more.
  fs::create_directories(home / "slow");
  kvtest::WriteFile(home / "slow/a-first.com", kvtest::Eicar());
  for (int i = 0; i < 600; ++i) kvtest::WriteFile(home / "slow" / ("f" + std::to_string(i)), "x");
  program->Scanner().ConfigureFileScanner = [](TFileScanner& s) {
    s.CheckerThreads = 1;
    s.OnChecked = [](const std::string&, const FileCheck&) { std::this_thread::sleep_for(2ms); };
  };
  w.HandOver({(home / "slow").string()});
  std::set<QString> scanned, detected, items;
  while (program->Scanner().GetScanRunning() || w.findChild<QStackedWidget*>("ProgressPages")->currentIndex() != 1) {
    scanned.insert(LabelText(w, "lObjectScanned"));
    detected.insert(LabelText(w, "lObjectDetected"));
    items.insert(LabelText(w, "CurrentItem"));
    QTest::qWait(20);
  }
  EXPECT_GE(scanned.size(), 3u) << "the count of scanned objects moved";
  EXPECT_GE(items.size(), 3u) << "the current item moved";
  EXPECT_TRUE(detected.count("Threats detected: 0"));
  EXPECT_TRUE(detected.count("Threats detected: 1"));
  EXPECT_EQ(LabelText(w, "lObjectScanned"), "Objects scanned: 601");
  auto* bar = w.findChild<QProgressBar*>("ScanProgress");
  EXPECT_EQ(bar->maximum(), 601);
  EXPECT_EQ(bar->value(), 601);
}

TEST_F(WindowTest, IgnoreListCustomScanAndHandOver) {
  auto program = Start();
  TfrmMain& w = program->Window();
  w.TabStrip()->setCurrentIndex(TfrmMain::pgIgnoreList);
  ASSERT_EQ(w.CurrentPage(), TfrmMain::pgIgnoreList);
  QTreeWidget* list = w.IgnoreList();
  QString asked;
  w.PickFolder = [&](const QString& title) {
    asked = title;
    return QString::fromStdString((volume / "Windows/Temp").string());
  };
  Click(Button(w, "btnIgnoreListAdd"));
  EXPECT_EQ(asked, "Select directory you wish to ignore while scanning");
  ASSERT_EQ(list->topLevelItemCount(), 1);
  EXPECT_EQ(list->topLevelItem(0)->text(0), "Folder");
  w.PickFolder = [&](const QString&) { return QString::fromStdString((home / "other").string()); };
  Click(Button(w, "btnIgnoreListAdd"));
  ASSERT_EQ(list->topLevelItemCount(), 2);
  Snap(w, "en-ignore-list");
  list->setCurrentItem(list->topLevelItem(1));
  list->setFocus();
  QTest::keyClick(list, Qt::Key_Delete);
  ASSERT_EQ(list->topLevelItemCount(), 1);
  EXPECT_EQ(list->currentItem(), list->topLevelItem(0));  // the row index clamped to the last row

  // The next quick scan passes over the ignored folder: one threat left.
  w.TabStrip()->setCurrentIndex(TfrmMain::pgScanner);
  QuickScan(w);
  EXPECT_EQ(LabelText(w, "lObjectDetected"), "Threats detected: 1");
  Click(Button(w, "btnShowResults"));
  auto yes = AnswerNextMessageBox(QMessageBox::Yes);
  w.findChild<QAction*>("actGoMainMenu")->trigger();

  // The custom scan page: two folders, select and remove one, scan.
  w.findChild<controls::TileButton*>("TileCustom")->click();
  EXPECT_EQ(w.CurrentScannerPage(), TfrmMain::spCustom);
  EXPECT_FALSE(Button(w, "btnCustomScanNow")->isEnabled());
  int picks = 0;
  w.PickFolder = [&](const QString& title) {
    asked = title;
    return QString::fromStdString((++picks == 1 ? volume / "Users/Ann" : home / "other").string());
  };
  Click(Button(w, "btnCustomScanAddFolder"));
  EXPECT_EQ(asked, "Select a folder to scan");
  Click(Button(w, "btnCustomScanAddFolder"));
  CustomFolderList* folders = w.CustomFolders();
  ASSERT_EQ(folders->Count(), 2);
  EXPECT_FALSE(Button(w, "btnCustomScanRemoveFolder")->isEnabled());
  QTest::mouseClick(folders->Frame(1), Qt::LeftButton);
  EXPECT_EQ(folders->Frame(1)->State(), TCustomFolderFrame::fsSelected);
  Snap(w, "en-custom-scan");
  Click(Button(w, "btnCustomScanRemoveFolder"));
  ASSERT_EQ(folders->Count(), 1);
  Click(Button(w, "btnCustomScanNow"));
  ASSERT_TRUE(WaitFor([&] { return !program->Scanner().GetScanRunning() &&
                                   w.findChild<QStackedWidget*>("ProgressPages")->currentIndex() == 1; }));
  EXPECT_EQ(LabelText(w, "lScanType"), "Scan type: Custom scan");
  EXPECT_EQ(LabelText(w, "lObjectDetected"), "Threats detected: 1");
  Click(Button(w, "btnShowResults"));
  auto yes2 = AnswerNextMessageBox(QMessageBox::Yes);
  w.findChild<QAction*>("actGoMainMenu")->trigger();

  // A hand-over while idle: a custom scan of exactly the arguments, even
  // "-flash", which is taken as a path.
  fs::create_directories(home / "with space");
  kvtest::WriteFile(home / "with space/x.com", kvtest::Eicar());
  w.HandOver({(home / "with space").string(), "-flash"});
  ASSERT_TRUE(WaitFor([&] { return !program->Scanner().GetScanRunning() &&
                                   w.findChild<QStackedWidget*>("ProgressPages")->currentIndex() == 1; }));
  EXPECT_EQ(LabelText(w, "lScanType"), "Scan type: Custom scan");
  EXPECT_EQ(LabelText(w, "lObjectDetected"), "Threats detected: 1");
}

TEST_F(WindowTest, SettingsLanguagesAndARestart) {
  const LanguageEntries english = ReadLanguage("english.lng"), german = ReadLanguage("german.lng");
  {
    auto program = Start();
    TfrmMain& w = program->Window();
    w.TabStrip()->setCurrentIndex(TfrmMain::pgSettings);
    ASSERT_EQ(w.CurrentPage(), TfrmMain::pgSettings);
    EXPECT_EQ(LabelText(w, "HeaderTitle"), "SETTINGS");
    Snap(w, "en-settings");
    w.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    auto* open_log = w.findChild<QCheckBox*>("chOpenLog");
    auto* autorun = w.findChild<QCheckBox*>("chAutorun");
    EXPECT_FALSE(open_log->isChecked());
    Click(open_log);
    EXPECT_TRUE(program->Settings().Model().OpenLog);
    // Each skip box shows its stored value (SkipLarge is on by default) and
    // stores what the user sets.
    w.findChild<QTabWidget*>("SettingsTabs")->setCurrentIndex(1);
    const std::pair<const char*, bool TSettingsModel::*> skips[] = {
        {"chSkipLarge", &TSettingsModel::SkipLarge},     {"chSkipHacks", &TSettingsModel::SkipHacks},
        {"chSkipCracks", &TSettingsModel::SkipCracks},   {"chSkipSuspicious", &TSettingsModel::SkipSuspicious},
        {"chSkipPUA", &TSettingsModel::SkipPUA}};
    for (const auto& [name, field] : skips) {
      auto* skip = w.findChild<QCheckBox*>(name);
      ASSERT_NE(skip, nullptr) << name;
      const bool before = program->Settings().Model().*field;
      EXPECT_EQ(skip->isChecked(), before) << name;
      Click(skip);
      EXPECT_EQ(program->Settings().Model().*field, !before) << name;
      EXPECT_EQ(program->Settings().Model().Get(std::string(name + 2)), !before ? "True" : "False") << name;
    }
    w.findChild<QTabWidget*>("SettingsTabs")->setCurrentIndex(2);
    // The proxy fields follow their box; the port takes five digits only.
    auto* proxy_port = w.findChild<QLineEdit*>("edtProxyPort");
    EXPECT_FALSE(proxy_port->isEnabled());
    Click(w.findChild<QCheckBox*>("chUseProxyServer"));
    EXPECT_TRUE(proxy_port->isEnabled());
    proxy_port->setFocus();
    QTest::keyClicks(proxy_port, "80a8080");
    EXPECT_EQ(proxy_port->text(), "80808");
    auto* url = w.findChild<QLineEdit*>("edtUpdateUrl");
    url->clear();
    url->setFocus();
    w.findChild<QLineEdit*>("edtProxyServer")->setFocus();  // leaving the field stores it
    EXPECT_EQ(program->Settings().Model().UpdateUrl, KV_DEFAULT_UPDATE_URL);
    w.findChild<QTabWidget*>("SettingsTabs")->setCurrentIndex(0);
    // Autorun writes the XDG autostart entry with -flash.
    autorun->setChecked(true);
    EXPECT_NE(kvtest::ReadFile(home / "config/autostart/kvclean.desktop").find("-flash"), std::string::npos);
    autorun->setChecked(false);
    EXPECT_FALSE(fs::exists(home / "config/autostart/kvclean.desktop"));

    // German re-labels every control: no English text of the language file
    // that German says otherwise is left anywhere on the window.
    auto* box = w.findChild<QComboBox*>("cbLanguage");
    ASSERT_EQ(box->count(), 2);
    box->setCurrentText("Deutsch");
    EXPECT_EQ(program->Settings().Model().Language, "Deutsch");
    std::set<QString> stale;
    for (const auto& [name, value] : english.Entries()) {
      const std::string g = german.Value(name);
      if (value.empty() || g == value || value.find('%') != std::string::npos) continue;
      stale.insert(QString::fromStdString(SplitLanguageText(value).first));
    }
    std::vector<std::string> left;
    for (QWidget* widget : w.findChildren<QWidget*>()) {
      QString text;
      if (auto* l = qobject_cast<QLabel*>(widget)) text = l->text();
      else if (auto* b = qobject_cast<QAbstractButton*>(widget)) text = b->text();
      if (auto* t = qobject_cast<controls::TileButton*>(widget)) text = t->title();
      if (auto* tree = qobject_cast<QTreeWidget*>(widget))
        for (int c = 0; c < tree->columnCount(); ++c)
          if (stale.count(tree->headerItem()->text(c))) left.push_back(tree->headerItem()->text(c).toStdString());
      if (stale.count(text)) left.push_back(widget->objectName().toStdString() + ": " + text.toStdString());
    }
    for (QAction* a : w.findChildren<QAction*>())
      if (stale.count(a->text())) left.push_back(a->objectName().toStdString() + ": " + a->text().toStdString());
    for (int i = 0; i < w.TabStrip()->count(); ++i)
      if (stale.count(w.TabStrip()->tabCaption(i))) left.push_back(w.TabStrip()->tabCaption(i).toStdString());
    auto* tabs = w.findChild<QTabWidget*>("SettingsTabs");
    for (int i = 0; i < tabs->count(); ++i)
      if (stale.count(tabs->tabText(i))) left.push_back(tabs->tabText(i).toStdString());
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
    EXPECT_EQ(w.TabStrip()->tabCaption(TfrmMain::pgQuarantine), QString::fromStdString(german.Item(300)));
    EXPECT_EQ(open_log->text(), QString::fromStdString(german.Item(615)));
    EXPECT_EQ(LabelText(w, "HeaderTitle"), QString::fromStdString(german.Item(600)).toUpper());
    Snap(w, "de-settings");
    w.close();
  }
  // The settings file was written at the end and is read at the next start.
  const ProgramPaths paths = MakeSetup().paths;
  ASSERT_TRUE(fs::exists(paths.ConfigFile));
  {
    auto program = Start();
    TfrmMain& w = program->Window();
    EXPECT_TRUE(program->Settings().Model().OpenLog);
    EXPECT_TRUE(w.findChild<QCheckBox*>("chOpenLog")->isChecked());
    EXPECT_TRUE(w.findChild<QCheckBox*>("chSkipPUA")->isChecked());
    EXPECT_FALSE(w.findChild<QCheckBox*>("chSkipLarge")->isChecked());
    EXPECT_TRUE(program->Settings().Model().UseProxyServer);
    EXPECT_EQ(program->Languages().CurrentName(), "Deutsch");
    EXPECT_EQ(w.TabStrip()->tabCaption(TfrmMain::pgSettings), QString::fromStdString(german.Item(600)));
    // German pictures of every page after a scan with threats.
    Snap(w, "de-scanner");
    QuickScan(w);
    Snap(w, "de-scan-finished");
    Click(Button(w, "btnShowResults"));
    Snap(w, "de-results");
    Click(Button(w, "btnRemoveThreat"));
    Snap(w, "de-removal");
    w.findChild<QAction*>("actGoMainMenu")->trigger();
    for (auto [page, name] : {std::pair{TfrmMain::pgQuarantine, "de-quarantine"}, {TfrmMain::pgLogs, "de-logs"},
                              {TfrmMain::pgIgnoreList, "de-ignore-list"}, {TfrmMain::pgAbout, "de-about"}}) {
      w.TabStrip()->setCurrentIndex(page);
      EXPECT_EQ(w.CurrentPage(), page);
      Snap(w, name);
    }
    w.close();
  }
}

TEST_F(WindowTest, DamagedFilesDoNotStopTheWindow) {
  const ProgramPaths paths = MakeSetup().paths;
  fs::create_directories(paths.QuarantineDir);
  kvtest::WriteFile(paths.ConfigFile, std::string("\x05\x00garbage\xff\xff\xff", 12));
  kvtest::WriteFile(paths.QuarantineDir / "{8E571ABB-30D3-402F-BBEC-3954466CF529}.data", "not a record");
  kvtest::WriteFile(paths.QuarantineDir / "{8E571ABB-30D3-402F-BBEC-3954466CF529}.quar", "x");
  kvtest::WriteFile(paths.QuarantineDir / "{11111111-2222-3333-4444-555555555555}.quar", "orphan content");
  auto program = Start(/*write_settings=*/false);
  TfrmMain& w = program->Window();
  // The defaults apply; the first language shows.
  EXPECT_TRUE(program->Settings().Model().ReportStatistics);
  EXPECT_EQ(program->Languages().CurrentName(), "English");
  w.TabStrip()->setCurrentIndex(TfrmMain::pgQuarantine);
  QTreeWidget* quarantine = w.QuarantineList();
  ASSERT_EQ(quarantine->topLevelItemCount(), 2);  // listed with their damage, deletable
  EXPECT_FALSE(quarantine->topLevelItem(0)->toolTip(3).isEmpty());
  // Restore All: Yes, then the note naming what could not be restored.
  auto answers = AnswerNextMessageBoxes({QMessageBox::Yes, QMessageBox::Ok});
  Click(Button(w, "btnQuarantineRestoreAll"));
  EXPECT_TRUE(answers[0]->seen);
  EXPECT_TRUE(answers[1]->seen);
  EXPECT_FALSE(answers[1]->text.isEmpty());
  EXPECT_EQ(quarantine->topLevelItemCount(), 2);  // damaged records are never restored
  // Delete All asks first; No keeps everything, Yes deletes it.
  auto keep = AnswerNextMessageBox(QMessageBox::No);
  Click(Button(w, "btnQuarantineDeleteAll"));
  EXPECT_TRUE(keep->seen);
  EXPECT_TRUE(keep->text.startsWith("Are you sure you want to delete all quarantined items?")) << keep->text.toStdString();
  EXPECT_EQ(quarantine->topLevelItemCount(), 2);
  auto remove = AnswerNextMessageBox(QMessageBox::Yes);
  Click(Button(w, "btnQuarantineDeleteAll"));
  EXPECT_TRUE(remove->seen);
  EXPECT_EQ(quarantine->topLevelItemCount(), 0);
  // Statistics would go out at the end with the defaults: turn them off.
  w.findChild<QCheckBox*>("chReportStatistics")->setChecked(false);
}

TEST_F(WindowTest, ALanguageWithoutANumberShowsTheEnglishText) {
  // A language file that translates the Scanner tab only, with a BOM in
  // UTF-16, lines ending in CR alone, a number twice and a megabyte line.
  const fs::path extra = home / "languages";
  fs::create_directories(extra);
  std::u16string text = u"0=Teilweise\r100=Nur Scanner\r100=Zweite Zeile\r999=" + std::u16string(1 << 20, u'x') + u"\r";
  std::string bytes = "\xFF\xFE";
  for (char16_t c : text) bytes += {static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
  kvtest::WriteFile(extra / "partial.lng", bytes);
  WriteSettings([](TSettingsModel& m) { m.Language = "Teilweise"; });
  ProgramSetup setup = MakeSetup();
  setup.language_folders.push_back(extra);
  TProgram program(setup);
  TfrmMain& w = program.Window();
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  EXPECT_EQ(program.Languages().CurrentName(), "Teilweise");
  EXPECT_EQ(w.TabStrip()->tabCaption(TfrmMain::pgScanner), "Nur Scanner");
  // Tabs, columns, numbered controls and texts made at run time: English.
  EXPECT_EQ(w.TabStrip()->tabCaption(TfrmMain::pgQuarantine), "Quarantine");
  EXPECT_EQ(w.QuarantineList()->headerItem()->text(0), "Threat");
  EXPECT_EQ(w.findChild<QCheckBox*>("chOpenLog")->text(), "Open log file immediately after saving");
  EXPECT_EQ(LabelText(w, "HeaderTitle"), "Nur Scanner");
  EXPECT_EQ(LabelText(w, "HeaderSubtitle"), "The scanner can find and remove malicious software present on your computer.");
  EXPECT_EQ(w.Item(243), "Last checked");
  w.close();
}

TEST_F(WindowTest, CheckUpdatesAgainstALocalServer) {
  // The bundled database's sources published as an update folder, served
  // on 127.0.0.1; statistics allowed, so Check Updates also posts them.
  const fs::path root = home / "server";
  ASSERT_EQ(std::system(("'" KV_KVBTOOL "' publish '" KV_DB_SOURCE "' '" + root.string() + "' > /dev/null").c_str()), 0);
  kvtest::LocalServer server(root, KV_TEST_SERVER_SCRIPT, home / "server.log");
  WriteSettings([&](TSettingsModel& m) {
    m.ReportStatistics = true;
    m.UpdateUrl = server.Url();
  });
  auto program = Start();
  TfrmMain& w = program->Window();
  EXPECT_EQ(LabelText(w, "LastChecked"), "<a href=\"update\">Last checked:  &lt;unknown&gt;</a>");
  auto unexpected = AnswerNextMessageBox(QMessageBox::Ok);  // an update error would show one
  // The line's link starts the update, as Check Updates does.
  emit w.findChild<QLabel*>("LastChecked")->linkActivated("update");
  ASSERT_TRUE(WaitFor([&] { return program->Settings().Model().LastChecked > 0 && !program->Updater().Running(); }));
  EXPECT_FALSE(unexpected->seen) << unexpected->text.toStdString();
  const QString line = LabelText(w, "LastChecked");
  EXPECT_TRUE(line == "Kelvo Sweeper is up to date." || line.contains("Last checked:  ")) << line.toStdString();
  ASSERT_TRUE(WaitFor([&] { return !server.Bodies().empty(); }, 10s));
  EXPECT_NE(kvtest::ReadFile(home / "server.log").find("/stats/"), std::string::npos);
  EXPECT_NE(kvtest::ReadFile(home / "server.log.posts").find("uid"), std::string::npos);
  // Back to the date after three seconds.
  ASSERT_TRUE(WaitFor([&] { return LabelText(w, "LastChecked").contains("Last checked:  "); }, 6s));
  EXPECT_FALSE(LabelText(w, "LastChecked").contains("unknown"));
  // A custom scan looks its undetected files up at the same server.
  fs::create_directories(home / "lookup");
  kvtest::WriteFile(home / "lookup/unknown.exe", "a file nobody knows");
  w.HandOver({(home / "lookup").string()});
  ASSERT_TRUE(WaitFor([&] { return !program->Scanner().GetScanRunning() &&
                                   w.findChild<QStackedWidget*>("ProgressPages")->currentIndex() == 1; }));
  EXPECT_NE(kvtest::ReadFile(home / "server.log").find("/bind/db/"), std::string::npos);
  w.findChild<QCheckBox*>("chReportStatistics")->setChecked(false);
}

TEST_F(WindowTest, HandOffsKeepFlowingWhileAModalBoxIsOpen) {
  // A box opened from handed-over work (as an update's error box was) runs
  // its own event loop; a scan started meanwhile still reaches its end,
  // which needs the scanner threads' hand-offs to run inside that loop.
  fs::create_directories(home / "handed");
  kvtest::WriteFile(home / "handed/eicar.com", kvtest::Eicar());
  kvtest::WriteFile(home / "handed/clean.txt", "clean");
  auto program = Start();
  TfrmMain& w = program->Window();
  auto finished = [&] {
    return !program->Scanner().GetScanRunning() &&
           w.findChild<QStackedWidget*>("ProgressPages")->currentIndex() == 1;
  };
  bool box_was_open = false, finished_under_box = false;
  program->Main().Queue([&] {
    w.HandOver({(home / "handed").string()});
    QMessageBox box(QMessageBox::Warning, "Kelvo Sweeper", "a box in front of the scan", QMessageBox::Ok, &w);
    const auto deadline = std::chrono::steady_clock::now() + 30s;  // a stuck scan fails, not hangs
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      box_was_open |= box.isVisible();
      if (finished() || std::chrono::steady_clock::now() > deadline) {
        finished_under_box = finished();
        box.accept();
      }
    });
    poll.start(20);
    box.exec();
  });
  ASSERT_TRUE(WaitFor([&] { return box_was_open && !QApplication::activeModalWidget(); }, 60s));
  EXPECT_TRUE(finished_under_box);
  EXPECT_EQ(LabelText(w, "lObjectDetected"), "Threats detected: 1");
  EXPECT_EQ(LabelText(w, "lObjectScanned"), "Objects scanned: 2");
  EXPECT_EQ(LabelText(w, "ScannerState"), "Scan completed.");
  // A finished scan is no reason to ask before closing.
  auto unexpected = AnswerNextMessageBox(QMessageBox::No);
  w.close();
  QTest::qWait(100);
  EXPECT_FALSE(unexpected->seen) << unexpected->text.toStdString();
  EXPECT_FALSE(w.isVisible());
}

TEST_F(WindowTest, AnAutomaticUpdateFailsOnTheLineAClickedOneInABox) {
  // Nothing listens on port 9 of 127.0.0.1: every update fails at once.
  WriteSettings([](TSettingsModel& m) { m.UpdateAutomatically = true; });
  fs::create_directories(home / "cmdline");
  for (const char* name : {"a.txt", "b.txt"}) kvtest::WriteFile(home / "cmdline" / name, name);
  kvtest::WriteFile(home / "cmdline/c.com", kvtest::Eicar());
  auto program = Start();
  TfrmMain& w = program->Window();
  bool any_box = false;  // a box nobody answers would also stop the wait below
  // A command-line scan of three files beside the automatic update.
  program->Start({(home / "cmdline/a.txt").string(), (home / "cmdline/b.txt").string(),
                  (home / "cmdline/c.com").string()});
  ASSERT_TRUE(WaitFor([&] {
    any_box |= QApplication::activeModalWidget() != nullptr;
    return !program->Updater().Running() && !program->Scanner().GetScanRunning() &&
           w.findChild<QStackedWidget*>("ProgressPages")->currentIndex() == 1 &&
           LabelText(w, "LastChecked").contains("Update failed: ");
  })) << LabelText(w, "LastChecked").toStdString();
  EXPECT_FALSE(any_box);
  EXPECT_EQ(LabelText(w, "lObjectScanned"), "Objects scanned: 3");
  EXPECT_EQ(LabelText(w, "lObjectDetected"), "Threats detected: 1");
  const QString line = LabelText(w, "LastChecked");
  EXPECT_TRUE(line.startsWith("<a href=\"update\">Update failed: ")) << line.toStdString();  // the link retries
  EXPECT_FALSE(line.contains("unknown")) << line.toStdString();
  EXPECT_TRUE(w.findChild<QLabel*>("LastChecked")->toolTip().startsWith("An error occured while connecting the server"));
  // Asked for by the user, the same failure is told in a box.
  auto told = AnswerNextMessageBox(QMessageBox::Ok);
  emit w.findChild<QLabel*>("LastChecked")->linkActivated("update");
  ASSERT_TRUE(WaitFor([&] { return told->seen && !program->Updater().Running(); }));
  EXPECT_TRUE(told->text.startsWith("An error occured while connecting the server")) << told->text.toStdString();
  ASSERT_TRUE(WaitFor([&] { return LabelText(w, "LastChecked").contains("Update failed: "); }));
}

TEST(ResultsList, AHundredThousandRows) {
  // A model over the threats, no widget per row: filling, selecting all
  // and scrolling to the end stay quick (the times are printed, not judged).
  std::vector<std::unique_ptr<TThreatFileItem>> threats;
  std::vector<const TThreatBaseItem*> rows;
  for (int i = 0; i < 100000; ++i) {
    threats.push_back(std::make_unique<TThreatFileItem>("/data/file" + std::to_string(i) + ".exe",
                                                        "Trojan.Win32.Test-" + std::to_string(i % 97), 3));
    rows.push_back(threats.back().get());
  }
  ResultsModel model([](int n) { return n == 190 ? QString("File") : QString(); });
  QTableView view;
  view.setModel(&model);
  view.setSelectionBehavior(QAbstractItemView::SelectRows);
  view.verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  view.resize(600, 400);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  auto t0 = std::chrono::steady_clock::now();
  model.SetThreats(rows);
  QApplication::processEvents();
  auto t1 = std::chrono::steady_clock::now();
  view.selectAll();
  QApplication::processEvents();
  auto t2 = std::chrono::steady_clock::now();
  view.scrollToBottom();
  view.repaint();
  auto t3 = std::chrono::steady_clock::now();
  EXPECT_EQ(model.rowCount(), 100000);
  EXPECT_EQ(view.selectionModel()->selectedRows().size(), 100000);
  EXPECT_EQ(view.verticalScrollBar()->value(), view.verticalScrollBar()->maximum());
  EXPECT_EQ(model.index(99999, 2).data().toString(), "/data/file99999.exe");
  auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
  std::printf("100000 results: fill %.1f ms, select all %.1f ms, scroll to the end %.1f ms\n", ms(t0, t1), ms(t1, t2),
              ms(t2, t3));
  // Removing scattered rows keeps the others in order.
  model.RemoveRows({5, 99999, 6, 0});
  EXPECT_EQ(model.rowCount(), 99996);
  EXPECT_EQ(model.index(0, 2).data().toString(), "/data/file1.exe");
  EXPECT_EQ(model.index(4, 2).data().toString(), "/data/file7.exe");
}

TEST(Tray, MenuStartsTheProgram) {
  // The X server of the tests has a notification area (trayer).
  ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
  kvtest::TempDir home;
  auto desktop = platform::OpenLinuxDesktop(home / "config", home / "data");
  TfrmTray tray("/opt/kelvo/bin/kvclean", desktop.get());
  EXPECT_TRUE(tray.Icon()->isVisible());
  EXPECT_EQ(tray.Icon()->toolTip(), "Kelvo Sweeper");
  std::vector<QStringList> started;
  tray.Start = [&](const QString& program, const QStringList& args) {
    started.push_back(QStringList{program} + args);
    return true;
  };
  QStringList captions;
  for (QAction* a : tray.Menu()->actions()) captions << (a->isSeparator() ? "-" : a->text());
  EXPECT_EQ(captions, (QStringList{"Start Scanner", "Check for Updates", "-", "Start with Windows", "-", "Exit"}));
  EXPECT_EQ(tray.Menu()->defaultAction(), tray.acStartScanner);
  // The mark is the start at login: off on a new desktop, stored when set,
  // and read again when the menu opens (the window may have changed it).
  EXPECT_FALSE(tray.acStartWithWindows->isChecked());
  tray.acStartWithWindows->trigger();
  EXPECT_TRUE(tray.acStartWithWindows->isChecked());
  EXPECT_TRUE(desktop->StartsWithSystem());
  ASSERT_TRUE(desktop->SetStartWithSystem(false, "/opt/kelvo/bin/kvclean").ok);
  emit tray.Menu()->aboutToShow();
  EXPECT_FALSE(tray.acStartWithWindows->isChecked());
  tray.acStartScanner->trigger();
  emit tray.Icon()->activated(QSystemTrayIcon::DoubleClick);
  tray.acCheckForUpdates->trigger();
  ASSERT_EQ(started.size(), 3u);
  EXPECT_EQ(started[0], QStringList{"/opt/kelvo/bin/kvclean"});
  EXPECT_EQ(started[1], QStringList{"/opt/kelvo/bin/kvclean"});
  EXPECT_EQ(started[2], (QStringList{"/opt/kelvo/bin/kvclean", "-update"}));
}

int main(int argc, char** argv) {
  // Listing the tests needs no X server.
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing |= std::string(argv[i]).rfind("--gtest_list_tests", 0) == 0;
  ::testing::InitGoogleTest(&argc, argv);
  if (listing) return RUN_ALL_TESTS();
  QApplication app(argc, argv);
  kv::controls::ApplyKelvoStyle(app);
  return RUN_ALL_TESTS();
}
