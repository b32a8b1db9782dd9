/*
 * Builds the main window and links it to the controllers for scans, quarantine, logs, ignore list,
 * settings, languages and updates. User input runs through actions, which call a controller; the
 * controllers' news comes back through the refresh and state methods, which refill the widgets,
 * and UpdateActions then enables what the lists and selections allow. Controllers may be absent,
 * so handlers test them first. fAllowChangePages holds the window on the scanner page from the
 * start of a scan until it ends without results or the user returns to the main menu, and
 * refreshing_settings_ keeps values put into the widgets from being stored as user changes.
 */
#include "app/gui/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QRegularExpressionValidator>
#include <QPushButton>
#include <QShortcut>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <set>

#include "app/core/program_info.h"
#include "app/gui/custom_folder_list.h"
#include "app/gui/results_model.h"
#include "controls/tile_button.h"
#include "controls/vertical_tab_strip.h"
#include "lib/date_time.h"
#include "lib/report_error.h"
#include "remedy/threat_removal.h"
#include "report/json_report.h"
#include "scan/scan_report.h"
#include "scan/virus_checker.h"

namespace kv::gui {

namespace {

constexpr const char* kTitle = "Kelvo Sweeper";

QString Q(const std::string& s) { return QString::fromStdString(s); }

// A TDateTime (days since 1899-12-30, local time) as a Qt date and time.
QDateTime FromDays(double days) {
  // Days and their fraction become milliseconds in one step: 1.5 days is 129,600,000 ms, which
  // gives noon on 1899-12-31. The cast drops what is left below a millisecond.
  return QDateTime(QDate(1899, 12, 30), QTime(0, 0)).addMSecs(static_cast<qint64>(days * 86400000.0));
}

// Hourglass cursor for the scope of an action.
struct BusyCursor {
  // Qt keeps override cursors on a stack, so every push needs its pop. Leaving that to the
  // destructor covers early returns and exceptions, and lets one busy action run inside another.
  BusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~BusyCursor() { QApplication::restoreOverrideCursor(); }
};

// A flat table made from a tree widget: no expanders, whole rows as top-level items. Several rows
// can be selected at once, so the handlers of these lists work on a set of rows, not on a current
// one.
QTreeWidget* MakeList(const char* name, const QStringList& columns, QWidget* parent) {
  auto* list = new QTreeWidget(parent);
  list->setObjectName(name);
  list->setRootIsDecorated(false);
  list->setUniformRowHeights(true);
  list->setSelectionMode(QAbstractItemView::ExtendedSelection);
  list->setHeaderLabels(columns);
  list->setAlternatingRowColors(true);
  return list;
}

// The selected rows of a list, top to bottom.
std::vector<int> SelectedRows(QTreeWidget* list) {
  std::vector<int> rows;
  for (QTreeWidgetItem* item : list->selectedItems()) rows.push_back(list->indexOfTopLevelItem(item));
  // The selection comes in no promised order. Callers rely on the sorting: front() is the topmost
  // row, and IgnoreListDelete walks the rows backwards to delete from the bottom up.
  std::sort(rows.begin(), rows.end());
  return rows;
}

// After a delete: the same row index selected, clamped to the last row.
void SelectRowAfterDelete(QTreeWidget* list, int row) {
  const int count = list->topLevelItemCount();
  if (count == 0) return;
  // With five rows, deleting rows 3 and 4 leaves three, so the wanted row 3 becomes min(3, 2) = 2,
  // the new last row. The user can thus press Delete again without choosing a row first.
  list->setCurrentItem(list->topLevelItem(std::min(row, count - 1)));
}

// A user action: an error that escapes it goes to the error reporter with
// an empty note and is not shown (nothing may unwind through Qt's loop).
std::function<void()> Guarded(std::function<void()> fn) {
  // The returned closure owns the action, so it can be kept by a signal connection long after the
  // caller has returned.
  return [fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      TReportError::Send(e, "");
    }
  };
}

}  // namespace

TfrmMain::TfrmMain(const ProgramPaths& paths, platform::InspectedSystem& system, QWidget* parent)
    : QWidget(parent), paths_(paths), system_(system) {
  setObjectName("TfrmMain");
  setWindowTitle(QString(kTitle) + " " + Q(GetVersionText()) + " BETA");
  setWindowFlags(Qt::Window | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
  // Picking and opening go through these replaceable functions, so the handlers never call a
  // dialog themselves. For both pickers an empty string means that the user cancelled.
  PickFolder = [this](const QString& title) {
    return QFileDialog::getExistingDirectory(this, title, QDir::homePath(), QFileDialog::ShowDirsOnly);
  };
  PickSaveFile = [this](const QString& proposed) {
    return QFileDialog::getSaveFileName(this, QString(), proposed, "Log files (*.log);;All files (*)");
  };
  OpenFile = [](const std::filesystem::path& file) {
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(file.string())));
  };
  // The widgets must exist before the calls below: selecting a page fills the header, and
  // UpdateActions reads the lists without testing them for null.
  BuildUi();
  setFixedSize(786, 572);
  SelectPage(pgScanner);
  ShowScannerPage(spMain);
  UpdateActions();
}

TfrmMain::~TfrmMain() = default;

// A text in the current language by its number. An empty answer from the language controller falls
// back to the English entry; before a controller is set, the English entries are the only source.
QString TfrmMain::Item(int number) const {
  if (!fLanguageController) return Q(english_.Item(number));
  const std::string text = fLanguageController->GetItem(number);
  return Q(text.empty() ? english_.Item(number) : text);
}

// Like Item, but it reads the entries it is given. LanguageRefresh uses it for the language being
// applied, which it receives as an argument.
QString TfrmMain::TextOf(const LanguageEntries& entries, int number) const {
  const std::string& text = entries.Item(number);
  return Q(text.empty() ? english_.Item(number) : text);
}

// ---------------------------------------------------------------------------
// Building the window

void TfrmMain::Translate(int tag, const QString& design,
                         std::function<void(const QString&, const QString&)> apply) {
  // Shows the design text at once and remembers how to show another. The design may hold two
  // parts, as in "Update|Connect to...": the first becomes the caption, the second goes to a
  // tooltip or description. LanguageRefresh later runs the same function with the new language's
  // text.
  const auto [caption, second] = SplitLanguageText(design.toStdString());
  apply(Q(caption), Q(second));
  // Tag 0 stands for no number, so such a text is applied once and not registered. The custom scan
  // actions are created this way and get their numbers later in BuildCustomScan.
  if (tag >= 1) translated_.push_back({tag, design, std::move(apply)});
}

QAction* TfrmMain::MakeAction(const char* name, int tag, const QString& design, std::function<void()> run) {
  // Creates an action whose work runs under Guarded, so buttons, shortcuts and menus that trigger
  // it share the same error handling.
  auto* action = new QAction(design, this);
  action->setObjectName(name);
  connect(action, &QAction::triggered, this, Guarded(std::move(run)));
  Translate(tag, design, [action](const QString& caption, const QString& second) {
    // An empty part leaves the present text alone, so a language entry with only a caption does
    // not wipe the tooltip.
    if (!caption.isEmpty()) action->setText(caption);
    if (!second.isEmpty()) action->setToolTip(second);
  });
  return action;
}

// A button that mirrors an action: text, enabled state and tooltip follow every change of the
// action, and a click triggers it. Change the action, not the button, since the next sync
// overwrites the three.
QPushButton* TfrmMain::ButtonFor(QAction* action) {
  auto* button = new QPushButton(action->text(), this);
  // The name swaps the first three letters, so "actSaveLog" gives "btnSaveLog". Two buttons for
  // the same action therefore get the same name unless the caller renames one.
  button->setObjectName(QString("btn") + action->objectName().mid(3));
  auto sync = [button, action] {
    button->setText(action->text());
    button->setEnabled(action->isEnabled());
    button->setToolTip(action->toolTip());
  };
  sync();
  connect(action, &QAction::changed, button, sync);
  connect(button, &QPushButton::clicked, action, &QAction::trigger);
  return button;
}

QLabel* TfrmMain::MakeLabel(const char* name, int tag, const QString& design) {
  auto* label = new QLabel(this);
  label->setObjectName(name);
  Translate(tag, design, [label](const QString& caption, const QString& second) {
    if (!caption.isEmpty()) label->setText(caption);
    if (!second.isEmpty()) label->setToolTip(second);
  });
  return label;
}

// A check box that may be tied to a setting by name. The pointer itself is kept in the list and in
// the connection, so it must stay valid as long as the window; the callers pass string literals.
// With a null setting the box is only translated.
QCheckBox* TfrmMain::MakeCheck(const char* name, int tag, const QString& design, const char* setting) {
  auto* box = new QCheckBox(this);
  box->setObjectName(name);
  Translate(tag, design, [box](const QString& caption, const QString& second) {
    if (!caption.isEmpty()) box->setText(caption);
    if (!second.isEmpty()) box->setToolTip(second);
  });
  if (setting) {
    setting_checks_.emplace_back(box, setting);
    connect(box, &QCheckBox::toggled, this, [this, setting](bool on) {
      // SettingsRefresh checks the boxes too, and that also emits toggled. The flag keeps such a
      // change from being written back as if the user had made it.
      if (!refreshing_settings_) ApplySetting(setting, on);
    });
  }
  return box;
}

// Both shortcuts work only while the list itself has the focus, so the Delete keys of the three
// lists do not compete. Delete goes through the action, and trigger() does nothing on a disabled
// one, so an empty selection needs no test here.
void TfrmMain::ListKeys(QTreeWidget* list, QAction* delete_action, std::function<void()> refresh) {
  // Delete runs the list's Delete action; F5 reads the list again.
  auto* del = new QShortcut(QKeySequence::Delete, list, nullptr, nullptr, Qt::WidgetShortcut);
  connect(del, &QShortcut::activated, delete_action, &QAction::trigger);
  auto* f5 = new QShortcut(QKeySequence(Qt::Key_F5), list, nullptr, nullptr, Qt::WidgetShortcut);
  connect(f5, &QShortcut::activated, this, Guarded(std::move(refresh)));
}

// Only records which language number heads which column. The header keeps the text given to
// MakeList until LanguageRefresh goes through these records.
void TfrmMain::TranslateColumn(QTreeWidget* list, int column, int tag) { columns_.push_back({list, {column, tag}}); }

