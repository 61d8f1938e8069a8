#include "gui/shell/key_trigger.h"

#include <xcb/xcb.h>
#include <QAbstractNativeEventFilter>
#include <QGuiApplication>
#include <set>
#include <utility>

namespace gui {
namespace {

constexpr unsigned kModAlt = 1, kModControl = 2, kModShift = 4, kModWin = 8;

// X key symbols of the keys outside the printable range.
constexpr uint32_t kF1 = 0xFFBE;
const KeyTableRow kTable[] = {
    {Qt::Key_Escape, 0x1B, 0xFF1B},
    {Qt::Key_Tab, 0x09, 0xFF09},
    {Qt::Key_Backtab, 0, 0},
    {Qt::Key_Backspace, 0x08, 0xFF08},
    {Qt::Key_Return, 0x0D, 0xFF0D},
    {Qt::Key_Enter, 0x0D, 0xFF8D},
    {Qt::Key_Insert, 0x2D, 0xFF63},
    {Qt::Key_Delete, 0x2E, 0xFFFF},
    {Qt::Key_Pause, 0x13, 0xFF13},
    {Qt::Key_Print, 0x2A, 0xFF61},
    {Qt::Key_SysReq, 0, 0},
    {Qt::Key_Clear, 0x0C, 0xFF0B},
    {Qt::Key_Home, 0x24, 0xFF50},
    {Qt::Key_End, 0x23, 0xFF57},
    {Qt::Key_Left, 0x25, 0xFF51},
    {Qt::Key_Up, 0x26, 0xFF52},
    {Qt::Key_Right, 0x27, 0xFF53},
    {Qt::Key_Down, 0x28, 0xFF54},
    {Qt::Key_PageUp, 0x21, 0xFF55},
    {Qt::Key_PageDown, 0x22, 0xFF56},
    {Qt::Key_Shift, 0x10, 0xFFE1},
    {Qt::Key_Control, 0x11, 0xFFE3},
    {Qt::Key_Meta, 0x5B, 0xFFEB},
    {Qt::Key_Alt, 0x12, 0xFFE9},
    {Qt::Key_CapsLock, 0x14, 0xFFE5},
    {Qt::Key_NumLock, 0x90, 0xFF7F},
    {Qt::Key_ScrollLock, 0x91, 0xFF14},
    {Qt::Key_F1, 0x70, kF1},
    {Qt::Key_F2, 0x71, kF1 + 1},
    {Qt::Key_F3, 0x72, kF1 + 2},
    {Qt::Key_F4, 0x73, kF1 + 3},
    {Qt::Key_F5, 0x74, kF1 + 4},
    {Qt::Key_F6, 0x75, kF1 + 5},
    {Qt::Key_F7, 0x76, kF1 + 6},
    {Qt::Key_F8, 0x77, kF1 + 7},
    {Qt::Key_F9, 0x78, kF1 + 8},
    {Qt::Key_F10, 0x79, kF1 + 9},
    {Qt::Key_F11, 0x7A, kF1 + 10},
    {Qt::Key_F12, 0x7B, kF1 + 11},
    {Qt::Key_F13, 0x7C, kF1 + 12},
    {Qt::Key_F14, 0x7D, kF1 + 13},
    {Qt::Key_F15, 0x7E, kF1 + 14},
    {Qt::Key_F16, 0x7F, kF1 + 15},
    {Qt::Key_F17, 0x80, kF1 + 16},
    {Qt::Key_F18, 0x81, kF1 + 17},
    {Qt::Key_F19, 0x82, kF1 + 18},
    {Qt::Key_F20, 0x83, kF1 + 19},
    {Qt::Key_F21, 0x84, kF1 + 20},
    {Qt::Key_F22, 0x85, kF1 + 21},
    {Qt::Key_F23, 0x86, kF1 + 22},
    {Qt::Key_F24, 0x87, kF1 + 23},
    {Qt::Key_F25, 0, 0},
    {Qt::Key_F26, 0, 0},
    {Qt::Key_F27, 0, 0},
    {Qt::Key_F28, 0, 0},
    {Qt::Key_F29, 0, 0},
    {Qt::Key_F30, 0, 0},
    {Qt::Key_F31, 0, 0},
    {Qt::Key_F32, 0, 0},
    {Qt::Key_F33, 0, 0},
    {Qt::Key_F34, 0, 0},
    {Qt::Key_F35, 0, 0},
    {Qt::Key_Super_L, 0, 0},
    {Qt::Key_Super_R, 0, 0},
    {Qt::Key_Menu, 0, 0},
    {Qt::Key_Hyper_L, 0, 0},
    {Qt::Key_Hyper_R, 0, 0},
    {Qt::Key_Help, 0, 0},
    {Qt::Key_Direction_L, 0, 0},
    {Qt::Key_Direction_R, 0, 0},
    {0x1FFFFFF, 0, 0},
};

const KeyTableRow* Find(int key) {
  for (const KeyTableRow* r = kTable; r->qtKey != 0x1FFFFFF; ++r)
    if (r->qtKey == key) return r;
  return nullptr;
}

// The X key symbol of the key: Latin-1 keys are their own symbols, letters
// in lower case as keyboard maps list them first.
uint32_t KeysymOf(int key) {
  if (key >= 32 && key <= 127)
    return (key >= 'A' && key <= 'Z') ? static_cast<uint32_t>(key - 'A' + 'a') : key;
  const KeyTableRow* r = Find(key);
  return r ? r->keysym : 0;
}

xcb_connection_t* Connection() {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 ? x11->connection() : nullptr;
}

xcb_window_t RootWindow(xcb_connection_t* c) {
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  return it.rem ? it.data->root : 0;
}

uint8_t KeycodeOf(xcb_connection_t* c, uint32_t keysym) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  const uint8_t first = setup->min_keycode, last = setup->max_keycode;
  xcb_get_keyboard_mapping_reply_t* reply = xcb_get_keyboard_mapping_reply(
      c, xcb_get_keyboard_mapping(c, first, static_cast<uint8_t>(last - first + 1)), nullptr);
  if (!reply) return 0;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
  const int per = reply->keysyms_per_keycode,
            count = xcb_get_keyboard_mapping_keysyms_length(reply);
  uint8_t found = 0;
  for (int i = 0; i < count && per > 0; ++i)
    if (syms[i] == keysym) {
      found = static_cast<uint8_t>(first + i / per);
      break;
    }
  free(reply);
  return found;
}

uint16_t XModifiers(unsigned mods) {
  uint16_t m = 0;
  if (mods & kModShift) m |= XCB_MOD_MASK_SHIFT;
  if (mods & kModControl) m |= XCB_MOD_MASK_CONTROL;
  if (mods & kModAlt) m |= XCB_MOD_MASK_1;
  if (mods & kModWin) m |= XCB_MOD_MASK_4;
  return m;
}

// Caps Lock and Num Lock do not change the hot key.
const uint16_t kIgnored[] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2,
                             XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};

