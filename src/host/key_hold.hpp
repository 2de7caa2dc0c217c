#pragma once
// Keys typed into a window before its page can take them. A window created
// hidden (quick capture) is shown by a shortcut and typed into at once, while
// its view may not yet have the focus or its page its text box: from then
// until the page says it takes keys, they wait here, and go to the page in
// the order typed once it does. After that nothing is held, until the page
// loads again. Main thread only.

#include <deque>
#include <utility>
#include <vector>

namespace quenvale::host {

template <class Event>
class KeyHold {
 public:
  // `armed`: whether this window holds keys at all.
  explicit KeyHold(bool armed) : armed_(armed) {}

  // Whether `event` is held; the caller then keeps it from the view.
  bool hold(Event&& event) {
    if (!armed_ || taken_) return false;
    held_.push_back(std::move(event));
    return true;
  }

  // The page takes keys: answers the held ones, oldest first, which the
  // caller hands to the view before any later key. A page that says so while
  // its window is hidden takes none yet: keys come only once it is shown.
  std::vector<Event> page_ready(bool window_visible) {
    if (!armed_ || taken_ || !window_visible) return {};
    taken_ = true;
    std::vector<Event> out;
    out.reserve(held_.size());
    while (!held_.empty()) {
      out.push_back(std::move(held_.front()));
      held_.pop_front();
    }
    return out;
  }

  // A new page: keys wait for it again; those still held stay first in line.
  void page_loading() { taken_ = false; }

  [[nodiscard]] bool armed() const { return armed_; }
  [[nodiscard]] std::size_t held() const { return held_.size(); }

 private:
  bool armed_;
  bool taken_ = false;
  std::deque<Event> held_;
};

}  // namespace quenvale::host