// Creates the actions first, because the page builders below wrap them in buttons, and then the
// tab strip and the pages. The numbers are the language entries for the captions; the English
// texts stand until a language is applied.
void TfrmMain::BuildUi() {
  actExit = MakeAction("actExit", 1, "Exit", [this] { close(); });
  actScanAbort = MakeAction("actScanAbort", 138, "Abort", [this] { ScanAbort(); });
  actScanPause = MakeAction("actScanPause", 136, "Pause", [this] { ScanPause(); });
  actScanResume = MakeAction("actScanResume", 137, "Resume", [this] { ScanResume(); });
  actShowResults = MakeAction("actShowResults", 139, "Show Results", [this] { ShowScannerPage(spResults); });
  actGoMainMenu = MakeAction("actGoMainMenu", 173, "Main Menu", [this] { GoMainMenu(); });
  actSaveLog = MakeAction("actSaveLog", 172, "Save Log", [this] { SaveLog(); });
  actIgnore = MakeAction("actIgnore", 171, "Ignore", [this] { IgnoreSelected(); });
  actRemoveThreat = MakeAction("actRemoveThreat", 170, "Clean", [this] { RemoveThreats(); });
  actUpdate = MakeAction("actUpdate", 220, "Check Updates", [this] { CheckUpdates(); });
  actUpdateCancel = MakeAction("actUpdateCancel", 230, "Cancel", [this] {
    if (fUpdaterController) fUpdaterController->Cancel();
  });
  actIgnoreListAdd = MakeAction("actIgnoreListAdd", 520, "Add", [this] { IgnoreListAdd(); });
  actIgnoreListDelete = MakeAction("actIgnoreListDelete", 521, "Delete", [this] { IgnoreListDelete(); });
  actIgnoreListDeleteAll = MakeAction("actIgnoreListDeleteAll", 522, "Delete All", [this] {
    if (fIgnoreListController) fIgnoreListController->DeleteAll();
  });
  actLogsOpen = MakeAction("actLogsOpen", 420, "Open", [this] { LogsOpen(); });
  actLogsDelete = MakeAction("actLogsDelete", 421, "Delete", [this] { LogsDelete(); });
  actLogsDeleteAll = MakeAction("actLogsDeleteAll", 422, "Delete All", [this] {
    if (fLogController) fLogController->DeleteAll();
  });
  actQuarantineDelete = MakeAction("actQuarantineDelete", 330, "Delete", [this] { QuarantineDelete(); });
  actQuarantineDeleteAll = MakeAction("actQuarantineDeleteAll", 331, "Delete All", [this] {
    // Deleting the quarantine cannot be undone: asked as Restore All is.
    if (!fQuarantineController || quarantine_list_->topLevelItemCount() == 0) return;
    if (!Confirm("Are you sure you want to delete all quarantined items? They cannot be restored afterwards.")) return;
    const BusyCursor busy;
    fQuarantineController->DeleteAll();
  });
  actQuarantineRestore = MakeAction("actQuarantineRestore", 332, "Restore", [this] { QuarantineRestore(); });
  actQuarantineRestoreAll = MakeAction("actQuarantineRestoreAll", 333, "Restore All", [this] { QuarantineRestoreAll(); });
  // An empty answer from the picker is a cancel and adds nothing. A chosen folder makes the list
  // emit changed(), which enables Scan Now through UpdateActions.
  actCustomScanAddFolder = MakeAction("actCustomScanAddFolder", 0, "Add...", [this] {
    const QString folder = PickFolder(Item(146));
    if (!folder.isEmpty()) custom_folders_->AddFolder(folder);
  });
  actCustomScanRemoveFolder = MakeAction("actCustomScanRemoveFolder", 0, "Remove", [this] {
    custom_folders_->RemoveSelected();
  });
  actCustomScanNow = MakeAction("actCustomScanNow", 0, "Scan Now >", [this] { CustomScanNow(); });
  addAction(actExit);

  auto* outer = new QHBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  tab_strip_ = new controls::VerticalTabStrip(this);
  tab_strip_->setObjectName("TabStrip");
  // Each string pairs a language number with a caption; LanguageRefresh asks tabNumber() for the
  // number. The tabs are set before currentChanged is connected, as TabChanged uses pages_, which
  // does not exist yet.
  tab_strip_->setTabs({"100=Scanner", "300=Quarantine", "400=Logs", "500=Ignore List", "600=Settings", "700=About"});
  tab_strip_->setFixedWidth(150);
  connect(tab_strip_, &controls::VerticalTabStrip::currentChanged, this, &TfrmMain::TabChanged);
  outer->addWidget(tab_strip_);
  auto* right = new QVBoxLayout;
  right->setSpacing(0);
  right->addWidget(BuildHeader());
  pages_ = new QStackedWidget(this);
  pages_->setObjectName("Pages");
  // The order of these calls is the numbering of the pages: they are chosen by index with the pg
  // values, and the first six match the tabs. The update page comes last and has no tab, so it is
  // reached only by SelectPage.
  pages_->addWidget(BuildScannerPage());
  pages_->addWidget(BuildQuarantine());
  pages_->addWidget(BuildLogs());
  pages_->addWidget(BuildIgnoreList());
  pages_->addWidget(BuildSettings());
  pages_->addWidget(BuildAbout());
  pages_->addWidget(BuildUpdate());
  right->addWidget(pages_, 1);
  outer->addLayout(right, 1);
}

QWidget* TfrmMain::BuildHeader() {
  auto* header = new QWidget(this);
  header->setObjectName("Header");
  // A plain QWidget does not paint a background from a style sheet unless this attribute is set.
  header->setAttribute(Qt::WA_StyledBackground);
  header->setFixedHeight(72);
  auto* v = new QVBoxLayout(header);
  v->setContentsMargins(20, 10, 20, 10);
  title_ = new QLabel(header);
  title_->setObjectName("HeaderTitle");
  subtitle_ = new QLabel(header);
  subtitle_->setObjectName("HeaderSubtitle");
  subtitle_->setWordWrap(true);
  v->addWidget(title_);
  v->addWidget(subtitle_);
  return header;
}

QWidget* TfrmMain::BuildScannerPage() {
  // As with the main pages, the order of adding fixes the indices that ShowScannerPage uses: start
  // page, custom scan, progress, results, removal.
  scanner_pages_ = new QStackedWidget(this);
  scanner_pages_->setObjectName("ScannerPages");
  scanner_pages_->addWidget(BuildScannerMain());
  scanner_pages_->addWidget(BuildCustomScan());
  scanner_pages_->addWidget(BuildProgress());
  scanner_pages_->addWidget(BuildResults());
  scanner_pages_->addWidget(BuildRemoval());
  return scanner_pages_;
}

QWidget* TfrmMain::BuildScannerMain() {
  auto* page = new QWidget(this);
  auto* v = new QVBoxLayout(page);
  v->setContentsMargins(20, 16, 20, 12);
  v->setSpacing(10);
  // Title and description are separate language entries, so each tile registers two translations.
  // The click handler is wrapped in Guarded here because the tile has no action to do it.
  auto tile = [&](const char* name, int title_tag, const QString& title, int text_tag, const QString& text,
                  std::function<void()> click) {
    auto* t = new controls::TileButton(page);
    t->setObjectName(name);
    Translate(title_tag, title, [t](const QString& caption, const QString&) {
      if (!caption.isEmpty()) t->setTitle(caption);
    });
    Translate(text_tag, text, [t](const QString& caption, const QString&) {
      if (!caption.isEmpty()) t->setDescription(caption);
    });
    connect(t, &QAbstractButton::clicked, this, Guarded(std::move(click)));
    v->addWidget(t);
    return t;
  };
  tile_quick_ = tile("TileQuick", 112, "Quick scan", 111,
                     "<b>Recommended.</b> A quick scan utilizes our unique fast scanning technology to scan your "
                     "system for malware.",
                     [this] { ScanKind(stQuick); });
  tile_full_ = tile("TileFull", 114, "Full scan", 113,
                    "<b>Most reliable.</b> A full scan will scan all files on  your computer.",
                    [this] { ScanKind(stFull); });
  tile_custom_ = tile("TileCustom", 118, "Custom scan", 117,
                      "<b>Advanced users.</b> You can choose folders and system components to scan.",
                      [this] { ShowScannerPage(spCustom); });
  v->addStretch(1);
  // The version box.
  auto* box = new QGroupBox(page);
  box->setObjectName("VersionBox");
  auto* form = new QFormLayout(box);
  version_value_ = new QLabel(box);
  db_version_value_ = new QLabel(box);
  signatures_value_ = new QLabel(box);
  // The three values stay empty here and are filled by RefreshVersionBox, which writes the same
  // figures to the update page.
  form->addRow(MakeLabel("Label18", 209, "Version:"), version_value_);
  form->addRow(MakeLabel("Label19", 212, "Database Version:"), db_version_value_);
  form->addRow(MakeLabel("Label20", 213, "Signature Loaded:"), signatures_value_);
  v->addWidget(box);
  // The last-checked line and its picture.
  auto* line = new QHBoxLayout;
  status_picture_ = new QLabel(page);
  status_picture_->setObjectName("StatusPicture");
  status_picture_->setPixmap(style()->standardIcon(QStyle::SP_BrowserReload).pixmap(16, 16));
  last_checked_ = new QLabel(page);
  last_checked_->setObjectName("LastChecked");
  // The line is either a link or plain text, as SetLastCheckedLine decides. Rich text is set
  // outright, so Qt does not have to guess from the content.
  last_checked_->setTextFormat(Qt::RichText);
  connect(last_checked_, &QLabel::linkActivated, this, Guarded([this] { CheckUpdates(); }));
  // A QLabel has no click signal, so presses on the picture are caught in eventFilter.
  status_picture_->installEventFilter(this);  // the picture answers as the line does
  line->addWidget(status_picture_);
  line->addWidget(last_checked_, 1);
  v->addLayout(line);
  return page;
}

