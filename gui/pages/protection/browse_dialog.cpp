#include "gui/pages/protection/browse_dialog.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <functional>

#include "gui/frame/control_state.h"
#include "gui/frame/helpers.h"
#include "gui/frame/hostapi_mediator.h"
#include "gui/frame/page_context.h"
#include "gui/frame/win_helpers.h"
#include "platform/base/casefold.h"
#include "platform/win/paths/drives.h"
#include "platform/win/registry/registry.h"

namespace {

QString Tr(const char* text) { return QCoreApplication::translate("gui::BrowseDialog", text); }
QString Q(const std::u16string& s) { return QString::fromStdU16String(s); }
std::u16string W(const QString& s) { return s.toStdU16String(); }

bool StartsWithNoCase(const std::u16string& s, const std::u16string& prefix) {
  return !prefix.empty() && vyk::u16_istarts_with(s, prefix);
}

}  // namespace

// ---- the temporary drive letter ----

bool RealSystemDrive::open() {
  if (open_) return true;
  gui::HostApiMediator* m = context_ ? context_->hostApi() : nullptr;
  if (!m) return false;
  ControlState* state = context_->controlState();
  // The registry browser's run has no state cache: the service answers.
  const bool active =
      state ? state->isVirtualModeActive() : (m->isProtectionOn() == 1 || m->isSessionLock() == 1);
  if (!active) return false;
  std::u16string device;
  if (!m->acquireRealPartition(device, true)) return false;
  char16_t letter = 0;
  std::u16string name;
  if (gui::freeDriveLetterFromTop(&letter)) name = {letter, u':'};
  if (name.empty() ||
      !DefineDosDeviceW(vyk::win::DDD_NO_BROADCAST_SYSTEM, name.c_str(), device.c_str())) {
    m->releaseRealPartition();
    return false;
  }
  device_path_ = device;
  drive_name_ = name;
  virtual_prefix_ = (state ? W(state->protectedDriveLetter()) : m->protectedDriveLetter()) + u":";
  open_ = true;
  return true;
}

void RealSystemDrive::close() {
  if (!open_) return;
  DefineDosDeviceW(vyk::win::DDD_REMOVE_DEFINITION, drive_name_.c_str(), nullptr);
  if (gui::HostApiMediator* m = context_ ? context_->hostApi() : nullptr) m->releaseRealPartition();
  device_path_.clear();
  drive_name_.clear();
  virtual_prefix_.clear();
  open_ = false;
}

std::u16string RealSystemDrive::virtualPrefix() const {
  return open_ ? virtual_prefix_ : std::u16string();
}

