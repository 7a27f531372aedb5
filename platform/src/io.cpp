// The file calls inside the board's namespace, devices as descriptors (see platform/io.h).
#include "platform/io.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "io_internal.h"
#include "platform/devtab.h"
#include "platform/nand.h"

namespace platform {

using namespace io_internal;

namespace {

bool WantsWrite(int flags) { return (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC | O_APPEND)) != 0; }

bool PathOnFlash(const char* path) {
  Resolved r;
  const int saved = errno;
  const bool on = Resolve(path, r) && OnFlash(r);
  errno = saved;
  return on;
}

// The flash's bus for one access when `on_flash` holds.
struct MaybeFlashAccess {
  explicit MaybeFlashAccess(bool on_flash) {
    if (on_flash) access.emplace();
  }
  std::optional<nand::FlashAccess> access;
};

// Streams on the flash: their reads, writes and seeks go through the descriptor calls, which hold the
// bus for each access.
ssize_t StreamRead(void* cookie, char* buf, size_t size) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(cookie));
  return platform::read(fd, buf, size);
}
ssize_t StreamWrite(void* cookie, const char* buf, size_t size) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(cookie));
  const ssize_t n = platform::write(fd, buf, size);
  return n < 0 ? 0 : n;  // a stream's write reports an error as 0 bytes written
}
int StreamSeek(void* cookie, off64_t* offset, int whence) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(cookie));
  const off_t at = platform::lseek(fd, static_cast<off_t>(*offset), whence);
  if (at < 0) return -1;
  *offset = at;
  return 0;
}
// The descriptor under each open flash stream, for fileno(); a stream forgets it when it closes.
std::mutex g_stream_lock;
std::unordered_map<FILE*, int> g_stream_descriptors;

int StreamClose(void* cookie) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(cookie));
  {
    std::lock_guard<std::mutex> g(g_stream_lock);
    for (auto it = g_stream_descriptors.begin(); it != g_stream_descriptors.end(); ++it) {
      if (it->second == fd) {
        g_stream_descriptors.erase(it);
        break;
      }
    }
  }
  return platform::close(fd);
}

// The armed power-cut point, and for a point on bytes written the descriptors it watches.
struct PowerCut {
  struct Watched {
    std::string path;
    std::uint64_t written = 0;
  };
  std::mutex lock;
  std::optional<PowerCutPoint> point;
  std::function<void(const std::string&)> cut;
  std::unordered_map<int, Watched> watched;
};
PowerCut& Cut() {
  static PowerCut* c = new PowerCut;  // never destroyed: file calls may come from at-exit handlers
  return *c;
}
std::atomic<bool> g_cut_armed{false};  // spares the file calls the lock while nothing is armed

bool CutMatches(const PowerCutPoint& point, const std::string& path) {
  const std::string& p = point.path;
  if (!p.empty() && p.back() == '*') return path.compare(0, p.size() - 1, p, 0, p.size() - 1) == 0;
  return path == p;
}

// Takes the point's action, once; `c.lock` held by the caller, who runs the returned action after
// giving it back.
std::function<void(const std::string&)> FireLocked(PowerCut& c) {
  c.point.reset();
  c.watched.clear();
  g_cut_armed.store(false);
  return std::move(c.cut);
}

void CutAtRename(PowerCutPoint::Kind kind, const char* from) {
  if (!g_cut_armed.load()) return;
  Resolved r;
  const int saved = errno;
  const bool resolved = Resolve(from, r);
  errno = saved;
  std::function<void(const std::string&)> cut;
  {
    PowerCut& c = Cut();
    std::lock_guard<std::mutex> g(c.lock);
    if (!resolved || !c.point || c.point->kind != kind || !CutMatches(*c.point, r.canonical)) return;
    cut = FireLocked(c);
  }
  if (cut) cut((kind == PowerCutPoint::Kind::kBeforeRename ? "before renaming " : "after renaming ") + r.canonical);
}