// The process's hot keys: like RegisterHotKey, a combination registers
// once per process.
std::set<std::pair<uint8_t, uint16_t>>& Registered() {
  static std::set<std::pair<uint8_t, uint16_t>> keys;
  return keys;
}
int g_next_id = 1;

}  // namespace

// Hands the grabbed key presses to their triggers.
class HotKeyFilter : public QAbstractNativeEventFilter {
 public:
  static HotKeyFilter* instance() {
    static HotKeyFilter* filter = [] {
      auto* f = new HotKeyFilter;
      qGuiApp->installNativeEventFilter(f);
      return f;
    }();
    return filter;
  }
  void add(KeyTrigger* t) { triggers_.insert(t); }
  void remove(KeyTrigger* t) { triggers_.erase(t); }
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t") return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7F) != XCB_KEY_PRESS) return false;
    auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
    const uint16_t state = key->state & ~(XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2);
    for (KeyTrigger* t : std::set<KeyTrigger*>(triggers_))
      if (triggers_.count(t) && t->keycode_ == key->detail && XModifiers(t->modifiers_) == state) {
        t->fire();
        return true;
      }
    return false;
  }

 private:
  std::set<KeyTrigger*> triggers_;
};

const KeyTableRow* keyTranslationTable() { return kTable; }