namespace gui {

void HandleStateCopier::handelStateChanged(QtFileCopier::State state) {
  dialog_->setCopyState(static_cast<int>(state));
}

// ---- the dialog ----

BrowseDialog::BrowseDialog(PageContext* context, QWidget* parent) : QDialog(parent) {
  setupUi(this);
  ButtonBox->button(QDialogButtonBox::Close)
      ->setText(QCoreApplication::translate("BrowseDialog", "Close"));
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  RealPartFilesTableWidget->setContextMenuPolicy(Qt::CustomContextMenu);
  VirtPartFilesTableWidget->setContextMenuPolicy(Qt::CustomContextMenu);
  command_timer_.setInterval(100);
  real_action_ = new QAction(this);
  virt_action_ = new QAction(this);
  real_menu_ = new QMenu(this);
  virt_menu_ = new QMenu(this);
  real_menu_->addAction(real_action_);
  virt_menu_->addAction(virt_action_);
  drive_ = new RealSystemDrive(context);

  copier_ = new QtFileCopier(this);
  copy_dialog_ = new QtCopyDialog(this);
  copy_dialog_->setFileNameAdapter(this);
  copy_dialog_->setFileCopier(copier_);
  copy_dialog_->setMinimumDuration(100);
  copy_dialog_->setAutoClose(true);
  watcher_ = new HandleStateCopier(this);
  watcher_->setParent(this);
  connect(copier_, &QtFileCopier::stateChanged, watcher_, &HandleStateCopier::handelStateChanged);

  connect(RealPartDirsTreeWidget, &QTreeWidget::itemExpanded, this,
          &BrowseDialog::handleRealItemExpanded);
  connect(RealPartDirsTreeWidget, &QTreeWidget::itemCollapsed, this,
          &BrowseDialog::handleRealItemCollapsed);
  connect(RealPartDirsTreeWidget, &QTreeWidget::currentItemChanged, this,
          &BrowseDialog::handleRealCurrentItemChanged);
  connect(VirtPartDirsTreeWidget, &QTreeWidget::itemExpanded, this,
          &BrowseDialog::handleShadowItemExpanded);
  connect(VirtPartDirsTreeWidget, &QTreeWidget::itemCollapsed, this,
          &BrowseDialog::handleShadowItemCollapsed);
  connect(VirtPartDirsTreeWidget, &QTreeWidget::currentItemChanged, this,
          &BrowseDialog::handleShadowCurrentItemChanged);
  connect(RealPartFilesTableWidget, &QWidget::customContextMenuRequested, this,
          &BrowseDialog::handleRealContextMenuRequested);
  connect(VirtPartFilesTableWidget, &QWidget::customContextMenuRequested, this,
          &BrowseDialog::handleVirtContextMenuRequested);
  connect(&command_timer_, &QTimer::timeout, this, &BrowseDialog::handleExternalCommand);
}

BrowseDialog::~BrowseDialog() {
  delete drive_;
  drive_ = nullptr;
  command_timer_.stop();
  command_timer_.disconnect(this);
  for (QObject* o : {static_cast<QObject*>(RealPartDirsTreeWidget),
                     static_cast<QObject*>(VirtPartDirsTreeWidget),
                     static_cast<QObject*>(RealPartFilesTableWidget),
                     static_cast<QObject*>(VirtPartFilesTableWidget)})
    o->disconnect(this);
  copier_->disconnect(watcher_);
}

void BrowseDialog::setBrowseCallBack(IBrowseCallBack* backEnd) {
  back_end_ = backEnd;
  if (!back_end_) return;
  kind_ = back_end_->kind();
  setupColumns();
  fillRoots();
}

void BrowseDialog::setupColumns() {
  const bool files = kind_ == 1;
  setWindowTitle(files ? Tr("File Manager") : Tr("Registry manager"));
  QStringList headers =
      files
          ? QStringList{Tr("Name"), Tr("Size"), Tr("Type"), Tr("Changed"), Tr("HideName")}
          : QStringList{Tr("Name"), Tr("Type"), Tr("Data"), Tr("HideNameKey"), Tr("HideNameValue")};
  for (QTableWidget* t : {RealPartFilesTableWidget, VirtPartFilesTableWidget}) {
    t->setColumnCount(5);
    t->setHorizontalHeaderLabels(headers);
    if (files) {
      t->setColumnHidden(4, true);
      t->setColumnWidth(0, 220);
      t->setColumnWidth(1, 100);
    } else {
      t->setColumnHidden(3, true);
      t->setColumnHidden(4, true);
    }
  }
  const QString text = files ? Tr("Copy file to    ") : Tr("Copy reg value to    ");
  real_action_->setText(text);
  virt_action_->setText(text);
  real_action_->disconnect(this);
  virt_action_->disconnect(this);
  if (files) {
    connect(real_action_, &QAction::triggered, this, &BrowseDialog::copyFileRealToVirt);
    connect(virt_action_, &QAction::triggered, this, &BrowseDialog::copyFileVirtToReal);
  } else {
    connect(real_action_, &QAction::triggered, this, &BrowseDialog::copyRegValueRealToVirt);
    connect(virt_action_, &QAction::triggered, this, &BrowseDialog::copyRegValueVirtToReal);
  }
}

void BrowseDialog::fillRoots() {
  filling_ = true;
  roots_ = back_end_->roots();
  const QIcon icon(QStringLiteral(":/main/images/harddrive-16.png"));
  auto label = [&](const BrowseItem& root) {
    if (root.name == u"RealSystem")
      return kind_ == 1 ? Tr("Real system partition") : Tr("Real system registry (HKLM\\SOFTWARE)");
    if (root.name == u"VirtualSystem")
      return kind_ == 1 ? Tr("Virtual Mode partition")
                        : Tr("Virtual Mode registry (HKLM\\SOFTWARE)");
    return Q(root.name);
  };
  auto side = [&](const BrowseItem& root, QTreeWidget* tree, Cache& cache, QTableWidget* table) {
    auto* item = new QTreeWidgetItem();
    item->setText(0, label(root));
    item->setData(0, Qt::UserRole, Q(root.path));
    item->setIcon(0, icon);
    item->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
    tree->addTopLevelItem(item);
    item->setExpanded(true);
    populateFolder(item, cache);
    fillFileTable(item, cache, table);
    tree->setCurrentItem(item);
  };
  side(roots_.first, RealPartDirsTreeWidget, real_cache_, RealPartFilesTableWidget);
  side(roots_.second, VirtPartDirsTreeWidget, virt_cache_, VirtPartFilesTableWidget);
  RealPartDirsTreeWidget->setFocus();
  filling_ = false;
}

const BrowseContents& BrowseDialog::contentsOf(QTreeWidgetItem* item, Cache& cache) {
  static const BrowseContents kEmpty;
  const std::u16string path = W(item->data(0, Qt::UserRole).toString());
  if (!back_end_ || path.empty()) return kEmpty;
  auto it = cache.find(path);
  if (it == cache.end()) it = cache.emplace(path, back_end_->enumerate(path)).first;
  return it->second;
}

QTreeWidgetItem* BrowseDialog::newFolderItem(QTreeWidgetItem* parent, const BrowseItem& folder) {
  auto* child = new QTreeWidgetItem(parent);
  child->setText(0, Q(folder.name));
  child->setData(0, Qt::UserRole, Q(folder.path));
  child->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
  child->setIcon(0, QIcon(QStringLiteral(":/main/images/dir-16.png")));
  return child;
}

void BrowseDialog::populateFolder(QTreeWidgetItem* item, Cache& cache) {
  const BrowseContents& contents = contentsOf(item, cache);
  if (item->childCount() != 0 || item->childIndicatorPolicy() == QTreeWidgetItem::DontShowIndicator)
    return;
  for (const BrowseItem& folder : contents.first) newFolderItem(item, folder);
  if (contents.first.empty()) item->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicator);
}

