// The system-wide hot key: `KeyTrigger` grabs one key combination on the
// X server's root window (the counterpart of RegisterHotKey) and emits
// activated() when it is pressed; the shortcut manager keeps one trigger
// per key sequence. Without an X server no key is grabbed.
#pragma once
#include <QKeySequence>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QWidget>
#include <cstdint>

namespace gui {

// A row of the key table: a Qt key outside the printable range, its
// Windows virtual key (0: cannot be used) and the X key symbol of it.
struct KeyTableRow {
  int qtKey;
  int virtualKey;
  uint32_t keysym;
};
// Ends with the key code 0x1FFFFFF.
const KeyTableRow* keyTranslationTable();

// The Windows form of a key sequence's first key: MOD_* bits and the
// virtual key; false when the key cannot be a hot key.
bool hotKeyOf(const QKeySequence& sequence, unsigned* modifiers, int* virtualKey);

class KeyTrigger : public QWidget {
  Q_OBJECT
 public:
  explicit KeyTrigger(const QKeySequence& sequence);
  ~KeyTrigger() override;
  bool hasReceivers() const { return receivers(SIGNAL(activated())) > 0; }
  // The hot key id, 0 when the registration failed.
  int hotKeyId() const { return id_; }
  // What a key press of the grab delivers (from the native event filter).
  void fire();

 signals:
  void activated();

 private:
  int id_ = 0;
  unsigned modifiers_ = 0;
  uint8_t keycode_ = 0;
  friend class HotKeyFilter;
};

// The process-wide hot key manager.
class ShortcutManager : public QObject {
  Q_OBJECT
 public:
  static ShortcutManager* instance();
  static void release();
  void connectShortcut(const QKeySequence& sequence, QObject* receiver, const char* slot);
  void disconnectShortcut(const QKeySequence& sequence, QObject* receiver, const char* slot);
  KeyTrigger* trigger(const QKeySequence& sequence) const { return triggers_.value(sequence); }

 private:
  ShortcutManager() = default;
  ~ShortcutManager() override;
  QMap<QKeySequence, KeyTrigger*> triggers_;
};

}  // namespace gui
