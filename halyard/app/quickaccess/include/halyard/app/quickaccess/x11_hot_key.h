#pragma once
// A global hot key on X11: a key with its modifiers (Alt+Space unless the user chose another)
// grabbed on the root window (also with NumLock and CapsLock on, which X counts as modifiers),
// and a native event filter that hears it. Wayland sessions and other platforms have no such
// grab; registering then reports a failure. Window managers often keep Alt+Space for their
// window menu, so the key is a user default (defaults_keys::quickAccessHotKey).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <QAbstractNativeEventFilter>

namespace halyard {

// A hot key as the user writes it: modifiers and a key joined by "+", case ignored, such as
// "Alt+Space", "Ctrl+Alt+B" or "Super+Space". Modifiers: Ctrl (Control), Alt, Shift, Super
// (Meta, Win); keys: Space, a letter or a digit. "off" (or "none") turns the hot key off.
struct KeyCombination {
  uint16_t modifiers = 0;  // X modifier mask: Shift 1, Control 4, Mod1 (Alt) 8, Mod4 (Super) 64
  uint32_t keysym = 0;     // 0: off
  std::string text;        // as shown to the user: "Alt+Space"

  bool off() const { return keysym == 0; }
  bool operator==(const KeyCombination&) const = default;
};
inline constexpr std::string_view kDefaultHotKey = "Alt+Space";
// Nothing when the text is not a hot key; a combination without modifiers is refused too (it would
// take the key from every program).
std::optional<KeyCombination> parseHotKey(std::string_view text);

class X11HotKey final : public QAbstractNativeEventFilter {
 public:
  // The grab, or nothing with the reason's code in `status`: -1 when the platform is not X11
  // or has no Space key, else the X error code (10, BadAccess, when another program holds it).
  static std::unique_ptr<X11HotKey> registerKey(const KeyCombination& key, std::function<void()> pressed, int& status);
  static std::unique_ptr<X11HotKey> registerAltSpace(std::function<void()> pressed, int& status) {
    return registerKey(*parseHotKey(kDefaultHotKey), std::move(pressed), status);
  }
  ~X11HotKey() override;

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

 private:
  X11HotKey(std::function<void()> pressed, uint8_t keycode, uint16_t modifiers)
      : pressed_(std::move(pressed)), keycode_(keycode), modifiers_(modifiers) {}
  void ungrab();
  std::function<void()> pressed_;
  uint8_t keycode_;
  uint16_t modifiers_;
};

}  // namespace halyard