QWidget* TfrmMain::BuildCustomScan() {
  auto* page = new QWidget(this);
  auto* v = new QVBoxLayout(page);
  v->setContentsMargins(20, 16, 20, 12);
  QLabel* heading = MakeLabel("Label1", 184, "Custom scan");
  QFont f = heading->font();
  f.setPointSizeF(f.pointSizeF() * 1.3);
  f.setBold(true);
  heading->setFont(f);
  v->addWidget(heading);
  QLabel* explain = MakeLabel("Label2", 140, "Allows you to customise which parts of your computer will be scanned.");
  explain->setWordWrap(true);
  v->addWidget(explain);
  v->addWidget(MakeLabel("Label3", 141, "Folders to scan:"));
  custom_folders_ = new CustomFolderList(page);
  custom_folders_->setObjectName("CustomFolders");
  // Adding, removing and pressing entries all emit changed(), so Remove and Scan Now stay in step
  // with the list.
  connect(custom_folders_, &CustomFolderList::changed, this, &TfrmMain::UpdateActions);
  v->addWidget(custom_folders_, 1);
  auto* buttons = new QHBoxLayout;
  // Gives an action created with tag 0 its language number. The translation sets the action's
  // text, and the button made by ButtonFor follows through the action's changed signal.
  auto numbered = [&](QAction* action, int tag) {
    QPushButton* b = ButtonFor(action);
    Translate(tag, action->text(), [action](const QString& caption, const QString&) {
      if (!caption.isEmpty()) action->setText(caption);
    });
    return b;
  };
  buttons->addWidget(numbered(actCustomScanAddFolder, 142));
  buttons->addWidget(numbered(actCustomScanRemoveFolder, 143));
  buttons->addStretch(1);
  auto* back = new QPushButton(this);
  back->setObjectName("btnCustomScanBack");
  Translate(144, "< Back", [back](const QString& caption, const QString&) {
    if (!caption.isEmpty()) back->setText(caption);
  });
  connect(back, &QPushButton::clicked, this, [this] { ShowScannerPage(spMain); });
  buttons->addWidget(back);
  QPushButton* now = numbered(actCustomScanNow, 145);
  // Return in the window presses this button.
  now->setDefault(true);
  buttons->addWidget(now);
  v->addLayout(buttons);
  return page;
}

QWidget* TfrmMain::BuildProgress() {
  auto* page = new QWidget(this);
  auto* v = new QVBoxLayout(page);
  v->setContentsMargins(20, 16, 20, 12);
  scanner_state_ = new QLabel(page);
  scanner_state_->setObjectName("ScannerState");
  QFont f = scanner_state_->font();
  f.setPointSizeF(f.pointSizeF() * 1.3);
  f.setBold(true);
  scanner_state_->setFont(f);
  v->addWidget(scanner_state_);
  auto* grid = new QFormLayout;
  objects_scanned_ = MakeLabel("lObjectScanned", 130, "Object scanned:");
  objects_detected_ = MakeLabel("lObjectDetected", 131, "Object detected:");
  scan_type_ = MakeLabel("lScanType", 132, "Scan type:");
  time_elapsed_ = MakeLabel("lScanTimeElapsed", 133, "Time elapsed:");
  for (QLabel* l : {objects_scanned_, objects_detected_, scan_type_, time_elapsed_}) grid->addRow(l);
  v->addLayout(grid);
  v->addWidget(MakeLabel("lCurrentlyScanning", 134, "Currently scanning:"));
  current_item_ = new QLabel(page);
  current_item_->setObjectName("CurrentItem");
  current_item_->setMinimumWidth(100);
  // The label ignores the width of its text, so a long path cannot push the layout wider than the
  // fixed window. ScannerUpdateProgress shortens the path to the width the label gets.
  current_item_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  v->addWidget(current_item_);
  progress_ = new QProgressBar(page);
  progress_->setObjectName("ScanProgress");
  progress_->setTextVisible(false);
  v->addWidget(progress_);
  v->addStretch(1);
  // Two rows of buttons share one place: index 0 with Pause, Resume and Abort while a scan runs,
  // index 1 with the outcome and the way on once it has ended. ScannerUpdateState switches between
  // them.
  progress_pages_ = new QStackedWidget(page);
  progress_pages_->setObjectName("ProgressPages");
  auto* running = new QWidget(page);
  auto* rh = new QHBoxLayout(running);
  rh->addStretch(1);
  pause_button_ = ButtonFor(actScanPause);
  QPushButton* resume = ButtonFor(actScanResume);
  resume->hide();
  // Pause and Resume take turns in the same spot. The switch hangs on the actions and not on the
  // buttons, so it also happens when an action is triggered some other way.
  connect(actScanPause, &QAction::triggered, this, [this, resume] {
    pause_button_->hide();
    resume->show();
  });
  connect(actScanResume, &QAction::triggered, this, [this, resume] {
    resume->hide();
    pause_button_->show();
  });
  rh->addWidget(pause_button_);
  rh->addWidget(resume);
  rh->addWidget(ButtonFor(actScanAbort));
  auto* finished = new QWidget(page);
  auto* fh = new QHBoxLayout(finished);
  status_line_ = new QLabel(finished);
  status_line_->setObjectName("StatusLine");
  fh->addWidget(status_line_, 1);
  result_button_ = ButtonFor(actShowResults);
  QPushButton* main_menu = ButtonFor(actGoMainMenu);
  // The results and removal pages have buttons for the same action under the default name.
  // ScannerUpdateState looks this one up by its own name to show or hide it.
  main_menu->setObjectName("btnFinishedMainMenu");
  fh->addWidget(result_button_);
  fh->addWidget(main_menu);
  progress_pages_->addWidget(running);
  progress_pages_->addWidget(finished);
  v->addWidget(progress_pages_);
  return page;
}

