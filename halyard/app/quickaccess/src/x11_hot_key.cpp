/*
 * Parses shortcut text into an X modifier mask and keysym, and holds the matching key grab on the
 * root window. registerKey turns the keysym into a keycode, grabs it once for each lock-key state
 * and installs the object as a native event filter. The filter compares key presses with the
 * stored keycode and modifiers and queues the callback on the event loop. The object's lifetime is
 * the grab's lifetime: destroying it removes the filter and releases the key.
 */
#include "common/trim.h"
#include "halyard/app/quickaccess/x11_hot_key.h"

#include <xcb/xcb.h>

#include <cctype>
#include <iterator>

#include <QCoreApplication>
#include <QGuiApplication>

namespace halyard {

namespace {

constexpr uint32_t kSpaceKeysym = 0x20;

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

xcb_connection_t* x11Connection() {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return nullptr;
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  return x11 ? x11->connection() : nullptr;
}

// The keycode that types `keysym` in the current keyboard map; 0 when none does.
uint8_t keycodeFor(xcb_connection_t* connection, uint32_t keysym) {
  const xcb_setup_t* setup = xcb_get_setup(connection);
  const uint8_t first = setup->min_keycode;
  const uint8_t count = setup->max_keycode - setup->min_keycode + 1;
  auto* reply = xcb_get_keyboard_mapping_reply(connection, xcb_get_keyboard_mapping(connection, first, count), nullptr);
  if (!reply) return 0;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
  const int perCode = reply->keysyms_per_keycode;
  uint8_t found = 0;
  // The reply is a flat table with perCode keysyms for each keycode, starting at the lowest
  // keycode. With first 8, a match in row 57 gives keycode 65. The lowest matching keycode wins.
  for (int code = 0; code < count && !found; ++code) {
    for (int i = 0; i < perCode; ++i) {
      if (syms[code * perCode + i] == keysym) {
        found = static_cast<uint8_t>(first + code);
        break;
      }
    }
  }
  // xcb replies are allocated with malloc and belong to the caller.
  free(reply);
  return found;
}

// The modifiers alone, and with NumLock (Mod2), CapsLock (Lock) or both.
constexpr uint16_t kLockVariants[] = {0, XCB_MOD_MASK_2, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2 | XCB_MOD_MASK_LOCK};

}  // namespace

std::optional<KeyCombination> parseHotKey(std::string_view text) {
  const std::string whole = lower(common::trim(text));
  if (whole == "off" || whole == "none") return KeyCombination{0, 0, "off"};
  struct Modifier {
    std::string_view name;
    uint16_t mask;
    std::string_view shown;
  };
  static constexpr Modifier kModifiers[] = {
      {"ctrl", XCB_MOD_MASK_CONTROL, "Ctrl"}, {"control", XCB_MOD_MASK_CONTROL, "Ctrl"},
      {"alt", XCB_MOD_MASK_1, "Alt"},         {"shift", XCB_MOD_MASK_SHIFT, "Shift"},
      {"super", XCB_MOD_MASK_4, "Super"},     {"meta", XCB_MOD_MASK_4, "Super"},
      {"win", XCB_MOD_MASK_4, "Super"},
  };
  // Fixes the order in which modifiers are shown, whatever order they were typed in:
  // "Shift+Meta+7" becomes "Shift+Super+7".
  static constexpr Modifier kOrder[] = {{"", XCB_MOD_MASK_CONTROL, "Ctrl"}, {"", XCB_MOD_MASK_1, "Alt"},
                                        {"", XCB_MOD_MASK_SHIFT, "Shift"}, {"", XCB_MOD_MASK_4, "Super"}};
  KeyCombination combo;
  std::string_view rest = whole;
  std::string shownKey;
  // Each part before a "+" must be a modifier and the last part must be the key. "ctrl + alt + b"
  // gives 4, then 4 | 8 = 12, then keysym 'b'. "Alt+" leaves an empty last part and is refused.
  for (;;) {
    const size_t plus = rest.find('+');
    const std::string_view part = common::trim(rest.substr(0, plus));
    if (plus == std::string_view::npos) {
      if (part == "space") {
        combo.keysym = kSpaceKeysym;
        shownKey = "Space";
      } else if (part.size() == 1 && std::isalnum(static_cast<unsigned char>(part[0]))) {
        combo.keysym = static_cast<unsigned char>(part[0]);  // Latin-1 keysyms of lower-case letters and digits
        shownKey = std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(part[0]))));
      } else {
        return std::nullopt;
      }
      break;
    }
    bool known = false;
    for (const Modifier& modifier : kModifiers) {
      if (part == modifier.name) {
        // OR makes a repeated modifier harmless: "alt+alt+b" is the same as "alt+b".
        combo.modifiers |= modifier.mask;
        known = true;
      }
    }
    if (!known) return std::nullopt;
    rest = rest.substr(plus + 1);
  }
  if (combo.modifiers == 0) return std::nullopt;
  for (const Modifier& modifier : kOrder) {
    if (combo.modifiers & modifier.mask) combo.text += std::string(modifier.shown) + "+";
  }
  combo.text += shownKey;
  return combo;
}

