/*
 * Handles paths mostly as text: they are split, joined, cleaned and compared without looking at
 * the disk, so ".." cancels the name before it even where that name is a symbolic link. Clean
 * underlies the joins, Dir, Abs and Rel, and Rel counts on its form when it compares element by
 * element. Just the working directory lookup, which Abs needs for a relative path, asks the file
 * system.
 */
#include "base/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace corvaneld::base {
namespace {

// The system's text for an errno, lower-cased at the start so it reads inside a sentence.
std::string ErrnoText(int err) {
  std::string t = std::strerror(err);
  // Two capitals at the start are taken for an acronym and left alone; "No such file" becomes "no
  // such file".
  if (!t.empty() && t[0] >= 'A' && t[0] <= 'Z' && !(t.size() > 1 && t[1] >= 'A' && t[1] <= 'Z')) {
    t[0] = static_cast<char>(t[0] - 'A' + 'a');
  }
  return t;
}

Result<std::string> WorkingDir() {
  struct stat dot {};
  if (stat(".", &dot) != 0) {
    const int err = errno;
    return Error::System(err, "stat .: " + ErrnoText(err));
  }
  // $PWD keeps the name the user started us under (symbolic links and all), as long as it
  // still names this directory.
  const char* pwd = std::getenv("PWD");
  struct stat st {};
  // Device and inode together identify a directory, so a stale $PWD, or one naming another place,
  // falls through to getcwd.
  if (pwd != nullptr && pwd[0] == '/' && stat(pwd, &st) == 0 && st.st_dev == dot.st_dev &&
      st.st_ino == dot.st_ino) {
    return std::string(pwd);
  }
  std::string buf(4096, '\0');
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    const int err = errno;
    // ERANGE means the buffer is too short: it doubles from 4096 bytes up to 1 MiB, after which
    // the error is returned.
    if (err == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (err == EINTR) continue;
    return Error::System(err, "getwd: " + ErrnoText(err));
  }
  // Going through c_str() cuts the string at the terminator; the rest of the buffer is NUL bytes.
  return std::string(buf.c_str());
}

Error CannotRel(std::string_view base, std::string_view target) {
  return Error::Text("Rel: can't make " + std::string(target) + " relative to " +
                     std::string(base));
}

}  // namespace

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // out[:dotdot] cannot be backtracked over ("/" or leading ".." elements)
  if (rooted) {
    out += '/';
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      // Drops the last element with its slash. For "/a/b/../c", out is "/a/b" with dotdot 1; w
      // stops at the slash at index 2, leaving "/a", and c then makes "/a/c". At the root there is
      // nothing to drop and ".." vanishes, while a relative path keeps it.
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinElems(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool started = false;
  for (std::string_view e : elems) {
    // Leading empty elements must not add a slash, or "" and "a" would join to the absolute "/a".
    // When all are empty the result is "", not the "." Clean would give.
    if (!started && e.empty()) continue;
    if (started) joined += '/';
    joined += e;
    started = true;
  }
  return started ? Clean(joined) : "";
}

std::string JoinList(const std::vector<std::string>& elems) {
  std::string joined;
  bool started = false;
  for (const std::string& e : elems) {
    if (!started && e.empty()) continue;
    if (started) joined += '/';
    joined += e;
    started = true;
  }
  return started ? Clean(joined) : "";
}

std::pair<std::string, std::string> Split(std::string_view path) {
  const size_t slash = path.rfind('/');
  const size_t cut = slash == std::string_view::npos ? 0 : slash + 1;
  return {std::string(path.substr(0, cut)), std::string(path.substr(cut))};
}

// The slash Split leaves on the directory goes in Clean: "a/b" gives "a", "/b" gives "/", and a
// bare "b" gives ".".
std::string Dir(std::string_view path) { return Clean(Split(path).first); }

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string Ext(std::string_view path) {
  // Searches backward within the last element alone, so "a.tar.gz" gives ".gz" and "a.b/c" gives
  // nothing.
  for (size_t i = path.size(); i > 0 && path[i - 1] != '/'; --i) {
    if (path[i - 1] == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

bool IsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }

Result<std::string> Abs(std::string_view path) {
  if (IsAbs(path)) return Clean(path);
  Result<std::string> wd = WorkingDir();
  if (!wd.ok()) return wd;
  return Join(wd.value(), path);
}

Result<std::string> Rel(std::string_view basepath, std::string_view targpath) {
  std::string base = Clean(basepath);
  const std::string targ = Clean(targpath);
  // Equal paths must leave here, because the loop below ends only where two elements differ.
  if (targ == base) return std::string(".");
  if (base == ".") base.clear();
  if (IsAbs(base) != IsAbs(targ)) return CannotRel(basepath, targpath);

  // base[b0:bi] and targ[t0:ti] end up at the first elements that differ.
  const size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) {
      break;
    }
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // Climbing back out of a ".." would need the name of the directory it left, which the text does
  // not hold.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return CannotRel(basepath, targpath);
  if (b0 == bl) return targ.substr(t0);
  // Base elements are left: climb out of each before descending into the target's rest.
  std::string out = "..";
  // One ".." is already there for the first element left, and each slash adds another. From
  // "a/b/c" to "a/d", "b/c" is left, giving "../..", and then "../../d".
  for (size_t i = b0; i < bl; ++i) {
    if (base[i] == '/') out += "/..";
  }
  if (t0 != tl) out += "/" + targ.substr(t0);
  return out;
}

Result<std::string> HomeDir() {
  const char* home = std::getenv("HOME");
  // An empty $HOME counts as unset, so callers never get an empty path.
  if (home == nullptr || home[0] == '\0') return Error::Text("$HOME is not defined");
  return std::string(home);
}

}  // namespace corvaneld::base