// The descriptor just opened on `path` is watched when the point counts the bytes written to it.
void WatchIfCut(int fd, const std::string& path) {
  if (!g_cut_armed.load()) return;
  PowerCut& c = Cut();
  std::lock_guard<std::mutex> g(c.lock);
  if (c.point && c.point->kind == PowerCutPoint::Kind::kBytesWritten && CutMatches(*c.point, path)) {
    c.watched[fd] = PowerCut::Watched{path, 0};
  }
}

void ForgetIfCut(int fd) {
  if (!g_cut_armed.load()) return;
  PowerCut& c = Cut();
  std::lock_guard<std::mutex> g(c.lock);
  c.watched.erase(fd);
}

// Writes through `fd`, taking the point's action once the watched file has its bytes; -1 with errno
// as write(2).
ssize_t WriteWithCut(int fd, const void* buf, size_t len) {
  std::size_t allowed = len;
  std::string path;  // set when the power goes after `allowed` bytes
  std::uint64_t total = 0;
  if (g_cut_armed.load()) {
    PowerCut& c = Cut();
    std::lock_guard<std::mutex> g(c.lock);
    const auto it = c.watched.find(fd);
    if (c.point && it != c.watched.end()) {
      const std::uint64_t left = c.point->bytes - it->second.written;
      if (left <= len) {
        allowed = static_cast<std::size_t>(left);
        path = it->second.path;
        total = c.point->bytes;
      }
      it->second.written += allowed;
    }
  }
  const bool on_flash = IsFlashFile(fd);
  if (path.empty()) {
    MaybeFlashAccess access(on_flash);
    return ::write(fd, buf, len);
  }
  ssize_t n = 0;
  if (allowed > 0) {
    MaybeFlashAccess access(on_flash);
    n = ::write(fd, buf, allowed);
  }
  if (n < 0 || static_cast<std::size_t>(n) < allowed) return n;
  std::function<void(const std::string&)> cut;
  {
    PowerCut& c = Cut();
    std::lock_guard<std::mutex> g(c.lock);
    if (c.point) cut = FireLocked(c);
  }
  if (cut) cut("after " + std::to_string(total) + " bytes written to " + path);
  // A cut that returns (tests of this layer) lets the write go on.
  if (len == allowed) return n;
  MaybeFlashAccess access(on_flash);
  const ssize_t rest = ::write(fd, static_cast<const char*>(buf) + allowed, len - allowed);
  return rest < 0 ? n : n + rest;
}

// What the flash holds of the files written while a power-cut point is armed (see ArmPowerCut): for
// each file, keyed by its host identity, a descriptor of the layer's own on it (it reaches the file
// whatever its name becomes, and writes at the offsets it is given, whatever the writer's flags) and
// the content of its last sync, or as it was opened. Open, fsync and the loss change it while they
// hold the flash's bus (taken before the lock), so a cut never falls between a sync and its note.
struct Durable {
  int handle = -1;
  std::string content;
};
struct DurableFiles {
  std::mutex lock;
  std::map<std::pair<dev_t, ino_t>, Durable> files;
};
DurableFiles& Kept() {
  static DurableFiles* d = new DurableFiles;  // never destroyed, as Cut()
  return *d;
}
std::atomic<bool> g_keeping{false};  // spares the file calls the lock while no point was armed

bool ReadWhole(int handle, std::string& out) {
  out.clear();
  char buf[8192];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(handle, buf, sizeof buf, at);
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
}

