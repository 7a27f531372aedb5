// Host-given paths and settings file names through the rules of the mass-memory commands: whatever
// the bytes, a path is either refused or comes out canonical (absolute, no empty, "." or ".."
// component, no NUL, no trailing "/"), its canonical form is a fixed point, and a readable path lies
// below /yaffs/ or /romfs/; a name a host may give a new file (settings name or user file path) is
// plain, fits a directory entry with its temporary suffix, holds nothing the catalogue would read as
// structure and is no temporary file's name. The input is the raw text of the path parameter, NUL
// bytes included.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/TemporaryFiles.h"
#include "host/HostMassMemoryPaths.h"
#include "system/TorvexFileUtilities.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

void CheckCanonical(const std::string& path) {
  Require(!path.empty() && path.front() == '/' && path.back() != '/');
  Require(path.find('\0') == std::string::npos);
  std::size_t at = 1;
  while (at <= path.size()) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view component = std::string_view(path).substr(at, end - at);
    Require(!component.empty() && component != "." && component != "..");
    at = end + 1;
  }
}

// A name a host may give a new file: plain, short enough that its temporary names fit a directory
// entry, nothing the catalogue would read as structure, and never the name of a temporary file (which
// a write goes through and the next start removes).
void CheckNewName(const std::string& name) {
  Require(!name.empty() && name != "." && name != ".." && name.size() <= Torvex::kMaxWritableNameBytes);
  Require(name.size() + Torvex::kLongestTemporarySuffix <= Torvex::kFileSystemNameBytes);
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    Require(byte >= 0x20 && byte != 0x7F && std::string_view("/,;\"'").find(c) == std::string_view::npos);
  }
  Require(!Torvex::IsTemporaryFileName(name));
  for (unsigned n = 0; n < Torvex::kTemporaryFileNumbers; n += 9) {
    Require(!Torvex::IsNewFileName(Torvex::TemporaryFileName(name, n)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  std::string path;
  if (Torvex::CanonicalMassMemoryPath(raw, &path)) {
    CheckCanonical(path);
    std::string again;
    Require(Torvex::CanonicalMassMemoryPath(path, &again) && again == path);
    if (Torvex::MassMemoryPathIsReadable(path)) Require(path.rfind("/yaffs/", 0) == 0 || path.rfind("/romfs/", 0) == 0);
    if (Torvex::MassMemoryPathIsBelow(path, "/yaffs/user/")) Require(path.size() > 12);
    if (Torvex::IsNewUserFilePath(path)) {
      Require(path.rfind("/yaffs/user/", 0) == 0);
      CheckNewName(path.substr(path.rfind('/') + 1));
    }
  } else {
    Require(path.empty());
  }
  if (Torvex::IsNewFileName(raw)) CheckNewName(raw);
  return 0;
}
