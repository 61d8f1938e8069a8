#include "gui/shell/main_dialog.h"

#include <QBitmap>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QMouseEvent>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <algorithm>

#include "gui/frame/composer.h"
#include "gui/frame/control_state.h"
#include "gui/frame/pages.h"
#include "gui/frame/settings.h"
#include "gui/shell/application.h"
#include "gui/shell/global_action.h"
#include "gui/shell/main_dialog_action.h"
#include "gui/shell/page_table.h"

namespace gui {

namespace {
QString Tr(const char* t) { return QCoreApplication::translate("gui::CMainDialog", t); }

// The footer's links lie on the window's dark blue: white, as the link row
// above them.
QString FooterLinks(QString text) {
  return text.replace(QLatin1String("<a href="), QLatin1String("<a style=\"color: white;\" href="));
}

// A page fills the fixed holder; when a translation makes its texts need
// more height than the holder has, the page grows downwards and scrolls
// (never sideways). The page keeps the height its layout needs at least,
// not the one it would like, so that the English pages stay as drawn. The
// holder's rounded white background shows through.
class PageScrollArea : public QScrollArea {
 public:
  PageScrollArea(QWidget* page, QWidget* holder) : QScrollArea(holder) {
    setObjectName(page->objectName() + QLatin1String("ScrollArea"));
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setGeometry(holder->rect());
    viewport()->setAutoFillBackground(false);
    setWidget(page);
    page->setAutoFillBackground(false);
    page->installEventFilter(this);
    viewport()->installEventFilter(this);
    page->show();
    fit();
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if ((watched == widget() && event->type() == QEvent::LayoutRequest) ||
        (watched == viewport() && event->type() == QEvent::Resize))
      fit();
    return QScrollArea::eventFilter(watched, event);
  }