bool WriteWhole(int handle, const std::string& content) {
  for (std::size_t at = 0; at < content.size();) {
    const ssize_t n = ::pwrite(handle, content.data() + at, content.size() - at, static_cast<off_t>(at));
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return ::ftruncate(handle, static_cast<off_t>(content.size())) == 0;
}

bool Identity(int fd, std::pair<dev_t, ino_t>& key) {
  struct ::stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  key = {st.st_dev, st.st_ino};
  return true;
}

void CloseKeptLocked(DurableFiles& d) {
  for (auto& [key, file] : d.files) ::close(file.handle);
  d.files.clear();
}

// Runs `work` on the kept files and the host identity of `fd` under their lock, while a power-cut
// point is armed; errno is left as it was.
template <typename Work>
void WithKeptFiles(int fd, Work work) {
  if (!g_keeping.load()) return;
  const int saved = errno;
  std::pair<dev_t, ino_t> key;
  if (Identity(fd, key)) {
    DurableFiles& d = Kept();
    std::lock_guard<std::mutex> g(d.lock);
    work(d, key);
  }
  errno = saved;
}

// `fd` was just opened for writing on the flash: its content now is what the flash holds of it until
// it is synced (a file already kept keeps what its last sync left). Files removed since they were
// kept are let go: no name reaches them any more.
void KeepWhatTheFlashHolds(int fd) {
  WithKeptFiles(fd, [fd](DurableFiles& d, const std::pair<dev_t, ino_t>& key) {
    for (auto it = d.files.begin(); it != d.files.end();) {
      struct ::stat st {};
      if (::fstat(it->second.handle, &st) == 0 && st.st_nlink == 0) {
        ::close(it->second.handle);
        it = d.files.erase(it);
      } else {
        ++it;
      }
    }
    if (d.files.count(key) != 0) return;
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    Durable file;
    file.handle = ::open(self.c_str(), O_RDWR | O_CLOEXEC);
    if (file.handle >= 0 && ReadWhole(file.handle, file.content)) {
      d.files.emplace(key, std::move(file));
    } else if (file.handle >= 0) {
      ::close(file.handle);
    }
  });
}

// `fd` was synced: its content now is on the flash.
void NoteSynced(int fd) {
  WithKeptFiles(fd, [](DurableFiles& d, const std::pair<dev_t, ino_t>& key) {
    const auto it = d.files.find(key);
    if (it != d.files.end()) ReadWhole(it->second.handle, it->second.content);
  });
}

// fopen's mode as open flags.
bool ModeFlags(const char* mode, int& flags) {
  const bool plus = std::strchr(mode, '+') != nullptr;
  switch (mode[0]) {
    case 'r': flags = plus ? O_RDWR : O_RDONLY; return true;
    case 'w': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC; return true;
    case 'a': flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; return true;
    default: return false;
  }
}

}  // namespace

int open(const char* path, int flags, mode_t mode) {
  Resolved r;
  if (!Resolve(path, r)) return -1;
  if (IsDevfs(r)) {
    cyg_io_handle_t h = 0;
    const std::string name = "/dev" + r.rest;
    const Cyg_ErrNo err = cyg_io_lookup(name.c_str(), &h);
    if (err != 0) {
      errno = -err;
      return -1;
    }
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return -1;
    AddDevice(fd, h);
    return fd;
  }
  if (WantsWrite(flags) && r.mount->read_only) {
    errno = EROFS;
    return -1;
  }
  auto host = HostOf(r);
  if (!host) return -1;
  if (!OnFlash(r)) return ::open(host->c_str(), flags | O_CLOEXEC, mode);
  int fd = -1;
  {
    nand::FlashAccess access;
    fd = ::open(host->c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0 && WantsWrite(flags)) KeepWhatTheFlashHolds(fd);
  }
  if (fd >= 0) AddFlashFile(fd);
  if (fd >= 0) WatchIfCut(fd, r.canonical);
  return fd;
}

int close(int fd) {
  RemoveDevice(fd);
  RemoveFlashFile(fd);
  ForgetIfCut(fd);
  return ::close(fd);
}

ssize_t read(int fd, void* buf, size_t len) {
  if (cyg_io_handle_t h = DeviceOf(fd)) {
    cyg_uint32 n = static_cast<cyg_uint32>(len);
    const Cyg_ErrNo err = cyg_io_read(h, buf, &n);
    if (err < 0) {
      errno = -err;
      return -1;
    }
    return n;
  }
  MaybeFlashAccess access(IsFlashFile(fd));
  return ::read(fd, buf, len);
}

