#pragma once
// Which of WebKit's renderers paints the web views.

#include <filesystem>

namespace quenvale::host {

// The variable WebKit reads to leave its GPU-buffer renderer for the plain
// shared-memory one.
inline constexpr const char* kDisableGpuBuffersVariable = "WEBKIT_DISABLE_DMABUF_RENDERER";

// Turns WebKit's GPU-buffer renderer off when `dri_folder` holds no render
// node, unless the environment already chose. Without a GPU that renderer
// paints its layers into shared memory on a compositor thread, and an action
// that repaints the lists took twice as long to show as with the plain
// shared-memory renderer. Must run before GTK and WebKit start (it sets a
// variable of the process). Answers whether it turned the renderer off.
bool choose_web_renderer(const std::filesystem::path& dri_folder = "/dev/dri");

}  // namespace quenvale::host
