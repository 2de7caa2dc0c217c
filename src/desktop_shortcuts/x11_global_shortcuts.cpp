// Passive key grabs on GDK's own X connection, so key events arrive through
// GDK's event loop on the main thread.
#include <array>
#include <map>
#include <string>

#include "capture/display_session.hpp"
#include "desktop_shortcuts/global_shortcuts.hpp"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
// Xlib's macro would replace the result type.
#undef Status

namespace quenvale::desktop_shortcuts {
namespace {

struct KeyCombo {
  KeySym keysym = NoSymbol;
  unsigned int modifiers = 0;
};

// The facility binds only the accelerators the program uses.
std::optional<KeyCombo> parse_accelerator(std::string_view accelerator) {
  if (accelerator == kQuickCaptureAccelerator) return KeyCombo{XK_space, ControlMask | ShiftMask};
  return std::nullopt;
}

// Finds which of the eight modifier bits carries Num Lock, since X does not fix it. If the key
// sits in row 4 of the map, the result is 1 << 4 = 0x10. Without a map or such a key it is 0.
unsigned int num_lock_mask(Display* display) {
  unsigned int mask = 0;
  XModifierKeymap* map = XGetModifierMapping(display);
  if (map == nullptr) return 0;
  const KeyCode num_lock = XKeysymToKeycode(display, XK_Num_Lock);
  // Unused slots in the map hold keycode 0, so a keyboard without Num Lock must skip the search or
  // it would match them.
  for (int modifier = 0; modifier < 8 && num_lock != 0; ++modifier) {
    for (int k = 0; k < map->max_keypermod; ++k) {
      if (map->modifiermap[modifier * map->max_keypermod + k] == num_lock) mask |= (1u << modifier);
    }
  }
  XFreeModifiermap(map);
  return mask;
}

// register_shortcut grabs the key on the root window and stores a Binding; filter then turns raw
// key events into pressed and released calls on its handler. The destructor undoes both.
class X11GlobalShortcuts final : public GlobalShortcutFacility {
 public:
  ~X11GlobalShortcuts() override {
    // GDK holds a raw pointer to this object, and removal needs the same function and data pair
    // that was added.
    if (filter_added_) gdk_window_remove_filter(nullptr, &X11GlobalShortcuts::filter, this);
    GdkDisplay* gdk_display = gdk_display_get_default();
    if (bindings_.empty() || gdk_display == nullptr || !GDK_IS_X11_DISPLAY(gdk_display)) return;
    Display* display = gdk_x11_display_get_xdisplay(gdk_display);
    gdk_x11_display_error_trap_push(gdk_display);
    // The stored mask is used, not a fresh one, so the ungrabs match the grabs even if the
    // modifier map has changed since.
    for (const auto& [accelerator, binding] : bindings_)
      for (unsigned int extra : lock_variants(binding.ignored))
        XUngrabKey(display, binding.keycode, binding.modifiers | extra, DefaultRootWindow(display));
    XSync(display, False);
    gdk_x11_display_error_trap_pop_ignored(gdk_display);
  }

  [[nodiscard]] bool is_registered(std::string_view accelerator) const override {
    return bindings_.contains(std::string(accelerator));
  }

