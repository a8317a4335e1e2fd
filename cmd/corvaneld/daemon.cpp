#include "daemon.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "admin/authorizer.h"
#include "admin/bootstrap.h"
#include "apply/signing_key.h"
#include "audit_hook.h"
#include "base/build_info.h"
#include "base/children.h"
#include "base/context.h"
#include "base/files.h"
#include "base/format.h"
#include "base/paths.h"
#include "blob_setup.h"
#include "db/audit.h"
#include "db/config.h"
#include "db/connection.h"
#include "db/index_keeper.h"
#include "db/migrations.h"
#include "flags.h"
#include "log.h"
#include "pidfile.h"
#include "recovery/scheduler.h"
#include "recovery/sweep.h"
#include "rpc/methods.h"
#include "rpc/server.h"
#include "secrets.h"
#include "toolkit/toolkit.h"
#include "wiring.h"

namespace corvaneld::daemon {
namespace {

// How long shutdown lets requests under way finish (their audit rows included) before it cancels
// them, and how long it then waits for the cancelled ones to end.
constexpr auto kConnectionDrainTimeout = std::chrono::seconds(30);
constexpr auto kConnectionCancelWait = std::chrono::seconds(10);
// How long after the socket opens the index keeper's first pass begins: the start's first sweep
// and first requests take the pool's connections first; the daemon serves without the index.
constexpr auto kIndexKeeperFirstDelay = std::chrono::seconds(2);
// How long shutdown waits for the killed supervised processes to be reaped.
constexpr auto kChildReapWait = std::chrono::milliseconds(5000);

std::string Env(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

[[noreturn]] void Fatal(const std::string& line) {
  LogLine(line);
  fflush(stderr);
  _exit(1);
}

// SIGINT and SIGTERM are blocked in every thread and taken by one sigwait thread: the first ends
// the root context, later ones are swallowed so that shutdown runs to its end.
void BindSignals(Context* root) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([root, set] {
    while (true) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      root->Cancel();
    }
  }).detach();
}

// The once-guarded cancel behind "daemon.shutdown": a short delay lets the reply go out first.
ShutdownFunc MakeShutdownHook(Context* root) {
  auto once = std::make_shared<std::once_flag>();
  return [root, once](Context&) -> Status {
    std::thread([root, once] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::call_once(*once, [root] { root->Cancel(); });
    }).detach();
    return OkStatus();
  };
}

}  // namespace

std::string defaultSocketPath() {
  std::string dir = Env("XDG_RUNTIME_DIR");
  if (dir.empty()) dir = Env("TMPDIR");
  if (dir.empty()) dir = "/tmp";
  return base::Join(dir, "corvanel", "daemon-zelo.sock");
}

Status ensureSocketDirectory(const std::string& dir) {
  auto info = base::Lstat(dir);
  if (!info.ok()) {
    if (!info.error().IsNotExist()) return info.error();
    TRY(base::MkdirAll(dir, 0700));
    info = base::Lstat(dir);
    if (!info.ok()) return info.error();
  }
  if (info->kind == base::FileKind::kSymlink) {
    return Errorf("socket directory %s is a symbolic link", dir);
  }
  if (info->kind != base::FileKind::kDirectory) {
    return Errorf("socket directory %s is not a directory", dir);
  }
  if (info->uid != geteuid() && info->uid != 0) {
    return Errorf("socket directory %s belongs to another user (uid %d)", dir,
                  static_cast<int64_t>(info->uid));
  }
  if ((info->perm & (S_IWGRP | S_IWOTH)) != 0 && (info->perm & S_ISVTX) == 0) {
    return Errorf("socket directory %s is writable by group or others", dir);
  }
  return OkStatus();
}

