// Names of the temporary files that writes go through: a file is written beside its destination
// under a temporary name and renamed over it once complete. A power cut can leave one behind; the
// name tells it from every file a user may store, so that mounting the flash removes it and the flash
// catalogue never lists it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace Torvex {

inline constexpr std::string_view kTemporaryMark = "~tmp";

// A write tries the numbers 0 to kTemporaryFileNumbers - 1 until it finds a name nobody uses.
inline constexpr unsigned kTemporaryFileNumbers = 100;

// The most characters a temporary name adds to its destination's: the mark and the widest number.
inline constexpr std::size_t kLongestTemporarySuffix = [] {
  std::size_t digits = 1;
  for (unsigned n = kTemporaryFileNumbers - 1; n >= 10; n /= 10) ++digits;
  return kTemporaryMark.size() + digits;
}();

// `path` followed by the temporary mark and `n`.
inline std::string TemporaryFileName(const std::string& path, unsigned n) {
  return path + std::string(kTemporaryMark) + std::to_string(n);
}

// True when `name` ends with the temporary mark and a number.
inline bool IsTemporaryFileName(std::string_view name) {
  std::size_t digits = 0;
  while (digits < name.size() && name[name.size() - 1 - digits] >= '0' && name[name.size() - 1 - digits] <= '9') {
    ++digits;
  }
  if (digits == 0) return false;
  name.remove_suffix(digits);
  return name.size() > kTemporaryMark.size() && name.substr(name.size() - kTemporaryMark.size()) == kTemporaryMark;
}

}  // namespace Torvex
