/*
 * Keeps one daemon per pidfile by recording a process id and checking whether an id found there
 * belongs to a running corvaneld. Writing first reads the existing file, probes a foreign id
 * through the replaceable inspectPid, and matches the reported name with isCorvaneldProcess; only
 * then is the file replaced. Removal reads the file again and deletes it only if the id is still
 * the caller's. A missing file is normal on both paths, while an unreadable or malformed one is
 * returned as an error.
 */
#include "pidfile.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/files.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/process.h"

namespace corvaneld::daemon {

std::function<ProcessInfo(int64_t)> inspectPid = inspectOSPid;

namespace {

constexpr size_t kMaxPidfileBytes = 4096;

std::string TrimSpace(std::string_view s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && isspace(static_cast<unsigned char>(s[b]))) b++;
  while (e > b && isspace(static_cast<unsigned char>(s[e - 1]))) e--;
  return std::string(s.substr(b, e - b));
}

// Base-10 with an optional sign, the whole text.
Result<int64_t> ParsePid(const std::string& text) {
  size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  // A lone sign or empty text has no digits and ends as invalid syntax, as does "12x"; strtoll
  // alone would accept 12.
  bool digits = i < text.size();
  for (size_t j = i; j < text.size(); j++) digits = digits && isdigit(static_cast<unsigned char>(text[j]));
  if (digits) {
    errno = 0;
    char* end = nullptr;
    long long v = strtoll(text.c_str(), &end, 10);
    if (errno != ERANGE) return static_cast<int64_t>(v);
    return Errorf("strconv.Atoi: parsing %q: value out of range", text);
  }
  return Errorf("strconv.Atoi: parsing %q: invalid syntax", text);
}

}  // namespace

std::string daemonPidfilePath(const std::string& socket_path) {
  return base::Join(base::Dir(socket_path), "corvaneld.pid");
}

Result<int64_t> readDaemonPidfile(const std::string& path) {
  std::string content = TRY(base::ReadFile(path, kMaxPidfileBytes));
  auto pid = ParsePid(TrimSpace(content));
  if (!pid.ok()) return Errorf("parse daemon pidfile %q: %w", path, pid.error());
  return pid.value();
}

Status writeDaemonPidfile(const std::string& path, pid_t own_pid) {
  auto existing = readDaemonPidfile(path);
  if (existing.ok()) {
    int64_t pid = existing.value();
    // A leftover file may hold the id this process has now been given; probing it would find this
    // very process and refuse the start.
    if (pid != own_pid) {
      ProcessInfo info = inspectPid(pid);
      if (info.alive && isCorvaneldProcess(info.name)) {
        return Errorf("daemon pidfile %s already points to live corvaneld pid %d", path, pid);
      }
    }
  } else if (!existing.error().IsNotExist()) {
    // Only a missing file lets the start go on: one that exists but cannot be read or parsed
    // refuses it (a parse failure never wraps a file-system failure).
    return existing.error();
  }
  // The temporary file lies in the pidfile's own directory, so renaming it stays within one file
  // system.
  std::string tmp = path + ".tmp";
  auto written = base::WriteFileAtomic(path, std::to_string(own_pid) + "\n", 0600, tmp);
  if (!written.ok()) {
    // The step that failed is told from the start of the error text, so this depends on that
    // wording.
    if (written.error().text().rfind("rename", 0) == 0) {
      return Errorf("rename daemon pidfile: %w", written.error());
    }
    return Errorf("write daemon pid tmp: %w", written.error());
  }
  return OkStatus();
}

Status removeDaemonPidfile(const std::string& path, pid_t own_pid) {
  auto pid = readDaemonPidfile(path);
  if (!pid.ok()) {
    if (pid.error().IsNotExist()) return OkStatus();
    return pid.error();
  }
  if (pid.value() != own_pid) return OkStatus();
  // The file may vanish between the read and this removal; that still counts as success.
  if (auto st = base::RemoveFile(path); !st.ok() && !st.error().IsNotExist()) return st;
  return OkStatus();
}

ProcessInfo inspectOSPid(int64_t pid) {
  // kill treats 0 and negative ids as process groups, and an id above INT32_MAX would change in
  // the cast to pid_t.
  if (pid <= 0 || pid > INT32_MAX) return {};
  if (kill(static_cast<pid_t>(pid), 0) != 0) return {};
  return {true, readProcName(pid)};
}

// Tries the sources in order: /proc comm, the /proc exe link, then ps with a five-second limit. An
// empty string means no name was found, which isCorvaneldProcess rejects.
std::string readProcName(int64_t pid) {
  std::string proc = "/proc/" + std::to_string(pid);
  if (auto comm = base::ReadFile(proc + "/comm", kMaxPidfileBytes); comm.ok()) {
    return TrimSpace(comm.value());
  }
  char target[4096];
  ssize_t n = readlink((proc + "/exe").c_str(), target, sizeof(target) - 1);
  // readlink adds no terminating zero, so the string is built from the returned length.
  if (n > 0) return base::Base(std::string(target, static_cast<size_t>(n)));
  base::ProcessSpec spec;
  spec.argv = {"ps", "-p", std::to_string(pid), "-o", "comm="};
  spec.env = base::CleanEnvironment();
  spec.timeout = std::chrono::seconds(5);
  auto res = base::RunProcess(spec);
  if (!res.ok() || !res->Succeeded()) return "";
  std::string out = TrimSpace(res->stdout_data);
  if (out.empty()) return "";
  return base::Base(out);
}

bool isCorvaneldProcess(const std::string& name) {
  std::string trimmed = TrimSpace(name);
  if (trimmed.empty()) return false;
  std::string last = base::Base(trimmed);
  // The separator matters: "corvaneld-zelo" and "corvaneld.test" match, "corvanelds" does not.
  return last == "corvaneld" || last.rfind("corvaneld-", 0) == 0 || last.rfind("corvaneld.", 0) == 0;
}

}  // namespace corvaneld::daemon