 private:
  // At the viewport's width: the scroll bar, once shown, narrows the
  // viewport and the page follows.
  void fit() {
    QWidget* page = widget();
    const int w = viewport()->width();
    int h = page->minimumSizeHint().height();
    if (QLayout* l = page->layout())
      h = l->hasHeightForWidth() ? l->totalMinimumHeightForWidth(w)
                                 : l->totalMinimumSize().height();
    const QSize size(w, std::max(h, maximumViewportSize().height()));
    if (page->size() != size) page->resize(size);
  }
};

QWidget* HolderOf(IBasePage* page) {
  for (QWidget* w = page->widget(); w; w = w->parentWidget())
    if (auto* area = qobject_cast<QScrollArea*>(w)) return area;
  return page->widget();
}

}  // namespace

CMainDialog::CMainDialog(QWidget* parent) : MDialog(parent) {
  setupUi(this);
  setWindowFlags(
      (windowFlags() & ~Qt::WindowMaximizeButtonHint & ~Qt::WindowContextHelpButtonHint) |
      Qt::WindowMinimizeButtonHint);
  setFixedSize(702, 552);
  setMouseTracking(true);
  setFocusPolicy(Qt::StrongFocus);
  LogoRectWidget->setAttribute(Qt::WA_Hover);
  LogoRectWidget->installEventFilter(this);
  // The state picture lies over the home page's header on purpose.
  PictureStateWidget->setProperty("decoration", true);
  // The logo over the window's picture.
  auto* logo = new QLabel(LogoRectWidget);
  logo->setObjectName(QStringLiteral("LogoPictureLabel"));
  logo->setAlignment(Qt::AlignCenter);
  logo->setPixmap(QIcon(QStringLiteral(":/main/images/about_logo.png")).pixmap(QSize(76, 76)));
  logo->setAttribute(Qt::WA_TransparentForMouseEvents);
  logo->setGeometry(LogoRectWidget->rect());
  buildLinks();
  ReportProblemLabel->setText(FooterLinks(ReportProblemLabel->text()));
  app_ = Application::instance();
  state_ = app_->controlState();
  message_model_ = app_->messageModel();
  actions_ = app_->mainDialogAction();
  tabs_ = new TabControl(TabsWidget);
  tabs_->setupLayout();
  tabs_->setModel(this);
  tabs_->setGeometry(TabsWidget->rect());
  const struct {
    int id;
    const char* name;
    std::initializer_list<int> children;
  } kTabs[] = {{100, "HomeTab", {0, 1}},
               {101, "VirusGuardTab", {2, 4, 5}},
               {102, "VirtualSystemTab", {6, 7, 8}},
               {103, "SystemRestoreTab", {9, 11}},
               {104, "StatusTab", {12}}};
  for (const auto& t : kTabs) tabs_->addTab(t.id, QLatin1String(t.name));
  for (const auto& t : kTabs)
    for (int c : t.children) tabs_->addChild(t.id, c);
  tabs_->retranslate();
  connect(LinksLabel, &QLabel::linkActivated, this, &CMainDialog::handleLinkLinksLabel);
  connect(ReportProblemLabel, &QLabel::linkActivated, this,
          &CMainDialog::handleLinkReportProblemLabel);
  connect(LockInterfaceLabel, &QLabel::linkActivated, this,
          &CMainDialog::handleLinkLockInterfaceLabel);
  connect(tabs_, &TabControl::activateChildTab, this, &CMainDialog::handleActivateChildTab);
  connect(CloseButton, &QPushButton::clicked, this, &QWidget::close);
  connect(MinimizeButton, &QPushButton::clicked, this, &QWidget::showMinimized);
}

CMainDialog::~CMainDialog() {
  LinksLabel->disconnect(this);
  ReportProblemLabel->disconnect(this);
  LockInterfaceLabel->disconnect(this);
  tabs_->disconnect(this);
  CloseButton->disconnect(this);
  MinimizeButton->disconnect(this);
  // The pages go with HolderPagesWidget.
  pages_.clear();
}

QString CMainDialog::tabTitle(int tabId) {
  switch (tabId) {
    case 100:
      return Tr("Home");
    case 101:
      return Tr("Virus Guard");
    case 102:
      return Tr("Virtual Mode");
    case 103:
      return Tr("System Restore");
    case 104:
      return Tr("Status");
    default:
      return {};
  }
}

QString CMainDialog::childTitle(int childId) {
  switch (childId) {
    case 1:
      return Tr("Messages");
    case 2:
      return Tr("Scan");
    case 3:
      return Tr("Network Protection");
    case 4:
    case 10:
      return Tr("Log");
    case 5:
    case 8:
    case 11:
      return Tr("Settings");
    case 7:
      return Tr("Tools");
    case 0:
    case 6:
    case 9:
    case 12:
      return Tr("Overview");
    default:
      return {};
  }
}

bool CMainDialog::isTabShown(int, const QString& tabObjectName) {
  if (!state_ || !state_->composer()) return true;
  return state_->composer()->compose(14, tabObjectName).visible;
}

void CMainDialog::scheduleRunOnce() { QTimer::singleShot(50, this, &CMainDialog::runOnce); }

void CMainDialog::runOnce() {
  if (actions_) actions_->startMainWindow();
}

void CMainDialog::shutdown() {
  if (actions_) actions_->stop();
}

IBasePage* CMainDialog::createdPage(int pageType) const {
  auto it = pages_.find(pageType);
  return it == pages_.end() ? nullptr : it->second;
}

IBasePage* CMainDialog::pageFor(int pageType) {
  // The network protection (3) and About (13) pages have no tab; they are
  // made when asked for.
  if (pageType != 3 && pageType != 13) {
    int tab = tabs_->tabOfChild(pageType);
    if (tab == -1 || !tabs_->isTabShown(tab)) return nullptr;
  }
  if (IBasePage* p = createdPage(pageType)) return p;
  IBasePage* page = createPage(pageType, HolderPagesWidget, app_);
  if (!page) return nullptr;
  auto* holder = new PageScrollArea(page->widget(), HolderPagesWidget);
  holder->hide();
  pages_[pageType] = page;
  page->updateControls();
  return page;
}

void CMainDialog::showPage(int pageType) {
  IBasePage* page = pageFor(pageType);
  if (!page || page == current_) return;
  if (current_ && !current_->canLeave()) return;
  QWidget* holder = HolderOf(page);
  holder->show();
  holder->raise();
  if (current_) HolderOf(current_)->hide();
  current_ = page;
  PictureStateWidget->setVisible(pageType == 0);
  if (pageType == 0) PictureStateWidget->raise();
}

void CMainDialog::activatePage(int pageType, int low, int high) {
  int tab = tabs_->tabOfChild(pageType);
  if (tab == -1 || !tabs_->isTabShown(tab)) return;
  if (low != -1 || high != -1) {
    if (IBasePage* page = pageFor(pageType)) page->showItem(low, high);
  }
  tabs_->activateChild(pageType);
}

void CMainDialog::updatePage(int pageType) {
  if (IBasePage* p = createdPage(pageType)) p->updateControls();
  if (pageType == 0 && state_ && state_->composer())
    PictureStateWidget->setStyleSheet(
        state_->composer()->compose(14, PictureStateWidget->objectName()).styleSheet);
}

void CMainDialog::refreshMessagePages() {
  if (state_) state_->setMessagesLoading(true);
  if (message_model_) {
    message_model_->readAllMessages();
    message_model_->messagesUnavailable();
  }
  for (int t : {0, 1, 4, 10}) updatePage(t);
}

void CMainDialog::updateWindow() {
  for (auto& [type, page] : pages_) page->updateControls();
  applyWindowState();
}

void CMainDialog::applyWindowState() {
  tabs_->refresh();
  if (!state_ || !state_->composer()) return;
  ComposerControlState* c = state_->composer();
  PictureStateWidget->setStyleSheet(c->compose(14, PictureStateWidget->objectName()).styleSheet);
  QString text = c->compose(14, ReportProblemLabel->objectName()).text;
  if (!text.isEmpty()) ReportProblemLabel->setText(FooterLinks(text));
  text = c->compose(14, LockInterfaceLabel->objectName()).text;
  if (!text.isEmpty()) LockInterfaceLabel->setText(FooterLinks(text));
  LockStateImageLabel->setPixmap(QPixmap(state_->lockIconPath()));
}

void CMainDialog::buildLinks() {
  const QString format = QStringLiteral(
      "<img src=\":/main/images/nav_preferences.png\">&nbsp;<a style=\"color: white;\" "
      "href=\"preferences\">%1</a>"
      "&nbsp;&nbsp;<img src=\":/main/images/nav_help.png\">&nbsp;&nbsp;&nbsp;<a style=\"color: "
      "white;\" "
      "href=\"help\">%2</a>&nbsp;&nbsp;&nbsp;<img src=\":/main/images/nav_about.png\">&nbsp;<a "
      "style=\"color: "
      "white;\" href=\"about\">%3</a>&nbsp;&nbsp;&nbsp;");
  LinksLabel->setText(format.arg(Tr("preferences"), Tr("help"), Tr("about")));
}

void CMainDialog::retranslate() {
  buildLinks();
  ReportProblemLabel->setText(FooterLinks(ReportProblemLabel->text()));
  tabs_->retranslate();
  applyWindowState();
  if (actions_) actions_->retranslate();
  for (auto& [type, page] : pages_) page->retranslate();
  ReportProblemLabel->setFont(QFont());
  LockInterfaceLabel->setFont(QFont());
  QFont bold;
  bold.setWeight(QFont::Bold);
  LinksLabel->setFont(bold);
}

void CMainDialog::changeEvent(QEvent* e) {
  if (e->type() == QEvent::LanguageChange) {
    retranslateUi(this);
    retranslate();
  }
  QDialog::changeEvent(e);
}

void CMainDialog::handleLinkLinksLabel(const QString& link) {
  if (link == QLatin1String("preferences")) {
    if (actions_) actions_->showPreferences();
  } else if (link == QLatin1String("help")) {
    if (GlobalAction* g = app_->globalAction()) g->showHelp();
  } else if (link == QLatin1String("about")) {
    tabs_->deactivateAll();
    showPage(13);
  }
}

void CMainDialog::handleLinkReportProblemLabel(const QString&) {
  if (actions_) actions_->reportProblem();
}

void CMainDialog::handleLinkLockInterfaceLabel(const QString&) {
  if (actions_) actions_->switchInterfaceLock();
}

void CMainDialog::handleActivateChildTab(int pageType) { showPage(pageType); }

bool CMainDialog::eventFilter(QObject* watched, QEvent* event) {
  if (watched != LogoRectWidget) return QDialog::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::MouseButtonPress:
      if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton && actions_)
        actions_->openProductPage();
      return true;
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
      return true;
    case QEvent::Enter:
    case QEvent::HoverEnter:
      setCursor(Qt::PointingHandCursor);
      return false;
    case QEvent::Leave:
    case QEvent::HoverLeave:
      setCursor(Qt::ArrowCursor);
      return false;
    default:
      return false;
  }
}

