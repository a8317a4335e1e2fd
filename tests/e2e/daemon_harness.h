#pragma once
// Starts the built daemon as a child process with its own socket directory and database, and
// speaks the line protocol to it over the real socket.
#include <sys/types.h>

#include <chrono>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"

namespace corvaneld::e2e {

// One client connection to a daemon socket.
class Client {
 public:
  explicit Client(const std::string& socket_path);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool connected() const { return fd_ >= 0; }
  // Sends raw bytes (a request line must end with "\n").
  bool Send(const std::string& bytes);
  // Reads one response line without its line feed; false on end of input or time-out.
  bool ReadLine(std::string* line, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Sends one request and returns the decoded response (null on failure, or when no answer came
  // within `timeout`). Answers to other requests (of earlier calls that gave up) are passed over.
  // The time-out only guards against a daemon that never answers: a loaded machine running the
  // sanitized build may take tens of seconds over a large request.
  json::Value Call(const std::string& method, const json::Value& params,
                   const std::string& token = "", const std::string& request_id = "",
                   std::chrono::milliseconds timeout = std::chrono::seconds(120));
  // daemon.hello with a well-formed client object.
  json::Value Hello();

 private:
  int fd_ = -1;
  std::string buf_;
};

struct DaemonOptions {
  std::vector<std::string> extra_args;
  std::map<std::string, std::string> env;  // added to a minimal environment
  bool with_database = true;
  // Without --socket the daemon listens where its environment places the socket; socket_path()
  // then names the test's own path, not that one.
  bool with_socket = true;
};

class Daemon {
 public:
  // `dir` holds the socket directory; `database_url` is the daemon's database.
  Daemon(std::string dir, std::string database_url);
  ~Daemon();
  // Starts the binary; returns false when it exited or never listened within the time-out. May
  // be called again once the process has ended (a restart on the same socket and database).
  bool Start(const DaemonOptions& options = {});
  // Sends `sig` and waits for the exit status (-1 on time-out).
  int StopWith(int sig, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits for the process to end; returns its exit status or -1 on time-out.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  pid_t pid() const { return pid_; }
  const std::string& socket_path() const { return socket_path_; }
  std::string pidfile_path() const;
  // The log of the latest start.
  std::string stderr_text() const;
  std::string runtime_dir() const { return dir_ + "/runtime"; }
  // The runtime token file the first start writes, and the token it holds ("" when absent).
  std::string token_path() const { return runtime_dir() + "/corvanel/client-token"; }
  std::string AdminToken() const;

 private:
  void NextStderrPath();
  std::string dir_;
  std::string database_url_;
  std::string socket_path_;
  std::string stderr_path_;
  pid_t pid_ = -1;
  int exit_status_ = -1;
};

// Runs the binary to completion with the given arguments; returns exit status and stdout/stderr
// (status -1 when it has not ended after 300 s).
struct CommandResult {
  int status = -1;
  std::string out;
  std::string err;
};
CommandResult RunBinary(const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env = {});

// Runs any program (looked up on PATH) to completion.
CommandResult RunProgram(const std::vector<std::string>& argv);

// Path of the built daemon (CORVANELD_BINARY).
std::string BinaryPath();
// Path of the built test agent, a lane command for supervision tests (CORVANELD_TEST_AGENT).
std::string TestAgentPath();

// The lines of every ```LANGUAGE block of a Markdown text, joined in order.
std::string FencedBlocks(const std::string& markdown, const std::string& language);

// The member of a response at a path of keys (a null value when a key is missing).
const json::Value& At(const json::Value& v, std::initializer_list<const char*> path);
// The text at a path of keys ("" when missing or not text).
std::string Str(const json::Value& v, std::initializer_list<const char*> path);
// The data member of a response (a null value when missing).
const json::Value& Data(const json::Value& response);
// The JSON text of a value as the daemon's encoder writes it ("<absent>" for a null pointer, as
// `find` gives for a missing member).
std::string Text(const json::Value* v);
std::string Text(const json::Value& v);

// A workflow document with the one role "writer" and the given lanes, jobs and edges; `branch`
// is the suggested branch name.
std::string WorkflowText(const std::string& id, const std::string& name, const std::string& branch,
                         json::Value lanes, json::Value jobs,
                         json::Value edges = json::Value::EmptyArray());
// One writer job per lane of `lanes`, named "job_<lane>".
json::Value JobPerLane(const json::Value& lanes);
// `count` writer jobs on lane "main" that wait for nothing, named `prefix` and their number.
json::Value IndependentJobs(int count, const std::string& prefix);

// git in `dir` with a committer identity of its own (no global settings needed).
CommandResult RunGit(const std::string& dir, const std::vector<std::string>& args);

// Runs the independent audit chain check against a database.
CommandResult RunAuditChainCheck(const std::string& database_url);

// The pids of /proc, as their directory names.
std::vector<std::string> ProcPids();
// The environment of a process, one "NAME=value" per entry; empty when unreadable (a zombie).
std::vector<std::string> ProcEnviron(const std::string& pid);
// The state letter and parent of /proc/<pid>/stat; false when it cannot be read.
bool ProcStateAndParent(const std::string& pid, char* state, long* ppid);

}  // namespace corvaneld::e2e
