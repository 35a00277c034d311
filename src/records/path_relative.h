// The interpreter-free steps of the frame path: joining and relativising names, showing bytes as text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvo {

// `path` relative to `dir` when `dir` is a leading run of its components,
// compared whole ("/srv/app" does not contain "/srv/app2/x.py"): the rest of
// `path` without a leading "/". Otherwise `path` unchanged. Both are expected
// canonical (as realpath gives them); the result is a view into `path`.
std::string_view relative_to(std::string_view path, std::string_view dir) noexcept;

// Whether `dir` is a leading run of the components of `path` (`path` is
// `dir`, or lies under it), both absolute or both relative.
bool is_within(std::string_view path, std::string_view dir) noexcept;

// `path` made absolute on `base` (an absolute directory) when relative, with
// empty and "." components dropped and each ".." taking off the component
// before it (none above the root): realpath's result for a path whose
// components are no symbolic links. Written to `out` with a NUL after it;
// false, `out` unspecified, when that needs more than `capacity` bytes.
bool join_lexically(std::string_view base, std::string_view path, char* out, std::size_t capacity) noexcept;

// Appends `bytes` as UTF-8, each maximal invalid sequence shown as U+FFFD.
void append_utf8_lossy(std::string& out, std::string_view bytes);

}  // namespace orvo
