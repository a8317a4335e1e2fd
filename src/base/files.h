#pragma once
// The safe file layer. Repository files are reached only beneath a root directory descriptor,
// never through a symbolic link and never above the root; reads are non-blocking, of regular
// files only and capped in size; files are created exclusively at their final mode, and
// replaced through a temporary file in the same directory and a rename. The plain-path helpers
// are for the daemon's own files (pidfile, configuration, token and key files).
// Every failure is an Error::System whose text reads "<op> <path>: <reason>". Thread-safe.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_sink.h"
#include "base/error.h"

namespace corvaneld::base {

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The reason text of an errno value, lower-cased the way the daemon's messages read
// ("no such file or directory").
std::string ErrnoText(int errnum);
// Error::System(errnum, "<op> <path>: <reason>").
Error PathError(std::string_view op, std::string_view path, int errnum);

enum class FileKind { kRegular, kDirectory, kSymlink, kFifo, kSocket, kDevice, kOther };

struct FileInfo {
  FileKind kind = FileKind::kOther;
  mode_t perm = 0;  // permission bits (07777)
  int64_t size = 0;
  uint64_t dev = 0;
  uint64_t ino = 0;
  uid_t uid = 0;
  int64_t mtime_ns = 0;  // modification time, nanoseconds since the Unix epoch
  uint64_t nlink = 0;  // names the file has (hard links)
};

// ---- Beneath a root ------------------------------------------------------------------------

// Opens the directory `root` (symbolic links in the root's own path are followed: the root is
// the caller's trusted anchor) as an O_PATH descriptor for the functions below.
Result<UniqueFd> OpenRoot(const std::string& root);

// Opens `rel` beneath the directory `root_fd` without following a symbolic link in any element
// and without leaving the root: absolute paths and ".." elements are refused, a symbolic link
// anywhere fails with ELOOP. O_CLOEXEC is always added; `mode` is used with O_CREAT. An empty
// `rel` or "." opens the root itself.
Result<UniqueFd> OpenBeneath(int root_fd, std::string_view rel, int flags, mode_t mode = 0);
Result<UniqueFd> OpenBeneath(const std::string& root, std::string_view rel, int flags,
                             mode_t mode = 0);

// Reads the regular file `rel` beneath the root whole; larger than `max_bytes` is refused
// (EFBIG), anything that is not a regular file (a FIFO, a device, a directory) too, without
// blocking on it.
Result<std::string> ReadFileBeneath(int root_fd, std::string_view rel, size_t max_bytes);
Result<std::string> ReadFileBeneath(const std::string& root, std::string_view rel,
                                    size_t max_bytes);

// The status of `rel` beneath the root itself, reached without following a symbolic link (a link
// anywhere on the way, the last element included, fails with ELOOP). Nothing is opened for
// reading, so asking about a FIFO or a device has no effect on it.
Result<FileInfo> LstatBeneath(int root_fd, std::string_view rel);

// ReadFileBeneath that also answers the status of the descriptor it read from (its device and
// inode name the very file whose bytes came back).
struct FileContent {
  std::string data;
  FileInfo info;
};
Result<FileContent> ReadFileWithInfoBeneath(int root_fd, std::string_view rel, size_t max_bytes);
// The same read with the bytes given to `sink` in pieces as they are read (Start announces the
// size the descriptor had when opened); a failure of the sink ends the read and comes back
// unchanged.
Result<FileInfo> ReadFileToBeneath(int root_fd, std::string_view rel, size_t max_bytes,
                                   ByteSink& sink);

// Rewrites the existing regular file `rel` beneath the root in place: opened for writing without
// following a link, never created (a file that is gone fails with ENOENT), non-blocking, and it
// must still be the file `expected` describes (same device and inode, else ESTALE "file was
// replaced"); written from offset 0 and truncated to the length of `data`. Mode and owner stay.
// A file with more than one name is refused (EMLINK "file has more than one hard link"): its
// other name may lie anywhere on the file system, and the write would land there too.
Status RewriteInPlaceBeneath(int root_fd, std::string_view rel, std::string_view data,
                             const FileInfo& expected);

// Creates `rel` beneath the root for writing; fails when anything exists at that name (a
// symbolic link included). The file has exactly `mode`, whatever the umask.
Result<UniqueFd> CreateExclusiveBeneath(int root_fd, std::string_view rel, mode_t mode);

// Removes the file `rel` beneath the root only while it is still the file `expected` describes
// (same device and inode, reached without following a link); whatever else stands at that name
// stays and the call fails with ESTALE "file was replaced". Undoes a CreateExclusiveBeneath.
Status RemoveSameFileBeneath(int root_fd, std::string_view rel, const FileInfo& expected);

// Removes the empty directory `rel` beneath the root only while it is still the directory
// `expected` describes (same device and inode, reached without following a link); anything else
// at that name stays and the call fails with ESTALE "file was replaced".
Status RemoveSameDirBeneath(int root_fd, std::string_view rel, const FileInfo& expected);

// Removes everything inside the directory open at `dir_fd` (opened for reading), the directory
// itself staying. Nothing is followed: a symbolic link is removed as a link, and a sub-directory
// is entered only through a descriptor opened without following one. Deeper than 256 levels
// fails with ELOOP. `display` names the directory in errors.
Status RemoveContentsFd(int dir_fd, std::string_view display);

// Makes a file just written beneath the root durable with its name: syncs the descriptor `fd`
// (the file `rel`), then every directory from the file's own up to the root, so that newly made
// parent directories are on disk too.
Status SyncNewFileBeneath(int root_fd, int fd, std::string_view rel);

// Writes all of `data` to the descriptor (retrying short writes and interruptions).
Status WriteFully(int fd, std::string_view data, std::string_view display);

// The status of an open descriptor (of the file it was opened on).
Result<FileInfo> StatFd(int fd, std::string_view display);

// Replaces `rel` beneath the root with `data` at exactly `mode`: a temporary file beside it
// (the name `tmp_name` in the same directory, or a random one), written, synced, renamed over
// the target, and the directory synced. The temporary file is removed on failure.
Status WriteFileAtomicBeneath(int root_fd, std::string_view rel, std::string_view data, mode_t mode,
                              std::optional<std::string> tmp_name = std::nullopt);
Status WriteFileAtomicBeneath(const std::string& root, std::string_view rel, std::string_view data,
                              mode_t mode, std::optional<std::string> tmp_name = std::nullopt);

// Creates the directory `rel` beneath the root and its missing parents with exactly `mode`;
// directories that exist keep their mode; a symbolic link on the way fails with ELOOP.
Status MkdirAllBeneath(int root_fd, std::string_view rel, mode_t mode);
Status MkdirAllBeneath(const std::string& root, std::string_view rel, mode_t mode);

// Sets the mode of `rel` beneath the root (never through a symbolic link).
Status ChmodBeneath(int root_fd, std::string_view rel, mode_t mode);

// ---- New files installed into a directory beneath a root ----------------------------------
// Writers that must never replace what another writer (or a planted link) put at a name hold the
// directory's descriptor from one walk, write a temporary file in it and install that under its
// final name, and undo only what they installed. `display` texts name the directory in messages.

// Opens the directory `rel` beneath the root (reached as OpenBeneath reaches it: no symbolic link
// in any element, never above the root) for reading and syncing. With `create`, each missing
// element is made with mkdirat at exactly `mode` on the way; existing directories keep theirs.
Result<UniqueFd> OpenDirBeneath(int root_fd, std::string_view rel, bool create, mode_t mode = 0);

// The status of the entry `name` of the directory itself (a link is not followed).
Result<FileInfo> LstatAt(int dir_fd, std::string_view name, std::string_view display);

// Writes `data` to a new file `tmp_name` in the directory: a file of that name left behind by an
// earlier attempt is removed first, the new one is created exclusively without following a link,
// at exactly `mode`, written and synced. Any failure removes it again. Returns its status.
Result<FileInfo> WriteTempAt(int dir_fd, std::string_view tmp_name, std::string_view data,
                             mode_t mode, std::string_view display);

// Gives the file `tmp_name` of the directory the name `name` unless something already bears that
// name (EEXIST, even when it appeared a moment ago): renameat2 with RENAME_NOREPLACE, or where the
// file system lacks it a hard link at `name` and the removal of `tmp_name`. The directory is
// synced. On failure `tmp_name` stays for the caller to remove.
Status InstallNoReplaceAt(int dir_fd, std::string_view tmp_name, std::string_view name,
                          std::string_view display);

// Renames `tmp_name` over `name` only while `name` is still the file `expected` describes (same
// device and inode): the two are swapped atomically and the swapped-out file checked, swapped
// back with ESTALE "file was replaced" when it is another; where the file system cannot swap,
// checked just before a plain rename. The directory is synced. On failure `tmp_name` stays.
Status ReplaceSameFileAt(int dir_fd, std::string_view tmp_name, std::string_view name,
                         const FileInfo& expected, std::string_view display);

// Removes the entry `name` only while it is the file `expected` describes; anything else at that
// name stays and the call fails with ESTALE "file was replaced".
Status RemoveSameFileAt(int dir_fd, std::string_view name, const FileInfo& expected,
                        std::string_view display);

// ---- The daemon's own files, by absolute or working-directory path -------------------------

// Reads the regular file at `path` whole: the last element must not be a symbolic link (unless
// `follow_last_symlink`), the open never blocks, larger than `max_bytes` is refused (EFBIG).
Result<std::string> ReadFile(const std::string& path, size_t max_bytes,
                             bool follow_last_symlink = false);

// At most `max_bytes` of the regular file at `path` from `offset` on, and the file's size when it
// was read: for files that grow while a reader follows them. The last element must not be a
// symbolic link, the open never blocks, anything but a regular file is refused.
struct FileChunk {
  std::string data;
  int64_t size = 0;
};
Result<FileChunk> ReadFileChunk(const std::string& path, int64_t offset, size_t max_bytes);

// Creates `path` for writing, failing when anything exists there; exactly `mode`.
Result<UniqueFd> CreateExclusive(const std::string& path, mode_t mode);

// Replaces `path` with `data` at exactly `mode` through a temporary file in the same directory:
// `tmp_path` when given (a stale file of that name is removed first), else the path with a
// random suffix. Failures of the final step read "rename <tmp> <path>: ...".
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                       std::optional<std::string> tmp_path = std::nullopt);

