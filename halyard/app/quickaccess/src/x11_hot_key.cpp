#include "halyard/quickaccess/x11_hot_key.h"

#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QGuiApplication>

namespace halyard {

namespace {

constexpr uint32_t kSpaceKeysym = 0x20;

xcb_connection_t* x11Connection() {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return nullptr;
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  return x11 ? x11->connection() : nullptr;
}

// The keycode that types a space in the current keyboard map; 0 when none does.
uint8_t spaceKeycode(xcb_connection_t* connection) {
  const xcb_setup_t* setup = xcb_get_setup(connection);
  const uint8_t first = setup->min_keycode;
  const uint8_t count = setup->max_keycode - setup->min_keycode + 1;
  auto* reply = xcb_get_keyboard_mapping_reply(connection, xcb_get_keyboard_mapping(connection, first, count), nullptr);
  if (!reply) return 0;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
  const int perCode = reply->keysyms_per_keycode;
  uint8_t found = 0;
  for (int code = 0; code < count && !found; ++code) {
    for (int i = 0; i < perCode; ++i) {
      if (syms[code * perCode + i] == kSpaceKeysym) {
        found = static_cast<uint8_t>(first + code);
        break;
      }
    }
  }
  free(reply);
  return found;
}

// Alt alone, and with NumLock (Mod2), CapsLock (Lock) or both.
constexpr uint16_t kVariants[] = {XCB_MOD_MASK_1, XCB_MOD_MASK_1 | XCB_MOD_MASK_2, XCB_MOD_MASK_1 | XCB_MOD_MASK_LOCK,
                                  XCB_MOD_MASK_1 | XCB_MOD_MASK_2 | XCB_MOD_MASK_LOCK};

}  // namespace

std::unique_ptr<X11HotKey> X11HotKey::registerAltSpace(std::function<void()> pressed, int& status) {
  status = -1;
  xcb_connection_t* connection = x11Connection();
  if (!connection) return nullptr;
  const uint8_t keycode = spaceKeycode(connection);
  if (keycode == 0) return nullptr;
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
  for (uint16_t modifiers : kVariants) {
    auto cookie = xcb_grab_key_checked(connection, 1, root, modifiers, keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    if (xcb_generic_error_t* error = xcb_request_check(connection, cookie)) {
      status = error->error_code;
      free(error);
      for (uint16_t undo : kVariants) xcb_ungrab_key(connection, keycode, root, undo);
      xcb_flush(connection);
      return nullptr;
    }
  }
  xcb_flush(connection);
  status = 0;
  std::unique_ptr<X11HotKey> hotKey(new X11HotKey(std::move(pressed), keycode));
  QCoreApplication::instance()->installNativeEventFilter(hotKey.get());
  return hotKey;
}

X11HotKey::~X11HotKey() {
  if (QCoreApplication::instance()) QCoreApplication::instance()->removeNativeEventFilter(this);
}

bool X11HotKey::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
  if (eventType != "xcb_generic_event_t") return false;
  auto* event = static_cast<xcb_generic_event_t*>(message);
  if ((event->response_type & 0x7f) != XCB_KEY_PRESS) return false;
  auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
  if (key->detail != keycode_ || !(key->state & XCB_MOD_MASK_1)) return false;
  // Only schedules the work: the event loop goes on at once.
  QMetaObject::invokeMethod(QCoreApplication::instance(), pressed_, Qt::QueuedConnection);
  return true;
}

}  // namespace halyard
