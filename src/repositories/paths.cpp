/*
 * Turns a caller's path into a checked repository root and prepares the state directory beneath
 * it. canonicalRepo comes first, since the other functions take its clean, absolute root as given.
 * initOperationalScratch then creates the directories and ends with ensureGitignore, both working
 * from an open descriptor of the root. Nothing is remembered between calls, so symbolic links are
 * looked for again at each step.
 */
#include "repositories/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/crypto.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/paths.h"
#include "rpc/codes.h"

namespace corvaneld::repositories {
namespace {

// A .gitignore larger than this is not read (and so not rewritten) by the daemon.
constexpr size_t kMaxGitignoreBytes = 16 << 20;

Error SymlinkRefused(std::string_view message) {
  return rpc::NewError(rpc::codes::kSymlinkRefused, std::string(message));
}

// ELOOP is the system's answer when an open that must not follow links meets one; callers turn it
// into symlink_refused.
bool IsLoop(const Error& e) {
  const Error* sys = e.Find(ErrorKind::kSystem);
  return sys != nullptr && sys->errnum() == ELOOP;
}

// A write may take fewer bytes than it was given. If the first takes 5 of the 12 bytes of
// "\n.corvanel/\n", the loop goes on with the other 7.
Status WriteAll(int fd, std::string_view data, const std::string& display) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PathError("write", display, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return OkStatus();
}

}  // namespace

bool hasParentTraversal(std::string_view path) {
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    // The end of the text counts as a separator, so the last piece is tested too: in "a/.." it is
    // found at i == 4.
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (path.substr(start, i - start) == "..") return true;
      start = i + 1;
    }
  }
  return false;
}

Result<std::string> expandHome(std::string_view path) {
  if (path == "~") return base::HomeDir();
  if (path.starts_with("~/")) {
    std::string home = TRY(base::HomeDir());
    return base::Join(home, path.substr(2));
  }
  return std::string(path);
}

bool hasSymlinkComponent(std::string_view path) {
  const std::string clean = base::Clean(path);
  // Decides what the prefixes look like: "/a/b" is tested as "/a" and "/a/b", while "a/b" is
  // tested as "./a" and "./a/b".
  std::string prefix = base::IsAbs(clean) ? "" : ".";
  size_t start = 0;
  while (start <= clean.size()) {
    size_t end = clean.find('/', start);
    if (end == std::string::npos) end = clean.size();
    std::string_view elem = std::string_view(clean).substr(start, end - start);
    if (!elem.empty()) {
      prefix = prefix.empty() ? "/" + std::string(elem) : prefix + "/" + std::string(elem);
      if (base::IsSymlink(prefix)) return true;
    }
    start = end + 1;
  }
  return false;
}

std::string stateDirPath(std::string_view root) { return base::Join(root, kStateDirName); }

std::string repoLocalSQLitePath(std::string_view root) {
  return stateDirPath(root) + "/state.sqlite3";
}

Result<std::string> canonicalRepo(std::string_view path) {
  // Has to come before any cleaning, which would fold "/x/../y" into "/y" and hide the "..".
  if (hasParentTraversal(path))
    return rpc::NewError(rpc::codes::kPathTraversal, std::string(kMsgTraversal));
  std::string abs = TRY(expandHome(path));
  if (!abs.starts_with("/")) abs = TRY(base::Abs(abs));
  if (hasSymlinkComponent(abs)) return SymlinkRefused(kMsgSymlinkPath);
  const std::string root = base::Clean(abs);
  auto st = base::Lstat(root);
  if (!st.ok()) {
    const Error* sys = st.error().Find(ErrorKind::kSystem);
    // ENOTDIR means that an earlier element is not a directory, so nothing can exist below it;
    // that counts as missing too.
    if (sys != nullptr && (sys->errnum() == ENOENT || sys->errnum() == ENOTDIR)) {
      return rpc::NewError(rpc::codes::kRepoNotFound, std::string(kMsgNotFound),
                           json::Obj({{"path", abs}}));
    }
    return std::move(st).error();
  }
  if (hasSymlinkComponent(stateDirPath(root))) return SymlinkRefused(kMsgScratchSymlink);
  return root;
}