void BrowseDialog::fillFileTable(QTreeWidgetItem* item, Cache& cache, QTableWidget* table) {
  const BrowseContents contents = contentsOf(item, cache);
  table->setRowCount(0);
  auto cell = [&](int row, int column, const std::u16string& text) {
    table->setItem(row, column, new QTableWidgetItem(Q(text)));
  };
  auto attribute = [](const BrowseItem& i, const char16_t* name) {
    auto it = i.attributes.find(name);
    return it == i.attributes.end() ? std::u16string() : it->second;
  };
  for (const BrowseItem& entry : contents.second) {
    const int row = table->rowCount();
    table->insertRow(row);
    if (kind_ == 1) {
      // Asked once per file whichever side shows it: keyed by the path
      // below its root.
      std::u16string relative = entry.path;
      for (const std::u16string& root : {roots_.first.path, roots_.second.path})
        if (StartsWithNoCase(relative, root)) {
          relative = relative.substr(root.size());
          break;
        }
      auto it = icons_.find(Q(relative));
      if (it == icons_.end()) {
        QPixmap pixmap;
        QString type;
        fileTypeIcon(Q(entry.name), pixmap, type);
        it = icons_.emplace(Q(relative), std::make_pair(pixmap, type)).first;
      }
      auto* name = new QTableWidgetItem(Q(entry.name));
      if (!it->second.first.isNull()) name->setIcon(QIcon(it->second.first));
      table->setItem(row, 0, name);
      cell(row, 1, attribute(entry, u"size"));
      table->setItem(row, 2, new QTableWidgetItem(it->second.second));
      cell(row, 3, attribute(entry, u"changed"));
      cell(row, 4, entry.path);
    } else {
      table->setItem(row, 0,
                     new QTableWidgetItem(entry.name.empty() ? Tr("(Default)") : Q(entry.name)));
      cell(row, 1, attribute(entry, u"type"));
      cell(row, 2, attribute(entry, u"data"));
      cell(row, 3, entry.name);
      cell(row, 4, entry.path);
    }
  }
}

// An item is shown when every ancestor of it is expanded.
static bool IsShown(QTreeWidgetItem* item) {
  for (QTreeWidgetItem* p = item->parent(); p; p = p->parent())
    if (!p->isExpanded()) return false;
  return true;
}

void BrowseDialog::expanded(QTreeWidgetItem* item, QTreeWidget* tree, Cache& cache,
                            QTableWidget* table) {
  if (filling_ || !item) return;
  QApplication::setOverrideCursor(Qt::WaitCursor);
  populateFolder(item, cache);
  QList<QTreeWidgetItem*> selected = tree->selectedItems();
  if (!selected.isEmpty() && IsShown(selected.first()))
    fillFileTable(selected.first(), cache, table);
  QApplication::restoreOverrideCursor();
}