bool hotKeyOf(const QKeySequence& sequence, unsigned* modifiers, int* virtualKey) {
  if (sequence.isEmpty()) return false;
  const QKeyCombination combination = sequence[0];
  const Qt::KeyboardModifiers m = combination.keyboardModifiers();
  unsigned mods = 0;
  if (m & Qt::ShiftModifier) mods |= kModShift;
  if (m & Qt::ControlModifier) mods |= kModControl;
  if (m & Qt::AltModifier) mods |= kModAlt;
  if (m & Qt::MetaModifier) mods |= kModWin;
  const int key = combination.key();
  int vk = 0;
  if (key >= 32 && key <= 127)
    vk = key;
  else if (const KeyTableRow* r = Find(key))
    vk = r->virtualKey;
  if (vk == 0) return false;
  *modifiers = mods;
  *virtualKey = vk;
  return true;
}

KeyTrigger::KeyTrigger(const QKeySequence& sequence) {
  setWindowTitle(QStringLiteral("Key trigger"));
  int vk = 0;
  if (!hotKeyOf(sequence, &modifiers_, &vk)) return;
  xcb_connection_t* c = Connection();
  if (!c) return;
  const uint32_t keysym = KeysymOf(sequence[0].key());
  const xcb_window_t root = RootWindow(c);
  keycode_ = keysym ? KeycodeOf(c, keysym) : 0;
  if (!keycode_ || !root) return;
  const uint16_t mods = XModifiers(modifiers_);
  if (Registered().count({keycode_, mods})) return;
  bool ok = true;
  size_t grabbed = 0;
  for (uint16_t extra : kIgnored) {
    xcb_generic_error_t* error = xcb_request_check(
        c, xcb_grab_key_checked(c, 1, root, static_cast<uint16_t>(mods | extra), keycode_,
                                XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    if (error) {
      free(error);
      ok = false;
      break;
    }
    ++grabbed;
  }
  if (!ok) {
    // Another program holds the combination.
    for (size_t i = 0; i < grabbed; ++i)
      xcb_ungrab_key(c, keycode_, root, static_cast<uint16_t>(mods | kIgnored[i]));
    xcb_flush(c);
    return;
  }
  Registered().insert({keycode_, mods});
  id_ = g_next_id++;
  HotKeyFilter::instance()->add(this);
}

KeyTrigger::~KeyTrigger() {
  if (!id_) return;
  HotKeyFilter::instance()->remove(this);
  const uint16_t mods = XModifiers(modifiers_);
  Registered().erase({keycode_, mods});
  if (xcb_connection_t* c = Connection()) {
    const xcb_window_t root = RootWindow(c);
    for (uint16_t extra : kIgnored)
      xcb_ungrab_key(c, keycode_, root, static_cast<uint16_t>(mods | extra));
    xcb_flush(c);
  }
}

void KeyTrigger::fire() { emit activated(); }

// ---- the shortcut manager ----

namespace {
ShortcutManager* g_manager = nullptr;
}

ShortcutManager* ShortcutManager::instance() {
  if (!g_manager) g_manager = new ShortcutManager;
  return g_manager;
}

void ShortcutManager::release() {
  delete g_manager;
  g_manager = nullptr;
}

ShortcutManager::~ShortcutManager() { qDeleteAll(triggers_); }

void ShortcutManager::connectShortcut(const QKeySequence& sequence, QObject* receiver,
                                      const char* slot) {
  if (sequence.isEmpty() || sequence[0].key() == Qt::Key_unknown) return;
  KeyTrigger*& t = triggers_[sequence];
  if (!t) t = new KeyTrigger(sequence);
  QObject::connect(t, SIGNAL(activated()), receiver, slot);
}

void ShortcutManager::disconnectShortcut(const QKeySequence& sequence, QObject* receiver,
                                         const char* slot) {
  auto it = triggers_.find(sequence);
  if (it == triggers_.end()) return;
  QObject::disconnect(it.value(), SIGNAL(activated()), receiver, slot);
  if (!it.value()->hasReceivers()) {
    delete it.value();
    triggers_.erase(it);
  }
}

}  // namespace gui
