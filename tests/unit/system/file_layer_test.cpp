// The platform's file layer as the firmware's system code uses it: the current directory and relative
// paths, the namespace root, host links refused, mount devices, the NAND partition erase and block
// usage, the power-cut point and what a cut leaves of the flash's files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/bootloader.h"
#include "platform/io.h"
#include "platform/nand.h"
#include "support/temp_dir.h"
#include "system_support.h"

namespace {

namespace fs = std::filesystem;
namespace nand = platform::nand;
using torvex_test::ReadHostFile;
using torvex_test::WriteHostFile;

// Adds nothing to the BoardRootTest base, so each test starts from the board root and helpers that
// base provides and sets up its own mounts.
class FileLayerTest : public torvex_test::BoardRootTest {};

// Returns the platform's current directory, or "?" when getcwd fails, so a failure shows up as a
// mismatched string in EXPECT_EQ instead of building a std::string from a null pointer.
std::string Cwd() {
  char buf[256];
  return platform::getcwd(buf, sizeof buf) != nullptr ? buf : "?";
}

TEST_F(FileLayerTest, RelativePathsStartAtTheCurrentDirectory) {
  MountBoth();
  fs::create_directories(Yaffs("user"));
  WriteHostFile(Yaffs("settings/s.xml"), "s");
  EXPECT_EQ(Cwd(), "/");
  // The doubled and trailing slashes are accepted and dropped, so the stored directory reads
  // "/yaffs/user".
  ASSERT_EQ(platform::chdir("/yaffs//user/"), 0);
  EXPECT_EQ(Cwd(), "/yaffs/user");

  // The relative name resolves against /yaffs/user, so the bytes land in the host file under the
  // flash folder's user directory.
  const int fd = platform::open("a.txt", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  platform::write(fd, "abc", 3);
  platform::close(fd);
  EXPECT_EQ(ReadHostFile(Yaffs("user/a.txt")), "abc");

  struct stat st {};
  // The ".." climbs from user into /yaffs, so a relative lookup can leave the current directory as
  // well as go below it.
  EXPECT_EQ(platform::stat("../settings/s.xml", &st), 0);
  EXPECT_EQ(platform::stat(".", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_EQ(platform::chdir(".."), 0);
  EXPECT_EQ(Cwd(), "/yaffs");
  ASSERT_EQ(platform::chdir(".."), 0);
  EXPECT_EQ(Cwd(), "/");
  EXPECT_EQ(platform::stat(".", &st), 0);  // the namespace root is a directory
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // At the root, chdir("..") fails with -1 and the current directory stays "/".
  EXPECT_EQ(platform::chdir(".."), -1);  // nothing above "/"
  EXPECT_EQ(Cwd(), "/");

  struct Case {
    const char* path;
    int error;
  };
  // A regular file used as a directory gives ENOTDIR, a missing name or a path under no mount
  // gives ENOENT, a device node gives ENOTDIR, and the empty path gives ENOENT.
  const Case refused[] = {{"/yaffs/user/a.txt", ENOTDIR},
                          {"/yaffs/none", ENOENT},
                          {"/elsewhere", ENOENT},
                          {"/dev/null", ENOTDIR},
                          {"", ENOENT}};
  // devfs is mounted so that "/dev/null" exists and is refused as not a directory instead of as
  // missing; "/dev" itself is accepted afterwards.
  ASSERT_EQ(platform::mount("", "/dev", "devfs"), 0);
  for (const Case& c : refused) {
    SCOPED_TRACE(c.path);
    // errno is cleared before each call so a value left by an earlier row cannot match.
    errno = 0;
    EXPECT_EQ(platform::chdir(c.path), -1);
    EXPECT_EQ(errno, c.error);
    // A refused chdir leaves the current directory where it was.
    EXPECT_EQ(Cwd(), "/");
  }
  EXPECT_EQ(platform::chdir("/dev"), 0);

  // "/dev" plus its terminator needs 5 bytes, one more than this buffer holds, so getcwd returns
  // null and sets ERANGE.
  char tiny[4];
  EXPECT_EQ(platform::getcwd(tiny, sizeof tiny), nullptr);
  EXPECT_EQ(errno, ERANGE);
  // The namespace root passes stat as a directory, but open on "/" still fails.
  EXPECT_EQ(platform::open("/", O_RDONLY), -1);
}

TEST_F(FileLayerTest, HostLinksBelowAMountAreRefused) {
  MountBoth();
  // The link targets lie in a temporary host directory outside the board root, so any call that
  // reaches them has gone through a link.
  const torvex_test::TempDir outside_dir("outside");
  const fs::path& outside = outside_dir.path();
  WriteHostFile(outside / "secret", "secret");
  fs::create_directories(Yaffs("user"));
  fs::create_directory_symlink(outside, Yaffs("user/dir-link"));
  fs::create_symlink(outside / "secret", Yaffs("user/file-link"));

  struct Case {
    const char* what;
    std::function<bool()> call;  // true when the call failed
  };
  struct stat st {};
  const Case cases[] = {
      {"open through a folder link", [] { return platform::open("/yaffs/user/dir-link/secret", O_RDONLY) < 0; }},
      {"open a file link", [] { return platform::open("/yaffs/user/file-link", O_WRONLY | O_TRUNC) < 0; }},
      {"fopen", [] { return platform::fopen("/yaffs/user/dir-link/secret", "r") == nullptr; }},
      {"stat", [&] { return platform::stat("/yaffs/user/file-link", &st) != 0; }},
      {"opendir", [] { return platform::opendir("/yaffs/user/dir-link") == nullptr; }},
      {"chdir", [] { return platform::chdir("/yaffs/user/dir-link") != 0; }},
      {"create inside", [] { return platform::open("/yaffs/user/dir-link/new", O_WRONLY | O_CREAT, 0644) < 0; }},
      {"mkdir inside", [] { return platform::mkdir("/yaffs/user/dir-link/new-dir", 0755) != 0; }},
      {"unlink through", [] { return platform::unlink("/yaffs/user/dir-link/secret") != 0; }},
      {"rename onto", [] { return platform::rename("/yaffs/user/x", "/yaffs/user/dir-link/secret") != 0; }},
  };
  // "rename onto" needs a source that exists, so its failure can come only from the link in the
  // destination.
  WriteHostFile(Yaffs("user/x"), "x");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    errno = 0;
    EXPECT_TRUE(c.call());
    // Every refusal reports ELOOP, whatever the call.
    EXPECT_EQ(errno, ELOOP);
  }
  // The outside file keeps its text and no new entry appears beside it, so neither the O_TRUNC
  // open nor the create, mkdir, unlink or rename reached the host.
  EXPECT_EQ(ReadHostFile(outside / "secret"), "secret");
  EXPECT_FALSE(fs::exists(outside / "new"));
  EXPECT_FALSE(fs::exists(outside / "new-dir"));
}

// Unlike a link below a mount, a mount folder that is itself a link is followed: the romfs folder
// is replaced by a link before mounting, and a file behind it opens.
TEST_F(FileLayerTest, AMountFolderThatIsALinkIsTheBoardsOwnChoice) {
  const torvex_test::TempDir romfs("romfs");
  WriteHostFile(romfs.path() / "help.dat", "help");
  // The existing folder is removed first because create_directory_symlink fails when the name is
  // already taken.
  fs::remove(root_ / "romfs");
  fs::create_directory_symlink(romfs.path(), root_ / "romfs");
  MountBoth();
  FILE* f = platform::fopen("/romfs/help.dat", "r");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
}

TEST_F(FileLayerTest, MountDevices) {
  char image[32];
  // The romfs device is the image address printed with %p; "other" points 8 bytes past it and must
  // be refused.
  std::snprintf(image, sizeof image, "%p", reinterpret_cast<void*>(platform::bootloader::RomfsImageAddress()));
  char other[32];
  std::snprintf(other, sizeof other, "%p", reinterpret_cast<void*>(platform::bootloader::RomfsImageAddress() + 8));

  struct Case {
    const char* device;
    const char* dir;
    const char* fstype;
    bool with_nand;
    int error;  // 0: mounts
  };
  // romfs accepts the image address or an empty device; any other address or name gives ENODEV,
  // and a wrong fstype gives EINVAL. With NAND, only "onboard/0" mounts, and another partition,
  // chip name or trailing character gives ENODEV. Without a chip, any device mounts.
  const Case cases[] = {
      {image, "/romfs", "romfs", false, 0},
      {"", "/romfs", "romfs", false, 0},
      {other, "/romfs", "romfs", false, ENODEV},
      {"romfs-image", "/romfs", "romfs", false, ENODEV},
      {image, "/romfs", "yaffs", false, EINVAL},
      {"onboard/0", "/yaffs", "yaffs", true, 0},
      {"onboard/1", "/yaffs", "yaffs", true, ENODEV},
      {"other/0", "/yaffs", "yaffs", true, ENODEV},
      {"onboard/0x", "/yaffs", "yaffs", true, ENODEV},
      {"anything", "/yaffs", "yaffs", false, 0},  // no NAND chip on this board
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.device) + " " + c.dir);
    // Nand() installs a simulated chip and nand_.reset() removes it, so each row picks its board
    // state before mounting.
    if (c.with_nand) {
      Nand();
    } else {
      nand_.reset();
    }
    errno = 0;
    const int rc = platform::mount(c.device, c.dir, c.fstype);
    if (c.error == 0) {
      EXPECT_EQ(rc, 0);
      // Each successful mount is undone so the next row mounts the same folder afresh.
      EXPECT_EQ(platform::umount(c.dir), 0);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(errno, c.error);
      // A failed mount leaves nothing mounted at the folder.
      EXPECT_FALSE(platform::IsMounted(c.dir));
    }
  }
}

TEST_F(FileLayerTest, NandEraseRules) {
  // The geometry is page size, pages per block and blocks, as the block-usage test bears out (2048
  // × 64 = 128 KiB). "onboard" has partitions of blocks 0–3 and 4–7; "spare" has one partition of
  // blocks 0–7.
  sim::NandFlash board("onboard", sim::NandFlash::Geometry{512, 4, 8}, {{0, 3}, {4, 7}});
  sim::NandFlash other("spare", sim::NandFlash::Geometry{512, 4, 8}, {{0, 7}});
  board.Register();
  other.Register();
  // Block 2 is marked bad and the erase of block 3 is made to fail.
  board.MarkBad(2);
  board.FailErases(3);
  // keep.xml in the flash folder shows whether an erase has wiped the flash file system.
  WriteHostFile(Yaffs("settings/keep.xml"), "keep");

  nand::Device* dev = nand::Lookup("onboard");
  ASSERT_EQ(dev, &board);
  EXPECT_EQ(nand::Lookup("nothing"), nullptr);
  nand::Partition p{};
  ASSERT_EQ(nand::GetPartition(dev, 1, &p), 0);
  EXPECT_EQ(p.first_block, 4u);
  EXPECT_EQ(p.last_block, 7u);
  // The chip has only two partitions, so index 2 gives -ENOENT.
  EXPECT_EQ(nand::GetPartition(dev, 2, &p), -ENOENT);
  // Partition 0 has four blocks, and bad block 2 leaves 3 good.
  EXPECT_EQ(nand::GoodBlocks(dev, 0), 3u);

  struct Case {
    nand::Device* device;
    unsigned partition;
    std::uint32_t block;
    int result;
    bool flash_lost;
  };
  // Order matters: only the last row wipes the flash, so keep.xml must survive every row before
  // it.
  const Case cases[] = {
      {dev, 0, 5, -EINVAL, false},                            // outside the partition
      {dev, 0, 2, -EIO, false},                               // bad block
      {dev, 0, 3, -EIO, false},                               // the erase fails
      {dev, 1, 4, 0, false},                                  // another partition
      {&other, 0, 0, 0, false},                               // another chip
      {nullptr, 0, 0, -EINVAL, false}, {dev, 0, 0, 0, true},  // the flash file system's partition
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    EXPECT_EQ(nand::EraseBlock(c.device, c.partition, c.block), c.result);
    EXPECT_EQ(fs::exists(Yaffs("settings/keep.xml")), !c.flash_lost);
  }
  // Only the successful erases are counted: blocks 0 and 4 once each, while the bad block and the
  // failing one stay at zero.
  EXPECT_EQ(board.EraseCount(0), 1u);
  EXPECT_EQ(board.EraseCount(2), 0u);
  EXPECT_EQ(board.EraseCount(3), 0u);
  EXPECT_EQ(board.EraseCount(4), 1u);
  EXPECT_TRUE(fs::is_directory(Yaffs()));  // the folder stays, empty
}

TEST_F(FileLayerTest, BlockUsageOfEachFileSystem) {
  MountBoth();
  ASSERT_EQ(platform::mount("", "/dev", "devfs"), 0);
  WriteHostFile(Romfs("a"), std::string(3000, 'a'));  // header + 3 blocks of 1 KiB
  platform::BlockUsage usage{};
  ASSERT_EQ(platform::GetBlockUsage("/romfs", &usage), 0);
  EXPECT_EQ(usage.block_size, 1024u);
  EXPECT_EQ(usage.total_blocks, 4u);
  EXPECT_EQ(usage.free_blocks, 0u);
  errno = 0;
  // devfs has no block usage and gives ENOTSUP; yaffs with no NAND chip gives ENODEV.
  EXPECT_EQ(platform::GetBlockUsage("/dev", &usage), -1);
  EXPECT_EQ(errno, ENOTSUP);
  EXPECT_EQ(platform::GetBlockUsage("/yaffs", &usage), -1);
  EXPECT_EQ(errno, ENODEV);
  // 2048-byte pages × 64 pages = 131072 bytes = 128 KiB per block, 512 blocks, all free on an
  // empty flash.
  Nand(sim::NandFlash::Geometry{2048, 64, 512});
  // The trailing slash names the same mount.
  ASSERT_EQ(platform::GetBlockUsage("/yaffs/", &usage), 0);
  EXPECT_EQ(usage.block_size, 128u * 1024);
  EXPECT_EQ(usage.total_blocks, 512u);
  EXPECT_EQ(usage.free_blocks, 512u);
  // Links are counted as entries, never followed.
  fs::create_directory_symlink("/usr", Yaffs("link"));
  ASSERT_EQ(platform::GetBlockUsage("/yaffs", &usage), 0);
  // The one link takes one whole block, 512 − 1 = 511, however much its target /usr holds.
  EXPECT_EQ(usage.free_blocks, 511u);
}

TEST_F(FileLayerTest, RemoveTakesFilesAndEmptyDirectories) {
  MountBoth();
  WriteHostFile(Yaffs("f"), "f");
  fs::create_directories(Yaffs("d"));
  // remove takes a file and an empty directory alike; removing the file a second time gives
  // ENOENT.
  EXPECT_EQ(platform::remove("/yaffs/f"), 0);
  EXPECT_EQ(platform::remove("/yaffs/d"), 0);
  EXPECT_EQ(platform::remove("/yaffs/f"), -1);
  EXPECT_EQ(errno, ENOENT);
  WriteHostFile(Romfs("r"), "r");
  // romfs is read-only, so removal gives EROFS and the host file stays.
  EXPECT_EQ(platform::remove("/romfs/r"), -1);
  EXPECT_EQ(errno, EROFS);
  EXPECT_TRUE(fs::exists(Romfs("r")));
}

TEST_F(FileLayerTest, AMountFolderIsNeverRemovedOrReplaced) {
  MountBoth();
  fs::create_directories(Yaffs("d"));
  // Each spelling resolves to the mount folder itself, including "/yaffs/d/..", which climbs back
  // from a subdirectory.
  for (const char* path : {"/yaffs", "/yaffs/", "/yaffs//", "/yaffs/d/.."}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(platform::remove(path), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(platform::rmdir(path), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(platform::unlink(path), -1);
    EXPECT_EQ(errno, EBUSY);
    // The mount folder is refused as a rename destination too, which leaves d in place for the
    // next spelling.
    EXPECT_EQ(platform::rename("/yaffs/d", path), -1);
    EXPECT_EQ(errno, EBUSY);
  }
  // The host removes d, so the flash folder is empty for the last check.
  fs::remove(Yaffs("d"));
  EXPECT_EQ(platform::remove("/yaffs//"), -1);  // even an empty flash keeps its folder
  EXPECT_TRUE(fs::is_directory(Yaffs()));
  // Entries below the mount can still be made and renamed.
  EXPECT_EQ(platform::mkdir("/yaffs/user", 0777), 0);
  EXPECT_EQ(platform::rename("/yaffs/user", "/yaffs/u2"), 0);  // entries below are renamed as before
}

// The power-cut point fires once, at its byte or its rename, on the path it names (a trailing '*' for
// every path that begins with the rest); a cut that returns lets the call go on.
TEST_F(FileLayerTest, APowerCutPointFiresOnceAtItsByteOrItsRename) {
  MountBoth();
  fs::create_directories(Yaffs("user"));
  struct Case {
    const char* point;
    const char* where;  // what the cut says
    std::size_t bytes;  // of the temporary file when the power goes (before the rename)
    bool renamed;       // the destination is there when the power goes
  };
  // "bytes:N" fires once N bytes have been written to the named file, and the trailing '*' matches
  // the "~tmp0" name. At 7 the cut falls at the end of the second write; at 5 it falls inside it,
  // and the file then holds 5 bytes. "rename" fires before the rename and "renamed" after it.
  const Case cases[] = {
      {"bytes:0:/yaffs/user/a.txt~tmp0", "after 0 bytes written to /yaffs/user/a.txt~tmp0", 0, false},
      {"bytes:5:/yaffs/user/a.txt*", "after 5 bytes written to /yaffs/user/a.txt~tmp0", 5, false},
      {"bytes:7:/yaffs/user/a.txt*", "after 7 bytes written to /yaffs/user/a.txt~tmp0", 7, false},
      {"rename:/yaffs/user/a.txt*", "before renaming /yaffs/user/a.txt~tmp0", 7, false},
      {"renamed:/yaffs/user/a.txt~tmp0", "after renaming /yaffs/user/a.txt~tmp0", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    // The destination is removed so that "renamed" reflects only this row's rename.
    fs::remove(Yaffs("user/a.txt"));
    platform::PowerCutPoint point;
    std::string error;
    ASSERT_TRUE(platform::ParsePowerCutPoint(c.point, point, error)) << error;
    std::vector<std::string> cuts;
    std::size_t bytes = 0;
    bool renamed = false;
    // The callback records each message and samples the temporary file's size and whether the
    // destination exists at that moment. Renamed rows skip the size check because the temporary
    // name is gone by then.
    platform::ArmPowerCut(point, [&](const std::string& where) {
      cuts.push_back(where);
      std::error_code ec;
      bytes = static_cast<std::size_t>(fs::file_size(Yaffs("user/a.txt~tmp0"), ec));
      renamed = fs::exists(Yaffs("user/a.txt"));
    });
    // Another file of the folder is not watched.
    const int other = platform::open("/yaffs/user/b.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(platform::write(other, "1234567", 7), 7);
    platform::close(other);
    EXPECT_TRUE(cuts.empty());
    // A save: written in two parts, then renamed over the file.
    const int fd = platform::open("/yaffs/user/a.txt~tmp0", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(platform::write(fd, "abc", 3), 3);
    EXPECT_EQ(platform::write(fd, "defg", 4), 4);
    platform::close(fd);
    EXPECT_EQ(platform::rename("/yaffs/user/a.txt~tmp0", "/yaffs/user/a.txt"), 0);
    // Exactly one cut per row, although the save performs two writes and a rename.
    ASSERT_EQ(cuts.size(), 1u);
    EXPECT_EQ(cuts[0], c.where);
    EXPECT_EQ(renamed, c.renamed);
    if (!c.renamed) {
      EXPECT_EQ(bytes, c.bytes);
    }
    EXPECT_EQ(ReadHostFile(Yaffs("user/a.txt")), "abcdefg") << "the calls went on after the cut";
  }
  platform::PowerCutPoint point;
  std::string error;
  // Refused in turn: a count that is not a number, a missing path, a relative path, an empty path
  // and an unknown kind; each sets an error message.
  for (const char* refused : {"bytes:x:/yaffs/a", "bytes:5", "bytes:5:yaffs/a", "rename:", "cut:/yaffs/a"}) {
    EXPECT_FALSE(platform::ParsePowerCutPoint(refused, point, error)) << refused;
    EXPECT_FALSE(error.empty());
  }
}

// What a power cut leaves of the flash's files: each gets back what it held at its last sync (or when
// it was opened for writing), under the name it has at the cut; names made, renamed or removed stay.
TEST_F(FileLayerTest, APowerCutLosesWhatWasWrittenAndNotSynced) {
  MountBoth();
  // Writes `text` through a descriptor opened with `flags`, synced after `synced` of its bytes (all:
  // never synced past them), and closed.
  auto write = [](const char* path, int flags, const std::string& text, std::size_t synced) {
    // O_WRONLY is always added; `flags` only adds truncation, appending or creation.
    const int fd = platform::open(path, O_WRONLY | flags, 0644);
    ASSERT_GE(fd, 0) << path;
    // The first `synced` bytes are written and synced; with 0, no fsync runs, so only the state at
    // open counts.
    EXPECT_EQ(platform::write(fd, text.data(), synced), static_cast<ssize_t>(synced));
    if (synced > 0) {
      EXPECT_EQ(platform::fsync(fd), 0);
    }
    const std::string rest = text.substr(synced);
    EXPECT_EQ(platform::write(fd, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
    EXPECT_EQ(platform::close(fd), 0);
  };
  const char* a = "/yaffs/user/a.txt";
  const char* temporary = "/yaffs/user/a.txt~tmp0";
  struct Case {
    const char* name;
    std::function<void()> steps;   // run on a.txt holding "old"
    std::optional<std::string> a;  // a.txt after the cut (nothing: absent)
    std::optional<std::string> temporary;
  };
  // "new text" synced after 3 bytes comes back as "new"; "+more" synced after all 5 bytes gives
  // "old+more"; "OL" never synced falls back to "old" as at open. With O_TRUNC, the state at open
  // is empty.
  const Case cases[] = {
      {"rewritten, not synced", [&] { write(a, O_TRUNC, "new", 0); }, "", std::nullopt},
      {"rewritten and synced", [&] { write(a, O_TRUNC, "new", 3); }, "new", std::nullopt},
      {"written on after its sync", [&] { write(a, O_TRUNC, "new text", 3); }, "new", std::nullopt},
      {"overwritten in place, not synced", [&] { write(a, 0, "OL", 0); }, "old", std::nullopt},
      {"appended, not synced", [&] { write(a, O_APPEND, "+more", 0); }, "old", std::nullopt},
      {"appended and synced", [&] { write(a, O_APPEND, "+more", 5); }, "old+more", std::nullopt},
      {"through a stream, flushed, not synced",
       [&] {
         // fflush hands the bytes to the file layer, but with no fsync the truncating "w" open is
         // all that remains, so a.txt comes back empty.
         std::FILE* f = platform::fopen(a, "w");
         ASSERT_NE(f, nullptr);
         std::fputs("new", f);
         EXPECT_EQ(std::fflush(f), 0);
         std::fclose(f);
       },
       "", std::nullopt},
      {"a save renamed before its sync",
       [&] {
         // O_EXCL needs the temporary name to be absent, which the loop ensures before each row.
         write(temporary, O_CREAT | O_EXCL, "new", 0);
         EXPECT_EQ(platform::rename(temporary, a), 0);
       },
       "", std::nullopt},
      {"a save synced, then renamed",
       [&] {
         write(temporary, O_CREAT | O_EXCL, "new", 3);
         EXPECT_EQ(platform::rename(temporary, a), 0);
       },
       "new", std::nullopt},
      {"a save cut before its sync", [&] { write(temporary, O_CREAT | O_EXCL, "new", 0); }, "old", ""},
      {"rewritten, not synced, removed",
       [&] {
         write(a, O_TRUNC, "new", 0);
         EXPECT_EQ(platform::unlink(a), 0);
       },
       std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from a.txt holding "old" and no temporary file.
    fs::remove(Yaffs("user/a.txt~tmp0"));
    WriteHostFile(Yaffs("user/a.txt"), "old");
    platform::PowerCutPoint point;
    std::string error;
    // The point names a path no step renames, so the cut callback never runs; the loss comes from
    // LoseUnsyncedWrites alone.
    ASSERT_TRUE(platform::ParsePowerCutPoint("rename:/yaffs/none", point, error)) << error;
    platform::ArmPowerCut(point, [](const std::string&) {});
    c.steps();
    platform::LoseUnsyncedWrites();
    // Both names are checked, and nullopt requires the file to be absent.
    for (const auto& [path, expected] : {std::pair{"user/a.txt", c.a}, std::pair{"user/a.txt~tmp0", c.temporary}}) {
      SCOPED_TRACE(path);
      EXPECT_EQ(fs::exists(Yaffs(path)), expected.has_value());
      if (expected) {
        EXPECT_EQ(ReadHostFile(Yaffs(path)), *expected);
      }
    }
  }
}

}  // namespace
