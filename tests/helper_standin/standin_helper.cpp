// A stand-in for the supervisor program in the daemon's tests, for the failure paths the real
// program never takes. It reads the launch line on standard input like the real one, and the
// first element of the lane command chooses what it does:
//   ok              starts an agent (a child that waits for signals) and reports agent_started
//   progress_first  a progress event, then agent_started, in one write
//   progress_after  agent_started, then a progress event, in one write
//   pid_text        agent_started with the pid as decimal text
//   pid_whole       agent_started with the pid as a number with a zero fraction ("123.0")
//   pid_fraction    agent_started with a pid of 123.5
//   no_pid          agent_started without a pid
//   foreign_pid     agent_started naming its own parent (the daemon), not a descendant
//   malformed       a line that is not JSON
//   error           helper_error before any start
//   exit_first      agent_exited, then agent_started
//   silent          writes nothing and waits until it is signalled
//   quit            exits at once without writing anything
//   split           the agent_started line in two writes, the newline only in the second
//   ignore_term     like ok, but it and its agent ignore SIGTERM
//   huge_line       a line of more than 8 MiB without a newline, then waits
//   gone_pid        agent_started naming an agent that has already exited and been reaped
// In the modes that start an agent the stand-in then reads the packet pipe and reports
// packet_accepted for each line, with the packet id when the line has one.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "base/error.h"
#include "base/json.h"

namespace {

using corvaneld::json::Value;

void Out(const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = write(1, data.data() + off, data.size() - off);
    if (w <= 0) _exit(3);
    off += static_cast<size_t>(w);
  }
}

std::string Event(const std::string& type, const std::string& payload_json) {
  return R"({"schema_version":"corvanel.supervisor_helper.event.v1","event_type":")" + type +
         R"(","payload":)" + payload_json + "}\n";
}

[[noreturn]] void WaitForever() {
  for (;;) pause();
}

pid_t StartAgent(bool ignore_term) {
  pid_t pid = fork();
  if (pid == 0) {
    if (ignore_term) signal(SIGTERM, SIG_IGN);
    WaitForever();
  }
  return pid;
}

[[noreturn]] void ServePackets(const std::string& pipe_path) {
  int fd = pipe_path.empty() ? -1 : open(pipe_path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) WaitForever();
  std::string partial;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) WaitForever();
    partial.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
      std::string line = partial.substr(0, nl);
      partial.erase(0, nl + 1);
      std::string packet_id;
      if (auto v = corvaneld::json::Parse(line); v.ok() && v->is_object()) {
        if (const Value* id = v->find("packet_id"); id != nullptr && id->is_string()) {
          packet_id = id->as_string();
        }
      }
      Out(R"({"event_type":"packet_accepted","packet_id":")" + packet_id +
          R"(","payload":{"bytes":)" + std::to_string(line.size() + 1) + "}}\n");
    }
  }
}

}  // namespace

int main() {
  std::string line;
  char c;
  while (read(0, &c, 1) == 1 && c != '\n') line.push_back(c);
  auto spec = corvaneld::json::Parse(line);
  if (!spec.ok() || !spec->is_object()) return 2;
  std::string mode, pipe_path;
  if (const Value* cmd = spec->find("command"); cmd != nullptr && cmd->is_array() &&
                                                !cmd->as_array().empty() &&
                                                cmd->as_array()[0].is_string()) {
    mode = cmd->as_array()[0].as_string();
  }
  if (const Value* p = spec->find("packet_input_path"); p != nullptr && p->is_string()) {
    pipe_path = p->as_string();
  }
  const bool ignore_term = mode == "ignore_term";
  if (ignore_term) signal(SIGTERM, SIG_IGN);

  if (mode == "malformed") {
    Out("{not json\n");
    WaitForever();
  }
  if (mode == "error") {
    Out(Event("helper_error", R"({"error":"stand-in refused"})"));
    WaitForever();
  }
  if (mode == "silent") WaitForever();
  if (mode == "quit") return 0;
  if (mode == "huge_line") {
    Out(std::string((8u << 20) + 16, 'x'));
    WaitForever();
  }
  if (mode == "foreign_pid") {
    StartAgent(false);
    Out(Event("agent_started", R"({"pid":)" + std::to_string(getppid()) + "}"));
    WaitForever();
  }
  if (mode == "no_pid") {
    StartAgent(false);
    Out(Event("agent_started", "{}"));
    WaitForever();
  }
  if (mode == "gone_pid") {
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    Out(Event("agent_started", R"({"pid":)" + std::to_string(gone) + "}"));
    WaitForever();
  }
  if (mode == "pid_fraction") {
    StartAgent(false);
    Out(Event("agent_started", R"({"pid":123.5})"));
    WaitForever();
  }

  pid_t agent = StartAgent(ignore_term);
  const std::string pid = std::to_string(agent);
  if (mode == "exit_first") {
    Out(Event("agent_exited", R"({"exit_code":1})") +
        Event("agent_started", "{\"pid\":" + pid + "}"));
    WaitForever();
  } else if (mode == "progress_first") {
    Out(Event("progress", R"({"step":"warming up"})") +
        Event("agent_started", "{\"pid\":" + pid + "}"));
  } else if (mode == "progress_after") {
    Out(Event("agent_started", "{\"pid\":" + pid + "}") +
        Event("progress", R"({"output_bytes":12})"));
  } else if (mode == "pid_text") {
    Out(Event("agent_started", "{\"pid\":\"" + pid + "\"}"));
  } else if (mode == "pid_whole") {
    Out(Event("agent_started", "{\"pid\":" + pid + ".0}"));
  } else if (mode == "split") {
    std::string whole = Event("agent_started", "{\"pid\":" + pid + "}");
    Out(whole.substr(0, whole.size() / 2));
    usleep(300 * 1000);
    Out(whole.substr(whole.size() / 2));
  } else {
    Out(Event("agent_started", "{\"pid\":" + pid + "}"));
  }
  ServePackets(pipe_path);
}