int Main(const std::string& program, const std::vector<std::string>& args) {
  // A fixed threshold: large blocks (long request lines, big parsed arrays) always come from and
  // go back to the system, instead of the threshold rising after the first such block is freed
  // and later ones staying in the heap after use.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);

  // 1. Flags, with the default socket computed first.
  Flags flags;
  flags.socket = defaultSocketPath();
  const Flags defaults = flags;
  ParseResult parsed = ParseFlags(args, flags);
  if (parsed.outcome == ParseOutcome::kHelp) {
    fputs(UsageText(program, defaults).c_str(), stderr);
    return 0;
  }
  if (parsed.outcome == ParseOutcome::kError) {
    fprintf(stderr, "%s\n%s", parsed.problem.c_str(), UsageText(program, defaults).c_str());
    return 2;
  }

  // 2. The describe line, without touching the database or any file.
  if (flags.describe) {
    auto shas = db::MigrationSHASet();
    if (!shas.ok()) Fatal(Sprintf("load migration sha set: %v", shas.error()));
    std::string line = Sprintf(
        "core=zelo envelope=%d framing=%s supported_schema=%d methods_etag=%s "
        "daemon_version=%s git_sha=%s build_dirty=%s migration_count=%d\n",
        rpc::kSupportedEnvelopeVersion, "json", db::LatestDaemonDBVersion, rpc::MethodsETag(),
        build::kDaemonVersion, build::kGitSHA, build::kBuildDirty,
        static_cast<int64_t>(shas->size()));
    fputs(line.c_str(), stdout);
    fflush(stdout);
    return 0;
  }

  // 3. The embedded migrations against a source directory.
  if (!flags.migrations_sha_source.empty()) {
    auto st = db::VerifyMigrationsSHASource(flags.migrations_sha_source);
    if (!st.ok()) Fatal(Sprintf("migrations sha source check failed: %v", st.error()));
  }

  // 4. The root context; it lives as long as the process, since the signal thread holds it.
  Context* root = new Context();
  BindSignals(root);
  signal(SIGPIPE, SIG_IGN);
  // The agents the daemon supervises live no longer than its serving: killed when it ends.
  root->OnCancel([] { base::KillRegisteredChildren(); });

  // 5. The database URL.
  db::Config config = db::ResolveConfig(flags.postgres_url);
  if (config.url.empty()) {
    Fatal(
        "corvaneld refuses to start without a Postgres URL; pass --postgres-url or set "
        "CORVANEL_DAEMON_DB_URL");
  }

  // 6. Connect, migrating unless told not to. What the daemon's own statements report (a large
  // write that went on without analysing a table) goes to the log.
  db::SetNoticeLog(LogLine);
  db::Pool pool;
  int64_t schema_version = 0;
  if (flags.migrate) {
    auto connected = db::ConnectAndMigrate(*root, config.url, build::kDaemonVersion);
    if (!connected.ok()) Fatal(Sprintf("daemon db connect/migrate failed: %v", connected.error()));
    pool = connected->first;
    schema_version = connected->second;
  } else {
    auto connected = db::Connect(*root, config.url, build::kDaemonVersion);
    if (!connected.ok()) Fatal(Sprintf("daemon db connect failed: %v", connected.error()));
    pool = connected.value();
  }
  db::Runner& runner = pool.runner();
  // The indexes kept beside the versioned schema are built once serving has begun, by a thread
  // of their own (below): a build waits for the other sessions of the database, and the daemon
  // serves without them (slower, not wrong).
  db::IndexKeeper::Options keeper_options;
  keeper_options.log = LogLine;
  keeper_options.first_delay = kIndexKeeperFirstDelay;
  db::IndexKeeper index_keeper(*root, runner, keeper_options);

  // 7. Where the first administrator's token goes.
  auto token_path = admin::RuntimeTokenPath();
  if (!token_path.ok()) Fatal(Sprintf("resolve daemon runtime token path: %v", token_path.error()));

  // 8. The first administrator, on a database without clients. The token itself is never logged.
  auto bootstrapped = admin::BootstrapRuntimeTokenIfNeeded(*root, runner, token_path.value());
  if (!bootstrapped.ok()) {
    Fatal(Sprintf("bootstrap daemon admin token failed: %v", bootstrapped.error()));
  }
  if (const json::Value* client = bootstrapped->find("client_id")) {
    LogLine(Sprintf("bootstrapped daemon admin client %s and wrote runtime token %s", *client,
                    token_path.value()));
  }

  // 9. The server, authorizing by capability token and reporting the signing key's status.
  rpc::Server server;
  server.set_daemon_version(build::kDaemonVersion);
  server.set_substrate_schema(schema_version);
  std::shared_ptr<rpc::Authorizer> authorizer = std::make_shared<admin::PostgresAuthorizer>(runner);
  server.set_authorizer(authorizer);
  server.set_sealed_apply_func(apply::FallbackSigningKeyStatus);
  server.set_audit_recorder(std::make_shared<AuditHook>(
      std::make_shared<db::AuditRecorder>(&pool.runner(), build::kDaemonVersion)));
  // A request's writes leave their flush to its audit row, whose commit waits for the disk.
  server.set_flush([&pool] { return toolkit::flushCommitted(pool.runner()); });
  rpc::ServerLimits limits;
  limits.max_connections = static_cast<size_t>(flags.max_connections);
  limits.line_timeout = std::chrono::milliseconds(
      static_cast<int64_t>(std::ceil(flags.request_line_timeout_seconds * 1000)));
  limits.memory_budget = static_cast<size_t>(flags.request_memory_budget_mib) << 20;
  server.set_limits(limits);
  server.set_log(LogLine);

  // 10.-12. Hooks and handlers.
  HandlerOptions options;
  options.shutdown_hook = MakeShutdownHook(root);
  options.key_rotate_hook = apply::RotateFallbackSigningKey;
  options.ensure_indexes_hook = [&index_keeper](Context& ctx) { return index_keeper.TryNow(ctx); };
  options.authorizer = authorizer;
  // 11. The object-storage client, when configured.
  auto blob_client = loadBlobClient();
  if (!blob_client.ok()) Fatal(Sprintf("blob client setup: %v", blob_client.error()));
  if (*blob_client != nullptr) LogLine("blob storage configured");
  options.blob_client = *blob_client;
  // Everything that reads the secret variables has read them: the database URL (step 5), the
  // database password (kept with the connection parameters) and the object-storage keys.
  ScrubSecretEnvironment();
  registerHandlers(server, runner, options);

  // 13. The socket directory.
  std::string socket_dir = base::Dir(flags.socket);
  if (auto st = ensureSocketDirectory(socket_dir); !st.ok()) {
    Fatal(Sprintf("create socket directory: %v", st.error()));
  }

  // 14. The pidfile.
  std::string pidfile = daemonPidfilePath(flags.socket);
  if (auto st = writeDaemonPidfile(pidfile, getpid()); !st.ok()) {
    Fatal(Sprintf("write daemon pidfile: %v", st.error()));
  }

  // 15.-16. Listen.
  auto listener = rpc::ListenUnix(flags.socket);
  if (!listener.ok()) Fatal(Sprintf("listen on %s: %v", flags.socket, listener.error()));
  LogLine(Sprintf("corvaneld-zelo listening on %s", flags.socket));

  // 17. The resident recovery scheduler.
  std::unique_ptr<recovery::SchedulerTask> scheduler = recovery::startRecoveryScheduler(
      *root, runner, recovery::SweepRun, flags.max_sweeps.value, flags.max_sweeps.provided,
      flags.sweep_interval_seconds, LogLine);

  // The indexes kept beside the schema, when start-up migrates (daemon.migrate hands the keeper
  // what it leaves either way).
  index_keeper.Start(flags.migrate);

  // 18. The listener closes when the root context ends.
  rpc::Listener* lis = listener->get();
  Context::CallbackId closer = root->OnCancel([lis] { lis->Close(); });

  // 19. Serve.
  Status served = server.Serve(*root, *lis);

  // Shutdown.
  auto removePidfile = [&pidfile] {
    if (auto st = removeDaemonPidfile(pidfile, getpid()); !st.ok()) {
      LogLine(Sprintf("remove daemon pidfile %s: %v", pidfile, st.error()));
    }
  };
  if (!served.ok() && !root->Cancelled()) {
    root->Cancel();
    Fatal(Sprintf("serve: %v", served.error()));
  }
  root->Cancel();
  root->RemoveCallback(closer);
  listener->reset();
  // Requests under way finish, audit rows included, before anything they use goes away. The
  // runner, authorizer and recorder live on this stack and in the server: while a connection
  // thread might still run, none of them may be destroyed, so a daemon whose connections do not
  // end in time leaves at once without running any destructor.
  if (!server.ShutdownConnections(kConnectionDrainTimeout, kConnectionCancelWait)) {
    LogLine(Sprintf("%d connection(s) still running at shutdown; exiting without cleanup",
                    static_cast<int64_t>(server.OpenConnections())));
    removePidfile();
    fflush(stderr);
    _exit(0);
  }
  // The index keeper's statement under way was cancelled with the root context.
  index_keeper.Join();
  // Shutdown 3: the scheduler's outcome; its own failure (not the root context's end) is fatal.
  if (Status swept = scheduler->Wait(); !swept.ok() && !swept.error().Is(ErrorKind::kCancelled)) {
    Fatal(Sprintf("recovery scheduler: %v", swept.error()));
  }
  if (!base::WaitRegisteredChildren(kChildReapWait)) {
    LogLine(Sprintf("%d supervised process(es) not reaped at shutdown",
                    static_cast<int64_t>(base::RegisteredChildCount())));
  }
  removePidfile();
  pool.Close();
  return 0;
}

}  // namespace corvaneld::daemon
