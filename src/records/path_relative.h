// The interpreter-free steps of the frame path: relativising and showing bytes as text.
#pragma once

#include <string>
#include <string_view>

namespace orvo {

// `path` relative to `dir` when `dir` is a leading run of its components,
// compared whole ("/srv/app" does not contain "/srv/app2/x.py"): the rest of
// `path` without a leading "/". Otherwise `path` unchanged. Both are expected
// canonical (as realpath gives them); the result is a view into `path`.
std::string_view relative_to(std::string_view path, std::string_view dir) noexcept;

// Appends `bytes` as UTF-8, each maximal invalid sequence shown as U+FFFD.
void append_utf8_lossy(std::string& out, std::string_view bytes);

}  // namespace orvo
