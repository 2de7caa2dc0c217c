/*
 * Reads images and copied files from the clipboard. read_clipboard_image blocks its caller: on the
 * main thread inside GTK's own wait, on another thread by posting request_clipboard_image to the
 * main loop and waiting for a future. request_clipboard_files tries the entries of
 * kClipboardFileTargets in order until one yields a path. Both asynchronous requests box their
 * callback on the heap, and GTK's single reply takes the box back into a unique_ptr, which frees
 * it.
 */
#include "host/gtk/host_impl.hpp"

#include "host/uri.hpp"

namespace quenvale::host {

ClipboardImage GtkHost::Impl::rgba_from_pixbuf(GdkPixbuf* pixbuf) {
  ClipboardImage image;
  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  image.width = static_cast<std::uint32_t>(width);
  image.height = static_cast<std::uint32_t>(height);
  image.rgba.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  std::size_t o = 0;
  for (int y = 0; y < height; ++y) {
    // Rows can be padded, so each starts at a multiple of the stride: an RGB row of 3 pixels holds
    // 9 bytes but may take 12, and reading straight on would shift every later row. The output has
    // no padding; 3 by 2 pixels give 24 bytes.
    const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < width; ++x) {
      const guchar* p = row + static_cast<std::ptrdiff_t>(x) * channels;
      image.rgba[o++] = p[0];
      image.rgba[o++] = p[1];
      image.rgba[o++] = p[2];
      // A picture without an alpha channel becomes fully opaque.
      image.rgba[o++] = channels == 4 ? p[3] : 255;
    }
  }
  return image;
}

// Main thread; `done` runs on the main thread.
void GtkHost::Impl::request_clipboard_image(std::function<void(Result<ClipboardImage>)> done) {
  auto* boxed = new std::function<void(Result<ClipboardImage>)>(std::move(done));
  gtk_clipboard_request_image(
      gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
      [](GtkClipboard*, GdkPixbuf* pixbuf, gpointer data) {
        std::unique_ptr<std::function<void(Result<ClipboardImage>)>> cb(
            static_cast<std::function<void(Result<ClipboardImage>)>*>(data));
        // rgba_from_pixbuf reads one byte per channel, so other sample depths are turned away
        // here.
        if (pixbuf == nullptr || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) {
          (*cb)(support::make_error(std::string(kClipboardEmpty)));
        } else {
          (*cb)(rgba_from_pixbuf(pixbuf));
        }
      },
      boxed);
}

void GtkHost::Impl::request_clipboard_files(FilesDone done, std::size_t target) {
  // Past the last target the search ends with an empty list, so `done` is called even when the
  // clipboard holds no files.
  if (target >= kClipboardFileTargets.size()) {
    done({});
    return;
  }
  struct Request {
    FilesDone done;
    std::size_t target;
  };
  gtk_clipboard_request_contents(
      gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), gdk_atom_intern_static_string(kClipboardFileTargets[target]),
      [](GtkClipboard*, GtkSelectionData* selection, gpointer data) {
        std::unique_ptr<Request> request(static_cast<Request*>(data));
        const guchar* bytes = selection != nullptr ? gtk_selection_data_get_data(selection) : nullptr;
        const gint length = selection != nullptr ? gtk_selection_data_get_length(selection) : -1;
        std::vector<std::filesystem::path> paths;
        if (bytes != nullptr && length > 0) {
          // The GNOME form's first line ("copy" or "cut") is no address and is skipped.
          paths = paths_from_uri_list(
              std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)));
        }
        if (!paths.empty()) {
          request->done(std::move(paths));
        } else {
          // An absent, empty or pathless form moves on to the next target; `done` travels along
          // and has not been called yet.
          request_clipboard_files(std::move(request->done), request->target + 1);
        }
      },
      new Request{std::move(done), target});
}

Result<ClipboardImage> GtkHost::read_clipboard_image() {
  if (impl_->on_main()) {
    // Posting and waiting on a future here would block the very loop that has to answer. This call
    // turns the loop while it waits, so other main-loop work can run before it returns.
    GdkPixbuf* pixbuf = gtk_clipboard_wait_for_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    if (pixbuf == nullptr) return support::make_error(std::string(kClipboardEmpty));
    ClipboardImage image = Impl::rgba_from_pixbuf(pixbuf);
    // The waiting call hands over a reference, unlike the callback form above, where GTK keeps the
    // picture.
    g_object_unref(pixbuf);
    return image;
  }
  auto promise = std::make_shared<std::promise<Result<ClipboardImage>>>();
  auto future = promise->get_future();
  Impl::post([promise] {
    Impl::request_clipboard_image([promise](Result<ClipboardImage> image) { promise->set_value(std::move(image)); });
  });
  // Work posted to a loop that has ended never runs, so the wait wakes every 100 ms to look at
  // `stopped`. The promise is shared, so a reply after an early return still finds it alive.
  while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (impl_->stopped.load()) return support::make_error("the event loop has stopped");
  }
  return future.get();
}

}  // namespace quenvale::host