ssize_t write(int fd, const void* buf, size_t len) {
  if (cyg_io_handle_t h = DeviceOf(fd)) {
    cyg_uint32 n = static_cast<cyg_uint32>(len);
    const Cyg_ErrNo err = cyg_io_write(h, buf, &n);
    if (err < 0) {
      errno = -err;
      return -1;
    }
    return n;
  }
  return WriteWithCut(fd, buf, len);
}

off_t lseek(int fd, off_t offset, int whence) {
  if (DeviceOf(fd) != 0) {
    errno = ESPIPE;
    return -1;
  }
  return ::lseek(fd, offset, whence);
}

// Writes reach the flash's backing folder at once; the flash's size is enforced when the writer
// syncs, which every writer of the firmware does before it renames its temporary file over the old
// one: a file that does not fit fails as on a full flash, and the old file stays. What a power cut
// would leave of a file is what its last sync saw (LoseUnsyncedWrites).
int fsync(int fd) {
  if (DeviceOf(fd) != 0) return 0;
  if (io_internal::FlashOverfull(fd)) {
    errno = ENOSPC;
    return -1;
  }
  const bool on_flash = IsFlashFile(fd);
  MaybeFlashAccess access(on_flash);
  const int rc = ::fsync(fd);
  if (rc == 0 && on_flash) NoteSynced(fd);
  return rc;
}

int fstat(int fd, struct stat* st) { return ::fstat(fd, st); }

int stat(const char* path, struct stat* st) {
  if (IsNamespaceRoot(path)) {
    std::memset(st, 0, sizeof(*st));
    st->st_mode = S_IFDIR | 0755;
    return 0;
  }
  Resolved r;
  if (!Resolve(path, r)) return -1;
  if (IsDevfs(r)) {
    const std::string name = "/dev" + r.rest;
    if (r.rest.empty() || platform::devtab::Find(name.c_str()) == nullptr) {
      if (!r.rest.empty()) {
        errno = ENOENT;
        return -1;
      }
    }
    std::memset(st, 0, sizeof(*st));
    st->st_mode = r.rest.empty() ? (S_IFDIR | 0755) : (S_IFCHR | 0666);
    return 0;
  }
  auto host = HostOf(r);
  return host ? ::stat(host->c_str(), st) : -1;
}

namespace {

// The host path of an entry that is to be removed or replaced. A mount's own folder is refused
// (EBUSY): removing it would take the whole file system away ("/yaffs//" is a path below "/yaffs/").
std::optional<std::string> EntryHostPath(const char* path) {
  Resolved r;
  if (Resolve(path, r) && !IsDevfs(r) && r.rest.empty()) {
    errno = EBUSY;
    return std::nullopt;
  }
  return HostPath(path, true);
}

}  // namespace

int unlink(const char* path) {
  auto host = EntryHostPath(path);
  if (!host) return -1;
  MaybeFlashAccess access(PathOnFlash(path));
  return ::unlink(host->c_str());
}

int rename(const char* from, const char* to) {
  auto a = EntryHostPath(from);
  if (!a) return -1;
  auto b = EntryHostPath(to);
  if (!b) return -1;
  CutAtRename(PowerCutPoint::Kind::kBeforeRename, from);
  int rc = 0;
  {
    MaybeFlashAccess access(PathOnFlash(from) || PathOnFlash(to));
    rc = ::rename(a->c_str(), b->c_str());
  }
  if (rc == 0) CutAtRename(PowerCutPoint::Kind::kAfterRename, from);
  return rc;
}

int mkdir(const char* path, mode_t mode) {
  auto host = HostPath(path, true);
  if (!host) return -1;
  MaybeFlashAccess access(PathOnFlash(path));
  return ::mkdir(host->c_str(), mode);
}

int rmdir(const char* path) {
  auto host = EntryHostPath(path);
  if (!host) return -1;
  MaybeFlashAccess access(PathOnFlash(path));
  return ::rmdir(host->c_str());
}

int remove(const char* path) {
  auto host = EntryHostPath(path);
  if (!host) return -1;
  MaybeFlashAccess access(PathOnFlash(path));
  return std::remove(host->c_str());
}

