#include "gui/pages/protection/machine_picker.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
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

// The wildcards of a filter's parentheses ("List Files (*.lst *.txt)");
// none for "*.*" or a filter without them: every file.
std::vector<QRegularExpression> Patterns(const QString& filter) {
  std::vector<QRegularExpression> out;
  const int open = filter.lastIndexOf('('), close = filter.lastIndexOf(')');
  if (open < 0 || close < open) return out;
  for (const QString& w : filter.mid(open + 1, close - open - 1).split(' ', Qt::SkipEmptyParts)) {
    if (w == QLatin1String("*.*") || w == QLatin1String("*")) return {};
    out.emplace_back(QRegularExpression::wildcardToRegularExpression(w),
                     QRegularExpression::CaseInsensitiveOption);
  }
  return out;
}

// A name Windows would take for a file: no folder separators, wildcards
// or device characters, not only dots and spaces.
bool ValidName(const QString& name) {
  static const QRegularExpression bad(QStringLiteral("[\\\\/:*?\"<>|\\x00-\\x1f]"));
  QString t = name;
  t.remove('.').remove(' ');
  return !t.isEmpty() && !name.contains(bad);
}

bool Exists(const QString& path, bool* folder) {
  const std::u16string p = path.toStdU16String();
  const DWORD a = GetFileAttributesW(p.c_str());
  *folder = a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
  return a != INVALID_FILE_ATTRIBUTES;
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

MachinePicker::MachinePicker(QWidget* parent, const QString& title, Mode mode, const QString& start,
                             const QStringList& filters, const QString& selected)
    : QDialog(parent), mode_(mode) {
  setObjectName(QStringLiteral("MachinePicker"));
  setWindowTitle(title);
  setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
  auto* layout = new QVBoxLayout(this);
  QString hintText;
  switch (mode) {
    case Mode::Files:
      hintText = Tr("Choose files on this computer's drives:");
      break;
    case Mode::Folder:
      hintText = Tr("Choose a folder on this computer's drives:");
      break;
    case Mode::OpenFile:
      hintText = Tr("Choose a file on this computer's drives:");
      break;
    case Mode::SaveFile:
      hintText = Tr("Choose a folder on this computer's drives and type the file's name:");
      break;
  }
  auto* hint = new QLabel(hintText, this);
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
  if (mode == Mode::SaveFile || !filters.isEmpty()) {
    auto* form = new QFormLayout;
    form->setObjectName(QStringLiteral("NameFormLayout"));
    if (mode == Mode::SaveFile) {
      name_ = new QLineEdit(this);
      name_->setObjectName(QStringLiteral("NameLineEdit"));
      auto* label = new QLabel(Tr("File name:"), this);
      label->setObjectName(QStringLiteral("NameLabel"));
      label->setBuddy(name_);
      form->addRow(label, name_);
      connect(name_, &QLineEdit::textChanged, this, &MachinePicker::updateOk);
      // Picking a file proposes its name; the folder comes from the pick.
      connect(tree_, &QTreeWidget::itemSelectionChanged, this, [this] {
        const QList<QTreeWidgetItem*> picked = tree_->selectedItems();
        if (!picked.isEmpty() && !picked.front()->data(0, kFolderRole).toBool())
          name_->setText(picked.front()->text(0));
      });
    }
    if (!filters.isEmpty()) {
      filter_ = new QComboBox(this);
      filter_->setObjectName(QStringLiteral("FilterComboBox"));
      filter_->addItems(filters);
      if (filters.contains(selected)) filter_->setCurrentText(selected);
      auto* label = new QLabel(Tr("Files of type:"), this);
      label->setObjectName(QStringLiteral("FilterLabel"));
      label->setBuddy(filter_);
      form->addRow(label, filter_);
    }
    layout->addLayout(form);
  }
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
    if (mode_ != Mode::Folder && !item->data(0, kFolderRole).toBool()) accept();
  });
  if (filter_) {
    connect(filter_, &QComboBox::currentTextChanged, this, [this] {
      for (int i = 0; i < tree_->topLevelItemCount(); ++i) refill(tree_->topLevelItem(i));
      updateOk();
    });
  }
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
  if (name_ && at && !at->data(0, kFolderRole).toBool()) name_->setText(at->text(0));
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
    if (!f.folder && !takes(f.name)) continue;
    folder->addChild(MakeItem(f.name, Join(path, f.name), f.folder));
  }
  if (folder->childCount() == 0)
    folder->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicatorWhenChildless);
}

bool MachinePicker::takes(const QString& name) const {
  if (mode_ == Mode::Folder) return false;
  if (!filter_) return true;
  const std::vector<QRegularExpression> patterns = Patterns(filter_->currentText());
  if (patterns.empty()) return true;
  for (const QRegularExpression& p : patterns)
    if (p.match(name).hasMatch()) return true;
  return false;
}