  Status register_shortcut(std::string accelerator, ShortcutHandler handler) override {
    // Checked before the server is touched: X lets a client repeat its own grab, so a duplicate
    // would not fail there.
    if (is_registered(accelerator))
      return support::make_error("global shortcut " + accelerator + " is already registered");
    auto combo = parse_accelerator(accelerator);
    if (!combo) return support::make_error("unsupported global shortcut " + accelerator);
    // Under XWayland the display would still pass the X11 check below, so the session type is
    // tested first.
    if (capture::wayland_session())
      return support::make_error("global shortcuts are not available in a Wayland session");
    GdkDisplay* gdk_display = gdk_display_get_default();
    if (gdk_display == nullptr || !GDK_IS_X11_DISPLAY(gdk_display))
      return support::make_error("global shortcuts need an X11 display");
    Display* display = gdk_x11_display_get_xdisplay(gdk_display);
    const Window root = DefaultRootWindow(display);
    const KeyCode keycode = XKeysymToKeycode(display, combo->keysym);
    if (keycode == 0) return support::make_error("the keyboard has no key for global shortcut " + accelerator);

    Binding binding;
    binding.keycode = keycode;
    binding.modifiers = combo->modifiers;
    binding.ignored = LockMask | num_lock_mask(display);
    binding.handler = std::move(handler);

    // Grab every combination with Caps Lock and Num Lock, or the shortcut does
    // nothing while either is on. X errors arrive asynchronously: sync inside the trap.
    gdk_x11_display_error_trap_push(gdk_display);
    // Control and Shift make 0x05; with Num Lock on 0x10 the four grabs are 0x05, 0x07, 0x15 and
    // 0x17.
    for (unsigned int extra : lock_variants(binding.ignored))
      XGrabKey(display, keycode, binding.modifiers | extra, root, False, GrabModeAsync, GrabModeAsync);
    XSync(display, False);
    const int error = gdk_x11_display_error_trap_pop(gdk_display);
    if (error != 0) {
      // Some of the four grabs may have succeeded, so all are released and a failed registration
      // leaves nothing held.
      gdk_x11_display_error_trap_push(gdk_display);
      for (unsigned int extra : lock_variants(binding.ignored))
        XUngrabKey(display, keycode, binding.modifiers | extra, root);
      XSync(display, False);
      gdk_x11_display_error_trap_pop_ignored(gdk_display);
      if (error == BadAccess)
        return support::make_error("global shortcut " + accelerator + " is already taken by another application");
      return support::make_error("register global shortcut " + accelerator + ": X error " + std::to_string(error));
    }

    // One filter serves every binding, and it goes in only after a first grab has succeeded.
    if (!filter_added_) {
      gdk_window_add_filter(nullptr, &X11GlobalShortcuts::filter, this);
      filter_added_ = true;
    }
    bindings_.emplace(std::move(accelerator), std::move(binding));
    return {};
  }

 private:
  struct Binding {
    KeyCode keycode = 0;
    unsigned int modifiers = 0;
    unsigned int ignored = 0;
    bool down = false;
    ShortcutHandler handler;
  };

  // Splits the ignored mask into Caps Lock and the rest: 0x12 gives 0, 0x02, 0x10 and 0x12.
  // Without Num Lock the list repeats 0 and 0x02, which only repeats the same requests.
  static std::array<unsigned int, 4> lock_variants(unsigned int ignored) {
    const unsigned int num = ignored & ~static_cast<unsigned int>(LockMask);
    return {0u, static_cast<unsigned int>(LockMask), num, num | LockMask};
  }

  // Static because GDK takes a plain function pointer; the object comes back through data. Events
  // that match no binding continue to GDK.
  static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* self = static_cast<X11GlobalShortcuts*>(data);
    auto* event = static_cast<XEvent*>(native);
    if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
    const XKeyEvent& key = event->xkey;
    for (auto& [accelerator, binding] : self->bindings_) {
      if (key.keycode != binding.keycode) continue;
      if (event->type == KeyPress) {
        // 0xff keeps the eight modifier bits and drops pointer buttons and keyboard group. State
        // 0x15 less 0x12 leaves 0x05 and matches; with Alt held as 0x08 it is 0x0d and does not.
        if ((key.state & ~binding.ignored & 0xff) != binding.modifiers) continue;
        binding.down = true;
        binding.handler(accelerator, ShortcutState::pressed);
        return GDK_FILTER_REMOVE;
      }
      // The modifiers may be let go before the key: a release ends whichever press is down.
      if (!binding.down) continue;
      binding.down = false;
      binding.handler(accelerator, ShortcutState::released);
      return GDK_FILTER_REMOVE;
    }
    return GDK_FILTER_CONTINUE;
  }

  // Keyed by accelerator. Map entries stay in place on insertion, so a handler may register
  // another shortcut while filter is iterating.
  std::map<std::string, Binding> bindings_;
  bool filter_added_ = false;
};

}  // namespace

std::unique_ptr<GlobalShortcutFacility> make_x11_global_shortcuts() { return std::make_unique<X11GlobalShortcuts>(); }

}  // namespace quenvale::desktop_shortcuts