std::unique_ptr<X11HotKey> X11HotKey::registerKey(const KeyCombination& key, std::function<void()> pressed, int& status) {
  // Set before the early returns, so each of them reports -1; only a refused grab replaces it with
  // an X error code.
  status = -1;
  if (key.off()) return nullptr;
  xcb_connection_t* connection = x11Connection();
  if (!connection) return nullptr;
  const uint8_t keycode = keycodeFor(connection, key.keysym);
  if (keycode == 0) return nullptr;
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
  uint16_t grabs[std::size(kLockVariants)];
  // X matches a grab against the exact modifier state, so each lock combination needs its own. For
  // Alt (8) the masks are 8, 24, 10 and 26.
  for (size_t i = 0; i < std::size(kLockVariants); ++i) grabs[i] = static_cast<uint16_t>(key.modifiers | kLockVariants[i]);
  for (uint16_t modifiers : grabs) {
    auto cookie = xcb_grab_key_checked(connection, 1, root, modifiers, keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    // Waits for the server's answer, so a conflict is known here and not later as an asynchronous
    // error.
    if (xcb_generic_error_t* error = xcb_request_check(connection, cookie)) {
      status = error->error_code;
      free(error);
      // A failure can come after some variants were granted. All four are released, since
      // ungrabbing one that is not held does nothing.
      for (uint16_t undo : grabs) xcb_ungrab_key(connection, keycode, root, undo);
      xcb_flush(connection);
      return nullptr;
    }
  }
  xcb_flush(connection);
  status = 0;
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<X11HotKey> hotKey(new X11HotKey(std::move(pressed), keycode, key.modifiers));
  QCoreApplication::instance()->installNativeEventFilter(hotKey.get());
  return hotKey;
}

X11HotKey::~X11HotKey() {
  if (QCoreApplication::instance()) QCoreApplication::instance()->removeNativeEventFilter(this);
  ungrab();
}

void X11HotKey::ungrab() {
  // The grab goes with the key, so a probe or a replaced key leaves nothing held.
  xcb_connection_t* connection = x11Connection();
  if (!connection) return;
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
  // Must cover the same masks that registerKey grabbed, or a variant would stay held.
  for (uint16_t locks : kLockVariants) xcb_ungrab_key(connection, keycode_, root, static_cast<uint16_t>(modifiers_ | locks));
  xcb_flush(connection);
}

bool X11HotKey::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
  if (eventType != "xcb_generic_event_t") return false;
  auto* event = static_cast<xcb_generic_event_t*>(message);
  // The top bit only marks events sent by another client; masking it leaves the event type.
  if ((event->response_type & 0x7f) != XCB_KEY_PRESS) return false;
  auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
  constexpr uint16_t kLocks = XCB_MOD_MASK_2 | XCB_MOD_MASK_LOCK;
  // Lock bits are dropped, and 0xff cuts off the mouse-button bits above the modifiers. Alt with
  // NumLock arrives as 24 and is reduced to 8, which matches Alt+Space; Alt+Shift gives 9 and
  // passes through.
  if (key->detail != keycode_ || (key->state & ~kLocks & 0xff) != modifiers_) return false;
  // Only schedules the work: the event loop goes on at once.
  QMetaObject::invokeMethod(QCoreApplication::instance(), pressed_, Qt::QueuedConnection);
  return true;
}

}  // namespace halyard
