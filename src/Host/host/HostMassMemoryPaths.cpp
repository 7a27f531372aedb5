/*
 * Pure path checks for the mass-memory commands: a raw host path is folded into one canonical
 * absolute form, and only that form is tested against directory prefixes and new-name rules.
 */
#include "host/HostMassMemoryPaths.h"

#include <algorithm>
#include <vector>

#include "core/TemporaryFiles.h"
#include "system/TorvexFileUtilities.h"

namespace Torvex {

bool CanonicalMassMemoryPath(std::string_view raw, std::string* out) {
  if (raw.empty() || raw.front() != '/' || raw.find('\0') != std::string_view::npos) return false;
  std::vector<std::string_view> components;
  std::size_t at = 0;
  while (at < raw.size()) {
    while (at < raw.size() && raw[at] == '/') ++at;
    // The last component has no slash after it, so find gives npos and min clamps the end to the
    // string's size.
    const std::size_t end = std::min(raw.find('/', at), raw.size());
    const std::string_view component = raw.substr(at, end - at);
    at = end;
    if (component.empty() || component == ".") continue;
    // A ".." is refused rather than resolved, so no later prefix check can be escaped upward.
    if (component == "..") return false;
    components.push_back(component);
  }
  // "/" or "/./" leaves no component and is refused.
  if (components.empty()) return false;
  std::string canonical;
  for (const std::string_view component : components) {
    canonical += '/';
    canonical += component;
  }
  *out = std::move(canonical);
  return true;
}

bool MassMemoryPathIsBelow(const std::string& path, std::string_view prefix) {
  // The strict size test keeps the prefix directory itself out: "/yaffs/" is not below "/yaffs/".
  return path.size() > prefix.size() && std::string_view(path).substr(0, prefix.size()) == prefix;
}

bool MassMemoryPathIsReadable(const std::string& path) {
  return MassMemoryPathIsBelow(path, "/yaffs/") || MassMemoryPathIsBelow(path, "/romfs/");
}

bool IsNewFileName(std::string_view name) {
  const auto reserved = [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F || c == '/' || c == ',' || c == ';' || c == '"' || c == '\'';
  };
  return !name.empty() && name != "." && name != ".." && name.size() <= kMaxWritableNameBytes &&
         std::none_of(name.begin(), name.end(), reserved) && !IsTemporaryFileName(name);
}

bool IsNewUserFilePath(const std::string& path) {
  constexpr std::string_view kUserFolder = "/yaffs/user/";
  if (!MassMemoryPathIsBelow(path, kUserFolder)) return false;
  std::string_view rest = std::string_view(path).substr(kUserFolder.size());
  for (;;) {
    const std::size_t slash = rest.find('/');
    // Every folder and the final name are checked alike; substr with npos takes the last component
    // whole.
    if (!IsNewFileName(rest.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace Torvex