void BrowseDialog::collapsed(QTreeWidgetItem* item, QTreeWidget* tree) {
  if (filling_ || !item) return;
  QList<QTreeWidgetItem*> selected = tree->selectedItems();
  if (!selected.isEmpty() && !IsShown(selected.first())) tree->setCurrentItem(item);
}

void BrowseDialog::handleRealItemExpanded(QTreeWidgetItem* item) {
  expanded(item, RealPartDirsTreeWidget, real_cache_, RealPartFilesTableWidget);
}
void BrowseDialog::handleRealItemCollapsed(QTreeWidgetItem* item) {
  collapsed(item, RealPartDirsTreeWidget);
}
void BrowseDialog::handleRealCurrentItemChanged(QTreeWidgetItem* current, QTreeWidgetItem*) {
  if (filling_ || !current) return;
  fillFileTable(current, real_cache_, RealPartFilesTableWidget);
}
void BrowseDialog::handleShadowItemExpanded(QTreeWidgetItem* item) {
  expanded(item, VirtPartDirsTreeWidget, virt_cache_, VirtPartFilesTableWidget);
}
void BrowseDialog::handleShadowItemCollapsed(QTreeWidgetItem* item) {
  collapsed(item, VirtPartDirsTreeWidget);
}
void BrowseDialog::handleShadowCurrentItemChanged(QTreeWidgetItem* current, QTreeWidgetItem*) {
  if (filling_ || !current) return;
  fillFileTable(current, virt_cache_, VirtPartFilesTableWidget);
}

void BrowseDialog::forgetExpansion(QTreeWidgetItem* item) {
  expansion_.erase(item);
  for (int i = 0; i < item->childCount(); ++i) forgetExpansion(item->child(i));
}

void BrowseDialog::resyncFolder(QTreeWidgetItem* item, Cache& cache) {
  item->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
  const std::u16string path = W(item->data(0, Qt::UserRole).toString());
  auto it = cache.find(path);
  if (it == cache.end()) return;
  std::map<QString, QTreeWidgetItem*> old;
  for (QTreeWidgetItem* child : item->takeChildren())
    old[child->data(0, Qt::UserRole).toString()] = child;
  cache.erase(it);
  const BrowseContents& contents = contentsOf(item, cache);
  for (const BrowseItem& folder : contents.first) {
    auto found = old.find(Q(folder.path));
    if (found != old.end()) {
      item->addChild(found->second);
      old.erase(found);
    } else {
      newFolderItem(item, folder);
    }
  }
  if (contents.first.empty()) item->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicator);
  for (auto& [p, gone] : old) {
    forgetExpansion(gone);
    delete gone;
  }
  for (int i = 0; i < item->childCount(); ++i) resyncFolder(item->child(i), cache);
}

void BrowseDialog::refreshTree(QTreeWidget* tree) {
  if (tree->topLevelItemCount() == 0) return;
  filling_ = true;
  QTreeWidgetItem* top = tree->topLevelItem(0);
  Cache& cache = cacheOf(tree);
  // The chain to the selection, by path: its items may go in the re-read.
  std::vector<QString> chain;
  QList<QTreeWidgetItem*> selected = tree->selectedItems();
  if (!selected.isEmpty())
    for (QTreeWidgetItem* i = selected.first(); i; i = i->parent())
      chain.insert(chain.begin(), i->data(0, Qt::UserRole).toString());
  expansion_.clear();
  std::function<void(QTreeWidgetItem*)> save = [&](QTreeWidgetItem* i) {
    expansion_[i] = i->isExpanded();
    for (int c = 0; c < i->childCount(); ++c) save(i->child(c));
  };
  save(top);
  resyncFolder(top, cache);
  QTreeWidgetItem* current = top;
  for (size_t i = 1; i < chain.size(); ++i) {
    QTreeWidgetItem* next = nullptr;
    for (int c = 0; c < current->childCount() && !next; ++c)
      if (current->child(c)->data(0, Qt::UserRole).toString() == chain[i]) next = current->child(c);
    if (!next) break;
    current = next;
  }
  if (!chain.empty()) {
    tree->setCurrentItem(current);
    fillFileTable(current, cache, tableOf(tree));
  }
  for (auto& [item, open] : expansion_) item->setExpanded(open);
  if (!chain.empty()) tree->scrollToItem(current);
  filling_ = false;
}

