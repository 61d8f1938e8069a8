#include "gui/pages/protection/instruction_widget.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDateTime>
#include <QLabel>
#include <QPageSize>
#include <QPrintDialog>
#include <QPrinter>
#include <QProcess>
#include <QTextEdit>
#include <QVBoxLayout>

#include "gui/frame/helpers.h"
#include "gui/frame/hostapi_mediator.h"
#include "gui/frame/page_context.h"
#include "gui/frame/settings.h"
#include "gui/frame/win_helpers.h"

namespace gui {

namespace {

QString Tr(const char* text) { return QCoreApplication::translate("gui::InstructionWidget", text); }

QString Span(const QString& text) {
  return QStringLiteral("<span style=\"font-size:11pt;\">%1</span>").arg(text);
}

QString Steps(const QStringList& steps) {
  QString rows;
  for (int i = 0; i < steps.size(); ++i)
    rows += QStringLiteral("<tr><td valign=\"top\">%1</td><td>%2</td></tr>")
                .arg(Span(QString::number(i + 1) + QLatin1Char('.')), Span(steps[i]));
  return QStringLiteral("<table cellspacing=\"4\">%1</table>").arg(rows);
}

}  // namespace

std::optional<ProviderCommand> restoreCommand(const QString& templ, const QString& snapshotId) {
  for (QChar c : snapshotId)
    if (c.category() == QChar::Other_Control) return std::nullopt;
  int last = templ.lastIndexOf(QLatin1Char(' '));
  if (last <= 0) return std::nullopt;
  int before = templ.lastIndexOf(QLatin1Char(' '), last - 1);
  if (before < 0) return std::nullopt;
  ProviderCommand c;
  c.program = templ.left(before);
  QString parameters = templ.mid(before + 1);
  c.arguments = parameters.split(QLatin1Char(' '), Qt::SkipEmptyParts);
  for (QString& a : c.arguments) {
    int at = a.indexOf(QStringLiteral("%1"));
    if (at < 0) continue;
    a.replace(at, 2, snapshotId);
    return c;
  }
  return std::nullopt;
}

InstructionWidget::InstructionWidget(IRestoreDialog* wizard, QWidget* parent)
    : QWidget(parent), wizard_(wizard) {
  setupUi(this);
}

void InstructionWidget::initialize() {
  app_ = wizard_->context();
  retranslate();
}

void InstructionWidget::retranslate() {
  DescriptionLabel->setText(
      QStringLiteral("<b>%1</b>")
          .arg(Tr("You are ready to start Full System Restore. Please be patient, the process "
                  "will take some time. Below you will find a set of instructions which show "
                  "further steps and let you follow along with the process. We suggest that you "
                  "print out the instructions to simplify understanding of further activity "
                  "that will happen in the system.")));
  writeInstructions();
  InstructionText->setFont(QApplication::font());
  QFont description(QApplication::font().family(), 9, QFont::Normal);
  description.setStyleStrategy(QFont::PreferAntialias);
  DescriptionLabel->setFont(description);
}

void InstructionWidget::updateSnapshot() {
  if (isVisible()) writeInstructions();
}

void InstructionWidget::setCurrentSnapshot(int row) {
  if (!isVisible()) current_ = row;
}

void InstructionWidget::writeInstructions() {
  if (current_ == -1 || !analysis_) return;
  SnapshotInfo s = analysis_->snapshot(current_);
  const qint64 installed = Settings::installerLastUpdate();
  const QString date = formatDateTime(QDateTime::fromSecsSinceEpoch(s.date / 1000));
  const bool normal = s.date >= installed;
  QString head = Span(Tr(
      "The system is ready to perform full system restore to a snapshot &quot;<b>%1</b>&quot; from "
      "&quot;<b>%2</b>&quot; created at <b>%3</b>."));
  QString title = Span(Tr("Step by Step Instructions:"));
  QString html = QStringLiteral("<p>%1</p>").arg(head);
  QStringList steps;
  steps << Tr(
      "Your system will be restored. This process will take several minutes. The computer will be "
      "restarted, possibly several times.");
  if (normal) {
    steps << Tr("%4 will start after the restore finishes. You will be prompted to recover your "
                "files that you have "
                "created or modified after <b>%3</b>.")
          << Tr("Start the File Recovery tool (go to System Restore &gt; Overview and click Start "
                "in the File Recovery "
                "area), select the snapshot to recover files from, and specify where to save your "
                "files.")
          << Tr("%4 will recover all your new or modified files.");
  } else {
    html += QStringLiteral("<p>%1</p>")
                .arg(Span(Tr("Note: Proper version of %4 has not been installed at that time. "
                             "Don't worry, just save "
                             "your current %4 installer on external disk or be ready to download "
                             "it from Internet.")));
    steps << Tr("You will install %4 again. <i>When the installer asks you to restart the "
                "computer, answer <b>Yes</b> "
                "and wait until the computer has restarted</i>.")
          << Tr("Start the File Recovery tool manually (go to System Restore &gt; Overview and "
                "click Start in the File "
                "Recovery area).")
          << Tr("You will select the snapshot to recover files from and specify where to save your "
                "files.")
          << Tr("%4 will recover all your new or modified files.");
  }
  html += QStringLiteral("<p>%1</p>").arg(title) + Steps(steps);
  const QString values[] = {QString::fromStdU16String(s.name).toHtmlEscaped(),
                            QString::fromStdU16String(s.providerKey).toHtmlEscaped(),
                            date.toHtmlEscaped(), productName().toHtmlEscaped()};
  // One pass, so that a value holding "%2" is not filled in again.
  QString out;
  for (int i = 0; i < html.size(); ++i) {
    if (html[i] == QLatin1Char('%') && i + 1 < html.size() && html[i + 1] >= QLatin1Char('1') &&
        html[i + 1] <= QLatin1Char('4')) {
      out += values[html[i + 1].unicode() - '1'];
      ++i;
    } else {
      out += html[i];
    }
  }
  InstructionText->setHtml(out);
}

void InstructionWidget::handleClickPrintButton() {
  QPrinter printer(QPrinter::HighResolution);
  QPrintDialog dialog(&printer, this);
  if (execModal(&dialog) != QDialog::Accepted) return;
  print(&printer);
}

void InstructionWidget::print(QPrinter* printer) {
  printer->setFullPage(true);
  printer->setPageSize(QPageSize(QPageSize::A4));
  InstructionText->document()->print(printer);
}

void InstructionWidget::startFullRestore() {
  if (current_ == -1 || !analysis_ || !app_) return;
  SnapshotInfo s = analysis_->snapshot(current_);
  Settings* settings = app_->settings();
  if (!settings) return;
  const QString provider = QString::fromStdU16String(s.providerId);
  for (const RestoreProviderInfo& p : settings->restoreProviders()) {
    if (p.id != provider) continue;
    std::optional<ProviderCommand> command =
        restoreCommand(p.restore, QString::fromStdU16String(s.snapshotId));
    if (!command) return;
    if (HostApiMediator* mediator = app_->hostApi()) mediator->prepareForFullRestore();
    QProcess::startDetached(Settings::hostPath(command->program), command->arguments);
    return;
  }
}

}  // namespace gui