// Creates the directory and its missing parents with exactly `mode`; existing directories
// (reached as the system resolves them) keep their mode.
Status MkdirAll(const std::string& path, mode_t mode);

// The status of `path` itself (Lstat) or of what it points to (Stat).
Result<FileInfo> Lstat(const std::string& path);
Result<FileInfo> Stat(const std::string& path);
// Lstat-based questions; a failure to look the path up answers false.
bool Exists(const std::string& path);
bool IsDir(const std::string& path);
bool IsSymlink(const std::string& path);

// Removes a file (not a directory); a missing one fails with IsNotExist().
Status RemoveFile(const std::string& path);
// Sets the mode of `path`.
Status Chmod(const std::string& path, mode_t mode);

struct DirEntry {
  std::string name;
  FileKind kind = FileKind::kOther;  // the entry itself; symbolic links are not followed
};
// The entries of a directory without "." and "..", sorted by name bytes.
Result<std::vector<DirEntry>> ListDir(const std::string& path);
Result<std::vector<DirEntry>> ListDirBeneath(int root_fd, std::string_view rel);

// Tests only: resolve beneath a root by the element-by-element walk even when openat2 works.
void ForceBeneathWalkForTesting(bool force);
// Tests only: install and replace as on a file system without renameat2's flags.
void ForceRenameFallbackForTesting(bool force);

}  // namespace corvaneld::base