Status ensureGitignore(const std::string& root) {
  const std::string display = root + "/.gitignore";
  auto root_fd = TRY(base::OpenRoot(root));
  std::string content;
  bool missing = false;
  auto read = base::ReadFileBeneath(root_fd.get(), ".gitignore", kMaxGitignoreBytes);
  if (read.ok()) {
    content = std::move(read).value();
  } else if (read.error().IsNotExist()) {
    missing = true;
  } else if (IsLoop(read.error())) {
    return SymlinkRefused(kMsgSymlinkPath);
  } else {
    return std::move(read).error();
  }

  size_t start = 0;
  while (start <= content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    // Whole lines are compared, so "/.corvanel/" or a line ending in "\r" does not count and the
    // line is added.
    if (std::string_view(content).substr(start, end - start) == kIgnoreLine) return OkStatus();
    start = end + 1;
  }

  std::string addition;
  if (!content.empty() && content.back() != '\n') addition += '\n';
  addition += kIgnoreLine;
  addition += '\n';

  base::UniqueFd fd;
  if (missing) {
    auto created = base::CreateExclusiveBeneath(root_fd.get(), ".gitignore", 0644);
    if (created.ok()) {
      fd = std::move(created).value();
    } else if (IsLoop(created.error())) {
      return SymlinkRefused(kMsgSymlinkPath);
    } else {
      const Error* sys = created.error().Find(ErrorKind::kSystem);
      // EEXIST means that the file appeared after the read above. fd is then still invalid, and
      // the append below takes over.
      if (sys == nullptr || sys->errnum() != EEXIST) return std::move(created).error();
    }
  }
  if (!fd.valid()) {
    // Appended, never truncated and rewritten: a failure part-way leaves what was there.
    auto opened = base::OpenBeneath(root_fd.get(), ".gitignore",
                                    O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (!opened.ok()) {
      if (IsLoop(opened.error())) return SymlinkRefused(kMsgSymlinkPath);
      return std::move(opened).error();
    }
    fd = std::move(opened).value();
    // The kind of file is checked on the open descriptor, so renaming or replacing the path cannot
    // change the answer. O_NONBLOCK keeps the open from waiting on a FIFO.
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return base::PathError("stat", display, errno);
    if (!S_ISREG(st.st_mode)) return Errorf("write %s: not a regular file", display);
  }
  return WriteAll(fd.get(), addition, display);
}

Result<std::string> initOperationalScratch(const std::string& root) {
  // Repeats the check of canonicalRepo, because the directory may have changed since. A link met
  // later, while the directories are made, comes back as ELOOP.
  if (hasSymlinkComponent(stateDirPath(root))) return SymlinkRefused(kMsgScratchSymlink);
  auto root_fd = TRY(base::OpenRoot(root));
  const std::string scratch = std::string(kStateDirName) + "/" + std::string(kScratchName);
  if (Status st = base::MkdirAllBeneath(root_fd.get(), scratch, 0700); !st.ok()) {
    if (IsLoop(st.error())) return SymlinkRefused(kMsgScratchSymlink);
    return std::move(st).error();
  }
  // Never through a link: ChmodBeneath refuses one, and that refusal is ignored with the rest.
  (void)base::ChmodBeneath(root_fd.get(), kStateDirName, 0700);
  (void)base::ChmodBeneath(root_fd.get(), scratch, 0700);
  // Comes last, so a failure here leaves the directories in place for the next attempt.
  TRY(ensureGitignore(root));
  return stateDirPath(root);
}

Result<std::string> repoIdentity(const std::string& root) {
  base::FileInfo info = TRY(base::Stat(root));
  // Device and inode reveal a directory replaced at the same path, and the root one moved
  // elsewhere. Device 5, inode 42 and root /r give "inode:5:42:root:/r".
  return Sprintf("inode:%d:%d:root:%s", info.dev, info.ino, root);
}

Result<std::string> randomHex(size_t bytes) {
  std::string raw = TRY(base::RandomBytes(bytes));
  return base::HexEncode(raw);
}

}  // namespace corvaneld::repositories
