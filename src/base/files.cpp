/*
 * Reads, lists, replaces and removes files, and turns failed system calls into Errors that name
 * the operation and path. Calls that work beneath a root split the relative path, then open it
 * through OpenBeneathImpl, which uses openat2 or else walks the elements; calls that take a whole
 * path go without those checks. Atomic replacements write and sync a temporary file, rename it,
 * then sync the directory, in that order. Conditional calls compare device and inode with a
 * FileInfo the caller took earlier. The only shared state is three atomic flags.
 */
#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#else
#include <linux/types.h>
// Supplies the argument of openat2 where the system headers lack it. The kernel reads it as raw
// memory of a given size, so field order and widths must stay as they are.
struct open_how {
  __u64 flags;
  __u64 mode;
  __u64 resolve;
};
#define RESOLVE_NO_XDEV 0x01
#define RESOLVE_NO_MAGICLINKS 0x02
#define RESOLVE_NO_SYMLINKS 0x04
#define RESOLVE_BENEATH 0x08
#endif

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif
#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

#ifndef SYS_openat2
// Having the number and having the call are separate matters: this lets the code build, and a
// kernel without the call answers ENOSYS, which OpenBeneathImpl handles.
#define SYS_openat2 437
#endif

namespace corvaneld::base {

// Must not be given the descriptor it already holds, which would be closed and then kept. The
// result of close is dropped, so writers that need it release the descriptor and close it
// themselves.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string ErrnoText(int errnum) {
  // Gives the untranslated description, so messages do not change with the locale, and null for an
  // unknown number. ENOENT becomes "no such file or directory".
  const char* desc = strerrordesc_np(errnum);
  if (desc == nullptr) return "errno " + std::to_string(errnum);
  std::string s(desc);
  // Lower-case the first letter of a word, but leave acronyms ("RFS specific error") alone.
  if (s.size() >= 2 && s[0] >= 'A' && s[0] <= 'Z' && s[1] >= 'a' && s[1] <= 'z') {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

// Takes the error number by value, so callers hand over errno before the allocations in here can
// change it. A result reads "open a/b: no such file or directory".
Error PathError(std::string_view op, std::string_view path, int errnum) {
  std::string text;
  text.reserve(op.size() + path.size() + 32);
  text.append(op).append(" ").append(path).append(": ").append(ErrnoText(errnum));
  return Error::System(errnum, std::move(text));
}

namespace {

// Makes OpenBeneathImpl skip openat2, so tests can reach the walk on any kernel. Relaxed access is
// enough for these flags, as no other data depends on them.
std::atomic<bool> g_force_walk{false};
// Set once the kernel answered ENOSYS, so later opens skip the attempt.
std::atomic<bool> g_openat2_missing{false};

// Like PathError, but with wording of its own where the system's would mislead. The number is
// still kept, so a caller can tell ESTALE from EMLINK without reading the text.
Error TextError(int errnum, std::string_view op, std::string_view path, std::string_view what) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(what);
  return Error::System(errnum, std::move(text));
}

// A path holding a NUL byte would be cut short by the system call; it names nothing.
bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// EXDEV is also what openat2 reports when a path would leave the root, so both refusals carry the
// same number.
Error EscapeError(std::string_view op, std::string_view path) {
  return TextError(EXDEV, op, path, "path escapes from parent");
}

// The display form of `rel` beneath `root` for messages: the joined path when the root is known
// by name, `rel` alone when only its descriptor is.
std::string Display(std::string_view root, std::string_view rel) {
  // "/srv" with "a/b" gives "/srv/a/b", and "/" with "a" gives "/a" without a doubled slash.
  if (root.empty()) return std::string(rel.empty() ? "." : rel);
  std::string s(root);
  if (!rel.empty() && rel != ".") {
    if (s.back() != '/') s.push_back('/');
    s.append(rel);
  }
  return s;
}

// Splits a relative path into its elements, dropping empty and "." ones. Absolute paths and ".."
// elements are refused: nothing beneath a root may name a place above it.
Result<std::vector<std::string>> SplitBeneath(std::string_view rel, std::string_view op,
                                              const std::string& display) {
  if (HasNul(rel)) return PathError(op, display, EINVAL);
  if (!rel.empty() && rel.front() == '/') return EscapeError(op, display);
  std::vector<std::string> parts;
  size_t i = 0;
  // Runs up to and including the end, so the last element is taken without a special case.
  // "a//./b/" yields "a" and "b"; the empty pieces and the dot are dropped. An empty list means
  // the root itself.
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    std::string_view part = rel.substr(i, j - i);
    // Refused wherever it stands, even in "a/../b", which would stay beneath the root by its
    // spelling.
    if (part == "..") return EscapeError(op, display);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    i = j + 1;
  }
  return parts;
}

int Openat2(int dirfd, const char* path, int flags, mode_t mode) {
  struct open_how how;
  // The kernel rejects bits it does not know, so no field may hold leftover stack bytes.
  memset(&how, 0, sizeof(how));
  how.flags = static_cast<uint64_t>(flags);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  // Leaving root_fd and following a link in any element are refused by the kernel during the
  // lookup itself, so no rename can slip in between a check and its use.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(syscall(SYS_openat2, dirfd, path, &how, sizeof(how)));
}

// A signal can interrupt an open that has to wait; only that case is repeated, and other failures
// reach the caller with errno intact.
int OpenatRetry(int dirfd, const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(dirfd, path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Opens beneath the root by walking one element at a time: every directory on the way is opened
// O_PATH|O_NOFOLLOW and checked, the last element is opened O_NOFOLLOW. Returns -1 with errno.
int WalkOpen(int root_fd, const std::vector<std::string>& parts, int flags, mode_t mode) {
  // Opening "." gives a new descriptor with the wanted flags. The root's own may be O_PATH, as
  // OpenRoot makes it, and could not be read or synced.
  if (parts.empty()) return OpenatRetry(root_fd, ".", flags, mode);
  UniqueFd cur;
  int dir = root_fd;
  for (size_t i = 0; i + 1 < parts.size(); i++) {
    // O_PATH needs no read permission on the directory. Together with O_NOFOLLOW it does not fail
    // on a link but returns the link itself, which is why the type is checked below.
    int fd = OpenatRetry(dir, parts[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) return -1;
    UniqueFd next(fd);
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    if (S_ISLNK(st.st_mode)) {
      errno = ELOOP;
      return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return -1;
    }
    // The next directory is opened while its parent is still held. dir is only a borrowed number
    // and must be taken afresh from the new owner.
    cur = std::move(next);
    dir = cur.get();
  }
  int fd = OpenatRetry(dir, parts.back().c_str(), flags | O_NOFOLLOW, mode);
  if (fd < 0 && errno == ENOTDIR) {
    // O_DIRECTORY|O_NOFOLLOW on a link says "not a directory"; name the link as openat2 does.
    struct stat st;
    if (fstatat(dir, parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      errno = ELOOP;
    } else {
      errno = ENOTDIR;
    }
  }
  return fd;
}

Result<UniqueFd> OpenBeneathImpl(int root_fd, std::string_view rel, int flags, mode_t mode,
                                 const std::string& display) {
  auto parts = TRY(SplitBeneath(rel, "open", display));
  flags |= O_CLOEXEC;
  int fd = -1;
  bool done = false;
  if (!g_force_walk.load(std::memory_order_relaxed) &&
      !g_openat2_missing.load(std::memory_order_relaxed)) {
    // Rebuilt from the checked elements, so openat2 and the walk are given the same path; "a//./b"
    // arrives as "a/b". The string also supplies the terminating NUL that `rel` may lack.
    std::string joined;
    for (const auto& p : parts) {
      if (!joined.empty()) joined.push_back('/');
      joined.append(p);
    }
    if (joined.empty()) joined = ".";
    // Bounded, so constant renaming elsewhere cannot hold the caller forever. After 16 tries the
    // last EAGAIN or EINTR is returned as the answer.
    for (int attempt = 0; attempt < 16; attempt++) {
      fd = Openat2(root_fd, joined.c_str(), flags, mode);
      // EAGAIN: a concurrent rename raced the kernel's beneath check; the answer is to retry.
      if (fd >= 0 || (errno != EAGAIN && errno != EINTR)) break;
    }
    if (fd >= 0) {
      done = true;
    } else if (errno == ENOSYS) {
      // done stays false, so this very open goes on to the walk, and later ones go there directly.
      g_openat2_missing.store(true, std::memory_order_relaxed);
    } else if (errno != EPERM) {
      // EPERM may come from a seccomp filter refusing the call itself; the walk then gives the
      // real answer. Everything else is the answer.
      done = true;
    }
  }
  if (!done) fd = WalkOpen(root_fd, parts, flags, mode);
  // errno still belongs to the failed open; a call placed between the two could overwrite it.
  if (fd < 0) return PathError("open", display, errno);
  UniqueFd out(fd);
  if (flags & O_PATH) {
    // O_PATH may hand back the link itself; no caller wants a link.
    struct stat st;
    if (fstat(fd, &st) != 0) return PathError("stat", display, errno);
    if (S_ISLNK(st.st_mode)) return PathError("open", display, ELOOP);
  }
  return out;
}

FileKind KindOf(mode_t m) {
  if (S_ISREG(m)) return FileKind::kRegular;
  if (S_ISDIR(m)) return FileKind::kDirectory;
  if (S_ISLNK(m)) return FileKind::kSymlink;
  if (S_ISFIFO(m)) return FileKind::kFifo;
  if (S_ISSOCK(m)) return FileKind::kSocket;
  // Character and block devices are not told apart.
  if (S_ISCHR(m) || S_ISBLK(m)) return FileKind::kDevice;
  return FileKind::kOther;
}

// Reads the open file whole when it is a regular file no larger than `max_bytes`.
// Reads the regular file `fd` into `sink` in pieces; the sink's own failures come back unchanged.
Status ReadRegularTo(int fd, size_t max_bytes, const std::string& display, ByteSink& sink) {
  struct stat st;
  if (fstat(fd, &st) != 0) return PathError("stat", display, errno);
  // Reached without hanging on a FIFO, because the callers open with O_NONBLOCK. Directories get
  // their own error; pipes, sockets and devices are refused as not regular.
  if (S_ISDIR(st.st_mode)) return PathError("read", display, EISDIR);
  if (!S_ISREG(st.st_mode)) return TextError(EINVAL, "read", display, "not a regular file");
  auto too_large = [&] {
    return TextError(EFBIG, "read", display,
                     "file is larger than " + std::to_string(max_bytes) + " bytes");
  };
  // An oversized file is refused before the sink hears of it; a file of exactly `max_bytes`
  // passes.
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return too_large();
  // The size is only what stat saw. The loop reads to the end of the file whatever it said, so a
  // sink may receive more or fewer bytes than announced.
  TRY(sink.Start(static_cast<uint64_t>(st.st_size)));
  size_t total = 0;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", display, errno);
    }
    if (n == 0) break;
    // The file may grow while it is read; the cap holds for what is read, not what was stat'ed.
    total += static_cast<size_t>(n);
    // Tested before the piece is handed on, so the sink never gets more than the cap. With a cap
    // of 100 and a file that grew from 90 to 120, the read of 120 is refused; earlier pieces may
    // already have been delivered.
    if (total > max_bytes) return too_large();
    TRY(sink.Put(std::string_view(buf, static_cast<size_t>(n))));
  }
  return OkStatus();
}

// On failure the sink goes away with what it gathered, so a caller never sees part of a file.
Result<std::string> ReadRegular(int fd, size_t max_bytes, const std::string& display) {
  StringSink sink;
  TRY(ReadRegularTo(fd, max_bytes, display, sink));
  return std::move(sink.data);
}

// Sets the mode of whatever `fd` refers to; O_PATH descriptors go through /proc, since fchmod
// refuses them.
int ChmodFd(int fd, mode_t mode) {
  // EBADF is how fchmod refuses an O_PATH descriptor. The /proc entry leads to the very file that
  // is open, even if its name has since been given to another; this needs /proc to be mounted.
  if (fchmod(fd, mode) == 0) return 0;
  if (errno != EBADF) return -1;
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  return ::chmod(proc.c_str(), mode);
}

// The calls that take a directory descriptor and a name rely on this: a slash or ".." would take
// them out of that directory.
bool ValidName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         !HasNul(name);
}

// The directory part of a path and its last element, lexically ("a/b" -> "a", "b";
// "b" -> ".", "b"; "/b" -> "/", "b"). Trailing slashes are dropped first.
std::pair<std::string, std::string> SplitPath(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // "a//b/" gives "a" and "b". "/" gives "/" and an empty name, which callers refuse through
  // ValidName.
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {".", std::string(path)};
  std::string_view dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  if (dir.empty()) dir = "/";
  return {std::string(dir), std::string(path.substr(slash + 1))};
}

std::string JoinDisplay(const std::string& dir, const std::string& name) {
  // Leaving out "." makes a message say "b" rather than "./b".
  if (dir.empty() || dir == ".") return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Eight random bytes become 16 hex digits. The loop covers a call that is interrupted or returns
// fewer bytes than asked.
Result<std::string> RandomSuffix() {
  unsigned char raw[8];
  size_t got = 0;
  while (got < sizeof(raw)) {
    ssize_t n = getrandom(raw + got, sizeof(raw) - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::System(errno, "getrandom: " + ErrnoText(errno));
    }
    got += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : raw) {
    s.push_back(kHex[c >> 4]);
    s.push_back(kHex[c & 15]);
  }
  return s;
}

// A write may take only part of the data: if 4 of 10 bytes go out, the loop goes on with the other
// 6. On failure the earlier part stays written, and the callers that made a temporary file remove
// it.
Status WriteAll(int fd, std::string_view data, const std::string& display) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", display, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return OkStatus();
}

// Where a replacement goes: the target's directory and name, the temporary file's directory and
// name (usually the same directory), and whether that name is fixed by the caller.
struct AtomicTarget {
  // Both descriptors are borrowed; whoever fills the struct must keep their owners alive until
  // AtomicWriteAt returns.
  int dir_fd;
  std::string name;
  std::string display;
  int tmp_dir_fd;
  std::string tmp_name;  // empty: random
  std::string tmp_display_dir;
  std::string dir_display;
};

// Up to and including the rename, a failure removes the temporary file and leaves the target as it
// was. A failed directory sync at the end is reported although the new content is already in
// place.
Status AtomicWriteAt(const AtomicTarget& t, std::string_view data, mode_t mode) {
  std::string tmp_name = t.tmp_name;
  std::string tmp_display;
  UniqueFd fd;
  if (!tmp_name.empty()) {
    tmp_display = JoinDisplay(t.tmp_display_dir, tmp_name);
    // A leftover of an earlier attempt (or something planted there) is removed rather than
    // opened, so the new file never inherits its mode, owner or links.
    if (unlinkat(t.tmp_dir_fd, tmp_name.c_str(), 0) != 0 && errno != ENOENT) {
      return PathError("remove", tmp_display, errno);
    }
    // With O_EXCL, a name that reappears after the removal makes the open fail rather than be
    // reused. The caller fixed the name, so there is no second try.
    int f = OpenatRetry(t.tmp_dir_fd, tmp_name.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (f < 0) return PathError("open", tmp_display, errno);
    fd.reset(f);
  } else {
    for (int attempt = 0;; attempt++) {
      // For "conf" this gives something like ".conf.0123456789abcdef.tmp". A failure to get random
      // bytes returns here, before any file exists to clean up.
      tmp_name = "." + t.name + "." + TRY(RandomSuffix()) + ".tmp";
      tmp_display = JoinDisplay(t.tmp_display_dir, tmp_name);
      int f = OpenatRetry(t.tmp_dir_fd, tmp_name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
      if (f >= 0) {
        fd.reset(f);
        break;
      }
      // Only a name already taken is worth another suffix. attempt counts from 0, so at most nine
      // names are tried.
      if (errno != EEXIST || attempt >= 8) return PathError("open", tmp_display, errno);
    }
  }
  // The Error is built before this runs, so closing and unlinking cannot disturb the errno it
  // reports.
  auto fail = [&](Error e) -> Status {
    fd.reset();
    unlinkat(t.tmp_dir_fd, tmp_name.c_str(), 0);
    return e;
  };
  // The umask may have narrowed the creation mode; the file must have exactly `mode`.
  if (fchmod(fd.get(), mode) != 0) return fail(PathError("chmod", tmp_display, errno));
  if (auto st = WriteAll(fd.get(), data, tmp_display); !st.ok()) return fail(st.error());
  // Must come before the rename: otherwise a crash could leave the target's name on a file whose
  // data never reached the disk.
  if (fsync(fd.get()) != 0) return fail(PathError("sync", tmp_display, errno));
  // Released first, so the destructor does not close the number again. The result matters, as some
  // file systems report a failed write only at close.
  if (::close(fd.release()) != 0) return fail(PathError("close", tmp_display, errno));
  if (renameat(t.tmp_dir_fd, tmp_name.c_str(), t.dir_fd, t.name.c_str()) != 0) {
    // Kept aside because the cleanup may set errno itself.
    int e = errno;
    unlinkat(t.tmp_dir_fd, tmp_name.c_str(), 0);
    return Error::System(e, "rename " + tmp_display + " " + t.display + ": " + ErrnoText(e));
  }
  // Make the rename itself durable. Some file systems cannot sync a directory (EINVAL); the
  // rename has happened all the same.
  if (fsync(t.dir_fd) != 0 && errno != EINVAL) return PathError("sync", t.dir_display, errno);
  return OkStatus();
}

Result<std::vector<DirEntry>> ListFd(UniqueFd fd, const std::string& display) {
  // The stream owns the descriptor only once this succeeds. Until then `fd` does and closes it on
  // the error return; releasing it earlier would leak it.
  DIR* d = fdopendir(fd.get());
  if (d == nullptr) return PathError("readdir", display, errno);
  fd.release();
  std::vector<DirEntry> out;
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end;
    // clearing it first tells the two apart.
    errno = 0;
    struct dirent* ent = readdir(d);
    if (ent == nullptr) {
      int e = errno;
      if (e != 0) {
        closedir(d);
        return PathError("readdir", display, e);
      }
      break;
    }
    std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    DirEntry de;
    de.name = std::string(name);
    switch (ent->d_type) {
      case DT_REG:
        de.kind = FileKind::kRegular;
        break;
      case DT_DIR:
        de.kind = FileKind::kDirectory;
        break;
      case DT_LNK:
        de.kind = FileKind::kSymlink;
        break;
      case DT_FIFO:
        de.kind = FileKind::kFifo;
        break;
      case DT_SOCK:
        de.kind = FileKind::kSocket;
        break;
      case DT_CHR:
      case DT_BLK:
        de.kind = FileKind::kDevice;
        break;
      // Some file systems do not fill in the type, so it is asked for by name, without following a
      // link.
      default: {
        struct stat st;
        if (fstatat(dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          de.kind = KindOf(st.st_mode);
        } else if (errno == ENOENT) {
          continue;  // removed while we listed
        } else {
          int e = errno;
          closedir(d);
          return PathError("lstat", JoinDisplay(display, de.name), e);
        }
      }
    }
    out.push_back(std::move(de));
  }
  closedir(d);
  // Directory order is arbitrary; sorting by bytes gives callers the same list each time.
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

FileInfo InfoOf(const struct stat& st) {
  FileInfo fi;
  fi.kind = KindOf(st.st_mode);
  // Keeps the permission bits with setuid, setgid and sticky, and drops the file type: 0100644
  // becomes 0644.
  fi.perm = st.st_mode & 07777;
  fi.size = st.st_size;
  fi.dev = st.st_dev;
  fi.ino = st.st_ino;
  fi.uid = st.st_uid;
  // Seconds are widened before the multiplication, so it is done in 64 bits; 2 s and 5 ns give
  // 2000000005.
  fi.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  fi.nlink = st.st_nlink;
  return fi;
}

// Walks to the directory `rel` beneath the root one element at a time, making missing ones with
// exactly `mode` when `create` is set; the last one is opened for reading (and syncing).
Result<UniqueFd> OpenDirBeneathImpl(int root_fd, std::string_view rel, bool create, mode_t mode,
                                    const std::string& root_display, std::string_view op) {
  std::string display = Display(root_display, rel);
  auto parts = TRY(SplitBeneath(rel, op, display));
  UniqueFd cur;
  int dir = root_fd;
  std::string sofar;
  for (const auto& part : parts) {
    sofar = sofar.empty() ? part : sofar + "/" + part;
    std::string here = Display(root_display, sofar);
    bool created = false;
    if (create) {
      // An existing entry is accepted here without knowing what it is; the open below refuses it
      // unless it is a directory and not a link.
      created = mkdirat(dir, part.c_str(), mode) == 0;
      if (!created && errno != EEXIST) return PathError("mkdir", here, errno);
    }
    auto next = OpenBeneathImpl(dir, part, O_PATH | O_DIRECTORY, 0, here);
    if (!next.ok()) return std::move(next).error();
    // Only a directory made by this call gets the mode, undoing what the umask took away. One that
    // was there before keeps its own.
    if (created && ChmodFd(next->get(), mode) != 0) return PathError("chmod", here, errno);
    cur = std::move(next).value();
    dir = cur.get();
  }
  // The walk holds O_PATH descriptors, which cannot be listed or synced, so the last directory is
  // opened again through itself. For an empty `rel` this reopens the root.
  int fd = OpenatRetry(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return PathError("open", display, errno);
  return UniqueFd(fd);
}

Status MkdirAllBeneathImpl(int root_fd, std::string_view rel, mode_t mode,
                           const std::string& root_display) {
  TRY(OpenDirBeneathImpl(root_fd, rel, true, mode, root_display, "mkdir"));
  return OkStatus();
}

std::atomic<bool> g_force_rename_fallback{false};

// renameat2 with `flags`; -1 with errno EINVAL when the file system (or a test) lacks them.
int Renameat2(int dir_fd, const char* from, const char* to, unsigned flags) {
  if (g_force_rename_fallback.load(std::memory_order_relaxed)) {
    errno = EINVAL;
    return -1;
  }
  int rc;
  do {
    rc = static_cast<int>(syscall(SYS_renameat2, dir_fd, from, dir_fd, to, flags));
  } while (rc < 0 && errno == EINTR);
  // Folded into EINVAL, so callers have a single value that means "use the other way".
  if (rc < 0 && errno == ENOSYS) errno = EINVAL;
  return rc;
}

// An inode number is unique only within its device, so both are compared. A directory never
// matches; RemoveSameDirBeneath does its own check.
bool SameFile(const struct stat& st, const FileInfo& expected) {
  return !S_ISDIR(st.st_mode) && st.st_dev == expected.dev && st.st_ino == expected.ino;
}

// The two names of a rename inside one directory, as messages show them.
struct RenameNames {
  std::string from, to, from_shown, to_shown;
  Error Failed(int e) const {
    return Error::System(e, "rename " + from_shown + " " + to_shown + ": " + ErrnoText(e));
  }
};

Result<RenameNames> NamesOf(std::string_view tmp_name, std::string_view name,
                            std::string_view display) {
  RenameNames n{std::string(tmp_name), std::string(name), "", ""};
  n.from_shown = JoinDisplay(std::string(display), n.from);
  n.to_shown = JoinDisplay(std::string(display), n.to);
  // Tested after the shown names are filled in, because the refusal quotes one of them.
  if (!ValidName(n.from) || !ValidName(n.to)) return PathError("rename", n.to_shown, EINVAL);
  return n;
}

// Makes a rename in the directory durable; some file systems cannot sync a directory (EINVAL).
Status SyncDir(int dir_fd, std::string_view display) {
  if (fsync(dir_fd) != 0 && errno != EINVAL) return PathError("sync", display, errno);
  return OkStatus();
}

Status WriteFileAtomicBeneathImpl(int root_fd, std::string_view rel, std::string_view data,
                                  mode_t mode, const std::optional<std::string>& tmp_name,
                                  const std::string& root_display) {
  std::string display = Display(root_display, rel);
  auto parts = TRY(SplitBeneath(rel, "open", display));
  // No elements means that the path names the root itself, which cannot be replaced by a file.
  if (parts.empty()) return PathError("open", display, EISDIR);
  // A plain name keeps the temporary file beside the target, so the rename stays within one
  // directory.
  if (tmp_name.has_value() && !ValidName(*tmp_name)) {
    return TextError(EINVAL, "open", *tmp_name, "temporary name must be a plain file name");
  }
  std::string dir_rel;
  for (size_t i = 0; i + 1 < parts.size(); i++) {
    if (!dir_rel.empty()) dir_rel.push_back('/');
    dir_rel.append(parts[i]);
  }
  std::string dir_display = Display(root_display, dir_rel);
  // O_RDONLY rather than O_PATH: the directory descriptor is synced after the rename.
  auto dir = TRY(OpenBeneathImpl(root_fd, dir_rel, O_RDONLY | O_DIRECTORY, 0, dir_display));
  AtomicTarget t;
  t.dir_fd = dir.get();
  t.name = parts.back();
  t.display = display;
  t.tmp_dir_fd = dir.get();
  t.tmp_name = tmp_name.value_or("");
  t.tmp_display_dir = dir_display;
  t.dir_display = dir_display;
  return AtomicWriteAt(t, data, mode);
}

}  // namespace

// Applies to the whole process: a test that turns it on must turn it off, or later opens keep
// walking.
void ForceBeneathWalkForTesting(bool force) { g_force_walk.store(force); }
void ForceRenameFallbackForTesting(bool force) { g_force_rename_fallback.store(force); }

Result<UniqueFd> OpenRoot(const std::string& root) {
  if (HasNul(root)) return PathError("open", root, EINVAL);
  // Links in the root's own path are followed; the strict rules begin beneath it. The O_PATH
  // descriptor serves as a starting point and cannot itself be read.
  int fd = OpenatRetry(AT_FDCWD, root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return PathError("open", root, errno);
  return UniqueFd(fd);
}

Result<UniqueFd> OpenBeneath(int root_fd, std::string_view rel, int flags, mode_t mode) {
  return OpenBeneathImpl(root_fd, rel, flags, mode, Display("", rel));
}

Result<UniqueFd> OpenBeneath(const std::string& root, std::string_view rel, int flags,
                             mode_t mode) {
  auto root_fd = TRY(OpenRoot(root));
  return OpenBeneathImpl(root_fd.get(), rel, flags, mode, Display(root, rel));
}

Result<std::string> ReadFileBeneath(int root_fd, std::string_view rel, size_t max_bytes) {
  std::string display = Display("", rel);
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, and O_NOCTTY
  // keeps a terminal from becoming the process's own. ReadRegular then refuses both.
  auto fd = TRY(OpenBeneathImpl(root_fd, rel, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, display));
  return ReadRegular(fd.get(), max_bytes, display);
}

Result<std::string> ReadFileBeneath(const std::string& root, std::string_view rel,
                                    size_t max_bytes) {
  auto root_fd = TRY(OpenRoot(root));
  std::string display = Display(root, rel);
  auto fd = TRY(OpenBeneathImpl(root_fd.get(), rel, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, display));
  return ReadRegular(fd.get(), max_bytes, display);
}

Result<FileInfo> LstatBeneath(int root_fd, std::string_view rel) {
  std::string display = Display("", rel);
  // Unlike lstat, this does not describe a link at the end of the path: OpenBeneathImpl answers
  // ELOOP for it.
  auto fd = TRY(OpenBeneathImpl(root_fd, rel, O_PATH, 0, display));
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return PathError("stat", display, errno);
  return InfoOf(st);
}

Result<FileInfo> ReadFileToBeneath(int root_fd, std::string_view rel, size_t max_bytes,
                                   ByteSink& sink) {
  std::string display = Display("", rel);
  auto fd = TRY(OpenBeneathImpl(root_fd, rel, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, display));
  TRY(ReadRegularTo(fd.get(), max_bytes, display, sink));
  // Taken after the read and from the same descriptor, so it describes the file that was read, and
  // can later serve as `expected` in the conditional calls.
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return PathError("stat", display, errno);
  return InfoOf(st);
}

Result<FileContent> ReadFileWithInfoBeneath(int root_fd, std::string_view rel, size_t max_bytes) {
  StringSink sink;
  FileContent out;
  out.info = TRY(ReadFileToBeneath(root_fd, rel, max_bytes, sink));
  out.data = std::move(sink.data);
  return out;
}

// Keeps the inode, and with it owner and mode, by writing over the old bytes. Unlike the atomic
// writers it passes through states in which old and new content are mixed.
Status RewriteInPlaceBeneath(int root_fd, std::string_view rel, std::string_view data,
                             const FileInfo& expected) {
  std::string display = Display("", rel);
  // Opened without O_TRUNC: nothing may be lost before the checks below show that this is the
  // expected file.
  auto fd = TRY(OpenBeneathImpl(root_fd, rel, O_WRONLY | O_NONBLOCK | O_NOCTTY, 0, display));
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return PathError("stat", display, errno);
  if (!S_ISREG(st.st_mode) || st.st_dev != expected.dev || st.st_ino != expected.ino) {
    return TextError(ESTALE, "rewrite", display, "file was replaced");
  }
  // Writing in place would change the content under the file's other names too.
  if (st.st_nlink > 1)
    return TextError(EMLINK, "rewrite", display, "file has more than one hard link");
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::pwrite(fd.get(), data.data() + off, data.size() - off, static_cast<off_t>(off));
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", display, errno);
    }
    off += static_cast<size_t>(n);
  }
  // Cuts off what remains of a longer old file: 10 new bytes over 15 old ones leave 5 to drop.
  if (ftruncate(fd.get(), static_cast<off_t>(data.size())) != 0) {
    return PathError("truncate", display, errno);
  }
  return OkStatus();
}

Result<UniqueFd> CreateExclusiveBeneath(int root_fd, std::string_view rel, mode_t mode) {
  std::string display = Display("", rel);
  auto fd =
      TRY(OpenBeneathImpl(root_fd, rel, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode, display));
  if (fchmod(fd.get(), mode) != 0) return PathError("chmod", display, errno);
  return fd;
}

Status RemoveSameFileBeneath(int root_fd, std::string_view rel, const FileInfo& expected) {
  std::string display = Display("", rel);
  auto [dir, name] = SplitPath(rel);
  // An empty path or "." leaves no usable name. The directory part is split by spelling alone and
  // gets its check when it is opened next.
  if (!ValidName(name)) return PathError("remove", display, EINVAL);
  auto dir_fd = TRY(OpenBeneathImpl(root_fd, dir, O_PATH | O_DIRECTORY, 0, display));
  return RemoveSameFileAt(dir_fd.get(), name, expected, dir);
}

// `mode` matters only when `create` is set.
Result<UniqueFd> OpenDirBeneath(int root_fd, std::string_view rel, bool create, mode_t mode) {
  return OpenDirBeneathImpl(root_fd, rel, create, mode, "", create ? "mkdir" : "open");
}

Result<FileInfo> LstatAt(int dir_fd, std::string_view name, std::string_view display) {
  std::string shown = JoinDisplay(std::string(display), std::string(name));
  if (!ValidName(name)) return PathError("lstat", shown, EINVAL);
  struct stat st;
  // Copied into a string because a view need not end in NUL, which the system call requires.
  if (fstatat(dir_fd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return PathError("lstat", shown, errno);
  }
  return InfoOf(st);
}

// First half of a replacement in two steps: the caller then passes the same `tmp_name` to
// InstallNoReplaceAt or ReplaceSameFileAt. The data is synced here, the directory only by the
// second step.
Result<FileInfo> WriteTempAt(int dir_fd, std::string_view tmp_name, std::string_view data,
                             mode_t mode, std::string_view display) {
  const std::string name(tmp_name);
  const std::string shown = JoinDisplay(std::string(display), name);
  if (!ValidName(name)) return PathError("open", shown, EINVAL);
  // A leftover of an earlier attempt (or something planted there) is removed rather than opened,
  // so the new file never inherits its mode, owner or links.
  if (unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
    return PathError("remove", shown, errno);
  }
  int f =
      OpenatRetry(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (f < 0) return PathError("open", shown, errno);
  UniqueFd fd(f);
  auto fail = [&](Error e) -> Error {
    fd.reset();
    unlinkat(dir_fd, name.c_str(), 0);
    return e;
  };
  // The umask may have narrowed the creation mode; the file must have exactly `mode`.
  if (fchmod(fd.get(), mode) != 0) return fail(PathError("chmod", shown, errno));
  if (auto st = WriteAll(fd.get(), data, shown); !st.ok()) return fail(st.error());
  if (fsync(fd.get()) != 0) return fail(PathError("sync", shown, errno));
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return fail(PathError("stat", shown, errno));
  if (::close(fd.release()) != 0) return fail(PathError("close", shown, errno));
  return InfoOf(st);
}

Status InstallNoReplaceAt(int dir_fd, std::string_view tmp_name, std::string_view name,
                          std::string_view display) {
  const RenameNames n = TRY(NamesOf(tmp_name, name, display));
  // The kernel tests for an existing name and renames in one step, so a file that appears
  // meanwhile is not overwritten. On failure the temporary file is left for the caller.
  if (Renameat2(dir_fd, n.from.c_str(), n.to.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL) return n.Failed(errno);
    // No RENAME_NOREPLACE here: a hard link never replaces an existing name either.
    if (linkat(dir_fd, n.from.c_str(), dir_fd, n.to.c_str(), 0) != 0) return n.Failed(errno);
    // For a moment both names stand for the same file. If the temporary one cannot be removed, the
    // new one is taken back, so a failure does not leave the file installed.
    if (unlinkat(dir_fd, n.from.c_str(), 0) != 0) {
      int e = errno;
      unlinkat(dir_fd, n.to.c_str(), 0);
      return n.Failed(e);
    }
  }
  return SyncDir(dir_fd, display);
}

Status ReplaceSameFileAt(int dir_fd, std::string_view tmp_name, std::string_view name,
                         const FileInfo& expected, std::string_view display) {
  const RenameNames n = TRY(NamesOf(tmp_name, name, display));
  auto replaced = [&] { return TextError(ESTALE, "rename", n.to_shown, "file was replaced"); };
  struct stat st;
  // Swapping before checking means that the file examined is the one that was displaced. With new
  // N and old O, the swap puts O at the temporary name; if O is the expected file it is deleted,
  // otherwise a second swap puts everything back.
  if (Renameat2(dir_fd, n.from.c_str(), n.to.c_str(), RENAME_EXCHANGE) == 0) {
    // The file that stood at `name` now stands at `tmp_name`.
    if (fstatat(dir_fd, n.from.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(st, expected)) {
      if (unlinkat(dir_fd, n.from.c_str(), 0) != 0) {
        return PathError("remove", n.from_shown, errno);
      }
      return SyncDir(dir_fd, display);
    }
    if (Renameat2(dir_fd, n.from.c_str(), n.to.c_str(), RENAME_EXCHANGE) != 0) {
      return n.Failed(errno);
    }
    return replaced();
  }
  // EINVAL alone means that the swap is not available. Anything else, such as ENOENT for a missing
  // target, is final.
  if (errno != EINVAL) return n.Failed(errno);
  if (fstatat(dir_fd, n.to.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return PathError("lstat", n.to_shown, errno);
  }
  if (!SameFile(st, expected)) return replaced();
  if (renameat(dir_fd, n.from.c_str(), dir_fd, n.to.c_str()) != 0) return n.Failed(errno);
  return SyncDir(dir_fd, display);
}

Status RemoveSameFileAt(int dir_fd, std::string_view name, const FileInfo& expected,
                        std::string_view display) {
  const std::string entry(name);
  const std::string shown = JoinDisplay(std::string(display), entry);
  if (!ValidName(entry)) return PathError("remove", shown, EINVAL);
  struct stat st;
  if (fstatat(dir_fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return PathError("stat", shown, errno);
  }
  // A directory at this name ends here as well, since SameFile never matches one.
  if (!SameFile(st, expected)) return TextError(ESTALE, "remove", shown, "file was replaced");
  if (unlinkat(dir_fd, entry.c_str(), 0) != 0) return PathError("remove", shown, errno);
  return OkStatus();
}

Status RemoveSameDirBeneath(int root_fd, std::string_view rel, const FileInfo& expected) {
  std::string display = Display("", rel);
  auto [dir, name] = SplitPath(rel);
  if (!ValidName(name)) return PathError("remove", display, EINVAL);
  auto dir_fd = TRY(OpenBeneathImpl(root_fd, dir, O_PATH | O_DIRECTORY, 0, display));
  struct stat st;
  if (fstatat(dir_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return PathError("stat", display, errno);
  }
  // The link itself is examined, not its target, so a link put in the directory's place is
  // refused.
  if (!S_ISDIR(st.st_mode) || st.st_dev != expected.dev || st.st_ino != expected.ino) {
    return TextError(ESTALE, "remove", display, "file was replaced");
  }
  // Removes only an empty directory; RemoveContentsFd can empty it beforehand.
  if (unlinkat(dir_fd.get(), name.c_str(), AT_REMOVEDIR) != 0) {
    return PathError("remove", display, errno);
  }
  return OkStatus();
}

namespace {

// Each level keeps a descriptor open and a stack frame in use, so the depth is bounded. The top
// counts as 0, so level 256 is still handled and 257 fails with ELOOP.
constexpr int kMaxRemoveDepth = 256;

Status RemoveContentsAt(int dir_fd, const std::string& display, int depth) {
  if (depth > kMaxRemoveDepth) return PathError("remove", display, ELOOP);
  // A descriptor of its own for the listing: fdopendir takes it over.
  int list_fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return PathError("open", display, errno);
  // The listing is complete before the first removal, so the directory is not read while it
  // changes.
  auto entries = TRY(ListFd(UniqueFd(list_fd), display));
  for (const DirEntry& entry : entries) {
    const std::string child = JoinDisplay(display, entry.name);
    if (entry.kind == FileKind::kDirectory) {
      // If the entry was swapped for a link since the listing, O_NOFOLLOW makes the open fail
      // instead of emptying the link's target.
      int sub = openat(dir_fd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) return PathError("open", child, errno);
      UniqueFd owned(sub);
      TRY(RemoveContentsAt(owned.get(), child, depth + 1));
      // Contents go first, because a directory must be empty to be removed. An entry that has
      // already vanished counts as removed.
      if (unlinkat(dir_fd, entry.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return PathError("remove", child, errno);
      }
    } else if (unlinkat(dir_fd, entry.name.c_str(), 0) != 0 && errno != ENOENT) {
      return PathError("remove", child, errno);
    }
  }
  return OkStatus();
}

}  // namespace

// The directory itself stays; only what it holds is removed.
Status RemoveContentsFd(int dir_fd, std::string_view display) {
  return RemoveContentsAt(dir_fd, std::string(display), 0);
}

Status SyncNewFileBeneath(int root_fd, int fd, std::string_view rel) {
  std::string display = Display("", rel);
  if (fsync(fd) != 0) return PathError("sync", display, errno);
  // Each directory from the file's own up to the root: a parent made for this file is only
  // durable once the directory above it is synced too.
  std::string dir(rel);
  // For "a/b/c" this syncs "a/b", "a" and then "."; for a plain "c" the body still runs once, for
  // the root.
  do {
    dir = SplitPath(dir).first;
    auto dir_fd = TRY(OpenBeneathImpl(root_fd, dir, O_RDONLY | O_DIRECTORY, 0, Display("", dir)));
    // Some file systems cannot sync a directory (EINVAL); nothing more can be done there.
    if (fsync(dir_fd.get()) != 0 && errno != EINVAL) {
      return PathError("sync", Display("", dir), errno);
    }
  } while (!dir.empty() && dir != ".");
  return OkStatus();
}

Status WriteFully(int fd, std::string_view data, std::string_view display) {
  return WriteAll(fd, data, std::string(display));
}

Result<FileInfo> StatFd(int fd, std::string_view display) {
  struct stat st;
  if (fstat(fd, &st) != 0) return PathError("stat", display, errno);
  return InfoOf(st);
}

Status WriteFileAtomicBeneath(int root_fd, std::string_view rel, std::string_view data, mode_t mode,
                              std::optional<std::string> tmp_name) {
  return WriteFileAtomicBeneathImpl(root_fd, rel, data, mode, tmp_name, "");
}

Status WriteFileAtomicBeneath(const std::string& root, std::string_view rel, std::string_view data,
                              mode_t mode, std::optional<std::string> tmp_name) {
  auto root_fd = TRY(OpenRoot(root));
  return WriteFileAtomicBeneathImpl(root_fd.get(), rel, data, mode, tmp_name, root);
}

Status MkdirAllBeneath(int root_fd, std::string_view rel, mode_t mode) {
  return MkdirAllBeneathImpl(root_fd, rel, mode, "");
}

Status MkdirAllBeneath(const std::string& root, std::string_view rel, mode_t mode) {
  auto root_fd = TRY(OpenRoot(root));
  return MkdirAllBeneathImpl(root_fd.get(), rel, mode, root);
}

Status ChmodBeneath(int root_fd, std::string_view rel, mode_t mode) {
  std::string display = Display("", rel);
  // O_PATH lets the mode be changed on a file the process may not read, and a link at the end is
  // refused. ChmodFd then takes its /proc route.
  auto fd = TRY(OpenBeneathImpl(root_fd, rel, O_PATH, 0, display));
  if (ChmodFd(fd.get(), mode) != 0) return PathError("chmod", display, errno);
  return OkStatus();
}

Result<std::string> ReadFile(const std::string& path, size_t max_bytes, bool follow_last_symlink) {
  if (HasNul(path)) return PathError("open", path, EINVAL);
  int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // Concerns the last element only; links earlier in the path are followed either way.
  if (!follow_last_symlink) flags |= O_NOFOLLOW;
  int fd = OpenatRetry(AT_FDCWD, path.c_str(), flags, 0);
  if (fd < 0) return PathError("open", path, errno);
  UniqueFd owned(fd);
  return ReadRegular(fd, max_bytes, path);
}

Result<FileChunk> ReadFileChunk(const std::string& path, int64_t offset, size_t max_bytes) {
  if (HasNul(path)) return PathError("open", path, EINVAL);
  if (offset < 0) return PathError("read", path, EINVAL);
  int fd = OpenatRetry(AT_FDCWD, path.c_str(),
                       O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW, 0);
  if (fd < 0) return PathError("open", path, errno);
  UniqueFd owned(fd);
  struct stat st;
  if (fstat(fd, &st) != 0) return PathError("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return PathError("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) return TextError(EINVAL, "read", path, "not a regular file");
  FileChunk out;
  out.size = static_cast<int64_t>(st.st_size);
  // At or past the end the data is empty, but the size is still filled in, so a caller can tell
  // that it has caught up or that the file shrank.
  if (offset >= out.size) return out;
  // For a file of 100 bytes, offset 90 and a limit of 64 give 10, so the buffer is never larger
  // than what stat saw remaining.
  const size_t want = std::min<uint64_t>(max_bytes, static_cast<uint64_t>(out.size - offset));
  out.data.resize(want);
  size_t got = 0;
  while (got < want) {
    ssize_t n = ::pread(fd, out.data.data() + got, want - got, offset + static_cast<int64_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", path, errno);
    }
    if (n == 0) break;  // cut shorter meanwhile
    got += static_cast<size_t>(n);
  }
  // Drops the unread tail of the buffer, which would otherwise come back as zero bytes.
  out.data.resize(got);
  return out;
}

Result<UniqueFd> CreateExclusive(const std::string& path, mode_t mode) {
  if (HasNul(path)) return PathError("open", path, EINVAL);
  int fd = OpenatRetry(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       mode);
  if (fd < 0) return PathError("open", path, errno);
  UniqueFd owned(fd);
  if (fchmod(fd, mode) != 0) {
    // Saved because closing and unlinking may change errno. The file was made by this call, so
    // removing it loses nothing.
    int e = errno;
    owned.reset();
    ::unlink(path.c_str());
    return PathError("chmod", path, e);
  }
  return owned;
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                       std::optional<std::string> tmp_path) {
  if (HasNul(path)) return PathError("open", path, EINVAL);
  auto [dir, name] = SplitPath(path);
  // Catches "/" and paths that end in "." or "..", which name directories.
  if (!ValidName(name)) return PathError("open", path, EISDIR);
  int dfd = OpenatRetry(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dfd < 0) return PathError("open", dir, errno);
  UniqueFd dir_fd(dfd);
  AtomicTarget t;
  t.dir_fd = dfd;
  t.name = name;
  t.display = path;
  t.dir_display = dir;
  t.tmp_dir_fd = dfd;
  t.tmp_display_dir = dir;
  // Declared outside the block so that the descriptor lent to `t` stays open until AtomicWriteAt
  // has finished.
  UniqueFd tmp_dir_fd;
  if (tmp_path.has_value()) {
    auto [tdir, tname] = SplitPath(*tmp_path);
    if (!ValidName(tname)) return PathError("open", *tmp_path, EISDIR);
    // Compared by spelling; another spelling of the same directory merely opens it a second time.
    // The two directories must lie on one file system, as a rename cannot cross to another.
    if (tdir != dir) {
      int f = OpenatRetry(AT_FDCWD, tdir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
      if (f < 0) return PathError("open", tdir, errno);
      tmp_dir_fd.reset(f);
      t.tmp_dir_fd = f;
      t.tmp_display_dir = tdir;
    }
    t.tmp_name = tname;
  }
  return AtomicWriteAt(t, data, mode);
}

Status MkdirAll(const std::string& path, mode_t mode) {
  if (HasNul(path)) return PathError("mkdir", path, EINVAL);
  struct stat st;
  // Follows links, so a link to a directory counts as present. An existing directory keeps its
  // mode.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return OkStatus();
    return PathError("mkdir", path, ENOTDIR);
  }
  std::string parent = SplitPath(path).first;
  // Parents are made first: with only "/a" present, "/a/b/c" makes "/a/b" and then itself. "/" and
  // "." end the recursion.
  if (parent != "/" && parent != ".") TRY(MkdirAll(parent, mode));
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // Made meanwhile by someone else: fine when it is a directory.
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return OkStatus();
    return PathError("mkdir", path, e);
  }
  // O_NOFOLLOW keeps the mode change from reaching through a link put in the new directory's
  // place.
  int fd = OpenatRetry(AT_FDCWD, path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return PathError("open", path, errno);
  UniqueFd owned(fd);
  // mkdir applies the umask; the directory must have exactly `mode`.
  if (ChmodFd(fd, mode) != 0) return PathError("chmod", path, errno);
  return OkStatus();
}

Result<FileInfo> Lstat(const std::string& path) {
  if (HasNul(path)) return PathError("lstat", path, EINVAL);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return PathError("lstat", path, errno);
  return InfoOf(st);
}

Result<FileInfo> Stat(const std::string& path) {
  if (HasNul(path)) return PathError("stat", path, EINVAL);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return PathError("stat", path, errno);
  return InfoOf(st);
}

// A dangling link exists by this test. Any failure, a denied lookup included, reads as false.
bool Exists(const std::string& path) { return Lstat(path).ok(); }

// Does not follow a link, so a link to a directory answers false, whereas Stat would describe the
// directory.
bool IsDir(const std::string& path) {
  auto fi = Lstat(path);
  return fi.ok() && fi->kind == FileKind::kDirectory;
}

bool IsSymlink(const std::string& path) {
  auto fi = Lstat(path);
  return fi.ok() && fi->kind == FileKind::kSymlink;
}

Status RemoveFile(const std::string& path) {
  if (HasNul(path)) return PathError("remove", path, EINVAL);
  // Removes a link itself, not its target, and fails on a directory.
  if (::unlink(path.c_str()) != 0) return PathError("remove", path, errno);
  return OkStatus();
}

Status Chmod(const std::string& path, mode_t mode) {
  if (HasNul(path)) return PathError("chmod", path, EINVAL);
  // Follows links, unlike ChmodBeneath.
  if (::chmod(path.c_str(), mode) != 0) return PathError("chmod", path, errno);
  return OkStatus();
}

Result<std::vector<DirEntry>> ListDir(const std::string& path) {
  if (HasNul(path)) return PathError("open", path, EINVAL);
  int fd = OpenatRetry(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return PathError("open", path, errno);
  return ListFd(UniqueFd(fd), path);
}

Result<std::vector<DirEntry>> ListDirBeneath(int root_fd, std::string_view rel) {
  std::string display = Display("", rel);
  auto fd = TRY(OpenBeneathImpl(root_fd, rel, O_RDONLY | O_DIRECTORY, 0, display));
  // Ownership passes to ListFd, which closes the descriptor on success and on failure.
  return ListFd(std::move(fd), display);
}

}  // namespace corvaneld::base
