// A stand-in for a lane's agent process in the tests of supervision. It records what it was given
// into files of a directory named on its command line, each named after its supervisor id
// (CORVANEL_SUPERVISOR_ID, else "agent-<pid>"):
//   <name>.env         its environment, one entry per line (written first)
//   <name>.pid         its pid (written, by rename, once the environment file is complete)
//   <name>.stdin       every line read from standard input, appended as it arrives
//   <name>.eof         created when standard input reaches its end
//   <name>.grandchild  the pid of the helper process it started (with --grandchild)
// Options:
//   --dir DIR       where the files go (required)
//   --ignore-term   ignore SIGTERM (the helper started with --grandchild too)
//   --exit-now      exit right after the pid file is written
//   --linger        keep running after the end of standard input, until a signal ends it
//   --close-stdin   close standard input at once (before any file is written) and keep running
//   --grandchild    start a helper process that stays in this process group and only waits
//   --hold          read nothing from standard input until <name>.go exists
//   --exit-on-go    exit with status 1, without reading its input, once <name>.go exists
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

extern char** environ;

namespace {

std::string g_base;

void WriteWhole(const std::string& path, const std::string& data) {
  const std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) _exit(3);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = write(fd, data.data() + off, data.size() - off);
    if (w <= 0) _exit(3);
    off += static_cast<size_t>(w);
  }
  close(fd);
  if (rename(tmp.c_str(), path.c_str()) != 0) _exit(3);
}

[[noreturn]] void WaitForever() {
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  bool ignore_term = false, exit_now = false, linger = false, close_stdin = false;
  bool grandchild = false, hold = false, exit_on_go = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (a == "--ignore-term") {
      ignore_term = true;
    } else if (a == "--exit-now") {
      exit_now = true;
    } else if (a == "--linger") {
      linger = true;
    } else if (a == "--close-stdin") {
      close_stdin = true;
    } else if (a == "--grandchild") {
      grandchild = true;
    } else if (a == "--hold") {
      hold = true;
    } else if (a == "--exit-on-go") {
      exit_on_go = true;
    } else {
      fprintf(stderr, "test_agent: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (dir.empty()) return 2;
  if (ignore_term) signal(SIGTERM, SIG_IGN);
  // Before anything is recorded, so that a test seeing the pid file knows the input is closed.
  if (close_stdin) close(0);
  const char* sup = getenv("CORVANEL_SUPERVISOR_ID");
  g_base =
      dir + "/" + (sup != nullptr && *sup ? std::string(sup) : "agent-" + std::to_string(getpid()));

  std::string env;
  for (char** e = environ; *e != nullptr; e++) env += std::string(*e) + "\n";
  WriteWhole(g_base + ".env", env);
  if (grandchild) {
    pid_t child = fork();
    if (child == 0) {
      close(0);
      WaitForever();
    }
    if (child > 0) WriteWhole(g_base + ".grandchild", std::to_string(child) + "\n");
  }
  WriteWhole(g_base + ".pid", std::to_string(getpid()) + "\n");
  if (exit_now) return 0;
  if (close_stdin) WaitForever();
  if (hold || exit_on_go) {
    const std::string go = g_base + ".go";
    while (access(go.c_str(), F_OK) != 0) usleep(10 * 1000);
    if (exit_on_go) return 1;
  }

  const std::string stdin_path = g_base + ".stdin";
  int out = open(stdin_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) return 3;
  char buf[4096];
  for (;;) {
    ssize_t n = read(0, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (write(out, buf, static_cast<size_t>(n)) != n) return 3;
  }
  close(out);
  WriteWhole(g_base + ".eof", "");
  if (linger) WaitForever();
  return 0;
}
