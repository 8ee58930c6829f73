/// How the webview draws on this machine. Composited layers under a software GL driver
/// (llvmpipe, as on a machine without a GPU or under a virtual X server) cost the web process
/// tens of megabytes of buffers and several rasterising threads while drawing no faster than
/// the plain painter, so the shell turns compositing and WebGL off there. Plain file checks,
/// no GL call; called once on the main thread before the first webview.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quelmar::shell {

/// Reads an environment variable (std::getenv in the app; a table in tests).
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

/// True when GL can only be drawn in software: Mesa is told to (LIBGL_ALWAYS_SOFTWARE), or
/// `dev` (normally /dev) holds no GPU render node (dri/renderD*) and no NVIDIA device.
[[nodiscard]] bool gl_is_software(const std::filesystem::path& dev, const EnvLookup& env);

}  // namespace quelmar::shell
