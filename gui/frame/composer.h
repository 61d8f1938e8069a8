// The status composer: the appearance of every state-dependent control,
// named by its page's type and its object name, as a pure function of the
// state cache and the settings at the moment of the call.
#pragma once
#include <QHash>
#include <QObject>
#include <QString>
#include <functional>

class ControlState;

namespace gui {

class Settings;
class ComposerControlState;

// The bindings of the feature pages other than Virtual Mode and the about
// page (composer_pages.cpp).
void registerFeaturePageBindings(ComposerControlState* composer, ControlState* state,
                                 Settings* settings);

struct ControlAppearance {
  int status = 1;  // 0: no binding for the key
  QString text;
  QString toolTip;
  QString styleSheet;
  bool visible = true;
  bool checked = false;
  int reason = 0;  // 0 available, 2 locked, 3 running, 4 VM off, 5 VM on, 6 no service, ...
  bool keepEnabled = false;
  bool altStyle = false;
};

struct TrayState {
  QString toolTip;
  QString iconPath;
};

// The page type's name that keys its bindings ("HomeOverviewPage", ...).
QString pageTypeName(int type);

class ComposerControlState : public QObject {
 public:
  using Callback = void (ComposerControlState::*)(ControlAppearance&);
  using Binding = std::function<void(ControlAppearance&)>;

  ComposerControlState(ControlState* state, Settings* settings);

  void registerControl(int pageType, const QString& objectName, Callback callback);
  void registerBinding(int pageType, const QString& objectName, Binding binding);
  ControlAppearance compose(int pageType, const QString& objectName);
  bool showsLock(int pageType) const;
  TrayState composeTrayState();

  // The shared text forms.
  static QString activeLink(const char* key, const QString& word);
  static QString inactiveLink(const QString& word);
  // The look of an on/off push button: green while on, red while off.
  static QString onOffButtonStyle(bool on);

  // The product version compiled in.
  static QString productVersion() { return QStringLiteral("3.2.12918.5857-REL14"); }

 private:
  static QString tr(const char* text);
  bool locked() const;
  bool pending() const;
  bool protectedStatus() const;
  void lockRule(ControlAppearance& a) const;
  void linkRule(ControlAppearance& a, const char* word, const char* key) const;

  void homeHolderState(ControlAppearance& a);
  void homeInfo(ControlAppearance& a);
  void homeScanButton(ControlAppearance& a);
  void homeScanAdvanced(ControlAppearance& a);
  void protectionState(ControlAppearance& a);
  void protectionAction(ControlAppearance& a);
  void virtualModeState(ControlAppearance& a);
  void virtualModeManage(ControlAppearance& a);
  void messagesState(ControlAppearance& a);
  void restoreState(ControlAppearance& a);
  void restoreAction(ControlAppearance& a);
  void plain(ControlAppearance& a);
  void definitionsVersion(ControlAppearance& a);
  void manageLink(ControlAppearance& a);
  void productVersionText(ControlAppearance& a);
  void productUpdateDate(ControlAppearance& a);
  void definitionsAction(ControlAppearance& a);
  void pictureState(ControlAppearance& a);
  void lockInterface(ControlAppearance& a);

  // The Virtual Mode pages (composer_virtual_mode.cpp).
  void registerVirtualModePages();
  void vmStartButton(ControlAppearance& a);
  void vmStatusLabel(ControlAppearance& a);
  void vmOnBootCheckBox(ControlAppearance& a);
  void vmSavingFilesLabel(ControlAppearance& a);
  void vmNotTrustedLink(ControlAppearance& a);
  void lockedReason(ControlAppearance& a);

  ControlState* state_;
  Settings* settings_;
  QHash<QString, Binding> bindings_;
};

}  // namespace gui