DIR* opendir(const char* path) {
  auto host = HostPath(path, false);
  return host ? ::opendir(host->c_str()) : nullptr;
}

struct dirent* readdir(DIR* dir) {
  return ::readdir(dir);
}

int closedir(DIR* dir) { return ::closedir(dir); }

FILE* fopen(const char* path, const char* mode) {
  if (mode == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  const bool writing = std::strpbrk(mode, "wa+") != nullptr;
  auto host = HostPath(path, writing);
  if (!host) return nullptr;
  if (!PathOnFlash(path)) return std::fopen(host->c_str(), mode);
  // On the flash: a stream over a descriptor of ours, so that each of its accesses holds the bus.
  int flags = 0;
  if (!ModeFlags(mode, flags)) {
    errno = EINVAL;
    return nullptr;
  }
  const int fd = platform::open(path, flags, 0644);
  if (fd < 0) return nullptr;
  const cookie_io_functions_t io = {StreamRead, StreamWrite, StreamSeek, StreamClose};
  FILE* f = ::fopencookie(reinterpret_cast<void*>(static_cast<intptr_t>(fd)), mode, io);
  if (f == nullptr) {
    platform::close(fd);
    return nullptr;
  }
  std::lock_guard<std::mutex> g(g_stream_lock);
  g_stream_descriptors[f] = fd;
  return f;
}

int fileno(FILE* stream) {
  {
    std::lock_guard<std::mutex> g(g_stream_lock);
    const auto it = g_stream_descriptors.find(stream);
    if (it != g_stream_descriptors.end()) return it->second;
  }
  return ::fileno(stream);
}

unsigned long DeviceHandle(int fd) { return DeviceOf(fd); }

bool ParsePowerCutPoint(const std::string& text, PowerCutPoint& out, std::string& error) {
  PowerCutPoint p;
  std::string path;
  if (text.rfind("bytes:", 0) == 0) {
    const std::size_t colon = text.find(':', 6);
    const std::string count = text.substr(6, colon == std::string::npos ? std::string::npos : colon - 6);
    if (colon == std::string::npos || count.empty() || count.size() > 12 ||
        count.find_first_not_of("0123456789") != std::string::npos) {
      error = "bytes:N:PATH takes a decimal byte count";
      return false;
    }
    p.kind = PowerCutPoint::Kind::kBytesWritten;
    p.bytes = std::stoull(count);
    path = text.substr(colon + 1);
  } else if (text.rfind("rename:", 0) == 0) {
    p.kind = PowerCutPoint::Kind::kBeforeRename;
    path = text.substr(7);
  } else if (text.rfind("renamed:", 0) == 0) {
    p.kind = PowerCutPoint::Kind::kAfterRename;
    path = text.substr(8);
  } else {
    error = "a power-cut point is bytes:N:PATH, rename:PATH or renamed:PATH";
    return false;
  }
  if (path.empty() || path[0] != '/') {
    error = "the power-cut point's path is an absolute firmware path (/yaffs/...)";
    return false;
  }
  p.path = path;
  out = p;
  return true;
}

void ArmPowerCut(const PowerCutPoint& point, std::function<void(const std::string& where)> cut) {
  {
    DurableFiles& d = Kept();
    std::lock_guard<std::mutex> g(d.lock);
    CloseKeptLocked(d);
    g_keeping.store(true);
  }
  PowerCut& c = Cut();
  std::lock_guard<std::mutex> g(c.lock);
  c.point = point;
  c.cut = std::move(cut);
  c.watched.clear();
  g_cut_armed.store(true);
}

void LoseUnsyncedWrites() {
  const int saved = errno;
  nand::FlashAccess access;  // before the kept files' lock, as open and fsync take them
  DurableFiles& d = Kept();
  std::lock_guard<std::mutex> g(d.lock);
  g_keeping.store(false);
  for (auto& [key, file] : d.files) {
    std::string now;
    if (ReadWhole(file.handle, now) && now != file.content) WriteWhole(file.handle, file.content);
  }
  CloseKeptLocked(d);
  errno = saved;
}

}  // namespace platform
