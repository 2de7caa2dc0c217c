#pragma once
// Texts too large for a script message answer or an event argument. WebKit
// carries those as script values, and values of megabytes made in this
// process have ended the program or the page's process, or reached the page
// as nothing at all. A parcel waits here instead, under a random handle, until
// the one page it is meant for fetches it from the app scheme as plain bytes.
//
// Not thread-safe: the desktop host keeps its store on the main thread.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace quenvale::host {

// Texts of this size and more travel as parcels.
inline constexpr std::size_t kParcelBytes = 64 * 1024;

// Address prefix of a parcel on the app scheme; the handle follows.
inline constexpr std::string_view kParcelPath = "/.host/parcel/";

class ParcelStore {
 public:
  // A page that stops fetching (it went away mid-load) leaves at most this many behind.
  static constexpr std::size_t kMaxPerOwner = 64;

  // Keeps `text` for the page of the window `owner`; answers its handle.
  std::string put(std::string owner, std::shared_ptr<const std::string> text);
  // The text, once, and only to its owner; null for anything else.
  std::shared_ptr<const std::string> take(std::string_view handle, std::string_view owner);
  // Forgets every parcel of `owner` (its page loads anew or its window goes).
  void drop_owner(std::string_view owner);

 private:
  struct Parcel {
    std::string owner;
    std::shared_ptr<const std::string> text;
    std::uint64_t order = 0;
  };
  std::map<std::string, Parcel, std::less<>> parcels_;
  std::uint64_t next_order_ = 0;
};

}  // namespace quenvale::host