// The files of the folders read so far again, for another filter.
void MachinePicker::refill(QTreeWidgetItem* folder) {
  if (!folder->data(0, kFilledRole).toBool()) return;
  for (int i = folder->childCount() - 1; i >= 0; --i)
    if (!folder->child(i)->data(0, kFolderRole).toBool()) delete folder->takeChild(i);
  const QString path = folder->data(0, kPathRole).toString();
  for (const Found& f : List(path))
    if (!f.folder && takes(f.name)) folder->addChild(MakeItem(f.name, Join(path, f.name), false));
  for (int i = 0; i < folder->childCount(); ++i) refill(folder->child(i));
}

bool MachinePicker::isFolder(const QTreeWidgetItem* item) {
  return item->data(0, kFolderRole).toBool();
}

QString MachinePicker::selectedFilter() const {
  return filter_ ? filter_->currentText() : QString();
}

QTreeWidgetItem* MachinePicker::targetFolder() const {
  QTreeWidgetItem* item = tree_->currentItem();
  if (!tree_->selectedItems().isEmpty()) item = tree_->selectedItems().front();
  if (item && !item->data(0, kFolderRole).toBool()) item = item->parent();
  return item;
}

QString MachinePicker::savePath() const {
  QTreeWidgetItem* folder = targetFolder();
  const QString name = name_ ? name_->text().trimmed() : QString();
  if (!folder || !ValidName(name)) return {};
  QString path = Join(folder->data(0, kPathRole).toString(), name);
  // A name without an extension takes the filter's, as the system's own
  // save dialogs do.
  if (!name.contains('.') && filter_) {
    const int open = filter_->currentText().lastIndexOf(QLatin1String("(*."));
    const int close = filter_->currentText().indexOf(')', open);
    const QString ext =
        open < 0 || close < 0 ? QString() : filter_->currentText().mid(open + 2, close - open - 2);
    if (!ext.isEmpty() && !ext.contains(' ') && !ext.contains('*')) path += ext;
  }
  return path;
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
  if (mode_ == Mode::SaveFile) {
    const QString p = savePath();
    if (!p.isEmpty()) paths << p;
  } else {
    for (QTreeWidgetItem* item : tree_->selectedItems()) {
      const bool folder = item->data(0, kFolderRole).toBool();
      if ((mode_ == Mode::Folder) == folder) paths << item->data(0, kPathRole).toString();
    }
  }
  path_->setText(paths.join(QStringLiteral("; ")));
  buttons_->button(QDialogButtonBox::Ok)->setEnabled(!paths.isEmpty());
}

void MachinePicker::accept() {
  chosen_.clear();
  if (mode_ == Mode::SaveFile) {
    const QString p = savePath();
    if (p.isEmpty()) return;
    bool folder = false;
    if (Exists(p, &folder)) {
      if (folder) return;  // a folder of that name: pick another name
      QMessageBox box(QMessageBox::Warning, windowTitle(),
                      Tr("%1 already exists.\nDo you want to replace it?").arg(p),
                      QMessageBox::Yes | QMessageBox::No, this);
      box.setDefaultButton(QMessageBox::No);
      box.button(QMessageBox::Yes)->setText(AppTr("Yes"));
      box.button(QMessageBox::No)->setText(AppTr("No"));
      adjustMessageBoxText(&box);
      if (execModal(&box) != QMessageBox::Yes) return;
    }
    chosen_ << p;
    QDialog::accept();
    return;
  }
  for (QTreeWidgetItem* item : tree_->selectedItems()) {
    const bool folder = item->data(0, kFolderRole).toBool();
    if ((mode_ == Mode::Folder) == folder) chosen_ << item->data(0, kPathRole).toString();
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

namespace {
QString ChooseFile(MachinePicker::Mode mode, QWidget* parent, const QString& title,
                   const QString& start, const QString& filters, QString* selected) {
  MachinePicker p(parent, title, mode, start, filters.split(QStringLiteral(";;")),
                  selected ? *selected : QString());
  if (execModal(&p) != QDialog::Accepted || p.chosen().isEmpty()) return {};
  if (selected) *selected = p.selectedFilter();
  return p.chosen().front();
}
}  // namespace

QString MachinePicker::chooseOpenFile(QWidget* parent, const QString& title, const QString& start,
                                      const QString& filters, QString* selected) {
  return ChooseFile(Mode::OpenFile, parent, title, start, filters, selected);
}

QString MachinePicker::chooseSaveFile(QWidget* parent, const QString& title, const QString& start,
                                      const QString& filters, QString* selected) {
  return ChooseFile(Mode::SaveFile, parent, title, start, filters, selected);
}

}  // namespace gui