void BrowseDialog::keyReleaseEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_F5) {
    if (RealPartDirsTreeWidget->hasFocus() || RealPartFilesTableWidget->hasFocus())
      refreshReal();
    else if (VirtPartDirsTreeWidget->hasFocus() || VirtPartFilesTableWidget->hasFocus())
      refreshVirtual();
    return;
  }
  QDialog::keyReleaseEvent(event);
}

void BrowseDialog::closeEvent(QCloseEvent* event) {
  if (closable_)
    event->accept();
  else
    event->ignore();
}

void BrowseDialog::reject() {
  // Escape and the title bar while a copy runs are ignored too.
  if (closable_) QDialog::reject();
}

void BrowseDialog::handleRealContextMenuRequested(const QPoint& pos) {
  real_menu_->popup(RealPartFilesTableWidget->mapToGlobal(QPoint(pos.x(), pos.y() + 26)));
}
void BrowseDialog::handleVirtContextMenuRequested(const QPoint& pos) {
  virt_menu_->popup(VirtPartFilesTableWidget->mapToGlobal(QPoint(pos.x(), pos.y() + 26)));
}

void BrowseDialog::activate(int code) {
  commands_.push_back(code);
  command_timer_.start(100);
}

void BrowseDialog::handleExternalCommand() {
  command_timer_.stop();
  while (!commands_.empty()) {
    int code = commands_.front();
    commands_.pop_front();
    if (code == 1) bringToForeground(this);
  }
}

std::u16string BrowseDialog::selectedPath(QTreeWidget* tree) const {
  QList<QTreeWidgetItem*> selected = tree->selectedItems();
  return selected.isEmpty() ? std::u16string()
                            : W(selected.first()->data(0, Qt::UserRole).toString());
}

QString BrowseDialog::currentText(QTableWidget* table, int column) const {
  const int row = table->currentRow();
  if (row < 0) return QString();
  QTableWidgetItem* item = table->item(row, column);
  return item ? item->text() : QString();
}

// ---- copying (files through the copier, values directly) ----

void BrowseDialog::copyFileRealToVirt() {
  const std::u16string real = selectedPath(RealPartDirsTreeWidget),
                       virt = selectedPath(VirtPartDirsTreeWidget);
  if (RealPartFilesTableWidget->currentRow() < 0) return;
  const QString name = currentText(RealPartFilesTableWidget, 0);
  if (!drive_->open()) return;
  std::u16string folder = real;
  if (StartsWithNoCase(folder, drive_->devicePath()))
    folder = drive_->driveName() + folder.substr(drive_->devicePath().size());
  const QString source = Q(folder) + name;
  if (copier_->copyFileList({source}, Q(virt), 0).isEmpty()) {
    drive_->close();  // nothing queued: no run will close it
    return;
  }
  last_direction_ = 0;
}

void BrowseDialog::copyFileVirtToReal() {
  const std::u16string real = selectedPath(RealPartDirsTreeWidget),
                       virt = selectedPath(VirtPartDirsTreeWidget);
  if (!drive_->open()) return;
  std::u16string real_rest = real, virt_rest = virt;
  if (StartsWithNoCase(real_rest, drive_->devicePath()))
    real_rest = real_rest.substr(drive_->devicePath().size());
  if (StartsWithNoCase(virt_rest, drive_->virtualPrefix()))
    virt_rest = virt_rest.substr(drive_->virtualPrefix().size());
  if (!vyk::u16_iequal(real_rest, virt_rest)) {
    drive_->close();
    QMessageBox box(
        QMessageBox::Critical, QCoreApplication::applicationName(),
        Tr("File cannot be copied to the real partition. Incorrect target path specified."),
        QMessageBox::Ok, this);
    box.button(QMessageBox::Ok)->setText(Tr("Ok"));
    adjustMessageBoxText(&box);
    execModal(&box);
    return;
  }
  if (VirtPartFilesTableWidget->currentRow() < 0) {
    drive_->close();
    return;
  }
  const QString source =
      Q(drive_->virtualPrefix() + virt_rest) + currentText(VirtPartFilesTableWidget, 0);
  const QString target = Q(drive_->driveName() + real_rest);
  if (copier_->copyFileList({source}, target, 0).isEmpty()) {
    drive_->close();
    return;
  }
  last_direction_ = 1;
}