QWidget* TfrmMain::BuildResults() {
  auto* page = new QWidget(this);
  auto* v = new QVBoxLayout(page);
  v->setContentsMargins(12, 12, 12, 12);
  // The model asks for texts through Item, so it needs no knowledge of the language controller or
  // the English fallback.
  results_model_ = new ResultsModel([this](int n) { return Item(n); }, this);
  results_view_ = new QTableView(page);
  results_view_->setObjectName("ResultsList");
  results_view_->setModel(results_model_);
  results_view_->setSelectionBehavior(QAbstractItemView::SelectRows);
  results_view_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  results_view_->verticalHeader()->hide();
  // With fixed row heights the view need not measure its rows, which keeps a long result list
  // quick. The height comes from the window's font plus six pixels.
  results_view_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  results_view_->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
  results_view_->horizontalHeader()->setStretchLastSection(true);
  results_view_->setColumnWidth(0, 200);
  results_view_->setColumnWidth(1, 90);
  results_view_->setColumnWidth(2, 220);
  results_view_->setAlternatingRowColors(true);
  results_view_->setShowGrid(false);
  results_view_->setWordWrap(false);
  // The right-click menu is made of the actions added to the view, here Ignore alone, and it is
  // greyed with the action.
  results_view_->setContextMenuPolicy(Qt::ActionsContextMenu);
  results_view_->addAction(actIgnore);
  // setModel gives the view a new selection model, so this connection has to come after it.
  connect(results_view_->selectionModel(), &QItemSelectionModel::selectionChanged, this, &TfrmMain::UpdateActions);
  // A reset or removal of rows changes whether there are results at all, which the selection
  // signal does not tell. Clean depends on the count, Ignore on the selection.
  connect(results_model_, &QAbstractItemModel::modelReset, this, &TfrmMain::UpdateActions);
  connect(results_model_, &QAbstractItemModel::rowsRemoved, this, &TfrmMain::UpdateActions);
  v->addWidget(results_view_, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(ButtonFor(actSaveLog));
  buttons->addStretch(1);
  buttons->addWidget(ButtonFor(actGoMainMenu));
  buttons->addWidget(ButtonFor(actIgnore));
  QPushButton* clean = ButtonFor(actRemoveThreat);
  clean->setDefault(true);
  buttons->addWidget(clean);
  v->addLayout(buttons);
  return page;
}

QWidget* TfrmMain::BuildRemoval() {
  auto* page = new QWidget(this);
  auto* v = new QVBoxLayout(page);
  v->setContentsMargins(12, 12, 12, 12);
  // The two empty labels serve only to create two columns. The first stretches over the free
  // width, so the status keeps its place at the right edge.
  removal_list_ = MakeList("RemovalList", {QString(), QString()}, page);  // item, status; no header
  removal_list_->header()->setStretchLastSection(false);
  removal_list_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
  removal_list_->header()->hide();
  v->addWidget(removal_list_, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(ButtonFor(actSaveLog));
  buttons->addStretch(1);
  buttons->addWidget(ButtonFor(actGoMainMenu));
  v->addLayout(buttons);
  return page;
}

QWidget* TfrmMain::BuildQuarantine() {
  auto* page = new QWidget(this);
  auto* v = new QVBoxLayout(page);
  v->setContentsMargins(12, 12, 12, 12);
  quarantine_list_ = MakeList("QuarantineList", {"Threat", "Date", "Category", "Item"}, page);
  // Columns 0 to 3 take the language numbers 310 to 313.
  for (int i = 0; i < 4; ++i) TranslateColumn(quarantine_list_, i, 310 + i);
  quarantine_list_->setColumnWidth(0, 180);
  quarantine_list_->setColumnWidth(1, 130);
  connect(quarantine_list_, &QTreeWidget::itemSelectionChanged, this, &TfrmMain::UpdateActions);
  v->addWidget(quarantine_list_, 1);
  quarantine_total_ = new QLabel(page);
  quarantine_total_->setObjectName("lblTotalCount");
  v->addWidget(quarantine_total_);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(ButtonFor(actQuarantineRestore));
  buttons->addWidget(ButtonFor(actQuarantineRestoreAll));
  buttons->addStretch(1);
  buttons->addWidget(ButtonFor(actQuarantineDelete));
  buttons->addWidget(ButtonFor(actQuarantineDeleteAll));
  v->addLayout(buttons);
  // F5 asks the controller to read again; the list itself is refilled by QuarantineRefresh.
  ListKeys(quarantine_list_, actQuarantineDelete, [this] {
    if (fQuarantineController) fQuarantineController->RefreshView();
  });
  return page;
}

QWidget* TfrmMain::BuildLogs() {
  auto* page = new QWidget(this);
  auto* v = new QVBoxLayout(page);
  v->setContentsMargins(12, 12, 12, 12);
  logs_list_ = MakeList("LogsList", {"Item"}, page);
  // Column 0 later holds the full path of each log, and LogsOpen and LogsDelete read it back from
  // there. Shortening the shown text would break both.
  TranslateColumn(logs_list_, 0, 410);
  connect(logs_list_, &QTreeWidget::itemSelectionChanged, this, &TfrmMain::UpdateActions);
  connect(logs_list_, &QTreeWidget::itemDoubleClicked, this, [this] { LogsOpen(); });
  v->addWidget(logs_list_, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(ButtonFor(actLogsOpen));
  buttons->addStretch(1);
  buttons->addWidget(ButtonFor(actLogsDelete));
  buttons->addWidget(ButtonFor(actLogsDeleteAll));
  v->addLayout(buttons);
  ListKeys(logs_list_, actLogsDelete, [this] {
    if (fLogController) fLogController->RefreshView();
  });
  return page;
}

QWidget* TfrmMain::BuildIgnoreList() {
  auto* page = new QWidget(this);
  auto* v = new QVBoxLayout(page);
  v->setContentsMargins(12, 12, 12, 12);
  ignore_list_ = MakeList("IgnoreList", {"Category", "Item", "Details"}, page);
  // Only the first two columns have language numbers; "Details" stays as written in every
  // language.
  TranslateColumn(ignore_list_, 0, 510);
  TranslateColumn(ignore_list_, 1, 511);
  ignore_list_->setColumnWidth(0, 120);
  ignore_list_->setColumnWidth(1, 320);
  connect(ignore_list_, &QTreeWidget::itemSelectionChanged, this, &TfrmMain::UpdateActions);
  v->addWidget(ignore_list_, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(ButtonFor(actIgnoreListAdd));
  buttons->addStretch(1);
  buttons->addWidget(ButtonFor(actIgnoreListDelete));
  buttons->addWidget(ButtonFor(actIgnoreListDeleteAll));
  v->addLayout(buttons);
  ListKeys(ignore_list_, actIgnoreListDelete, [this] {
    if (fIgnoreListController) fIgnoreListController->RefreshView();
  });
  return page;
}

QWidget* TfrmMain::BuildSettings() {
  settings_tabs_ = new QTabWidget(this);
  settings_tabs_->setObjectName("SettingsTabs");
  // Adds a settings tab and returns its layout for the caller to fill. The tab is renamed later by
  // the index captured here, so tabs may be appended but not moved or removed.
  auto sheet = [&](const char* name, int tag, const QString& design) {
    auto* w = new QWidget(settings_tabs_);
    w->setObjectName(name);
    const int index = settings_tabs_->addTab(w, design);
    Translate(tag, design, [this, index](const QString& caption, const QString&) {
      if (!caption.isEmpty()) settings_tabs_->setTabText(index, caption);
    });
    auto* v = new QVBoxLayout(w);
    v->setContentsMargins(16, 12, 16, 12);
    return v;
  };
  // General
  QVBoxLayout* g = sheet("TabSheet3", 610, "General Settings");
  g->addWidget(MakeCheck("chTerminateIE", 611, "Terminate Internet Explorer during threat removal", "TerminateIE"));
  g->addWidget(MakeCheck("chReportStatistics", 612, "Anonymously report threat statistics", "ReportStatistics"));
  g->addWidget(MakeCheck("chContextMenu", 613, "Create right click context menu", "ContextMenu"));
  g->addWidget(MakeCheck("chAutomaticLog", 614, "Automatically save log file after scan completes", "AutomaticLog"));
  g->addWidget(MakeCheck("chOpenLog", 615, "Open log file immediately after saving", "OpenLog"));
  g->addWidget(MakeCheck("chAutorun", 616, "Run Flash Scan on Windows start", "Autorun"));
  auto* warn_row = new QHBoxLayout;
  QCheckBox* warn = MakeCheck("chWarnOutdated", 617, "Warn if database is outdated by:", "WarnOutdated");
  warn_days_ = new QComboBox(this);
  warn_days_->setObjectName("cbWarnOutdatedDays");
  for (int d = 1; d <= 28; ++d) warn_days_->addItem(QString::number(d));
  connect(warn_days_, &QComboBox::currentTextChanged, this, [this](const QString& text) {
    // Filling the combo box and SettingsRefresh both change its text, and neither may be stored.
    // While the window is built there is no settings controller yet, which this test covers as
    // well.
    if (refreshing_settings_ || !fSettingsController) return;
    bool number = false;
    const int days = text.toInt(&number);
    // Text that is no number stores 7, the default of the setting.
    fSettingsController->Set("WarnOutdatedDays", std::to_string(number ? days : 7));
  });
  QLabel* days = MakeLabel("Label8", 618, "day(s)");
  warn_row->addWidget(warn);
  warn_row->addWidget(warn_days_);
  warn_row->addWidget(days);
  warn_row->addStretch(1);
  g->addLayout(warn_row);
  for (QWidget* hidden : {static_cast<QWidget*>(warn), static_cast<QWidget*>(warn_days_), static_cast<QWidget*>(days)})
    hidden->hide();
  auto* lang_row = new QHBoxLayout;
  language_label_ = new QLabel("Language:", this);
  language_label_->setObjectName("lblLanguage");
  language_box_ = new QComboBox(this);
  language_box_->setObjectName("cbLanguage");
  lang_row->addWidget(language_label_);
  lang_row->addWidget(language_box_, 1);
  lang_row->addStretch(1);
  g->addSpacing(8);
  g->addLayout(lang_row);
  g->addStretch(1);
  connect(language_box_, &QComboBox::currentTextChanged, this, [this](const QString& name) {
    // Filling or clearing the box also emits this signal, at times with an empty name. Only a
    // choice by the user may switch the language and be stored.
    if (refreshing_settings_ || !fLanguageController || name.isEmpty()) return;
    // The language is applied first and then stored by name, the form SettingsRefresh compares
    // with the box.
    fLanguageController->SetLanguage(name.toStdString());
    if (fSettingsController) fSettingsController->Set("Language", name.toStdString());
  });
  // Scanner
  QVBoxLayout* s = sheet("TabSheet4", 620, "Scanner Settings");
  for (auto [name, tag, text] : {std::tuple{"CheckBox15", 621, "Scan memory"}, {"CheckBox16", 622, "Scan startup"},
                                 {"CheckBox17", 623, "Scan registry"}, {"CheckBox18", 624, "Scan filesystem"}}) {
    // A null setting name leaves these four boxes without any link to the settings; they are
    // hidden and only translated.
    QCheckBox* hidden = MakeCheck(name, tag, text, nullptr);
    hidden->hide();
    s->addWidget(hidden);
  }
  // Each skip box shows its stored setting and stores what the user sets.
  s->addWidget(MakeCheck("chSkipLarge", 625, "Skip large files", "SkipLarge"));
  s->addWidget(MakeCheck("chSkipHacks", 626, "Skip hacks", "SkipHacks"));
  s->addWidget(MakeCheck("chSkipCracks", 627, "Skip cracks", "SkipCracks"));
  s->addWidget(MakeCheck("chSkipSuspicious", 628, "Skip suspicious files", "SkipSuspicious"));
  s->addWidget(MakeCheck("chSkipPUA", 629, "Skip potentially unwanted applications", "SkipPUA"));
  s->addStretch(1);
  // Updater
  QVBoxLayout* u = sheet("TabSheet5", 630, "Updater Settings");
  u->addWidget(MakeCheck("chUpdateAutomatically", 631, "Download updates automatically", "UpdateAutomatically"));
  QCheckBox* notify = MakeCheck("chNewVersionNotification", 632,
                                "Notify me when a program update is ready for installation", "NewVersionNotification");
  notify->hide();
  u->addWidget(notify);
  QCheckBox* use_proxy = MakeCheck("chUseProxyServer", 633, "Use proxy server to download updates:", "UseProxyServer");
  u->addWidget(use_proxy);
  auto* proxy = new QFormLayout;
  // Makes a labelled edit field and stores it in the member passed by reference. The row goes into
  // whatever form "proxy" points to at the time of the call, since the lambda captures that
  // variable by reference.
  auto edit = [&](const char* name, int label_tag, const QString& label_text, QLineEdit*& field) {
    field = new QLineEdit(this);
    field->setObjectName(name);
    auto* label = new QLabel(label_text, this);
    label->setObjectName(QString(name) + "Label");
    edit_labels_.emplace_back(label, label_tag);
    proxy->addRow(label, field);
    // All four proxy values are sent together, whichever field was edited, because SetProxy takes
    // them as one set. The handler reads the other fields through their members, so it must not
    // run before all four have been created.
    connect(field, &QLineEdit::editingFinished, this, [this] {
      if (refreshing_settings_ || !fSettingsController) return;
      fSettingsController->SetProxy(fSettingsController->Model().UseProxyServer, proxy_server_->text().toStdString(),
                                    proxy_port_->text().toStdString(), proxy_user_->text().toStdString(),
                                    proxy_password_->text().toStdString());
    });
  };
  edit("edtProxyServer", 634, "Proxy server:", proxy_server_);
  edit("edtProxyPort", 635, "Port:", proxy_port_);
  u->addLayout(proxy);
  QCheckBox* use_auth = MakeCheck("chUseAuthentication", 636, "Use authentication:", "UseAuthentication");
  u->addWidget(use_auth);
  auto* auth = new QFormLayout;
  // From here on the edit lambda adds its rows to the second form, below the authentication box.
  proxy = auth;
  edit("edtUsername", 637, "User name:", proxy_user_);
  edit("edtPassword", 638, "Password:", proxy_password_);
  // The password is not shown while typed or on the page.
  proxy_password_->setEchoMode(QLineEdit::Password);
  proxy_port_->setMaxLength(5);
  // The pattern also accepts an empty field. QLineEdit sends editingFinished only for acceptable
  // input, so a pattern asking for at least one digit would keep a cleared port from being stored.
  proxy_port_->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]{0,5}"), proxy_port_));
  // Ties a pair of fields to its box. The focus moves to the first field only while the window is
  // visible, so a box checked during start-up does not take it.
  auto enable = [this](QCheckBox* box, QLineEdit* first, QLineEdit* second) {
    connect(box, &QCheckBox::toggled, this, [this, first, second](bool on) {
      first->setEnabled(on);
      second->setEnabled(on);
      if (on && isVisible()) first->setFocus();
    });
  };
  enable(use_proxy, proxy_server_, proxy_port_);
  enable(use_auth, proxy_user_, proxy_password_);
  u->addLayout(auth);
  auto* url_row = new QFormLayout;
  update_url_ = new QLineEdit(this);
  update_url_->setObjectName("edtUpdateUrl");
  url_row->addRow(MakeLabel("lbUpdateUrl", 639, "Database update URL:"), update_url_);
  connect(update_url_, &QLineEdit::editingFinished, this, [this] {
    if (refreshing_settings_ || !fSettingsController) return;
    // An empty field stores the built-in update address.
    const std::string url = update_url_->text().trimmed().toStdString();
    // The field is trimmed first, so one with only spaces counts as empty too. The line below then
    // shows the address that was stored.
    fSettingsController->Set("UpdateUrl", url.empty() ? KV_DEFAULT_UPDATE_URL : url);
    if (url.empty()) update_url_->setText(KV_DEFAULT_UPDATE_URL);
  });
  u->addLayout(url_row);
  u->addStretch(1);
  // The scheduler sheet exists, hidden and without function.
  QVBoxLayout* sch = sheet("TabSheet6", 640, "Scheduler Settings");
  auto* jobs = MakeList("lvScheduler", {"Type", "Starting On", "Frequency", "Repeating Every"}, this);
  for (int i = 0; i < 4; ++i) TranslateColumn(jobs, i, 641 + i);
  sch->addWidget(jobs);
  for (auto [name, tag, text] : {std::tuple{"Button11", 645, "Add"}, {"Button14", 646, "Edit"}, {"Button15", 647, "Delete"}}) {
    auto* b = new QPushButton(text, this);
    b->setObjectName(name);
    Translate(tag, text, [b](const QString& caption, const QString&) {
      if (!caption.isEmpty()) b->setText(caption);
    });
    sch->addWidget(b);
  }
  // Index 3 is the fourth sheet, after General, Scanner and Updater. A sheet inserted before it
  // would need a new number here.
  settings_tabs_->setTabVisible(3, false);
  return settings_tabs_;
}

QWidget* TfrmMain::BuildAbout() {
  auto* page = new QWidget(this);
  auto* v = new QVBoxLayout(page);
  v->setContentsMargins(24, 20, 24, 20);
  auto* name = new QLabel(kTitle, page);
  QFont f = name->font();
  f.setPointSizeF(f.pointSizeF() * 1.6);
  f.setBold(true);
  name->setFont(f);
  v->addWidget(name);
  auto* text = new QLabel(
      "Kelvo Sweeper finds and removes malicious software: files, running programs, start-up entries, services, "
      "browser helpers and damaged system settings. Everything it cleans is kept in the quarantine first, so it "
      "can be restored.",
      page);
  text->setWordWrap(true);
  v->addWidget(text);
  // Left empty here; TabChanged fills it when the page is opened.
  about_version_ = new QLabel(page);
  about_version_->setObjectName("AboutVersion");
  v->addWidget(about_version_);
  auto* legal = new QLabel("This program is provided as is, without warranty of any kind.", page);
  legal->setWordWrap(true);
  v->addWidget(legal);
  v->addStretch(1);
  return page;
}

QWidget* TfrmMain::BuildUpdate() {
  auto* page = new QWidget(this);
  auto* v = new QVBoxLayout(page);
  v->setContentsMargins(20, 16, 20, 12);
  v->addWidget(MakeLabel("Label6", 210, "Current database information:"));
  auto* form = new QFormLayout;
  update_db_version_ = new QLabel(page);
  update_signatures_ = new QLabel(page);
  form->addRow(MakeLabel("lDBVersion", 212, "Database version"), update_db_version_);
  form->addRow(MakeLabel("lDBSignatures", 213, "Signatures loaded"), update_signatures_);
  form->addRow(MakeLabel("lDBDate", 211, "Date"), new QLabel(page));
  v->addLayout(form);
  auto* button = new controls::TileButton(page);
  button->setObjectName("btnUpdate");
  // The part after the bar becomes both the tooltip and the description of the tile, so a
  // translated entry needs the same two-part form to replace both.
  Translate(200, "Update|Connect to Sweeper updates server to keep your signatures database in actual state.<p>Last "
                 "checked:</p>",
            [button](const QString& caption, const QString& second) {
              if (!caption.isEmpty()) button->setTitle(caption);
              if (!second.isEmpty()) {
                button->setToolTip(second);
                button->setDescription(second);
              }
            });
  // The tile triggers the action instead of calling CheckUpdates, so it does nothing while the
  // action is disabled.
  connect(button, &QAbstractButton::clicked, actUpdate, &QAction::trigger);
  v->addWidget(button);
  update_progress_ = new QProgressBar(page);
  update_progress_->setObjectName("UpdateProgress");
  update_item_ = new QLabel(page);
  update_speed_ = new QLabel(page);
  v->addWidget(update_progress_);
  v->addWidget(update_item_);
  v->addWidget(update_speed_);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(ButtonFor(actUpdate));
  buttons->addWidget(ButtonFor(actUpdateCancel));
  v->addLayout(buttons);
  v->addStretch(1);
  return page;
}

// ---------------------------------------------------------------------------
// Pages

int TfrmMain::CurrentPage() const { return pages_->currentIndex(); }
// The index within the scanner pages, whether or not the scanner is the page in view.
int TfrmMain::CurrentScannerPage() const { return scanner_pages_->currentIndex(); }

// Goes through the tab strip when that will change its tab, and its signal then calls TabChanged.
// For the tab already current, or for the update page, which has no tab, TabChanged is called
// directly, so the page is refreshed either way.
void TfrmMain::SelectPage(int page) {
  if (page >= 0 && page < tab_strip_->count() && page != tab_strip_->currentIndex()) tab_strip_->setCurrentIndex(page);
  else TabChanged(page);
}

void TfrmMain::TabChanged(int index) {
  // The page control refuses the change while a scan owns the window; the
  // strip still shows the chosen tab.
  if (fAllowChangePages && index >= 0 && index < pages_->count()) pages_->setCurrentIndex(index);
  // From here the page really shown counts, not the index asked for: if the change was refused,
  // the header and the refresh belong to the page that stayed.
  const int page = pages_->currentIndex();
  ShowHeader(page);
  switch (page) {
    case pgScanner:
      // While a scan holds the window, a click on a tab must not replace the progress or results
      // page with the start page.
      if (fAllowChangePages) ShowScannerPage(spMain);
      break;
    case pgQuarantine:
      if (fQuarantineController) fQuarantineController->RefreshView();
      break;
    case pgLogs:
      if (fLogController) fLogController->RefreshView();
      break;
    case pgIgnoreList:
      if (fIgnoreListController) fIgnoreListController->RefreshView();
      break;
    case pgSettings:
      // The fields are read from the model at each visit, so they show changes made elsewhere. The
      // first sheet is brought up again each time.
      SettingsRefresh();
      settings_tabs_->setCurrentIndex(0);
      break;
    case pgAbout:
      about_version_->setText(Q(GetVersionText()) + "b");
      break;
    case pgUpdate:
      RefreshVersionBox();
      break;
    default:
      break;
  }
  UpdateActions();
}

void TfrmMain::ShowHeader(int page) {
  // Page index to hundreds of the language numbers; there is no 200 because the update page has no
  // tab. Logs has index 2, so it takes 4 * 100 = 400 for the title and 401 for the subtitle. The
  // update page, index 6, matches neither branch and keeps the header shown before.
  static const int kNumbers[] = {1, 3, 4, 5, 6, 7};
  if (page == pgScanner) {
    title_->setText(Item(100));
    subtitle_->setText(Item(101));
  } else if (page >= 0 && page < 6) {
    const int n = kNumbers[page] * 100;
    title_->setText(Item(n).toUpper());
    subtitle_->setText(Item(n + 1));
  }
}

void TfrmMain::ShowScannerPage(ScannerPage page) {
  // Changes only the inner stack. If another main page is in front, it stays there, and the
  // scanner page shows the new content when it is next opened.
  scanner_pages_->setCurrentIndex(page);
  UpdateActions();
}

// Recomputes the enabled state of the list actions from the widgets as they are now. It keeps no
// state of its own, so it can be called after any change, and whoever changes one of these lists
// has to call it or emit a signal connected to it.
void TfrmMain::UpdateActions() {
  const bool has_results = results_model_ && results_model_->rowCount() > 0;
  actRemoveThreat->setEnabled(has_results);
  actIgnore->setEnabled(results_view_ && results_view_->selectionModel()->hasSelection());
  actIgnoreListDelete->setEnabled(!ignore_list_->selectedItems().isEmpty());
  actIgnoreListDeleteAll->setEnabled(ignore_list_->topLevelItemCount() > 0);
  actQuarantineDelete->setEnabled(!quarantine_list_->selectedItems().isEmpty());
  actQuarantineRestore->setEnabled(!quarantine_list_->selectedItems().isEmpty());
  actQuarantineDeleteAll->setEnabled(quarantine_list_->topLevelItemCount() > 0);
  actQuarantineRestoreAll->setEnabled(quarantine_list_->topLevelItemCount() > 0);
  actCustomScanRemoveFolder->setEnabled(custom_folders_->HasSelection());
  actCustomScanNow->setEnabled(custom_folders_->Count() > 0);
}

void TfrmMain::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  raise();
  activateWindow();
  // Runs the page's refresh again whenever the window is shown, so lists changed while it was
  // hidden are up to date.
  TabChanged(tab_strip_->currentIndex());
}

bool TfrmMain::eventFilter(QObject* watched, QEvent* event) {
  // The picture answers only in the idle state, the one in which SetLastCheckedLine turns the text
  // into a link; a press during an update therefore does not start another.
  if (watched == status_picture_ && event->type() == QEvent::MouseButtonPress &&
      updater_state_ == TUpdaterState::usIdle) {
    // Guarded returns a function, hence the second pair of brackets that calls it at once.
    Guarded([this] { CheckUpdates(); })();
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

void TfrmMain::mousePressEvent(QMouseEvent* event) {
  // A press on the window's background moves the window.
  if (event->button() == Qt::LeftButton && windowHandle()) windowHandle()->startSystemMove();
  QWidget::mousePressEvent(event);
}

// ---------------------------------------------------------------------------
// Messages

bool TfrmMain::Confirm(const QString& text) {
  // No is the default button, so a hasty Return does not abort, delete or discard anything.
  return QMessageBox::question(this, kTitle, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
         QMessageBox::Yes;
}

void TfrmMain::Warn(const QString& text) { QMessageBox::warning(this, kTitle, text); }

// ---------------------------------------------------------------------------
// Scanner view

void TfrmMain::ScannerUpdateState(TScannerState state, uint8_t scan_type) {
  // Brings the progress page in line with the state of the scan. The start locks the page changes
  // and resets the counters; the end, whether finished or aborted, shows the outcome and decides
  // whether the lock is lifted.
  switch (state) {
    case TScannerState::ssLoadingDatabase:
      scanner_state_->setText(Item(129) + "...");
      // Lets the new heading be painted before the loading goes on. User input is held back, so no
      // click can start another action in the middle of this call.
      QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
      break;
    case TScannerState::ssStarted: {
      scan_running_ = true;
      fAllowChangePages = false;
      objects_scanned_->setText(QString("%1: %2").arg(Item(130)).arg(0));
      objects_detected_->setText(QString("%1: %2").arg(Item(131)).arg(0));
      objects_detected_->setStyleSheet(QString());
      progress_->setRange(0, 0);  // marquee until the count is known
      progress_->setValue(0);
      current_item_->clear();
      // The scan type's value is itself the language number of its name.
      scan_type_->setText(QString("%1: %2").arg(Item(132), Item(scan_type)));
      time_elapsed_->setText(QString("%1: ").arg(Item(133)));
      // The page is set directly and not through TabChanged, which would refuse it now that
      // fAllowChangePages is false.
      pages_->setCurrentIndex(pgScanner);
      {
        // The strip's signal is blocked because the page is already in place; TabChanged would
        // only repeat the header and the refresh.
        const QSignalBlocker quiet(tab_strip_);  // the strip follows the page
        tab_strip_->setCurrentIndex(pgScanner);
      }
      ShowHeader(pgScanner);
      ShowScannerPage(spProgress);
      progress_pages_->setCurrentIndex(0);
      break;
    }
    case TScannerState::ssAborted:
    case TScannerState::ssFinished: {
      scan_running_ = false;
      const bool aborted = state == TScannerState::ssAborted;
      // The heading says how the scan ended, not the last thing it did.
      scanner_state_->setText(Item(aborted ? 150 : 151));
      QString status = Item(aborted ? 150 : 151);
      // A maximum of 0 means that no count ever came and the bar is still a marquee. A range of 0
      // to 1 stops it: a finished scan then fills the bar, an aborted one leaves it where it was.
      if (progress_->maximum() == 0) progress_->setRange(0, 1);
      if (!aborted) progress_->setValue(progress_->maximum());  // the count may include objects never walked
      // Without results nothing can be lost, so the Main Menu button is shown and the tabs are
      // free again. With results only Show Results is offered and the lock stays until GoMainMenu,
      // which asks before it discards them.
      if (results_model_->rowCount() == 0) {
        status += " " + Item(153);
        result_button_->setVisible(false);
        findChild<QPushButton*>("btnFinishedMainMenu")->setVisible(true);
        fAllowChangePages = true;
      } else {
        status += " " + Item(152);
        result_button_->setVisible(true);
        findChild<QPushButton*>("btnFinishedMainMenu")->setVisible(false);
      }
      status_line_->setText(status);
      progress_pages_->setCurrentIndex(1);
      // Runs after an aborted scan too, and last, when the page already shows the outcome.
      UploadScanReport();
      break;
    }
  }
  UpdateActions();
}

// Takes the language number of a step of the scan and shows its text with dots as the heading.
void TfrmMain::ScannerUpdateStateCaption(int caption) { scanner_state_->setText(Item(caption) + "..."); }

// At least 1, because QProgressBar takes a range of 0 to 0 as the marquee. A count of 0 therefore
// gives an empty bar and not a moving one.
void TfrmMain::ScannerSetProgressMax(int count) { progress_->setRange(0, std::max(count, 1)); }

void TfrmMain::ScannerUpdateProgress(const std::string& current_file, int objects_scanned) {
  const QString file = Q(current_file);
  // The middle is cut out, so the start of the path and the file name both stay readable; the
  // tooltip holds the whole path.
  current_item_->setText(current_item_->fontMetrics().elidedText(file, Qt::ElideMiddle, current_item_->width()));
  current_item_->setToolTip(file);
  objects_scanned_->setText(QString("%1: %2").arg(Item(130)).arg(objects_scanned));
  // The count may run past the estimate: with a maximum of 100 and 120 objects scanned the bar
  // stands at 100. While the marquee runs the value is left alone.
  if (progress_->maximum() > 0) progress_->setValue(std::min(objects_scanned, progress_->maximum()));
}

void TfrmMain::ScannerUpdateThreatCount(int count) {
  objects_detected_->setText(QString("%1: %2").arg(Item(131)).arg(count));
  // The red style stays until the next scan starts, where ssStarted clears it.
  objects_detected_->setStyleSheet("color: #c62828; font-weight: bold;");
}

void TfrmMain::ScannerUpdateTimeElapsed(int64_t seconds) {
  time_elapsed_->setText(QString("%1: %2").arg(Item(133), Q(DurationToText(seconds))));
}

// The model gets bare pointers and the caller's list keeps the threats. They must stay alive while
// the model shows them, which is why GoMainMenu empties the model before it clears the storage.
void TfrmMain::ScannerFillResults(const TThreatStorageController::List& threats) {
  std::vector<const TThreatBaseItem*> list;
  list.reserve(threats.size());
  for (const auto& t : threats) list.push_back(t.get());
  results_model_->SetThreats(std::move(list));
}

void TfrmMain::UploadScanReport() {
  // Nothing is sent unless the user's ReportStatistics setting is on.
  if (!fSettingsController || !fLogController || !fSettingsController->Model().ReportStatistics) return;
  try {
    SendScanReportOf(fLogController->GetCurrentLog(), fSettingsController->Model());
  } catch (const std::exception& e) {
    // A failed upload is reported and not shown, since the scan itself has ended properly and its
    // results still have to be displayed.
    TReportError::Send(e, "-SendScanReport");
  }
}

// ---------------------------------------------------------------------------
// Scanner actions

void TfrmMain::StartScan(ScanRequest request) {
  // The hook is optional and runs before every scan started from this window, be it quick, full,
  // custom or handed over. The callers have already tested the scanner controller, which is used
  // here without a test.
  if (PrepareScan) PrepareScan(request);
  fScannerController->Scan(request);
}

void TfrmMain::ScanKind(TScanType kind) {
  if (!fScannerController) return;
  const BusyCursor busy;
  StartScan(ScanRequest{kind});
}

void TfrmMain::CustomScanNow() {
  if (!fScannerController || custom_folders_->Count() == 0) return;
  const BusyCursor busy;
  // The folders are copied into the request as they are now, so later changes to the list do not
  // affect the scan.
  StartScan(ScanRequest{stCustom, custom_folders_->Folders()});
}

void TfrmMain::ScanAbort() {
  // The question comes before the busy cursor, so the user answers it with a normal pointer.
  if (!Confirm("Are you sure you want to abort the scan?")) return;
  const BusyCursor busy;
  if (fScannerController) fScannerController->Abort();
}

void TfrmMain::ScanPause() {
  if (fScannerController) fScannerController->Pause();
  // Replaces the path with a note that the scan is paused; the next progress call after Resume
  // overwrites it.
  current_item_->setText(Item(135));
}

void TfrmMain::ScanResume() {
  if (fScannerController) fScannerController->Resume();
}

void TfrmMain::GoMainMenu() {
  // The question is asked only while results are listed. After a removal the model is empty, so
  // the user returns without being asked.
  if (results_model_->rowCount() > 0 && !Confirm("Your scan results will be lost. Would you like to continue?")) return;
  // The lock has to go first, because SelectPage below would otherwise be refused by TabChanged.
  fAllowChangePages = true;
  // The model is emptied before the storage, as its rows point at the threats that Clear() may
  // free.
  results_model_->SetThreats({});
  if (fThreatStorageController) fThreatStorageController->Clear();
  removal_list_->clear();
  // clear() has just deleted the rows, so pointers to open ones must go as well, or a later
  // EndLogItem would write to a deleted row.
  removal_open_.clear();
  SelectPage(pgScanner);
  ShowScannerPage(spMain);
}

void TfrmMain::SaveLog() {
  if (!fLogController) return;
  TScanLog& log = fLogController->GetCurrentLog();
  const QString proposed = Q((paths_.LogDir / log.FileName()).string());
  const QString file = PickSaveFile(proposed);
  if (file.isEmpty()) return;
  try {
    log.SaveToFile(file.toStdString(), fSettingsController && fSettingsController->Model().OpenLog);
    // Reached only when the save succeeded, so a file that could not be written does not enter the
    // list of logs.
    fLogController->Add(std::filesystem::path(file.toStdString()));
  } catch (const std::exception& e) {
    Warn(QString("The log could not be saved: %1").arg(e.what()));
  }
}

void TfrmMain::IgnoreSelected() {
  if (!fIgnoreListController) return;
  std::vector<int> rows;
  for (const QModelIndex& index : results_view_->selectionModel()->selectedRows()) rows.push_back(index.row());
  for (int row : rows)
    if (const TThreatBaseItem* t = results_model_->Threat(row)) fIgnoreListController->Add(*t);
  // The rows are removed in one call after all threats have been added to the ignore list.
  // Removing them one by one in the loop would shift the later row numbers.
  results_model_->RemoveRows(rows);
}

void TfrmMain::RemoveThreats() {
  // Moves every listed threat to the removal, not only the selected rows. Each step is shown on
  // the removal page through BeginLogItem and EndLogItem, as the window is passed to the cleaner
  // as its log.
  if (!fQuarantineController || results_model_->rowCount() == 0) return;
  const BusyCursor busy;
  // The results view is not repainted while the threats it points to are being worked on; painting
  // resumes once the model is empty.
  results_view_->setUpdatesEnabled(false);
  std::vector<const TThreatBaseItem*> threats;
  for (int row = 0; row < results_model_->rowCount(); ++row) threats.push_back(results_model_->Threat(row));
  try {
    TCleaner cleaner(system_, this);  // the removal log
    kv::RemoveThreats(threats, *fQuarantineController, cleaner,
                      fSettingsController && fSettingsController->Model().TerminateIE);
  } catch (const std::exception& e) {
    // The lines below still run after an error, so the view is switched on again and the
    // quarantine list shows what was stored before it.
    TReportError::Send(e, "");
  }
  results_model_->SetThreats({});
  results_view_->setUpdatesEnabled(true);
  if (fQuarantineController) fQuarantineController->RefreshView();
}

// ---------------------------------------------------------------------------
// Removal log

void TfrmMain::BeginLogItem(const std::string& item) {
  // The first logged item brings up the removal page; for later ones the call changes nothing.
  ShowScannerPage(spRemoval);
  auto* row = new QTreeWidgetItem(removal_list_, {Q(item), "Deleting..."});
  row->setIcon(1, style()->standardIcon(QStyle::SP_BrowserReload));
  // Open rows form a stack: EndLogItem closes the one begun last. If A is begun, then B, the first
  // end marks B and the second marks A, so begins and ends have to be nested.
  removal_open_.push_back(row);
  removal_list_->scrollToItem(row);
  // The removal keeps this thread busy, so the row is painted here. Excluding user input keeps the
  // buttons from starting anything in the middle of it.
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void TfrmMain::EndLogItem(bool success) {
  // An end without a begin is ignored.
  if (removal_open_.empty()) return;
  QTreeWidgetItem* row = removal_open_.back();
  removal_open_.pop_back();
  row->setText(1, success ? "Success" : "Failed");
  row->setIcon(1, style()->standardIcon(success ? QStyle::SP_DialogApplyButton : QStyle::SP_MessageBoxCritical));
  row->setForeground(1, success ? QColor(0x2E, 0x7D, 0x32) : QColor(0xC6, 0x28, 0x28));
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void TfrmMain::LogMessage(const std::string& message) {
  // A message is a row without a status and is not pushed on the stack, so it does not disturb the
  // pairing of begins and ends.
  auto* row = new QTreeWidgetItem(removal_list_, {Q(message)});
  removal_list_->scrollToItem(row);
}

// ---------------------------------------------------------------------------
// Quarantine, logs, ignore list

void TfrmMain::QuarantineRefresh(const std::vector<std::unique_ptr<TQuarantineItem>>& list) {
  // Rebuilds the list from scratch, which ends the selection and makes every row pointer taken
  // before invalid.
  quarantine_list_->clear();
  QList<QTreeWidgetItem*> rows;
  const QIcon icon = style()->standardIcon(QStyle::SP_FileDialogContentsView);
  for (const auto& item : list) {
    auto* row = new QTreeWidgetItem({Q(item->Vendor),
                                     QLocale().toString(FromDays(item->DateTime), QLocale::ShortFormat),
                                     Item(static_cast<int>(item->Category)), Q(item->GetDisplayValue())});
    row->setIcon(0, icon);
    // The row carries the item's address as a number for QuarantineItemOf. The item belongs to the
    // controller, so the address holds only while that list keeps it; each refresh writes new
    // ones.
    row->setData(0, Qt::UserRole, QVariant::fromValue(static_cast<qulonglong>(reinterpret_cast<uintptr_t>(item.get()))));
    // What is wrong with a damaged entry appears as a tooltip on its item column.
    if (!item->Damage.empty()) row->setToolTip(3, Q(item->Damage));
    rows.push_back(row);
  }
  // Added in one go, which is quicker than inserting row by row into a visible list.
  quarantine_list_->addTopLevelItems(rows);
  quarantine_total_->setText(QString("%1: %2").arg(Item(320)).arg(list.size()));
  quarantine_total_->setVisible(!list.empty());
  UpdateActions();
}

namespace {
// Reverses the cast in QuarantineRefresh. It fits only rows made there; another row would give a
// null or meaningless pointer.
const TQuarantineItem* QuarantineItemOf(QTreeWidgetItem* row) {
  return reinterpret_cast<const TQuarantineItem*>(static_cast<uintptr_t>(row->data(0, Qt::UserRole).toULongLong()));
}
}  // namespace

void TfrmMain::QuarantineDelete() {
  if (!fQuarantineController) return;
  const BusyCursor busy;
  // The items are gathered before the first Delete. QuarantineRefresh clears the rows, so a
  // refresh caused by the first deletion would leave the remaining row pointers dangling.
  std::vector<const TQuarantineItem*> items;
  for (QTreeWidgetItem* row : quarantine_list_->selectedItems()) items.push_back(QuarantineItemOf(row));
  for (const TQuarantineItem* item : items) fQuarantineController->Delete(item);
}

void TfrmMain::QuarantineRestore() {
  if (!fQuarantineController) return;
  const BusyCursor busy;
  std::vector<const TQuarantineItem*> items;
  for (QTreeWidgetItem* row : quarantine_list_->selectedItems()) items.push_back(QuarantineItemOf(row));
  QStringList notes;
  for (const TQuarantineItem* item : items) {
    // Each item has its own try, so one that cannot be restored does not stop the rest. Notes and
    // errors are shown together in one message at the end.
    try {
      if (std::string note = fQuarantineController->Restore(item); !note.empty()) notes << Q(note);
    } catch (const std::exception& e) {
      notes << Q(e.what());
    }
  }
  if (!notes.isEmpty()) Warn(notes.join("\n"));
}

void TfrmMain::QuarantineRestoreAll() {
  if (!fQuarantineController || quarantine_list_->topLevelItemCount() == 0) return;
  if (!Confirm("Are you sure you want to restore all quarantined items?")) return;
  const BusyCursor busy;
  QStringList notes;
  try {
    // Unlike the restore of selected items, this is one call: if it throws, only the error text is
    // shown.
    for (const std::string& note : fQuarantineController->RestoreAll()) notes << Q(note);
  } catch (const std::exception& e) {
    notes << Q(e.what());
  }
  if (!notes.isEmpty()) Warn(notes.join("\n"));
}

void TfrmMain::LogRefresh(const std::vector<std::filesystem::path>& logs) {
  logs_list_->clear();
  QList<QTreeWidgetItem*> rows;
  for (const auto& log : logs) rows.push_back(new QTreeWidgetItem({Q(log.string())}));
  logs_list_->addTopLevelItems(rows);
  UpdateActions();
}

void TfrmMain::LogsOpen() {
  for (QTreeWidgetItem* row : logs_list_->selectedItems()) {
    const std::filesystem::path file = row->text(0).toStdString();
    std::error_code ec;
    // A log deleted outside the program is passed over silently; its row stays until the next
    // refresh. The error code form keeps exists() from throwing on an unreadable path.
    if (std::filesystem::exists(file, ec)) OpenFile(file);
  }
}

void TfrmMain::LogsDelete() {
  if (!fLogController) return;
  const std::vector<int> rows = SelectedRows(logs_list_);
  if (rows.empty()) return;
  // The paths are copied out before anything is deleted, because LogRefresh rebuilds the rows and
  // would make the row numbers stale.
  std::vector<std::filesystem::path> files;
  for (int row : rows) files.emplace_back(logs_list_->topLevelItem(row)->text(0).toStdString());
  for (const auto& file : files) fLogController->Delete(file);
  // rows.front() is the topmost deleted row, so the selection lands on the entry that moved up
  // into its place.
  SelectRowAfterDelete(logs_list_, rows.front());
}

void TfrmMain::IgnoreListRefresh(const std::vector<TIgnoreItem>& list) {
  ignore_list_->clear();
  QList<QTreeWidgetItem*> rows;
  for (const auto& item : list) {
    // The category's value is the language number of its name, as in the quarantine list.
    auto* row = new QTreeWidgetItem(
        {Item(static_cast<int>(item.Category())), Q(item.DisplayValue()), Q(item.DisplayValueEx())});
    const auto c = item.Category();
    if (c == TThreatCategory::tcFile) row->setIcon(0, style()->standardIcon(QStyle::SP_FileIcon));
    else if (c == TThreatCategory::tcFolder) row->setIcon(0, style()->standardIcon(QStyle::SP_DirIcon));
    else if (c == TThreatCategory::tcRegKey) row->setIcon(0, style()->standardIcon(QStyle::SP_DriveHDIcon));
    rows.push_back(row);
  }
  ignore_list_->addTopLevelItems(rows);
  UpdateActions();
}

void TfrmMain::IgnoreListAdd() {
  if (!fIgnoreListController) return;
  const QString folder = PickFolder("Select directory you wish to ignore while scanning");
  // Entries added by hand are always folders and have no detail text; files and other kinds come
  // from IgnoreSelected.
  if (!folder.isEmpty()) fIgnoreListController->AddEntry(TThreatCategory::tcFolder, folder.toStdString(), "");
}

void TfrmMain::IgnoreListDelete() {
  if (!fIgnoreListController) return;
  const std::vector<int> rows = SelectedRows(ignore_list_);
  if (rows.empty()) return;
  // Rows are deleted by index from the bottom up. For rows 1 and 3, deleting 3 first leaves 1
  // valid, while the other order would turn row 3 into row 2. This needs the list to be in the
  // controller's order, which IgnoreListRefresh keeps.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) fIgnoreListController->Delete(static_cast<size_t>(*it));
  SelectRowAfterDelete(ignore_list_, rows.front());
}

// ---------------------------------------------------------------------------
// Settings and languages

void TfrmMain::SettingsRefresh() {
  if (!fSettingsController) return;
  const TSettingsModel& m = fSettingsController->Model();
  // Set for the whole refill: the signals sent by the setters below would otherwise store each
  // value again, some while other fields still hold old text.
  refreshing_settings_ = true;
  for (auto& [box, name] : setting_checks_) {
    const auto value = m.Get(name);
    // Booleans come back as the names "True" and "False". An unknown setting name gives no value
    // and leaves the box unchecked.
    box->setChecked(value && *value == "True");
  }
  warn_days_->setCurrentText(QString::number(m.WarnOutdatedDays));
  proxy_server_->setText(Q(m.ProxyServer));
  proxy_port_->setText(Q(m.ProxyPort));
  proxy_user_->setText(Q(m.Username));
  proxy_password_->setText(Q(m.Password));
  update_url_->setText(Q(m.UpdateUrl));
  // The box is empty after LanguageLoadList, so this is also where the stored language is first
  // applied. When it matches already, the costly retranslation of the window is skipped.
  if (fLanguageController && language_box_->currentText() != Q(m.Language)) {
    // The setting's language when it is installed; the first one otherwise
    // (the setting keeps its value until the user picks one).
    fLanguageController->SetLanguage(m.Language);
    language_box_->setCurrentText(Q(fLanguageController->CurrentName()));
  }
  // Set directly because toggled is sent only on a change: a box that was unchecked and stays so
  // would leave its fields in their old state.
  proxy_server_->setEnabled(m.UseProxyServer);
  proxy_port_->setEnabled(m.UseProxyServer);
  proxy_user_->setEnabled(m.UseAuthentication);
  proxy_password_->setEnabled(m.UseAuthentication);
  refreshing_settings_ = false;
}

void TfrmMain::ApplySetting(const char* name, bool on) {
  if (!fSettingsController) return;
  try {
    const std::string setting = name;
    // These settings have their own controller methods, while the rest are stored by name. Turning
    // the proxy on or off sends the texts of the fields along, as SetProxy takes the whole set.
    if (setting == "ContextMenu") fSettingsController->SetContextMenu(on);
    else if (setting == "Autorun") fSettingsController->SetAutorun(on);
    else if (setting == "ReportStatistics") fSettingsController->SetReportStatistics(on);
    else if (setting == "UseProxyServer")
      fSettingsController->SetProxy(on, proxy_server_->text().toStdString(), proxy_port_->text().toStdString(),
                                    proxy_user_->text().toStdString(), proxy_password_->text().toStdString());
    else fSettingsController->Set(setting, on ? "True" : "False");
  } catch (const std::exception& e) {
    Warn(QString("The setting could not be changed: %1").arg(e.what()));
    // Puts the box back to the stored value. The refresh flag is on meanwhile, so this does not
    // lead back here.
    SettingsRefresh();
  }
}

void TfrmMain::LanguageLoadList(const std::vector<TLanguage>& list) {
  // The former value is restored at the end and not simply set to false, so the method can also be
  // called during a refresh.
  const bool was = refreshing_settings_;
  refreshing_settings_ = true;
  language_box_->clear();
  // A language that lacks a number shows the English text for it.
  english_ = LanguageEntries();
  for (const auto& language : list) {
    language_box_->addItem(Q(language.Name));
    // The first language named "English" that has entries becomes the fallback for Item and
    // TextOf. Without one the fallback stays empty, and missing texts appear blank.
    if (language.Name == "English" && english_.Count() == 0) english_ = language.Entries;
  }
  // None chosen yet: the next settings refresh applies the setting's.
  language_box_->setCurrentIndex(-1);
  language_box_->setEnabled(!list.empty());
  language_label_->setEnabled(!list.empty());
  refreshing_settings_ = was;
}

void TfrmMain::LanguageRefresh(const LanguageEntries& entries) {
  for (const Translated& t : translated_) {
    std::string text = entries.Item(t.tag);
    // A missing entry falls back to the text written in the code, not to the English language
    // file. Both parts are then taken from it, so the design's tooltip returns together with its
    // caption.
    if (text.empty()) text = t.design.toStdString();
    const auto [caption, second] = SplitLanguageText(text);
    t.apply(Q(caption), Q(second));
  }
  // Columns, edit labels, result headers and tabs hold a single text without a second part. They
  // are kept in lists of their own and use the English entries as fallback.
  for (const auto& [list, where] : columns_) list->headerItem()->setText(where.first, TextOf(entries, where.second));
  for (const auto& [label, tag] : edit_labels_) label->setText(TextOf(entries, tag));
  for (int column = 0; column < 4; ++column) results_model_->SetHeader(column, TextOf(entries, 160 + column));
  for (int i = 0; i < tab_strip_->count(); ++i) tab_strip_->setTabCaption(i, TextOf(entries, tab_strip_->tabNumber(i)));
  tab_strip_->update();
  // Texts built at run time follow the new language.
  ShowHeader(pages_->currentIndex());
  // These lines are composed from several entries and values, so they cannot be registered with
  // Translate and are built anew.
  SetLastCheckedLine();
  RefreshVersionBox();
}

// ---------------------------------------------------------------------------
// Updates and the database

void TfrmMain::DbLoaded() { RefreshVersionBox(); }

void TfrmMain::RefreshVersionBox() {
  version_value_->setText(Q(GetVersionText()) + "b");
  const QString version = Q(GetDatabaseVersion());
  db_version_value_->setText(version);
  update_db_version_->setText(version);
  // The first count is widened before the addition, so the sum is made in 64 bits.
  const qulonglong count = static_cast<qulonglong>(GetBaseSignatureCount()) + GetAddonSignatureCount();
  // A count of 0 is shown as a bracketed text instead of a number. The labels on both pages get
  // the same strings.
  const QString signatures = count > 0 ? QLocale().toString(count) : "<" + Item(222) + ">";
  signatures_value_->setText(signatures);
  update_signatures_->setText(signatures);
}

void TfrmMain::SetLastCheckedLine() {
  QString text;
  bool clickable = false;
  switch (updater_state_) {
    case TUpdaterState::usIdle: {
      // A failure takes the place of the date until the next check clears it. The line stays a
      // link, so a click tries again.
      if (!update_failure_.empty()) {
        text = Item(248) + ": " + Q(update_failure_);  // the link retries
        clickable = true;
        break;
      }
      const double last = fSettingsController ? fSettingsController->Model().LastChecked : 0;
      // LastChecked is 0 until a check has been recorded; it must not be formatted, as it would
      // show the year 1899.
      const QString when = last == 0 ? "<" + Item(222) + ">" : QLocale().toString(FromDays(last), QLocale::ShortFormat);
      text = Item(243) + ":  " + when;
      clickable = true;
      break;
    }
    case TUpdaterState::usChecking: text = Item(244) + "..."; break;
    case TUpdaterState::usDownloading: text = Item(245) + "..."; break;
    case TUpdaterState::usInstalling: text = Item(242) + "..."; break;
    case TUpdaterState::usUpToDate: text = Item(246).replace("%s", kTitle); break;
  }
  // The label renders rich text, so the text is escaped: the angle brackets of the 0 case would
  // otherwise be read as a tag and vanish. It also covers an error text with such characters.
  last_checked_->setText(clickable ? "<a href=\"update\">" + text.toHtmlEscaped() + "</a>" : text.toHtmlEscaped());
  last_checked_->setCursor(clickable ? Qt::PointingHandCursor : Qt::ArrowCursor);
  status_picture_->setCursor(last_checked_->cursor());
}

void TfrmMain::UpdaterState(TUpdaterState state) {
  // A new check starts without the old failure, so the message of an earlier run cannot reappear
  // when this one ends.
  if (state == TUpdaterState::usChecking) update_failure_.clear();
  // A run has ended (its failure, if any, was told before this).
  if (state == TUpdaterState::usUpToDate || state == TUpdaterState::usIdle) update_asked_by_user_ = false;
  updater_state_ = state;
  SetLastCheckedLine();
  if (state == TUpdaterState::usUpToDate)
    QTimer::singleShot(3000, this, [this] {
      // After three seconds the note gives way to the date. The state is tested again because
      // another check may have begun meanwhile, and its progress text must not be overwritten.
      if (updater_state_ == TUpdaterState::usUpToDate) UpdaterState(TUpdaterState::usIdle);
    });
}

void TfrmMain::UpdaterProgress(int total_percent, const std::string& file, uint64_t file_size, int file_percent) {
  update_progress_->setValue(total_percent);
  // The size is shown in units of 1024 bytes with one decimal, so 1536 bytes appear as 1.5.
  update_item_->setText(QString("%1 (%2 %3) [%4%]")
                            .arg(Q(file))
                            .arg(static_cast<double>(file_size) / 1024.0, 0, 'f', 1)
                            .arg(Item(215))
                            .arg(file_percent));
}

void TfrmMain::UpdaterError(const std::string& message, const std::string& detail) {
  // The line prefers the detailed reason and the tooltip holds the message.
  update_failure_ = detail.empty() ? message : detail;
  last_checked_->setToolTip(Q(message));
  // The flag is copied and cleared before the message box opens, because the box runs an event
  // loop in which further updater calls can arrive. Only a check the user asked for interrupts
  // with a box; an automatic one just changes the line.
  const bool asked = update_asked_by_user_;
  update_asked_by_user_ = false;
  if (asked) Warn(Q(message));
  else SetLastCheckedLine();
}

void TfrmMain::UpdaterNotice(const std::string& text) { last_checked_->setToolTip(Q(text)); }

void TfrmMain::CheckUpdates() {
  // Set before Update() is called, so a failure reported from within that call already counts as
  // asked for.
  update_asked_by_user_ = true;
  if (fUpdaterController) fUpdaterController->Update();
  if (SendStatistics) SendStatistics();
}

// ---------------------------------------------------------------------------
// Hand-over and closing

void TfrmMain::HandOver(const std::vector<std::string>& args) {
  // Comes to the front in any case; without arguments that is all a later start asks for.
  if (isMinimized()) showNormal();
  raise();
  activateWindow();
  if (args.empty()) return;
  // The window's flag and the controller are both asked, so a scan counts as running even if only
  // one of them knows of it yet. The paths are then dropped after the warning and not queued.
  if (scan_running_ || (fScannerController && fScannerController->GetScanRunning())) {
    QMessageBox::warning(this, kTitle,
                         "Another scan is in progress. Wait for the first scan to finish or cancel it before starting "
                         "a new scan.");
    return;
  }
  if (!fScannerController) return;
  StartScan(ScanRequest{stCustom, args});
}

void TfrmMain::closeEvent(QCloseEvent* event) {
  const bool running = scan_running_ || (fScannerController && fScannerController->GetScanRunning());
  // Refusing the close makes close() return false, which the signal handling in main uses to keep
  // the program running.
  if (running && !Confirm("A scan is currently in progress. Are you sure you want to close Kelvo Sweeper?")) {
    event->ignore();
    return;
  }
  tab_strip_->setFocus();  // ends an edit in progress, so its value is stored
  for (QLineEdit* e : {proxy_server_, proxy_port_, proxy_user_, proxy_password_, update_url_}) emit e->editingFinished();
  // A running scan and an update are both stopped before the window goes, since they report to
  // this object.
  if (running && fScannerController) fScannerController->Abort();
  if (fUpdaterController) fUpdaterController->Cancel();
  // Hidden before the wait, so the user does not look at a window that no longer reacts.
  hide();
  WaitForSending(5000);
  event->accept();
}

}  // namespace kv::gui
