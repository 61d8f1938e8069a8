#include "gui/frame/messages/table_menu.h"

#include <QAction>
#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QTableView>
#include <QTimer>
#include <QtDebug>

#include "gui/frame/device_paths.h"
#include "gui/frame/hostapi_mediator.h"
#include "gui/frame/messages/lists.h"
#include "gui/frame/messages/store.h"
#include "gui/frame/messages/summaries.h"
#include "gui/frame/page_context.h"
#include "gui/frame/win_helpers.h"

namespace gui {

namespace {
QString Tr(const char* text) {
  return QCoreApplication::translate("gui::MsgsTableContextMenuHolder", text);
}
}  // namespace

MsgsTableContextMenuHolder::MsgsTableContextMenuHolder(QWidget* parent, PageContext* context)
    : QWidget(parent), context_(context) {
  hide();
  menu_ = new QMenu(this);
  copy_ = new QAction(this);
  copy_->setObjectName(QStringLiteral("CopyRowTextAction"));
  open_folder_ = new QAction(this);
  open_folder_->setObjectName(QStringLiteral("OpenFileLocationAction"));
  menu_->addAction(copy_);
  menu_->addSeparator();
  menu_->addAction(open_folder_);
  connect(copy_, &QAction::triggered, this,
          &MsgsTableContextMenuHolder::handleCopyRowTextTriggered);
  connect(open_folder_, &QAction::triggered, this,
          &MsgsTableContextMenuHolder::handleOpenFileLocationTriggered);
}

MsgsTableContextMenuHolder::~MsgsTableContextMenuHolder() {
  clearTable();
  copy_->disconnect(this);
  open_folder_->disconnect(this);
}

void MsgsTableContextMenuHolder::setTable(QTableView* table) {
  clearTable();
  table_ = table;
  if (table_) table_->viewport()->installEventFilter(this);
}

void MsgsTableContextMenuHolder::clearTable() {
  if (table_) table_->viewport()->removeEventFilter(this);
  table_ = nullptr;
}

bool MsgsTableContextMenuHolder::eventFilter(QObject* watched, QEvent* event) {
  if (table_ && watched == table_->viewport() && event->type() == QEvent::MouseButtonPress) {
    auto* e = static_cast<QMouseEvent*>(event);
    if (e->button() == Qt::RightButton) {
      press_ = e->position().toPoint();
      QTimer::singleShot(10, this, &MsgsTableContextMenuHolder::showContextMenu);
    }
  }
  return false;
}

std::u16string MsgsTableContextMenuHolder::messageFilePath(int64_t id) const {
  MessageRecord fetched;
  const MessageRecord* r = nullptr;
  if (ApplicationMessageModel* store = context_ ? context_->messageModel() : nullptr) {
    const MessageRecord& stored = store->message(id);
    if (stored.valid) r = &stored;
  }
  if (!r && context_ && context_->hostApi()) {
    fetched = context_->hostApi()->getMessageDetails(id);
    if (fetched.valid && isMessageActive(fetched)) {
      fetched.kind = messageKindFromCategory(fetched.category);
      QString content = QString::fromStdU16String(fetched.content);
      if (fetched.kind == 1 && hasDetectionContent(content)) {
        parseMessageContentInto(content, fetched.details);
        fetched.content.clear();
        if (!fetched.details.filePath.empty())
          fetched.details.filePath =
              DevicePathResolver::instance()
                  ->toDosPath(QString::fromStdU16String(fetched.details.file))
                  .toStdU16String();
      }
    }
    r = &fetched;
  }
  if (!r || r->details.hasQuarantineResult || r->details.filePath.empty()) return {};
  return r->details.filePath;
}

void MsgsTableContextMenuHolder::showContextMenu() {
  if (!table_) {
    qWarning("MsgsTableContextMenuHolder::showContextMenu: Don't set TableView");
    return;
  }
  QModelIndex index = table_->indexAt(press_);
  if (!index.isValid()) return;
  copy_->setText(Tr("Copy    "));
  open_folder_->setText(Tr("Open Containing Folder    "));
  file_path_.clear();
  auto* model = qobject_cast<MessagesList*>(table_->model());
  int64_t id = model ? model->messageIdAt(index.row()) : -1;
  if (id != -1) file_path_ = messageFilePath(id);
  open_folder_->setEnabled(!file_path_.empty() && fileExists(file_path_));
  row_text_ = index.data(Qt::DisplayRole).toString();
  menu_->exec(table_->mapToGlobal(QPoint(press_.x(), press_.y() + 26)));
}

void MsgsTableContextMenuHolder::handleCopyRowTextTriggered() {
  QGuiApplication::clipboard()->setText(row_text_, QClipboard::Clipboard);
}

void MsgsTableContextMenuHolder::handleOpenFileLocationTriggered() {
  showFileInExplorer(file_path_);
}

}  // namespace gui
