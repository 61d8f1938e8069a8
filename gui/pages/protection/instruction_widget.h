// The full restore wizard's last step: the step-by-step instructions for
// the chosen snapshot, their printing, and the start of the restore through
// the snapshot's restore provider. The chosen snapshot follows the
// analysis page until this page shows. User interface thread only.
#pragma once
#include <QStringList>
#include <QWidget>
#include <optional>

#include "gui/pages/protection/restore_interfaces.h"
#include "ui_instruction_widget.h"

class QLabel;
class QPrinter;
class QTextEdit;
class QVBoxLayout;

namespace gui {

class PageContext;

// A provider's restore command as a program and its arguments.
struct ProviderCommand {
  QString program;
  QStringList arguments;
  bool operator==(const ProviderCommand&) const = default;
};

// The "GUI.Restore" template split from the right: the last blank starts
// the parameters, the blank before it ends the program (blanks inside the
// program's path stay in it); the parameters split at blanks, and the
// first "%1" is replaced by the snapshot id inside its one argument.
// Nothing for fewer than two blanks, no "%1", or an id with control
// characters.
std::optional<ProviderCommand> restoreCommand(const QString& templ, const QString& snapshotId);

class InstructionWidget : public QWidget, public ICurentSnapshot, public Ui_InstructionWidget {
  Q_OBJECT
 public:
  // wizard is not used by the widget.
  InstructionWidget(IRestoreDialog* wizard, QWidget* parent);
  void setAnalysisSnapshots(IAnalysisSnapshots* analysis) { analysis_ = analysis; }
  void initialize();
  void retranslate();
  void startFullRestore();
  // Prints the instructions on a printer the user accepted.
  void print(QPrinter* printer);

  void updateSnapshot() override;
  void setCurrentSnapshot(int row) override;
  int currentSnapshot() const { return current_; }

 public slots:
  void handleClickPrintButton();

 private:
  void writeInstructions();

  IRestoreDialog* wizard_;
  PageContext* app_ = nullptr;
  IAnalysisSnapshots* analysis_ = nullptr;
  int current_ = -1;
};

}  // namespace gui
