#include "client/agent/restoreutility/main_dialog.h"

#include <QApplication>
#include <QFileDialog>
#include <QFontMetrics>
#include <QHeaderView>
#include <QIcon>
#include <QMessageBox>
#include <QScreen>
#include <QStyle>

#include "common/tool_messages.h"
#include "gui/frame/settings.h"
#include "platform/win/paths/paths.h"
#include "platform/win/process/process.h"
#include "platform/win/process/shell_execute.h"

namespace rcvr {
namespace {

QString Q(const std::u16string& s) {
  return QString::fromUtf16(s.data(), static_cast<qsizetype>(s.size()));
}

// Control ids as object names, positions in dialog units.
struct Place {
  int x, y, w, h;
};

}  // namespace

MainDialog::MainDialog(uint32_t language, const std::u16string& title, ServiceCall call)
    : language_(language), title_(title), engine_(std::move(call)) {
  // The desktop's opener, as the interface opens folders and help files.
  vyk::win::set_shell_opener(gui::Settings(nullptr).opener().toStdString());
  setWindowTitle(Q(title));
  setFont(QFont(QStringLiteral("MS Shell Dlg"), 8));
  // Both sizes of the icon: the window's and the taskbar's.
  setWindowIcon(QIcon(QStringLiteral(":/vykrcvr/32512.ico")));
  heading_ = new QLabel(Text(2), this);
  heading_->setObjectName("1013");
  list_ = new QTreeWidget(this);
  list_->setObjectName("1000");
  list_->setRootIsDecorated(false);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  list_->setHeaderLabels({Text(4), Text(7), Text(11), Text(16), Text(22)});
  progress_ = new QProgressBar(this);
  progress_->setObjectName("1004");
  progress_->setTextVisible(false);
  progress_->setRange(0, 100);
  progress_->setValue(0);
  const uint32_t formats[4] = {29, 37, 46, 56};
  for (int i = 0; i < 4; ++i) {
    formats_[i] = Text(formats[i]);
    counters_[i] = new QLabel(this);
    counters_[i]->setObjectName(QString::number(1006 + i));
  }
  const uint32_t statuses[5] = {172, 191, 211, 232, 254};
  for (int i = 0; i < 5; ++i) status_texts_[i] = Text(statuses[i]);
  in_place_box_ = new QCheckBox(Text(407), this);
  in_place_box_->setObjectName("2000");
  start_ = new QPushButton(Text(121), this);
  start_->setObjectName("1002");
  browse_ = new QPushButton(Text(79), this);
  browse_->setObjectName("1012");
  close_ = new QPushButton(Text(154), this);
  close_->setObjectName("2");
  close_->setAutoDefault(false);
  Layout();
  connect(start_, &QPushButton::clicked, this, [this] { OnStartPause(); });
  connect(browse_, &QPushButton::clicked, this, [this] { OnBrowse(); });
  connect(close_, &QPushButton::clicked, this, [this] { reject(); });
  connect(list_, &QTreeWidget::itemSelectionChanged, this, [this] { UpdateButtons(); });
  ShowCounters();

  rows_ = BuildSnapshotList(engine_.service());
  for (auto& e : rows_) AddRow(e);
  if (rows_.empty()) heading_->setText(Text(352));
  UpdateButtons();
}

MainDialog::~MainDialog() { StopWorker(); }

QString MainDialog::Text(uint32_t id) const { return Q(loadMessage(id, language_)); }

void MainDialog::Layout() {
  // Dialog units of the dialog's font: a quarter of the average character
  // width, an eighth of its height.
  const QFontMetrics fm(font());
  const int base_x = (fm.horizontalAdvance(
                          QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) /
                          26 +
                      1) /
                     2;
  const int base_y = fm.height();
  auto px = [&](const Place& p) {
    return QRect(p.x * base_x / 4, p.y * base_y / 8, p.w * base_x / 4, p.h * base_y / 8);
  };
  heading_->setGeometry(px({7, 7, 258, 10}));
  list_->setGeometry(px({7, 19, 393, 118}));
  progress_->setGeometry(px({7, 145, 394, 12}));
  const Place counters[4] = {
      {7, 164, 93, 13}, {104, 164, 101, 13}, {207, 164, 89, 13}, {304, 164, 94, 13}};
  for (int i = 0; i < 4; ++i) counters_[i]->setGeometry(px(counters[i]));
  in_place_box_->setGeometry(px({8, 178, 93, 10}));
  start_->setGeometry(px({6, 194, 133, 16}));
  browse_->setGeometry(px({142, 194, 105, 16}));
  close_->setGeometry(px({352, 194, 50, 16}));
  setFixedSize(px({0, 0, 409, 217}).size());
  // The five columns share the list's width.
  const int column = (list_->width() - 2 * list_->frameWidth()) / 5;
  for (int i = 0; i < 5; ++i) list_->setColumnWidth(i, column);
}

void MainDialog::AddRow(SnapshotEntry& e) {
  auto* item = new QTreeWidgetItem(list_);
  item->setText(0, Q(e.provider_name.empty() ? e.provider_id : e.provider_name));
  item->setText(1, Q(FormatCreated(e.created)));
  item->setText(2, Q(e.snapshot_name));
  RefreshRow(list_->indexOfTopLevelItem(item));
}

void MainDialog::RefreshRow(int row) {
  QTreeWidgetItem* item = list_->topLevelItem(row);
  if (!item) return;
  const SnapshotEntry& e = rows_[static_cast<size_t>(row)];
  item->setText(3, e.status >= 0 && e.status < 5 ? status_texts_[e.status] : QString());
  item->setText(4, Q(e.recovery_folder));
}

SnapshotEntry* MainDialog::Selected() {
  const auto items = list_->selectedItems();
  if (items.isEmpty()) return nullptr;
  const int row = list_->indexOfTopLevelItem(items.front());
  return row < 0 ? nullptr : &rows_[static_cast<size_t>(row)];
}

void MainDialog::UpdateButtons() {
  SnapshotEntry* e = Selected();
  start_->setEnabled(e != nullptr);
  browse_->setEnabled(e && !e->recovery_folder.empty());
}

void MainDialog::ShowCounters() {
  for (int i = 0; i < 4; ++i) {
    QString text = formats_[i];
    text.replace(QStringLiteral("%i"), QString::number(counts_[i]));
    counters_[i]->setText(text);
  }
}

void MainDialog::Explore(const std::u16string& folder) {
  ShellExecuteW(nullptr, u"explore", folder.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

void MainDialog::OnBrowse() {
  if (SnapshotEntry* e = Selected()) Explore(e->recovery_folder);
}

void MainDialog::OnStartPause() {
  SnapshotEntry* e = Selected();
  if (!e) return;
  if (running_) {
    TogglePause();
    return;
  }
  if (e->recovery_folder.empty()) {
    if (QMessageBox::question(this, Q(title_), Text(301), QMessageBox::Yes | QMessageBox::No) !=
        QMessageBox::Yes)
      return;
    const QString host =
        QFileDialog::getExistingDirectory(this, QString(), QString(), QFileDialog::ShowDirsOnly);
    if (host.isEmpty()) return;
    auto windows = vyk::win::from_host_path(host.toStdString());
    if (!windows || windows->empty()) return;
    e->recovery_folder = *windows;
    RefreshRow(static_cast<int>(e - rows_.data()));
    WriteRecoveryState(*e);
    UpdateButtons();
  }
  Start(e);
}

void MainDialog::Start(SnapshotEntry* e) {
  running_ = true;
  running_row_ = static_cast<int>(e - rows_.data());
  progress_->setRange(0, 0);  // marquee
  list_->setEnabled(false);
  for (int& c : counts_) c = 0;
  ShowCounters();
  e->status = kStatusProcessing;
  start_->setText(Text(92));
  RefreshRow(running_row_);
  WriteRecoveryState(*e);
  job_ = std::make_unique<RecoveryJob>();
  job_->entry = e;
  job_->in_place = in_place_box_->isChecked();
  if (worker_.joinable()) worker_.join();
  finished_.store(false);
  worker_ = std::thread([this, job = job_.get()] {
    engine_.Run(*job, [this](WorkerEvent kind) {
      {
        std::lock_guard lock(mu_);
        if (closing_) return;
      }
      // As the dialog's message: the worker waits until it is handled.
      QMetaObject::invokeMethod(
          this, [this, kind] { OnWorkerEvent(kind); }, Qt::BlockingQueuedConnection);
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return !paused_ || closing_; });
    });
    finished_.store(true);
  });
}

void MainDialog::TogglePause() {
  {
    std::lock_guard lock(mu_);
    paused_ = !paused_;
  }
  cv_.notify_all();
  start_->setText(Text(paused_ ? 106 : 92));
}

void MainDialog::OnWorkerEvent(WorkerEvent kind) {
  if (!running_ || closing_) return;
  switch (kind) {
    case WorkerEvent::kFileProcessed:
    case WorkerEvent::kFolderProcessed:
    case WorkerEvent::kFileSkipped:
    case WorkerEvent::kFileCopied: {
      static constexpr int kCounter[4] = {1, 0, 2, 3};
      ++counts_[kCounter[static_cast<int>(kind)]];
      ShowCounters();
      break;
    }
    case WorkerEvent::kDone:
      EndOfRun();
      break;
    case WorkerEvent::kNoSpace:
      if (!paused_) TogglePause();
      QMessageBox::information(this, Q(title_), Text(326), QMessageBox::Ok);
      break;
  }
}

void MainDialog::EndOfRun() {
  running_ = false;
  progress_->setRange(0, 100);
  progress_->setValue(0);
  start_->setText(Text(paused_ ? 106 : 121));
  list_->setEnabled(true);
  SnapshotEntry& e = rows_[static_cast<size_t>(running_row_)];
  if (counts_[3] > 0)
    Explore(e.recovery_folder);
  else
    QMessageBox::information(this, Q(title_), Text(379), QMessageBox::Ok);
  e.status = kStatusProcessed;
  RefreshRow(running_row_);
  WriteRecoveryState(e);
  if (job_ && job_->in_place)
    MakeInPlaceLinks(e.recovery_folder, job_->restored);
  else
    MakeRunLinks(e.recovery_folder);
  UpdateButtons();
}

void MainDialog::StopWorker() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  engine_.RequestStop();
  // The worker may be waiting for this thread to take a notice; it ends
  // at its next file.
  while (!finished_.load()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::yield();
  }
  if (worker_.joinable()) worker_.join();
  engine_.RemoveMapping();
}

void MainDialog::reject() {
  bool all_done = true;
  for (const auto& e : rows_)
    if (e.status != kStatusProcessed && e.status != kStatusDeclined) all_done = false;
  if (!all_done && QMessageBox::question(this, Q(title_), Text(277),
                                         QMessageBox::Yes | QMessageBox::No) == QMessageBox::No) {
    for (auto& e : rows_) {
      e.status = kStatusDeclined;
      WriteRecoveryState(e);
    }
  }
  StopWorker();
  QDialog::reject();
  QCoreApplication::exit(2);
}

}  // namespace rcvr
