#pragma once
// A global hot key on X11: Alt+Space grabbed on the root window (also with NumLock and
// CapsLock on, which X counts as modifiers), and a native event filter that hears it. Wayland
// sessions and other platforms have no such grab; registering then reports a failure.

#include <cstdint>
#include <functional>
#include <memory>

#include <QAbstractNativeEventFilter>

namespace halyard {

class X11HotKey final : public QAbstractNativeEventFilter {
 public:
  // The grab, or nothing with the reason's code in `status`: -1 when the platform is not X11
  // or has no Space key, else the X error code (10, BadAccess, when another program holds it).
  static std::unique_ptr<X11HotKey> registerAltSpace(std::function<void()> pressed, int& status);
  ~X11HotKey() override;

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

 private:
  X11HotKey(std::function<void()> pressed, uint8_t keycode) : pressed_(std::move(pressed)), keycode_(keycode) {}
  std::function<void()> pressed_;
  uint8_t keycode_;
};

}  // namespace halyard
