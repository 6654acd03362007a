/*
 * Exercises the whole-file read and write helpers and the naming of file types. The read and write
 * tests build their files in a scratch directory, and read_error turns a thrown exception into
 * text so that refusals and successes fit one table of expected strings. The file type test
 * touches no files: it feeds mode values straight to the classifier and passes the resulting type
 * to both naming functions.
 */
#include "common/file_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string_view>
#include <system_error>

#include "common/testing/scratch_directory.hpp"
#include "common/unique_fd.hpp"

namespace {

namespace fs = std::filesystem;

// The text of whatever read_whole_file throws, or "no error".
std::string read_error(const fs::path& path, common::ReadOptions options = {}) {
  // The contents are dropped, since only the outcome matters here. Anything thrown that does not
  // derive from std::exception would escape and fail the test.
  try {
    common::read_whole_file(path, options);
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no error";
}

TEST(FileIo, WriteThenReadGivesEveryByteBack) {
  const common::testing::ScratchDirectory scratch("file_io_test");
  const fs::path file = scratch.path() / "bytes";
  std::string bytes(100'000, '\0');
  // Because 7 is odd, the pattern runs through all 256 byte values before repeating, zero and
  // newline included; i = 37 gives 259, stored as 3. A helper that stopped at a zero byte or
  // translated line ends would be caught.
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>(i * 7);
  common::write_whole_file(file, bytes);
  EXPECT_EQ(common::read_whole_file(file), bytes);
  common::write_whole_file(file, "short");  // truncated, not overwritten in place
  EXPECT_EQ(common::read_whole_file(file), "short");
}

TEST(FileIo, WriteFailureNamesThePathAndTheSystemsDescription) {
  const common::testing::ScratchDirectory scratch("file_io_test");
  // The parent directory is never created, so opening the file for writing fails with ENOENT.
  const fs::path file = scratch.path() / "missing" / "file";
  try {
    common::write_whole_file(file, "x");
    FAIL() << "no error";
  } catch (const std::system_error& error) {
    EXPECT_EQ(std::string(error.what()), file.string() + ": No such file or directory");
  }
}

// What a product may leave where the suite expects a file: each ends at once with the path and
// the reason, never in a read that waits or takes in without bound.
TEST(FileIo, HostileFilesFailAtOnceNamingPathAndType) {
  const common::testing::ScratchDirectory scratch("file_io_test");
  const fs::path fifo = scratch.path() / "fifo";
  // No writer ever opens this FIFO, so a plain blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  const fs::path socket_path = scratch.path() / "socket";
  const common::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copying at most one byte less than the array holds keeps the final zero from the initialiser,
  // so the path stays terminated.
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  // Binding is what creates the socket's entry in the file system; no listen or connection is
  // needed for the read to meet it.
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  const fs::path huge = scratch.path() / "huge";
  {
    const common::UniqueFd file(::open(huge.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    // One byte past the default bound is the smallest size that must be refused. Extending the
    // file this way sets its length without writing data, so the case costs little disk space.
    ASSERT_EQ(::ftruncate(file.get(), common::default_read_bound + 1), 0);  // sparse
  }
  const fs::path small = scratch.path() / "small";
  common::write_whole_file(small, "0123456789");
  const fs::path link = scratch.path() / "link";
  fs::create_symlink(small, link);
  const fs::path link_to_fifo = scratch.path() / "link-to-fifo";
  fs::create_symlink(fifo, link_to_fifo);

  // Messages carry the path as the caller gave it: the link to the FIFO is reported under the
  // link's own name, though the type is that of its target. The 10-byte file shows that the bound
  // is inclusive, as 9 refuses it and 10 lets it through.
  const struct {
    const char* name;
    fs::path path;
    common::ReadOptions options;
    std::string expected;
  } cases[] = {
      {"fifo", fifo, {}, fifo.string() + ": is a FIFO, not a regular file"},
      {"link to a fifo",
       link_to_fifo,
       {},
       link_to_fifo.string() + ": is a FIFO, not a regular file"},
      {"socket", socket_path, {}, socket_path.string() + ": is a socket, not a regular file"},
      {"character device", "/dev/null", {}, "/dev/null: is a character device, not a regular file"},
      {"directory", scratch.path(), {}, scratch.path().string() + ": Is a directory"},
      {"past the bound",
       huge,
       {},
       huge.string() + ": larger than " + std::to_string(common::default_read_bound) +
           " bytes, not read"},
      {"past a caller's bound",
       small,
       {.max_bytes = 9},
       small.string() + ": larger than 9 bytes, not read"},
      {"link not to be followed",
       link,
       {.follow_link = false},
       link.string() + ": is a symbolic link, not followed"},
      {"link to be followed", link, {}, "no error"},
      {"exactly at the bound", small, {.max_bytes = 10}, "no error"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_error(c.path, c.options), c.expected) << c.name;
}

// Every kind, from the type bits alone (permission bits are ignored), in both vocabularies.
TEST(FileType, KindsAndTheirNames) {
  struct Case {
    unsigned mode;
    common::FileType type;
    std::string_view name;
    std::string_view short_name;
  };
  // The two vocabularies differ only for regular files, symbolic links and the unknown type. The
  // last row has no type bits at all and must still get a name.
  const Case cases[] = {
      {S_IFREG | 0644, common::FileType::regular, "regular file", "file"},
      {S_IFDIR | 0755, common::FileType::directory, "directory", "directory"},
      {S_IFLNK | 0777, common::FileType::symlink, "symbolic link", "link"},
      {S_IFIFO, common::FileType::fifo, "FIFO", "FIFO"},
      {S_IFSOCK | 0644, common::FileType::socket, "socket", "socket"},
      {S_IFCHR, common::FileType::character_device, "character device", "character device"},
      {S_IFBLK, common::FileType::block_device, "block device", "block device"},
      {0, common::FileType::other, "file of unknown type", "other"},
  };
  for (const Case& c : cases) {
    // Traces a failing row by its mode in decimal, so S_IFIFO shows up as 4096.
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(common::file_type_of(c.mode), c.type);
    EXPECT_EQ(common::file_type_name(c.type), c.name);
    EXPECT_EQ(common::short_file_type_name(c.type), c.short_name);
  }
}

}  // namespace