void BrowseDialog::setCopyState(int state) {
  if (state == QtFileCopier::Idle) {
    drive_->close();
    refreshTree(last_direction_ == 1 ? RealPartDirsTreeWidget : VirtPartDirsTreeWidget);
    setControlsEnabled(true);
  } else {
    setControlsEnabled(false);
  }
}

void BrowseDialog::setControlsEnabled(bool on) {
  for (QWidget* w : {static_cast<QWidget*>(RealPartDirsTreeWidget),
                     static_cast<QWidget*>(VirtPartDirsTreeWidget),
                     static_cast<QWidget*>(RealPartFilesTableWidget),
                     static_cast<QWidget*>(VirtPartFilesTableWidget)})
    w->setEnabled(on);
  if (QPushButton* close = ButtonBox->button(QDialogButtonBox::Close)) close->setEnabled(on);
  closable_ = on;
}

QString BrowseDialog::adaptFileName(const QString& path) {
  if (!drive_->isOpen()) return path;
  const QString prefix = Q(drive_->virtualPrefix()), drive = Q(drive_->driveName());
  if (!prefix.isEmpty() && path.startsWith(prefix, Qt::CaseInsensitive))
    return Tr("Virtual Mode partition") + path.mid(prefix.size());
  if (!drive.isEmpty() && path.startsWith(drive, Qt::CaseInsensitive))
    return Tr("Real system partition") + path.mid(drive.size());
  return path;
}

void BrowseDialog::copyRegValueRealToVirt() {
  if (RealPartFilesTableWidget->currentRow() < 0) return;
  copyRegistryValue(selectedPath(RealPartDirsTreeWidget), selectedPath(VirtPartDirsTreeWidget),
                    W(currentText(RealPartFilesTableWidget, 3)), true);
  refreshVirtual();
}

void BrowseDialog::copyRegValueVirtToReal() {
  if (VirtPartFilesTableWidget->currentRow() < 0) return;
  copyRegistryValue(selectedPath(RealPartDirsTreeWidget), selectedPath(VirtPartDirsTreeWidget),
                    W(currentText(VirtPartFilesTableWidget, 3)), false);
  refreshReal();
}

void BrowseDialog::copyRegistryValue(const std::u16string& first, const std::u16string& second,
                                     const std::u16string& valueName, bool direct) {
  std::u16string from = first, to = second;
  if (!direct) {
    // Back to the same key only: "VIRTUAL\" and "SOFTWARE\" cut off, the
    // rests equal. A path shorter than its prefix has no rest to compare.
    constexpr size_t kReal = 8, kVirtual = 9;
    const bool same = first.size() >= kReal && second.size() >= kVirtual &&
                      vyk::u16_iequal(first.substr(kReal), second.substr(kVirtual));
    if (!same) {
      QMessageBox box(QMessageBox::Critical, QCoreApplication::applicationName(),
                      QCoreApplication::translate("gui::Application",
                                                  "Value cannot be copied to the real registry. "
                                                  "Incorrect target registry path specified."),
                      QMessageBox::Ok, this);
      box.button(QMessageBox::Ok)->setText(QCoreApplication::translate("gui::Application", "Ok"));
      adjustMessageBoxText(&box);
      execModal(&box);
      return;
    }
    std::swap(from, to);
  }
  auto key_path = [](std::u16string p) {
    if (!p.empty() && p.back() == u'\\') p.pop_back();
    return p;
  };
  HKEY source = nullptr, target = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key_path(from).c_str(), 0, KEY_READ, &source) !=
      ERROR_SUCCESS)
    return;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key_path(to).c_str(), 0, KEY_WRITE, &target) !=
      ERROR_SUCCESS) {
    RegCloseKey(source);
    return;
  }
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(source, valueName.c_str(), nullptr, &type, nullptr, &size) ==
          ERROR_SUCCESS &&
      size != 0) {
    std::vector<BYTE> data(size);
    if (RegQueryValueExW(source, valueName.c_str(), nullptr, &type, data.data(), &size) ==
        ERROR_SUCCESS)
      RegSetValueExW(target, valueName.c_str(), 0, type, data.data(), size);
  }
  RegCloseKey(source);
  RegCloseKey(target);
}

}  // namespace gui
