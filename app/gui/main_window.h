// TfrmMain: the program's window and the view of every controller. It turns
// clicks into controller calls and controller calls into what the user
// sees; the logic lives in the controllers. Pages (tab strip on the left):
//   0 Scanner  (inner pages: main tiles, custom scan, progress, results, removal)
//   1 Quarantine  2 Logs  3 Ignore List  4 Settings  5 About
//   6 Update   (no control leads here; it still follows the updater)
// Texts come from the language file by number; a control whose number the
// language lacks keeps the English text it was made with.
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/core/language_controller.h"
#include "app/core/program_paths.h"
#include "app/core/settings_controller.h"
#include "remedy/cleaner.h"
#include "remedy/ignore_list.h"
#include "remedy/quarantine.h"
#include "remedy/threat_storage.h"
#include "report/scan_log.h"
#include "scan/scanner_controller.h"
#include "update/background_updater.h"

class QAction;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QStackedWidget;
class QTabWidget;
class QTableView;
class QTreeWidget;
class QTreeWidgetItem;
class QVBoxLayout;

namespace kv::controls {
class TileButton;
class VerticalTabStrip;
}  // namespace kv::controls

namespace kv::gui {

class ResultsModel;
class CustomFolderList;

class TfrmMain final : public QWidget,
                       public IScannerView,
                       public IQuarantineView,
                       public ILogView,
                       public IIgnoreListView,
                       public ISettingsView,
                       public IUpdaterView,
                       public ILanguageView,
                       public IThreatStorageView,
                       public ILogger {
  Q_OBJECT
 public:
  enum Page { pgScanner = 0, pgQuarantine, pgLogs, pgIgnoreList, pgSettings, pgAbout, pgUpdate };
  enum ScannerPage { spMain = 0, spCustom, spProgress, spResults, spRemoval };

  TfrmMain(const ProgramPaths& paths, platform::InspectedSystem& system, QWidget* parent = nullptr);
  ~TfrmMain() override;

  // IScannerView
  void ScannerUpdateProgress(const std::string& current_file, int objects_scanned) override;
  void ScannerUpdateThreatCount(int count) override;
  void ScannerUpdateTimeElapsed(int64_t seconds) override;
  void ScannerUpdateState(TScannerState state, uint8_t scan_type) override;
  void ScannerUpdateStateCaption(int caption) override;
  void ScannerSetProgressMax(int count) override;
  void ScannerFillResults(const TThreatStorageController::List& threats) override;
  void ScannerRegisterController(TScannerController* controller) override { fScannerController = controller; }
  // IQuarantineView
  void QuarantineRefresh(const std::vector<std::unique_ptr<TQuarantineItem>>& list) override;
  void QuarantineRegisterController(TQuarantineController* controller) override { fQuarantineController = controller; }
  // ILogView
  void LogRefresh(const std::vector<std::filesystem::path>& logs) override;
  void LogRegisterController(TLogController* controller) override { fLogController = controller; }
  // IIgnoreListView
  void IgnoreListRefresh(const std::vector<TIgnoreItem>& list) override;
  void IgnoreListRegisterController(TIgnoreListController* controller) override { fIgnoreListController = controller; }
  // ISettingsView
  void SettingsRefresh() override;
  void SettingsRegisterController(TSettingsController* controller) override { fSettingsController = controller; }
  // IUpdaterView (called on the GUI thread by BackgroundUpdater)
  void UpdaterState(TUpdaterState state) override;
  void UpdaterProgress(int total_percent, const std::string& file, uint64_t file_size, int file_percent) override;
  void UpdaterError(const std::string& message, const std::string& detail) override;
  void UpdaterNotice(const std::string& text) override;
  void SetUpdater(BackgroundUpdater* updater) { fUpdaterController = updater; }
  // ILanguageView
  void LanguageLoadList(const std::vector<TLanguage>& list) override;
  void LanguageRefresh(const LanguageEntries& entries) override;
  void LanguageRegisterController(TLanguageController* controller) override { fLanguageController = controller; }
  // IThreatStorageView
  void ThreatStorageRegisterController(TThreatStorageController* controller) override {
    fThreatStorageController = controller;
  }
  void ThreatStorageLog(double, const std::string&) override {}
  // ILogger (the removal log)
  void BeginLogItem(const std::string& item) override;
  void EndLogItem(bool success) override;
  void LogMessage(const std::string& message) override;

  // The signature database finished loading: the version box is refreshed.
  void DbLoaded();
  // Arguments handed over by a later copy of the program: a custom scan of
  // them, or a warning when a scan runs; none only raises the window.
  void HandOver(const std::vector<std::string>& args);

  // The confirmations and warnings ("Kelvo Sweeper", Yes/No). Tests answer
  // them through the real message boxes.
  bool Confirm(const QString& text);
  void Warn(const QString& text);
  // The folder pickers (custom scan, ignore list); "" when cancelled.
  std::function<QString(const QString& title)> PickFolder;
  // Completes the request of a scan the user starts (the cloud lookup of
  // custom scans follows the settings); set by the program.
  std::function<void(ScanRequest&)> PrepareScan;
  // Sends the usage statistics (Check Updates does, after starting the
  // update); set by the program, which knows the user's identifier.
  std::function<void()> SendStatistics;
  // Opens a saved log or any file with the desktop's program.
  std::function<void(const std::filesystem::path&)> OpenFile;
  // The save dialog of Save Log; "" when cancelled.
  std::function<QString(const QString& proposed)> PickSaveFile;

  // Texts of the current language by number; the English text where the
  // language has none.
  QString Item(int number) const;
  int CurrentPage() const;
  int CurrentScannerPage() const;
  bool AllowChangePages() const { return fAllowChangePages; }
  // Shows a page as the tab strip would.
  void SelectPage(int page);
  ResultsModel& Results() { return *results_model_; }

  // The named widgets, for the tests and the screenshots.
  QTableView* ResultsView() const { return results_view_; }
  QTreeWidget* QuarantineList() const { return quarantine_list_; }
  QTreeWidget* LogsList() const { return logs_list_; }
  QTreeWidget* IgnoreList() const { return ignore_list_; }
  QTreeWidget* RemovalList() const { return removal_list_; }
  controls::VerticalTabStrip* TabStrip() const { return tab_strip_; }
  CustomFolderList* CustomFolders() const { return custom_folders_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Translated {
    int tag;
    QString design;  // the English text the control was made with
    std::function<void(const QString& caption, const QString& second)> apply;
  };

  void BuildUi();
  QWidget* BuildHeader();
  QWidget* BuildScannerPage();
  QWidget* BuildScannerMain();
  QWidget* BuildCustomScan();
  QWidget* BuildProgress();
  QWidget* BuildResults();
  QWidget* BuildRemoval();
  QWidget* BuildQuarantine();
  QWidget* BuildLogs();
  QWidget* BuildIgnoreList();
  QWidget* BuildSettings();
  QWidget* BuildAbout();
  QWidget* BuildUpdate();

  // Numbered texts: the control, its number and English text.
  QAction* MakeAction(const char* name, int tag, const QString& design, std::function<void()> run);
  QPushButton* ButtonFor(QAction* action);
  QLabel* MakeLabel(const char* name, int tag, const QString& design);
  QCheckBox* MakeCheck(const char* name, int tag, const QString& design, const char* setting);
  void Translate(int tag, const QString& design, std::function<void(const QString&, const QString&)> apply);
  void ListKeys(QTreeWidget* list, QAction* delete_action, std::function<void()> refresh);
  // A column, labelled edit or tab caption: GetItem, no fallback.
  void TranslateColumn(QTreeWidget* list, int column, int tag);

  void TabChanged(int index);
  void ShowHeader(int page);
  void ShowScannerPage(ScannerPage page);
  void UpdateActions();
  void SetLastCheckedLine();
  void RefreshVersionBox();

  // Actions
  void ScanKind(TScanType kind);
  // The scan, completed by PrepareScan, on the scanner.
  void StartScan(ScanRequest request);
  void ScanAbort();
  void ScanPause();
  void ScanResume();
  void GoMainMenu();
  void SaveLog();
  void IgnoreSelected();
  void RemoveThreats();
  void CheckUpdates();
  void CustomScanNow();
  void IgnoreListAdd();
  void IgnoreListDelete();
  void LogsOpen();
  void LogsDelete();
  void QuarantineDelete();
  void QuarantineRestore();
  void QuarantineRestoreAll();
  void UploadScanReport();
  void ApplySetting(const char* name, bool on);

  const ProgramPaths paths_;
  platform::InspectedSystem& system_;
  TScannerController* fScannerController = nullptr;
  TIgnoreListController* fIgnoreListController = nullptr;
  TLogController* fLogController = nullptr;
  TQuarantineController* fQuarantineController = nullptr;
  BackgroundUpdater* fUpdaterController = nullptr;
  TSettingsController* fSettingsController = nullptr;
  TLanguageController* fLanguageController = nullptr;
  TThreatStorageController* fThreatStorageController = nullptr;
  bool fAllowChangePages = true;
  bool refreshing_settings_ = false;
  bool scan_running_ = false;
  TUpdaterState updater_state_ = TUpdaterState::usIdle;
  // A run the user asked for ("Check Updates") reports its failure in a box;
  // a run the program started itself reports it on the last-checked line,
  // since a box would wait in front of whatever the user is doing.
  bool update_asked_by_user_ = false;
  std::string update_failure_;  // the last run's reason; empty after a run that did not fail

  std::vector<Translated> translated_;
  std::vector<std::pair<QTreeWidget*, std::pair<int, int>>> columns_;  // list, column, tag
  std::vector<std::pair<QLabel*, int>> edit_labels_;                  // labelled edits, GetItem only
  LanguageEntries english_;  // what a language without a number shows
  QString TextOf(const LanguageEntries& entries, int number) const;

  controls::VerticalTabStrip* tab_strip_ = nullptr;
  QStackedWidget* pages_ = nullptr;
  QStackedWidget* scanner_pages_ = nullptr;
  QStackedWidget* progress_pages_ = nullptr;  // running, finished
  QLabel* title_ = nullptr;
  QLabel* subtitle_ = nullptr;
  // Scanner main page
  controls::TileButton* tile_quick_ = nullptr;
  controls::TileButton* tile_full_ = nullptr;
  controls::TileButton* tile_custom_ = nullptr;
  QLabel* version_value_ = nullptr;
  QLabel* db_version_value_ = nullptr;
  QLabel* signatures_value_ = nullptr;
  QLabel* last_checked_ = nullptr;
  QLabel* status_picture_ = nullptr;
  // Progress
  QLabel* scanner_state_ = nullptr;
  QLabel* objects_scanned_ = nullptr;
  QLabel* objects_detected_ = nullptr;
  QLabel* scan_type_ = nullptr;
  QLabel* time_elapsed_ = nullptr;
  QLabel* current_item_ = nullptr;
  QLabel* status_line_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QPushButton* pause_button_ = nullptr;
  QPushButton* result_button_ = nullptr;
  // Results and removal
  ResultsModel* results_model_ = nullptr;
  QTableView* results_view_ = nullptr;
  QTreeWidget* removal_list_ = nullptr;
  // Other pages
  CustomFolderList* custom_folders_ = nullptr;
  QTreeWidget* quarantine_list_ = nullptr;
  QLabel* quarantine_total_ = nullptr;
  QTreeWidget* logs_list_ = nullptr;
  QTreeWidget* ignore_list_ = nullptr;
  QComboBox* language_box_ = nullptr;
  QLabel* language_label_ = nullptr;
  QTabWidget* settings_tabs_ = nullptr;
  std::vector<std::pair<QCheckBox*, const char*>> setting_checks_;
  QComboBox* warn_days_ = nullptr;
  QLineEdit* proxy_server_ = nullptr;
  QLineEdit* proxy_port_ = nullptr;
  QLineEdit* proxy_user_ = nullptr;
  QLineEdit* proxy_password_ = nullptr;
  QLineEdit* update_url_ = nullptr;
  QLabel* about_version_ = nullptr;
  QLabel* update_db_version_ = nullptr;
  QLabel* update_signatures_ = nullptr;
  QLabel* update_item_ = nullptr;
  QLabel* update_speed_ = nullptr;
  QProgressBar* update_progress_ = nullptr;

  QAction *actExit, *actScanAbort, *actScanPause, *actScanResume, *actShowResults, *actGoMainMenu, *actSaveLog,
      *actIgnore, *actRemoveThreat, *actUpdate, *actUpdateCancel, *actIgnoreListAdd, *actIgnoreListDelete,
      *actIgnoreListDeleteAll, *actLogsOpen, *actLogsDelete, *actLogsDeleteAll, *actQuarantineDelete,
      *actQuarantineDeleteAll, *actQuarantineRestore, *actQuarantineRestoreAll, *actCustomScanAddFolder,
      *actCustomScanRemoveFolder, *actCustomScanNow;

  QPoint drag_start_;
  std::vector<QTreeWidgetItem*> removal_open_;  // rows of items begun and not yet ended
};

}  // namespace kv::gui