void CMainDialog::mousePressEvent(QMouseEvent* e) {
  if (!app_->isActive() || e->button() != Qt::LeftButton) return;
  QPoint g = e->globalPosition().toPoint();
  drag_x_ = g.x() - pos().x();
  drag_y_ = g.y() - pos().y();
  e->accept();
  dragging_ = true;
}

void CMainDialog::mouseMoveEvent(QMouseEvent* e) {
  if (!app_->isActive() || !(e->buttons() & Qt::LeftButton) || !dragging_) return;
  if (!drag_cursor_) {
    saved_cursor_ = cursor();
    QPixmap move(QStringLiteral(":/main/images/move.png"));
    setCursor(QCursor(move, move.width() / 2, move.height() / 2));
    drag_cursor_ = true;
  }
  QPoint g = e->globalPosition().toPoint();
  this->move(g.x() - drag_x_, g.y() - drag_y_);
  e->accept();
}

void CMainDialog::mouseReleaseEvent(QMouseEvent* e) {
  if (!app_->isActive() || e->button() != Qt::LeftButton) return;
  if (dragging_) {
    e->accept();
    setCursor(saved_cursor_);
    drag_cursor_ = dragging_ = false;
  }
  if (Settings* s = app_->settings()) s->setMainWindowPosition(pos().x(), pos().y());
}

void CMainDialog::keyReleaseEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_F5 && current_) {
    int t = current_->pageType();
    if (t == 1 || t == 4 || t == 10) refreshMessagePages();
  }
  QDialog::keyReleaseEvent(e);
}

void CMainDialog::closeEvent(QCloseEvent* e) {
  if (isVisible()) {
    hide();
    e->ignore();
    return;
  }
  e->accept();
}

}  // namespace gui
