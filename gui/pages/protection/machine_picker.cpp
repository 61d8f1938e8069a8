#include "gui/pages/protection/machine_picker.h"

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "gui/frame/device_paths.h"
#include "gui/frame/helpers.h"
#include "platform/win/files.h"

namespace gui {
namespace {

constexpr int kPathRole = Qt::UserRole;
constexpr int kFolderRole = Qt::UserRole + 1;
constexpr int kFilledRole = Qt::UserRole + 2;

QString Tr(const char* text) { return QCoreApplication::translate("gui::MachinePicker", text); }
QString AppTr(const char* text) { return QCoreApplication::translate("gui::Application", text); }

struct Found {
  QString name;
  bool folder;
};

// The entries of a DOS folder, folders first, each group by name.
std::vector<Found> List(const QString& folder) {
  std::vector<Found> out;
  QString pattern = folder;
  if (!pattern.endsWith('\\')) pattern += '\\';
  pattern += '*';
  const std::u16string p = pattern.toStdU16String();
  WIN32_FIND_DATAW d{};
  HANDLE h = FindFirstFileW(p.c_str(), &d);
  if (h == INVALID_HANDLE_VALUE) return out;
  do {
    QString name = QString::fromStdU16String(std::u16string(d.cFileName));
    if (name == QLatin1String(".") || name == QLatin1String("..")) continue;
    out.push_back({name, (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
  } while (FindNextFileW(h, &d));
  FindClose(h);
  std::sort(out.begin(), out.end(), [](const Found& a, const Found& b) {
    if (a.folder != b.folder) return a.folder;
    return a.name.compare(b.name, Qt::CaseInsensitive) < 0;
  });
  return out;
}

QString Join(const QString& folder, const QString& name) {
  return folder.endsWith('\\') ? folder + name : folder + '\\' + name;
}

QTreeWidgetItem* MakeItem(const QString& name, const QString& path, bool folder) {
  auto* item = new QTreeWidgetItem(QStringList{name});
  item->setData(0, kPathRole, path);
  item->setData(0, kFolderRole, folder);
  item->setIcon(0, QIcon(folder ? QStringLiteral(":/main/images/dir-16.png")
                                : QStringLiteral(":/main/images/file-16.png")));
  // Folders show their arrow before they are read.
  if (folder) item->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
  return item;
}

}  // namespace

MachinePicker::MachinePicker(QWidget* parent, const QString& title, Mode mode, const QString& start)
    : QDialog(parent), mode_(mode) {
  setObjectName(QStringLiteral("MachinePicker"));
  setWindowTitle(title);
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  auto* layout = new QVBoxLayout(this);
  auto* hint = new QLabel(mode == Mode::Files ? Tr("Choose files on this computer's drives:")
                                              : Tr("Choose a folder on this computer's drives:"),
                          this);
  hint->setObjectName(QStringLiteral("HintLabel"));
  hint->setWordWrap(true);
  layout->addWidget(hint);
  tree_ = new QTreeWidget(this);
  tree_->setObjectName(QStringLiteral("DrivesTreeWidget"));
  tree_->setHeaderHidden(true);
  tree_->setSelectionMode(mode == Mode::Files ? QAbstractItemView::ExtendedSelection
                                              : QAbstractItemView::SingleSelection);
  tree_->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
  layout->addWidget(tree_, 1);
  path_ = new QLineEdit(this);
  path_->setObjectName(QStringLiteral("PathLineEdit"));
  path_->setReadOnly(true);
  layout->addWidget(path_);
  buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons_->setObjectName(QStringLiteral("ButtonBox"));
  buttons_->button(QDialogButtonBox::Ok)->setText(AppTr("Ok"));
  buttons_->button(QDialogButtonBox::Cancel)->setText(AppTr("Cancel"));
  layout->addWidget(buttons_);
  connect(buttons_, &QDialogButtonBox::accepted, this, &MachinePicker::accept);
  connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(tree_, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* item) { fill(item); });
  connect(tree_, &QTreeWidget::itemSelectionChanged, this, &MachinePicker::updateOk);
  connect(tree_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) {
    if (mode_ == Mode::Files && !item->data(0, kFolderRole).toBool()) accept();
  });
  resize(520, 440);

  // The drives: every letter of the resolver's table ("C:", "E:", ...).
  DevicePathResolver* r = DevicePathResolver::instance();
  r->rebuild();
  QStringList letters;
  for (const DevicePathResolver::Entry& e : r->deviceTable()) {
    const QString& n = e.dosName;
    if (n.size() == 2 && n[1] == ':' && n[0].isLetter() && !letters.contains(n.toUpper()))
      letters << n.toUpper();
  }
  std::sort(letters.begin(), letters.end());
  for (const QString& l : letters) {
    QTreeWidgetItem* drive = MakeItem(l + '\\', l + '\\', true);
    drive->setIcon(0, QIcon(QStringLiteral(":/main/images/harddrive-16.png")));
    tree_->addTopLevelItem(drive);
  }
  QTreeWidgetItem* at = start.isEmpty() ? nullptr : reveal(start);
  if (!at && tree_->topLevelItemCount()) at = tree_->topLevelItem(0);
  if (at) {
    tree_->setCurrentItem(at);
    at->setExpanded(true);
    tree_->scrollToItem(at);
  }
  updateOk();
}

void MachinePicker::fill(QTreeWidgetItem* folder) {
  if (folder->data(0, kFilledRole).toBool()) return;
  folder->setData(0, kFilledRole, true);
  const QString path = folder->data(0, kPathRole).toString();
  std::vector<Found> found = List(path);
  for (const Found& f : found) {
    if (mode_ == Mode::Folder && !f.folder) continue;
    folder->addChild(MakeItem(f.name, Join(path, f.name), f.folder));
  }
  if (folder->childCount() == 0)
    folder->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicatorWhenChildless);
}

QTreeWidgetItem* MachinePicker::reveal(const QString& dosPath) {
  QStringList parts = dosPath.split('\\', Qt::SkipEmptyParts);
  if (parts.isEmpty()) return nullptr;
  QTreeWidgetItem* at = nullptr;
  for (int i = 0; i < tree_->topLevelItemCount(); ++i)
    if (tree_->topLevelItem(i)->text(0).compare(parts[0] + '\\', Qt::CaseInsensitive) == 0)
      at = tree_->topLevelItem(i);
  if (!at) return nullptr;
  for (int p = 1; p < parts.size(); ++p) {
    fill(at);
    at->setExpanded(true);
    QTreeWidgetItem* next = nullptr;
    for (int i = 0; i < at->childCount() && !next; ++i)
      if (at->child(i)->text(0).compare(parts[p], Qt::CaseInsensitive) == 0) next = at->child(i);
    if (!next) break;  // the rest is gone: stop at what is there
    at = next;
  }
  return at;
}

void MachinePicker::updateOk() {
  QStringList paths;
  for (QTreeWidgetItem* item : tree_->selectedItems()) {
    const bool folder = item->data(0, kFolderRole).toBool();
    if ((mode_ == Mode::Files) != folder) paths << item->data(0, kPathRole).toString();
  }
  path_->setText(paths.join(QStringLiteral("; ")));
  buttons_->button(QDialogButtonBox::Ok)->setEnabled(!paths.isEmpty());
}

void MachinePicker::accept() {
  chosen_.clear();
  for (QTreeWidgetItem* item : tree_->selectedItems()) {
    const bool folder = item->data(0, kFolderRole).toBool();
    if ((mode_ == Mode::Files) != folder) chosen_ << item->data(0, kPathRole).toString();
  }
  if (chosen_.isEmpty()) return;
  QDialog::accept();
}

QStringList MachinePicker::chooseFiles(QWidget* parent, const QString& title,
                                       const QString& start) {
  MachinePicker p(parent, title, Mode::Files, start);
  if (execModal(&p) != QDialog::Accepted) return {};
  return p.chosen();
}

QString MachinePicker::chooseFolder(QWidget* parent, const QString& title, const QString& start) {
  MachinePicker p(parent, title, Mode::Folder, start);
  if (execModal(&p) != QDialog::Accepted || p.chosen().isEmpty()) return {};
  return p.chosen().front();
}

}  // namespace gui
