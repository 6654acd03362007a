// What a disk holds after a power cut, for the files under one home: each regular file's content
// as of its last sync. At the start every file counts as synced; a sync makes a file's content
// as it then stands durable; a power cut sets every regular file back to its durable content,
// and a file that was never synced becomes empty. Directory entries (creations, renames,
// removals) are taken as they stand: the model is strict on data and lenient on names, so it
// cannot see a rename or a creation lost with the power.
//
// Durable contents are kept on disk, in a shadow directory of the caller's outside the home, one
// file per file identity (device, inode and, where the file system keeps it, birth time), so a
// file renamed after its sync keeps its durable content. Every read is bounded by a size per
// file; nothing follows a link or leaves the home's file system. Safe to share between the
// supervisors of runs that overlap.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "common/unique_fd.hpp"

namespace common {

// One file a power cut set back, by its path under the home.
struct SetBack {
  std::filesystem::path path;
  std::uint64_t size_before = 0;
  std::uint64_t size_after = 0;
};

// A file reached through a descriptor of a traced process, opened anew for reading.
struct OpenedFile {
  common::UniqueFd fd;
};

inline constexpr std::uint64_t default_max_file_bytes = std::uint64_t{256} << 20;

class DurableFiles {
 public:
  // Takes the snapshot: every regular file under `home` is durable as it stands. `shadow` must be
  // an empty directory outside the home, on any file system.
  DurableFiles(const std::filesystem::path& home, const std::filesystem::path& shadow,
               std::uint64_t max_file_bytes = default_max_file_bytes);
  DurableFiles(const DurableFiles&) = delete;
  DurableFiles& operator=(const DurableFiles&) = delete;

  // msync with MS_SYNC of the shared mapping at `address` of process `pid`.
  void sync_mapping(pid_t pid, std::uint64_t address);
  // sync or syncfs: every file under the home.
  void sync_all();
  // The file behind descriptor `fd` of process `pid`, opened anew; nothing when it is no regular
  // file under the home or has no name any more (such a file's sync changes nothing).
  std::optional<OpenedFile> open_descriptor(pid_t pid, int fd);
  // Its content as it stands is durable: for fsync and fdatasync, opened and recorded before the
  // call runs; for a write to an O_SYNC or O_DSYNC descriptor, opened before and recorded after.
  void record(const OpenedFile& file);

  // Sets every regular file under the home back to its durable content; returns those whose
  // content changed. The home's processes must all be dead.
  std::vector<SetBack> power_cut();

  const std::filesystem::path& home() const noexcept { return home_; }

 private:
  void record_locked(int fd, const std::filesystem::path& shown_as);
  void sync_all_locked();

  std::mutex mutex_;
  std::filesystem::path home_;
  std::filesystem::path shadow_;
  dev_t home_device_ = 0;
  std::uint64_t max_file_bytes_;
};

}  // namespace common
