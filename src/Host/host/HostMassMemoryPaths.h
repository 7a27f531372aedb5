// The path rules of the mass-memory commands: every path a host names is brought to one canonical
// form inside the firmware's own namespace before any prefix is checked or any file is touched, so a
// prefix check ("/yaffs/user/...") cannot be walked around with "..", "//" or ".", and a path never
// reaches the device table.
//
// Pure functions; the parser thread calls them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace Torvex {

// The canonical form of `raw`: absolute, repeated "/" folded, "." components dropped, no trailing
// "/". Refused (false, *out untouched) when `raw` is empty, relative, holds a NUL byte or a ".."
// component, or names "/" itself.
bool CanonicalMassMemoryPath(std::string_view raw, std::string* out);

// True when the canonical `path` lies below the directory `prefix` (given with its trailing "/", for
// example "/yaffs/user/"), at any depth; the directory itself is not below it.
bool MassMemoryPathIsBelow(const std::string& path, std::string_view prefix);

// True when a file at the canonical `path` may be read by a host: below /yaffs/ or /romfs/.
bool MassMemoryPathIsReadable(const std::string& path);

// True when `name` may name a new file (a settings file, or a user file and the folders above it):
// not empty, not "." or "..", no "/", at most kMaxWritableNameBytes long (system/
// TorvexFileUtilities.h), without a character that changes how the catalogue reads (below) and not
// named like a temporary file.
//
// The catalogue lists paths unquoted between its "," separators, so a line feed, a carriage return
// or any other control character (NUL included) would split its line, a "," would make items of its
// own, a ";" would end the query's reply early and a quote would open a string that swallows the
// items after it: such names could forge the list a client reads.
bool IsNewFileName(std::string_view name);

// True when the canonical `path` may name a new user file: below /yaffs/user/, every component below
// it a new file name.
bool IsNewUserFilePath(const std::string& path);

// The largest file a host may write and read back, one reply's worth: larger data are refused
// before they are written, larger files before they are read.
inline constexpr std::size_t kMaxMassMemoryFileBytes = 999999;

}  // namespace Torvex
