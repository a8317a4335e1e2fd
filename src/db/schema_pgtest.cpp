// Applies the migration files of src/db/sql to fresh databases and checks what the schema
// promises: every file is atomic and runs again over its own result without changing anything,
// the data rewrites of the migrations do what they must, the append-only triggers refuse with
// their messages, and the vocabularies, unique partial indexes and references refuse bad rows.
//
// Plain libpq on purpose: the files must hold as the server runs them, one simple-protocol
// execute each, with nothing of the daemon's own connection code in between.
#include <dirent.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "testing.h"

namespace corvaneld::db {
namespace {

// The order is the version number: entry 0 is version 1, and Apply(v) sends files_[v - 1].
// LoadMigrationFiles compares the sorted listing of the sql directory with this array, so a file
// added, renamed or dropped there fails the fixture's setup checks until the array follows. The
// four-digit prefix makes plain string order equal to version order.
constexpr const char* kMigrationFiles[] = {
    "0001_baseline.sql",
    "0002_rpc_supervision_apply.sql",
    "0003_cross_repo_mcp.sql",
    "0004_dogfood_surgical_recovery.sql",
    "0005_repo_local_workflow_state.sql",
    "0006_events_chain_anchors.sql",
    "0007_decision_propagation.sql",
    "0008_lane_evidence_publish_guard.sql",
    "0009_blob_storage.sql",
    "0010_artifact_blob_update_trigger.sql",
};
// Derived from the array, so it grows with it. SetUp refuses to go on unless this number of files
// was loaded, which is what lets the version loops index files_ without a check of their own.
constexpr size_t kMigrationCount = sizeof(kMigrationFiles) / sizeof(kMigrationFiles[0]);

// Compared in full with the server's primary message, so a rewording in the SQL has to be repeated
// here. This one answers updates and deletes of audit rows and also the deletion of a segment,
// open or closed.
constexpr const char kAuditAppendOnly[] = "daemon audit rows are append-only";
// Answers only the update of a segment that is already closed; deleting that same segment gives
// the message above.
constexpr const char kClosedSegment[] = "closed daemon audit segments are append-only";
// Shared by events and artifacts, so a test that sees it knows the kind of rule that refused but
// has to pick the table through its own statement.
constexpr const char kRepoAppendOnly[] = "repo-local append-only rows cannot be updated or deleted";

// The name serves failure messages and traces; the text is sent to the server whole and unparsed.
struct MigrationFile {
  std::string name;
  std::string sql;
};

// What one execute returned: success, or the failure's SQLSTATE, primary message and the
// constraint it names (if any).
struct Outcome {
  // On success the three strings stay empty. The constraint test relies on that: an expected
  // SQLSTATE of "" means the statements went through.
  bool ok = false;
  std::string sqlstate;
  std::string message;
  std::string constraint;
};

// libpq returns a null pointer for a field the server did not send, and also when there is no
// result at all. Both become "", because building a std::string from null is undefined.
std::string Field(const PGresult* res, int code) {
  const char* v = PQresultErrorField(res, code);
  return v ? v : "";
}

// Owns one libpq connection from constructor to destructor. The constructor does not throw on
// failure, so callers test ok() before the first statement. Copying is deleted for two reasons:
// two owners would finish the same connection, and libpq keeps the object's address as the
// argument of the notice callback.
class PgConn {
 public:
  // `dbname` (when not empty) overrides the database named by `url`.
  PgConn(const std::string& url, const std::string& dbname) {
    // The URL travels as a first "dbname" value, which libpq expands into its parts because of the
    // final argument 1 in the connect call. A second "dbname" entry is taken as a plain name, and
    // since the later of two equal keywords wins, it replaces only the database and keeps host,
    // user and the rest of the URL.
    std::vector<const char*> keys = {"dbname"};
    std::vector<const char*> values = {url.c_str()};
    if (!dbname.empty()) {
      keys.push_back("dbname");
      values.push_back(dbname.c_str());
    }
    // libpq finds the end of both arrays by the null keyword. The arrays hold borrowed pointers
    // into url and dbname, which outlive the call.
    keys.push_back(nullptr);
    values.push_back(nullptr);
    conn_ = PQconnectdbParams(keys.data(), values.data(), 1);
    // The receiver replaces libpq's default printing to stderr and collects the notices for the
    // tests. It is set only once the connection is up; a failed one stays allocated so that
    // error() can still read its message.
    if (conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK) {
      PQsetNoticeReceiver(conn_, &PgConn::OnNotice, this);
    }
  }
  // Needed for a failed connection too, since libpq allocates the object before it connects. A
  // null pointer is accepted.
  ~PgConn() { PQfinish(conn_); }
  PgConn(const PgConn&) = delete;
  PgConn& operator=(const PgConn&) = delete;

  // Reads the connection's present state, so it also turns false after a statement during which
  // the server closed the connection.
  bool ok() const { return conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK; }
  std::string error() const { return conn_ ? PQerrorMessage(conn_) : "out of memory"; }

  // One simple-protocol execute, as the migration runner sends a file.
  Outcome Exec(const std::string& sql) {
    // Several statements in one string run as one implicit transaction unless the text controls
    // transactions itself. The server stops at the first error, and PQexec hands back only the
    // last result, so the outcome describes the statement that failed or, if none did, the final
    // one.
    Outcome out;
    PGresult* res = PQexec(conn_, sql.c_str());
    ExecStatusType st = PQresultStatus(res);
    // A file or probe may end in a SELECT, hence the tuples status, and a string with nothing to
    // execute counts as success as well. A null result reports a fatal error status and so lands
    // in the else branch.
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY) {
      out.ok = true;
    } else {
      out.sqlstate = Field(res, PG_DIAG_SQLSTATE);
      // Without a result, as when the connection is lost, the only text left is the one on the
      // connection; the SQLSTATE and constraint then stay empty.
      out.message = res ? Field(res, PG_DIAG_MESSAGE_PRIMARY) : PQerrorMessage(conn_);
      out.constraint = Field(res, PG_DIAG_CONSTRAINT_NAME);
    }
    PQclear(res);
    return out;
  }

  // Every row of a query, its columns joined by "|", NULL written as "<null>". A failing query
  // fails the test.
  std::vector<std::string> Rows(const std::string& sql) {
    std::vector<std::string> rows;
    PGresult* res = PQexec(conn_, sql.c_str());
    // Only a result with rows is accepted, so a command such as an UPDATE without RETURNING would
    // be reported here as well. The failure is non-fatal: the caller gets an empty list and
    // carries on, usually to fail its own comparison too.
    if (PQresultStatus(res) != PGRES_TUPLES_OK) {
      ADD_FAILURE() << "query failed: " << PQresultErrorMessage(res) << "\n" << sql;
      PQclear(res);
      return rows;
    }
    for (int r = 0; r < PQntuples(res); ++r) {
      std::string line;
      for (int c = 0; c < PQnfields(res); ++c) {
        // The separator goes between columns only. An event with id 1, no previous hash and row
        // hash h1 reads "1|<null>|h1", and a boolean shows as the server's text form, "t" or "f".
        if (c > 0) line += "|";
        line += PQgetisnull(res, r, c) ? "<null>" : PQgetvalue(res, r, c);
      }
      rows.push_back(line);
    }
    PQclear(res);
    return rows;
  }

  // The single value of a one-row, one-column query ("" when there is no row).
  std::string Scalar(const std::string& sql) {
    // Takes the first row and ignores later ones. A failing query also yields "", but Rows has by
    // then marked the test as failed.
    std::vector<std::string> rows = Rows(sql);
    return rows.empty() ? "" : rows[0];
  }

  // Handed out as a mutable reference so that a test can clear the list before the step it wants
  // to observe. Nothing else empties it; notices pile up for the life of the connection.
  std::vector<std::string>& notices() { return notices_; }

 private:
  // Static because libpq calls back through a plain function pointer; `self` is the pointer
  // registered in the constructor. The result belongs to libpq, which frees it after the call, so
  // the text is copied and PQclear is not called here.
  static void OnNotice(void* self, const PGresult* res) {
    static_cast<PgConn*>(self)->notices_.push_back(Field(res, PG_DIAG_MESSAGE_PRIMARY));
  }

  PGconn* conn_ = nullptr;
  std::vector<std::string> notices_;
};

// Lines describing everything in the schema that a migration could create or change: relations,
// columns, constraints, indexes, triggers (with their enabled state), functions, privileges,
// sequence positions and the content of every table.
std::vector<std::string> Dump(PgConn& db) {
  // Each query returns one text column that starts with the kind of object. Nullable parts that
  // are concatenated go through coalesce, since one NULL would turn the whole line into NULL and
  // hide which object it was. No OIDs are printed, so dropping an object and creating it again
  // with the same definition counts as no change. Internal triggers are left out because their
  // generated names contain OIDs; the foreign keys behind them appear as constraints.
  static const char* const kCatalog[] = {
      "SELECT 'relation|' || c.relname || '|' || c.relkind::text || '|' || "
      "coalesce(c.relacl::text, '')"
      "  FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace"
      " WHERE n.nspname = 'corvaneld'",
      "SELECT 'column|' || table_name || '|' || ordinal_position || '|' || column_name || '|' ||"
      "       data_type || '|' || is_nullable || '|' || coalesce(column_default, '') || '|' ||"
      "       is_identity || '|' || coalesce(identity_generation, '')"
      "  FROM information_schema.columns WHERE table_schema = 'corvaneld'",
      "SELECT 'column_acl|' || c.relname || '|' || a.attname || '|' || a.attacl::text"
      "  FROM pg_attribute a JOIN pg_class c ON c.oid = a.attrelid"
      "  JOIN pg_namespace n ON n.oid = c.relnamespace"
      " WHERE n.nspname = 'corvaneld' AND a.attacl IS NOT NULL",
      "SELECT 'constraint|' || c.relname || '|' || k.conname || '|' || pg_get_constraintdef(k.oid)"
      "  FROM pg_constraint k JOIN pg_class c ON c.oid = k.conrelid"
      "  JOIN pg_namespace n ON n.oid = k.connamespace WHERE n.nspname = 'corvaneld'",
      "SELECT 'index|' || tablename || '|' || indexname || '|' || indexdef"
      "  FROM pg_indexes WHERE schemaname = 'corvaneld'",
      "SELECT 'trigger|' || c.relname || '|' || t.tgname || '|' || t.tgenabled::text || '|' ||"
      "       pg_get_triggerdef(t.oid)"
      "  FROM pg_trigger t JOIN pg_class c ON c.oid = t.tgrelid"
      "  JOIN pg_namespace n ON n.oid = c.relnamespace"
      " WHERE n.nspname = 'corvaneld' AND NOT t.tgisinternal",
      "SELECT 'function|' || p.proname || '(' || pg_get_function_identity_arguments(p.oid) ||"
      "       ')|' || coalesce(p.proacl::text, '') || '|' || p.prosrc"
      "  FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace"
      " WHERE n.nspname = 'corvaneld'",
      "SELECT 'sequence|' || sequencename || '|' || coalesce(last_value::text, '')"
      "  FROM pg_sequences WHERE schemaname = 'corvaneld'",
      "SELECT 'schema|' || nspname || '|' || coalesce(nspacl::text, '')"
      "  FROM pg_namespace WHERE nspname = 'corvaneld'",
  };
  std::vector<std::string> lines;
  // Sequence positions matter here: nextval is not undone by a rollback, so a file that draws a
  // number from an existing sequence shows up in the dump even if it inserted nothing or failed.
  for (const char* q : kCatalog) {
    std::vector<std::string> rows = db.Rows(q);
    lines.insert(lines.end(), rows.begin(), rows.end());
  }
  // Table names come from the catalog and are quoted by the server.
  std::vector<std::string> contents = db.Rows(
      "SELECT format('SELECT %L || ''|'' || t::text FROM corvaneld.%I t', c.relname, c.relname)"
      "  FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace"
      " WHERE n.nspname = 'corvaneld' AND c.relkind = 'r'");
  // The previous query wrote one query per ordinary table. For runs it is SELECT 'runs' || '|' ||
  // t::text FROM corvaneld.runs t, where t::text renders the whole row as one composite value, so
  // a new column is covered without touching this code.
  for (const std::string& q : contents) {
    for (const std::string& row : db.Rows(q)) lines.push_back("row|" + row);
  }
  // The server promises no order without ORDER BY, and an updated row may move within its table.
  // Sorting removes such noise and is also what std::set_difference in ExpectSameDump requires of
  // its input.
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Reports the lines only one of two dumps has.
void ExpectSameDump(const std::vector<std::string>& before, const std::vector<std::string>& after) {
  // Both inputs must be sorted, as Dump leaves them. A changed object appears twice in the report,
  // its old line under "-" and its new line under "+". Repeated lines are counted: two equal rows
  // before and one after give one "-" line.
  std::vector<std::string> gone, added;
  std::set_difference(before.begin(), before.end(), after.begin(), after.end(),
                      std::back_inserter(gone));
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                      std::back_inserter(added));
  std::string report;
  for (const std::string& l : gone) report += "  - " + l + "\n";
  for (const std::string& l : added) report += "  + " + l + "\n";
  // Non-fatal, so the walk over the versions goes on and shows the later differences as well.
  EXPECT_TRUE(gone.empty() && added.empty()) << "schema changed:\n" << report;
}

// A substring match, so that a test can name the telling part of a notice without fixing the words
// around it.
bool Contains(const std::vector<std::string>& lines, const std::string& needle) {
  for (const std::string& l : lines) {
    if (l.find(needle) != std::string::npos) return true;
  }
  return false;
}

// Returns the files in version order. Without the source directory the list is empty, and the size
// check in SetUp then stops the test.
std::vector<MigrationFile> LoadMigrationFiles() {
  std::vector<MigrationFile> files;
  const char* src = getenv("CORVANELD_SOURCE_DIR");
  if (src == nullptr || *src == '\0') {
    ADD_FAILURE() << "CORVANELD_SOURCE_DIR is not set";
    return files;
  }
  std::string dir = std::string(src) + "/src/db/sql";
  std::vector<std::string> names;
  // A directory that cannot be opened leaves `names` empty; the comparison below reports it
  // together with the path.
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      // The length test keeps the subtraction from wrapping for short entries such as "." and
      // "..", and rules out a file called just ".sql". For "0001_baseline.sql", 17 characters
      // long, the comparison looks at the four from position 13.
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".sql") == 0) names.push_back(name);
    }
    closedir(d);
  }
  // readdir returns entries in no particular order, while the position in the list decides the
  // version.
  std::sort(names.begin(), names.end());
  // Compares names, not just their number, so a renamed file is seen too. It does not stop the
  // function: the files found are still loaded, and SetUp decides by their count whether the test
  // may run.
  EXPECT_EQ(names, std::vector<std::string>(std::begin(kMigrationFiles), std::end(kMigrationFiles)))
      << "in " << dir;
  for (const std::string& name : names) {
    files.push_back({name, testing::ReadTestFile(dir + "/" + name)});
  }
  return files;
}

// Fixture rows on a fully migrated schema: two repositories, a run in each, one session, job
// and artifact in the first, an open and a closed audit segment with an audit row, an event and
// a client.
constexpr const char kSeed[] = R"sql(
INSERT INTO corvaneld.repositories
  (repository_id, repo_identity, repo_root, state_db_path, display_name, registered_at,
   last_schema_version, state)
VALUES ('r1', 'inode:1:1:root:/r1', '/r1', '/r1/.corvanel/state', 'one', now(), 1, 'active'),
       ('r2', 'inode:1:2:root:/r2', '/r2', '/r2/.corvanel/state', 'two', now(), 1, 'active');
INSERT INTO corvaneld.clients
  (client_id, client_kind, display_name, token_id, token_hash, token_salt, created_at)
VALUES ('c1', 'agent', 'agent one', 'dtok_1', 'hash', 'salt', now());
INSERT INTO corvaneld.workflow_snapshots
  (repository_id, workflow_snapshot_id, workflow_id, content_sha256, workflow_json, loaded_at)
VALUES ('r1', 'ws1', 'wf', 'sha', '{}', now()), ('r2', 'ws2', 'wf', 'sha', '{}', now());
INSERT INTO corvaneld.runs (repository_id, run_id, workflow_snapshot_id, repo_root, state, created_at)
VALUES ('r1', 'run1', 'ws1', '/r1', 'running', now()), ('r2', 'run2', 'ws2', '/r2', 'running', now());
INSERT INTO corvaneld.sessions
  (repository_id, session_id, run_id, role_id, lane_id, slug, ordinal, state, registered_at)
VALUES ('r1', 's1', 'run1', 'author', 'main', 'author-1', 1, 'active', now());
INSERT INTO corvaneld.jobs
  (repository_id, job_id, run_id, workflow_job_id, title, job_type, role_id, state,
   idempotency_key, created_at)
VALUES ('r1', 'j1', 'run1', 'draft', 'Draft', 'draft', 'author', 'running', 'k1', now());
INSERT INTO corvaneld.artifacts
  (repository_id, artifact_id, run_id, job_id, session_id, logical_name, artifact_kind, repo_path,
   content_sha256, size_bytes, publish_mode, created_at)
VALUES ('r1', 'a1', 'run1', 'j1', 's1', 'draft', 'markdown', 'docs/draft.md', 'c0ffee', 10,
        'create', now());
INSERT INTO corvaneld.events
  (repository_id, event_id, run_id, event_type, payload_json, created_at, previous_hash, row_hash)
VALUES ('r1', 1, 'run1', 'run.started', '{"n": 1}', now(), NULL, 'h1');
INSERT INTO corvaneld.audit_log
  (ts, schema_version, hash_format_version, daemon_version, method, decision, transport,
   request_id, params_sha256, row_hash, segment_id)
SELECT now(), 1, 2, 'test', 'daemon.hello', 'allowed', 'rpc', 'q1', 'p', 'rh1', segment_id
  FROM corvaneld.audit_segments WHERE state = 'open';
INSERT INTO corvaneld.audit_segments (opened_at, state) VALUES (now(), 'closed');
)sql";

// Gives each test a database of its own. SetUp loads the files, creates an empty database and
// connects to it; the test then applies the files through Apply or ApplyAll and works through Run
// and Probe; TearDown disconnects and drops the database. The schema is not applied in SetUp,
// because two of the tests need to act between versions or before the first one.
class SchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* url = getenv("CORVANELD_TEST_DATABASE_URL");
    // Skipping leaves SetUp at once and the test body does not run. TearDown still does, which is
    // why it has to cope with a null db_ and with created_ being false.
    if (url == nullptr || *url == '\0') GTEST_SKIP() << "CORVANELD_TEST_DATABASE_URL is not set";
    url_ = url;
    files_ = LoadMigrationFiles();
    // Fatal, because Apply indexes files_ with versions up to this count.
    ASSERT_EQ(files_.size(), kMigrationCount);

    static std::atomic<int> counter{0};
    // The counter separates the tests of one process and the process id separates test processes
    // that run against the same server at the same time. Process 4242 uses
    // corvaneld_schema_4242_0, then corvaneld_schema_4242_1. The name has only lower-case letters,
    // digits and underscores, so it needs no quoting in the statements that use it.
    dbname_ = "corvaneld_schema_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    // A short-lived connection to the database the URL names, needed because a database can be
    // created only from within another one.
    PgConn admin(url_, "");
    ASSERT_TRUE(admin.ok()) << admin.error();
    // Sent on its own, since CREATE DATABASE cannot run inside a transaction block. template0
    // carries none of the objects an administrator may have added to template1, and another
    // session connected to template1 cannot make the copy fail.
    Outcome made = admin.Exec("CREATE DATABASE " + dbname_ + " TEMPLATE template0");
    ASSERT_TRUE(made.ok) << made.message;
    // Set only after the server confirmed the creation, so TearDown drops a database only if this
    // test made it. It comes before the connection attempt, so a failure to connect still leads to
    // the drop.
    created_ = true;
    db_ = std::make_unique<PgConn>(url_, dbname_);
    ASSERT_TRUE(db_->ok()) << db_->error();
  }

  void TearDown() override {
    // The test's own session has to end before its database is dropped. FORCE below deals with any
    // session that is still connected at that moment.
    db_.reset();
    if (created_) {
      PgConn admin(url_, "");
      admin.Exec("DROP DATABASE IF EXISTS " + dbname_ + " WITH (FORCE)");
    }
  }

  // Applies file number `version` (1-based); a failure fails the test.
  void Apply(int version) {
    // ASSERT returns from this helper only, not from the test. That is why callers that must stop
    // wrap the call in ASSERT_NO_FATAL_FAILURE.
    Outcome out = db_->Exec(files_[version - 1].sql);
    ASSERT_TRUE(out.ok) << files_[version - 1].name << ": " << out.sqlstate << " " << out.message;
  }
  void ApplyAll() {
    // Stops at the first file that fails, since later files build on the earlier ones.
    for (size_t v = 1; v <= kMigrationCount; ++v) ASSERT_NO_FATAL_FAILURE(Apply(int(v)));
  }
  void Run(const std::string& sql) {
    // For statements that have to succeed and whose effect stays, in contrast to Probe. Several
    // statements in one string take effect together or not at all.
    Outcome out = db_->Exec(sql);
    ASSERT_TRUE(out.ok) << out.sqlstate << " " << out.message << "\n" << sql;
  }
  // Runs `sql` in a transaction that is rolled back, so probes leave nothing behind.
  Outcome Probe(const std::string& sql) {
    // The ROLLBACK is needed on success and on failure: after an error the transaction stays
    // aborted and would refuse the next statement. The outcome returned is that of the probed SQL,
    // not of the ROLLBACK. Do not call this with a transaction already open, since its ROLLBACK
    // would discard that one's work. As nothing commits, checks deferred to commit time are not
    // exercised here.
    EXPECT_TRUE(db_->Exec("BEGIN").ok);
    Outcome out = db_->Exec(sql);
    db_->Exec("ROLLBACK");
    return out;
  }

  std::string url_;
  std::string dbname_;
  bool created_ = false;
  // In version order, version v at index v - 1.
  std::vector<MigrationFile> files_;
  // The connection to the test's own database; the tests share it between their steps, so an open
  // transaction on it carries over from one helper call to the next.
  std::unique_ptr<PgConn> db_;
};

// Walks the versions on one database with rows in it. Before each file: the file with a failure
// appended leaves no trace (one implicit transaction, nothing committed half-way). Then the file
// applies, changes the schema, and applied a second time changes nothing at all. Between files,
// the data rewrites and the widened vocabularies are checked at the version that brings them.
TEST_F(SchemaTest, EachFileIsAtomicAndRerunsWithoutChange) {
  // These statements are tried at several versions, and the change of outcome is the point. This
  // grant is refused after files 1 and 3 and accepted after file 4.
  const std::string kSurgicalGrant =
      "INSERT INTO corvaneld.client_capabilities"
      " (capability_id, client_id, repository_id, capability, granted_at)"
      " VALUES ('cap-s', 'c1', NULL, 'surgical_recovery', now())";
  // Refused just before file 3 and accepted after it.
  const std::string kRecoveryMethod =
      "INSERT INTO corvaneld.rpc_methods (method, required_capability, repository_scope,"
      " params_schema_version, params_schema_hash, audit_class, min_envelope)"
      " VALUES ('recovery.sweep', 'recovery', true, 1, 'h', 'mutation', 1)";
  // Still refused after file 3, accepted after file 4, so each widening is shown to add its own
  // word and not more.
  const std::string kSurgicalMethod =
      "INSERT INTO corvaneld.rpc_methods (method, required_capability, repository_scope,"
      " params_schema_version, params_schema_hash, audit_class, min_envelope)"
      " VALUES ('recovery.surgical', 'surgical_recovery', true, 1, 'h', 'mutation', 1)";
  // Refused after file 5, accepted after file 7.
  const std::string kCompromise =
      "UPDATE corvaneld.runs SET state = 'compromised' WHERE run_id = 'run1'";
  // Refused after file 9, accepted after file 10.
  const std::string kBlobUpdate =
      "UPDATE corvaneld.artifacts SET blob_key = 'runs/run1/jobs/j1/artifacts/a1',"
      " blob_sha256 = 'c0ffee', blob_content_type = 'text/markdown' WHERE artifact_id = 'a1'";

  // Hooks keyed by version; a version without an entry has none. A `before` hook sees the schema
  // of the previous version, an `after` hook runs once its file has been applied twice. Rows a
  // hook adds through Run stay for the later versions, while those tried through Probe vanish.
  std::map<int, std::function<void()>> before, after;
  // Runs after the second application, so exact lists of rows also prove that the rerun did not
  // seed anything twice.
  after[1] = [&] {
    EXPECT_EQ(
        db_->Rows("SELECT key, value FROM corvaneld.schema_meta"
                  " WHERE key <> 'bootstrapped_at' ORDER BY key"),
        (std::vector<std::string>{"pg_major_at_bootstrap|" + db_->Scalar("SHOW server_version_num"),
                                  "substrate|postgres", "substrate_version|1"}));
    // The value differs from run to run, so only its presence is checked and the list above leaves
    // it out.
    EXPECT_NE(db_->Scalar("SELECT value FROM corvaneld.schema_meta WHERE key = 'bootstrapped_at'"),
              "");
    // One open segment must exist from the start; a second row from the rerun would make the lists
    // differ.
    EXPECT_EQ(db_->Rows("SELECT state, retention_state FROM corvaneld.audit_segments"),
              std::vector<std::string>{"open|active"});
    EXPECT_EQ(
        db_->Rows("SELECT singleton, last_audit_id, last_hash FROM corvaneld.audit_chain_head"),
        std::vector<std::string>{"t|<null>|<null>"});
    Run("INSERT INTO corvaneld.repositories (repository_id, repo_identity, repo_root,"
        " state_db_path, display_name, registered_at, last_schema_version, state)"
        " VALUES ('r1', 'id1', '/r1', '/r1/db', 'one', now(), 1, 'active'),"
        "        ('r2', 'id2', '/r2', '/r2/db', 'two', now(), 1, 'active');"
        "INSERT INTO corvaneld.clients (client_id, client_kind, display_name, token_id,"
        " token_hash, token_salt, created_at) VALUES ('c1', 'agent', 'a', 't1', 'h', 's', now())");
    // The client c1 was inserted just above, so the grant has a valid owner and the vocabulary is
    // what refuses it. Checking the constraint name, rather than mere failure, is what tells the
    // two apart.
    Outcome surgical = Probe(kSurgicalGrant);
    EXPECT_EQ(surgical.constraint, "client_capabilities_capability_check");
  };
  // The method rows must be in place before file 3 runs, or its rewrite would have nothing to work
  // on. One has a repository scope and the other has none, so both results of the rewrite are
  // seen.
  before[3] = [&] {
    Run("INSERT INTO corvaneld.rpc_methods (method, required_capability, repository_scope,"
        " params_schema_version, params_schema_hash, audit_class, min_envelope) VALUES"
        " ('run.start', 'write', true, 1, 'h', 'mutation', 1),"
        " ('daemon.hello', NULL, false, 1, 'h', 'read', 1)");
    EXPECT_EQ(Probe(kRecoveryMethod).constraint, "rpc_methods_required_capability_check");
  };
  after[3] = [&] {
    // repository_scope true became single_repo and false became daemon_global.
    EXPECT_EQ(db_->Rows("SELECT method, repository_scope_mode FROM corvaneld.rpc_methods"
                        " ORDER BY method"),
              (std::vector<std::string>{"daemon.hello|daemon_global", "run.start|single_repo"}));
    EXPECT_TRUE(Probe(kRecoveryMethod).ok);
    // The new word of file 3 is recovery; surgical_recovery must still be unknown to methods and
    // to grants alike until file 4.
    EXPECT_EQ(Probe(kSurgicalMethod).constraint, "rpc_methods_required_capability_check");
    EXPECT_EQ(Probe(kSurgicalGrant).constraint, "client_capabilities_capability_check");
  };
  after[4] = [&] {
    EXPECT_TRUE(Probe(kSurgicalMethod).ok);
    Outcome grant = Probe(kSurgicalGrant);
    EXPECT_TRUE(grant.ok) << grant.message;
  };
  // Prepares the input for the rewrite in file 6 with five events: 1 and 2 carry anchors, 3 has an
  // object payload without them, 4 has an array payload, and 5 belongs to the second repository.
  // The rows must go in before that file and stay, so they are written with Run.
  after[5] = [&] {
    // Event rows as an older writer left them: anchors inside the payload, one row without,
    // and an array payload that merely holds the string "_event_chain".
    Run("INSERT INTO corvaneld.workflow_snapshots (repository_id, workflow_snapshot_id,"
        " workflow_id, content_sha256, workflow_json, loaded_at)"
        " VALUES ('r1', 'ws1', 'wf', 'sha', '{}', now()), ('r2', 'ws2', 'wf', 'sha', '{}', now());"
        "INSERT INTO corvaneld.runs (repository_id, run_id, workflow_snapshot_id, repo_root, state,"
        " created_at) VALUES ('r1', 'run1', 'ws1', '/r1', 'running', now()),"
        " ('r2', 'run2', 'ws2', '/r2', 'running', now());"
        "INSERT INTO corvaneld.jobs (repository_id, job_id, run_id, workflow_job_id, title,"
        " job_type, role_id, state, idempotency_key, created_at)"
        " VALUES ('r1', 'j1', 'run1', 'draft', 'Draft', 'draft', 'author', 'running', 'k1', now());"
        "INSERT INTO corvaneld.artifacts (repository_id, artifact_id, run_id, job_id,"
        " logical_name, artifact_kind, repo_path, content_sha256, size_bytes, publish_mode,"
        " created_at) VALUES ('r1', 'a1', 'run1', 'j1', 'draft', 'markdown', 'docs/draft.md',"
        " 'c0ffee', 10, 'create', now());"
        "INSERT INTO corvaneld.events (repository_id, event_id, run_id, event_type, payload_json,"
        " created_at) VALUES"
        " ('r1', 1, 'run1', 'run.started',"
        "  '{\"a\": 1, \"_event_chain\": {\"previous_hash\": null, \"row_hash\": \"h1\"}}', now()),"
        " ('r1', 2, 'run1', 'job.claimed',"
        "  '{\"_event_chain\": {\"previous_hash\": \"h1\", \"row_hash\": \"h2\"}}', now()),"
        " ('r1', 3, 'run1', 'job.heartbeat', '{\"b\": 2}', now()),"
        " ('r1', 4, 'run1', 'agent.message', '[\"_event_chain\"]', now()),"
        " ('r2', 5, 'run2', 'run.started', '{}', now())");
    EXPECT_EQ(Probe(kCompromise).constraint, "runs_state_check");
    // At this version the guard refuses an artifact update whichever column it names; the
    // exception for blob columns comes with file 10.
    EXPECT_EQ(Probe("UPDATE corvaneld.artifacts SET author_line = 'x'").message, kRepoAppendOnly);
    // Leaves only what file 6 reports for the check in its `after` hook. That includes the notices
    // of its three executions: the one made to fail, the first application and the rerun.
    db_->notices().clear();
  };
  after[6] = [&] {
    // The anchors of events 1 and 2 moved into their columns and the key left the payload, so
    // event 2 ends as an empty object. Events 3 and 5 keep their payloads and get null anchors.
    // Event 4 shows that an array element equal to the key is not taken for an anchor and is not
    // removed.
    EXPECT_EQ(db_->Rows("SELECT event_id, previous_hash, row_hash, payload_json::text"
                        " FROM corvaneld.events ORDER BY event_id"),
              (std::vector<std::string>{
                  "1|<null>|h1|{\"a\": 1}", "2|h1|h2|{}", "3|<null>|<null>|{\"b\": 2}",
                  "4|<null>|<null>|[\"_event_chain\"]", "5|<null>|<null>|{}"}));
    // r2 has no anchored event, so it gets no head.
    EXPECT_EQ(db_->Rows("SELECT repository_id, last_event_id, last_hash"
                        " FROM corvaneld.repo_event_chain_heads"),
              std::vector<std::string>{"r1|2|h2"});
    // The three are events 3, 4 and 5.
    EXPECT_TRUE(Contains(db_->notices(), "3 event rows have no row_hash"))
        << ::testing::PrintToString(db_->notices());
    // The rewrite switched the guard off only inside its own transaction.
    EXPECT_EQ(Probe("UPDATE corvaneld.events SET payload_json = payload_json").message,
              kRepoAppendOnly);
  };
  after[7] = [&] {
    Outcome compromise = Probe(kCompromise);
    EXPECT_TRUE(compromise.ok) << compromise.message;
  };
  // The message matters more than the failure: a missing column would have given another error, so
  // this shows that the blob columns exist after file 9 and that only the trigger still stands in
  // the way.
  after[9] = [&] { EXPECT_EQ(Probe(kBlobUpdate).message, kRepoAppendOnly); };
  after[10] = [&] {
    Outcome blob = Probe(kBlobUpdate);
    EXPECT_TRUE(blob.ok) << blob.message;
  };

  // Ascending order is required, since each round starts from the schema and the rows the previous
  // one left.
  for (int version = 1; version <= int(kMigrationCount); ++version) {
    SCOPED_TRACE(files_[version - 1].name);
    // Comes before the first dump, so that the rows it inserts belong to the baseline and are not
    // taken for the file's own doing.
    if (before.count(version)) before[version]();
    std::vector<std::string> start = Dump(*db_);

    // The lone semicolon on its own line ends a last statement that lacks one, even when the file
    // closes with a line comment. The division then fails after the file's last statement. If the
    // file held a COMMIT of its own, the work before it would survive, and the next comparison
    // would list it.
    Outcome broken = db_->Exec(files_[version - 1].sql + "\n;\nSELECT 1/0;\n");
    // 22012 is division by zero. Expecting exactly this code proves that the file ran to its end
    // and that the failure is the appended one.
    EXPECT_EQ(broken.sqlstate, "22012") << broken.message;
    ExpectSameDump(start, Dump(*db_));

    ASSERT_NO_FATAL_FAILURE(Apply(version));
    std::vector<std::string> first = Dump(*db_);
    // Guards the rerun check below from passing for the wrong reason: a file without effect would
    // trivially change nothing the second time.
    EXPECT_NE(first, start) << "the file changed nothing";
    // The dump holds rows, privileges and sequence positions besides definitions, so a rerun that
    // refreshes a timestamp or draws a sequence number is reported too.
    ASSERT_NO_FATAL_FAILURE(Apply(version));
    ExpectSameDump(first, Dump(*db_));

    if (after.count(version)) after[version]();
  }

  // clang-format off
  EXPECT_EQ(db_->Rows("SELECT tablename FROM pg_tables WHERE schemaname = 'corvaneld'"
                      " ORDER BY tablename"),
            (std::vector<std::string>{
                "apply_receipts", "artifacts", "audit_chain_head", "audit_log",
                "audit_repositories", "audit_segments", "blockers", "client_capabilities",
                "client_sessions", "clients", "command_requests", "cross_repo_cycle_counters",
                "cross_repo_run_repositories", "cross_repo_runs", "daemon_meta",
                "daemon_supervisors", "events", "job_dependencies", "job_worktrees", "jobs",
                "leases", "process_executions", "process_supervisor_pointers",
                "process_supervisors", "queue_messages", "repo_event_chain_heads",
                "repo_migrations", "repositories", "rpc_methods", "rpc_request_log", "runs",
                "scheduler_cursors", "schema_meta", "schema_migrations", "sessions", "verdicts",
                "work_packets", "workflow_snapshots"}));
  // clang-format on
}

// One statement and what it must lead to. The name appears in the trace of a failure, and the
// message is compared in full.
struct RefusalCase {
  const char* name;
  const char* sql;
  const char* message;  // nullptr: the statement succeeds
};

// The append-only rules of the audit tables, events and artifacts after all ten files.
TEST_F(SchemaTest, AppendOnlyTriggersRefuseWithTheirMessages) {
  ASSERT_NO_FATAL_FAILURE(ApplyAll());
  // The seed supplies a row for each kind of statement below: the open segment comes from the
  // migrations and is used by the audit row, while the closed one is inserted in its closed state.
  ASSERT_NO_FATAL_FAILURE(Run(kSeed));

  // The cases come in contrasts. Audit rows and events refuse even an update that changes nothing,
  // whereas artifacts compare old and new values: an unchanged row passes, blob columns may
  // change, and one other changed column refuses the whole update. The two cases with NULL on one
  // side need a comparison that treats NULL as a value, since a plain inequality yields NULL and
  // would let them through.
  const RefusalCase cases[] = {
      {"audit row update", "UPDATE corvaneld.audit_log SET method = 'x'", kAuditAppendOnly},
      {"audit row update to itself", "UPDATE corvaneld.audit_log SET method = method",
       kAuditAppendOnly},
      {"audit row delete", "DELETE FROM corvaneld.audit_log", kAuditAppendOnly},
      {"open segment delete", "DELETE FROM corvaneld.audit_segments WHERE state = 'open'",
       kAuditAppendOnly},
      {"closed segment delete", "DELETE FROM corvaneld.audit_segments WHERE state = 'closed'",
       kAuditAppendOnly},
      {"closed segment update",
       "UPDATE corvaneld.audit_segments SET last_hash = 'x' WHERE state = 'closed'",
       kClosedSegment},
      {"open segment update",
       "UPDATE corvaneld.audit_segments SET last_hash = 'x' WHERE state = 'open'", nullptr},
      {"open segment closing",
       "UPDATE corvaneld.audit_segments SET state = 'closed' WHERE state = 'open'", nullptr},
      {"chain head update", "UPDATE corvaneld.audit_chain_head SET last_audit_id = 1", nullptr},
      {"event update", "UPDATE corvaneld.events SET event_type = 'x'", kRepoAppendOnly},
      {"event update to itself", "UPDATE corvaneld.events SET payload_json = payload_json",
       kRepoAppendOnly},
      {"event delete", "DELETE FROM corvaneld.events", kRepoAppendOnly},
      {"artifact blob columns",
       "UPDATE corvaneld.artifacts SET blob_key = 'k', blob_sha256 = 's',"
       " blob_content_type = 'text/markdown'",
       nullptr},
      {"artifact blob key alone", "UPDATE corvaneld.artifacts SET blob_key = 'k'", nullptr},
      {"artifact unchanged", "UPDATE corvaneld.artifacts SET size_bytes = size_bytes", nullptr},
      {"artifact blob columns with author line",
       "UPDATE corvaneld.artifacts SET blob_key = 'k', author_line = 'by me'", kRepoAppendOnly},
      {"artifact null to value",
       "UPDATE corvaneld.artifacts SET attestation_override_rationale = ''", kRepoAppendOnly},
      {"artifact value to null", "UPDATE corvaneld.artifacts SET job_id = NULL", kRepoAppendOnly},
      {"artifact size", "UPDATE corvaneld.artifacts SET size_bytes = 11", kRepoAppendOnly},
      {"artifact delete", "DELETE FROM corvaneld.artifacts", kRepoAppendOnly},
  };
  // Each case runs in its own rolled-back transaction, so closing the open segment in one case
  // does not disturb the others and the order of the cases is free.
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = Probe(c.sql);
    if (c.message == nullptr) {
      EXPECT_TRUE(out.ok) << out.sqlstate << " " << out.message;
    } else {
      EXPECT_FALSE(out.ok);
      EXPECT_EQ(out.message, c.message);
    }
  }
  // Each trigger refused before anything changed.
  EXPECT_EQ(db_->Scalar("SELECT count(*) FROM corvaneld.audit_log"), "1");
  // The blob updates that succeeded were undone by their probes, so the column is still null.
  EXPECT_EQ(db_->Scalar("SELECT blob_key IS NULL FROM corvaneld.artifacts"), "t");
}

// One or more statements and the violation they must end in. When there are several, the earlier
// ones prepare the state and have to succeed: a failure among them would stop the string and show
// a different code or constraint.
struct ConstraintCase {
  const char* name;
  const char* sql;
  // Compared with Outcome::sqlstate, which is empty exactly when the execute succeeded.
  const char* sqlstate;    // "" : the statements succeed
  const char* constraint;  // "" : not checked
};

// Vocabularies, at-most-one-active rules, same-repository references and the absence of
// cascades, after all ten files.
TEST_F(SchemaTest, ConstraintsRefuseBadStates) {
  ASSERT_NO_FATAL_FAILURE(ApplyAll());
  ASSERT_NO_FATAL_FAILURE(Run(kSeed));

  // The server's codes for a check, a unique and a foreign key violation. A code alone would not
  // do, since a table can have several constraints of one kind, so most cases name the constraint
  // too.
  const char* kCheck = "23514";
  const char* kUnique = "23505";
  const char* kForeign = "23503";
  // Many refusals stand next to an accepted neighbour that marks the edge of the rule. Two active
  // leases on job j1 collide, while a released one beside an active one is fine; two logical names
  // "draft" for j1 collide, while two "notes" without a job do not, because NULLs count as
  // distinct in a unique constraint. Those two also use different paths, n1.md and n2.md, to stay
  // clear of the path and content rule.
  const ConstraintCase cases[] = {
      {"repository state", "UPDATE corvaneld.repositories SET state = 'gone'", kCheck,
       "repositories_state_check"},
      {"second live root",
       "INSERT INTO corvaneld.repositories (repository_id, repo_identity, repo_root,"
       " state_db_path, display_name, registered_at, last_schema_version, state)"
       " VALUES ('r3', 'other', '/r1', 'x', 'x', now(), 1, 'active')",
       kUnique, "uq_corvaneld_active_repo_root"},
      {"second live identity beside a missing one",
       "UPDATE corvaneld.repositories SET state = 'missing' WHERE repository_id = 'r1';"
       "INSERT INTO corvaneld.repositories (repository_id, repo_identity, repo_root,"
       " state_db_path, display_name, registered_at, last_schema_version, state)"
       " VALUES ('r3', 'inode:1:1:root:/r1', '/elsewhere', 'x', 'x', now(), 1, 'disabled')",
       kUnique, "uq_corvaneld_active_repo_identity"},
      {"root reused after removal",
       "UPDATE corvaneld.repositories SET state = 'removed' WHERE repository_id = 'r1';"
       "INSERT INTO corvaneld.repositories (repository_id, repo_identity, repo_root,"
       " state_db_path, display_name, registered_at, last_schema_version, state)"
       " VALUES ('r3', 'inode:1:1:root:/r1', '/r1', 'x', 'x', now(), 1, 'active')",
       "", ""},
      {"shared bucket",
       "UPDATE corvaneld.repositories SET blob_bucket = 'corvanel-b' WHERE repository_id = 'r1';"
       "UPDATE corvaneld.repositories SET blob_bucket = 'corvanel-b' WHERE repository_id = 'r2'",
       kUnique, "uq_repositories_blob_bucket"},
      {"grant outside the vocabulary",
       "INSERT INTO corvaneld.client_capabilities (capability_id, client_id, capability,"
       " granted_at) VALUES ('cap1', 'c1', 'root', now())",
       kCheck, "client_capabilities_capability_check"},
      {"grant for all repositories",
       "INSERT INTO corvaneld.client_capabilities (capability_id, client_id, repository_id,"
       " capability, granted_at) VALUES ('cap1', 'c1', NULL, 'surgical_recovery', now())",
       "", ""},
      {"segment state", "UPDATE corvaneld.audit_segments SET state = 'gone' WHERE state = 'open'",
       kCheck, "audit_segments_state_check"},
      {"second chain head", "INSERT INTO corvaneld.audit_chain_head (singleton) VALUES (false)",
       kCheck, "audit_chain_head_singleton_check"},
      {"scope mode",
       "INSERT INTO corvaneld.rpc_methods (method, repository_scope, params_schema_version,"
       " params_schema_hash, audit_class, min_envelope, repository_scope_mode)"
       " VALUES ('m', false, 1, 'h', 'c', 1, 'everywhere')",
       kCheck, "rpc_methods_repository_scope_mode_check"},
      {"run state", "UPDATE corvaneld.runs SET state = 'paused'", kCheck, "runs_state_check"},
      {"job type",
       "INSERT INTO corvaneld.jobs (repository_id, job_id, run_id, workflow_job_id, title,"
       " job_type, role_id, state, idempotency_key, created_at)"
       " VALUES ('r1', 'j2', 'run1', 'x', 'x', 'deploy', 'author', 'queued', 'k2', now())",
       kCheck, "jobs_job_type_check"},
      {"job in another repository's run",
       "INSERT INTO corvaneld.jobs (repository_id, job_id, run_id, workflow_job_id, title,"
       " job_type, role_id, state, idempotency_key, created_at)"
       " VALUES ('r2', 'j2', 'run1', 'x', 'x', 'draft', 'author', 'queued', 'k2', now())",
       kForeign, "jobs_repository_id_run_id_fkey"},
      {"lease on a session",
       "INSERT INTO corvaneld.leases (repository_id, lease_id, run_id, resource_type, resource_id,"
       " owner_session_id, state, acquired_at, expires_at)"
       " VALUES ('r1', 'l1', 'run1', 'session', 's1', 's1', 'active', now(), now())",
       kCheck, "leases_resource_type_check"},
      {"second active lease",
       "INSERT INTO corvaneld.leases (repository_id, lease_id, run_id, resource_type, resource_id,"
       " owner_session_id, state, acquired_at, expires_at) VALUES"
       " ('r1', 'l1', 'run1', 'job', 'j1', 's1', 'active', now(), now()),"
       " ('r1', 'l2', 'run1', 'job', 'j1', 's1', 'active', now(), now())",
       kUnique, "uq_active_resource_lease"},
      {"released lease beside an active one",
       "INSERT INTO corvaneld.leases (repository_id, lease_id, run_id, resource_type, resource_id,"
       " owner_session_id, state, acquired_at, expires_at) VALUES"
       " ('r1', 'l1', 'run1', 'job', 'j1', 's1', 'released', now(), now()),"
       " ('r1', 'l2', 'run1', 'job', 'j1', 's1', 'active', now(), now())",
       "", ""},
      {"second live work message",
       "INSERT INTO corvaneld.queue_messages (repository_id, message_id, run_id, job_id, kind,"
       " state, created_at, updated_at) VALUES"
       " ('r1', 'm1', 'run1', 'j1', 'work', 'pending', now(), now()),"
       " ('r1', 'm2', 'run1', 'j1', 'work', 'claimed', now(), now())",
       kUnique, "uq_active_work_message_per_job"},
      {"completed and pending work messages, two agent messages",
       "INSERT INTO corvaneld.queue_messages (repository_id, message_id, run_id, job_id, kind,"
       " state, created_at, updated_at) VALUES"
       " ('r1', 'm1', 'run1', 'j1', 'work', 'completed', now(), now()),"
       " ('r1', 'm2', 'run1', 'j1', 'work', 'pending', now(), now()),"
       " ('r1', 'm3', 'run1', 'j1', 'agent_message', 'pending', now(), now()),"
       " ('r1', 'm4', 'run1', 'j1', 'agent_message', 'pending', now(), now())",
       "", ""},
      {"second active worktree",
       "INSERT INTO corvaneld.leases (repository_id, lease_id, run_id, resource_type, resource_id,"
       " owner_session_id, state, acquired_at, expires_at)"
       " VALUES ('r1', 'l1', 'run1', 'job', 'j1', 's1', 'active', now(), now());"
       "INSERT INTO corvaneld.job_worktrees (repository_id, worktree_id, run_id, job_id,"
       " lease_id, base_branch, worktree_path, state, created_at) VALUES"
       " ('r1', 'w1', 'run1', 'j1', 'l1', 'main', '/w1', 'active', now()),"
       " ('r1', 'w2', 'run1', 'j1', 'l1', 'main', '/w2', 'active', now())",
       kUnique, "uq_active_job_worktree"},
      {"second session with a slug",
       "INSERT INTO corvaneld.sessions (repository_id, session_id, run_id, role_id, lane_id, slug,"
       " ordinal, state, registered_at)"
       " VALUES ('r1', 's2', 'run1', 'author', 'main', 'author-1', 2, 'active', now())",
       kUnique, "sessions_repository_id_run_id_slug_key"},
      {"parent session in another repository",
       "INSERT INTO corvaneld.sessions (repository_id, session_id, run_id, role_id, lane_id, slug,"
       " ordinal, state, registered_at, parent_session_id)"
       " VALUES ('r2', 's2', 'run2', 'author', 'main', 'a', 1, 'active', now(), 's1')",
       kForeign, "sessions_repository_id_parent_session_id_fkey"},
      {"second verdict of a session",
       "INSERT INTO corvaneld.verdicts (repository_id, verdict_id, run_id, job_id, session_id,"
       " verdict, created_at) VALUES"
       " ('r1', 'v1', 'run1', 'j1', 's1', 'accept', now()),"
       " ('r1', 'v2', 'run1', 'j1', 's1', 'reject', now())",
       kUnique, "verdicts_repository_id_job_id_session_id_key"},
      {"verdict outside the vocabulary",
       "INSERT INTO corvaneld.verdicts (repository_id, verdict_id, run_id, job_id, session_id,"
       " verdict, created_at) VALUES ('r1', 'v1', 'run1', 'j1', 's1', 'maybe', now())",
       kCheck, "verdicts_verdict_check"},
      {"same logical name twice for one job",
       "INSERT INTO corvaneld.artifacts (repository_id, artifact_id, run_id, job_id,"
       " logical_name, artifact_kind, repo_path, content_sha256, size_bytes, publish_mode,"
       " created_at) VALUES ('r1', 'a2', 'run1', 'j1', 'draft', 'markdown', 'docs/other.md', 'x',"
       " 1, 'create', now())",
       kUnique, "artifacts_repository_id_run_id_job_id_logical_name_key"},
      {"same logical name twice without a job",
       "INSERT INTO corvaneld.artifacts (repository_id, artifact_id, run_id, logical_name,"
       " artifact_kind, repo_path, content_sha256, size_bytes, publish_mode, created_at) VALUES"
       " ('r1', 'a2', 'run1', 'notes', 'markdown', 'n1.md', 'x', 1, 'create', now()),"
       " ('r1', 'a3', 'run1', 'notes', 'markdown', 'n2.md', 'x', 1, 'create', now())",
       "", ""},
      {"same path and content twice in a run",
       "INSERT INTO corvaneld.artifacts (repository_id, artifact_id, run_id, logical_name,"
       " artifact_kind, repo_path, content_sha256, size_bytes, publish_mode, created_at) VALUES"
       " ('r1', 'a2', 'run1', 'copy', 'markdown', 'docs/draft.md', 'c0ffee', 10, 'create', now())",
       kUnique, "artifacts_repository_id_run_id_repo_path_content_sha256_key"},
      {"publish mode",
       "INSERT INTO corvaneld.artifacts (repository_id, artifact_id, run_id, logical_name,"
       " artifact_kind, repo_path, content_sha256, size_bytes, publish_mode, created_at) VALUES"
       " ('r1', 'a2', 'run1', 'n', 'markdown', 'n.md', 'x', 1, 'overwrite', now())",
       kCheck, "artifacts_publish_mode_check"},
      {"second attached supervisor",
       "INSERT INTO corvaneld.process_supervisors (repository_id, supervisor_id, run_id,"
       " session_id, adapter, command_json, cwd, scratch_path, state, started_at) VALUES"
       " ('r1', 'p1', 'run1', 's1', 'pty', '[]', '/', '/s', 'attached', now()),"
       " ('r1', 'p2', 'run1', 's1', 'pty', '[]', '/', '/s', 'attached', now())",
       kUnique, "uq_active_supervisor_per_session"},
      {"lost supervisor beside a starting one",
       "INSERT INTO corvaneld.process_supervisors (repository_id, supervisor_id, run_id,"
       " session_id, adapter, command_json, cwd, scratch_path, state, started_at) VALUES"
       " ('r1', 'p1', 'run1', 's1', 'pty', '[]', '/', '/s', 'lost', now()),"
       " ('r1', 'p2', 'run1', 's1', 'pty', '[]', '/', '/s', 'starting', now())",
       "", ""},
      {"second active supervisor pointer",
       "INSERT INTO corvaneld.process_supervisor_pointers (repository_id, supervisor_id,"
       " daemon_supervisor_id, run_id, session_id, state, updated_at, metadata_json) VALUES"
       " ('r1', 'p1', 'd1', 'run1', 's1', 'starting', now(), '{}'),"
       " ('r1', 'p2', 'd2', 'run1', 's1', 'detached', now(), '{}')",
       kUnique, "uq_active_daemon_supervisor_pointer_per_session"},
      {"second active daemon supervisor",
       "INSERT INTO corvaneld.daemon_supervisors (daemon_supervisor_id, repository_id, run_id,"
       " session_id, repo_supervisor_id, daemon_instance_id, adapter, command_json,"
       " command_sha256, cwd, state, started_at) VALUES"
       " ('d1', 'r1', 'run1', 's1', 'p1', 'i', 'pty', '[]', 'h', '/', 'attached', now()),"
       " ('d2', 'r1', 'run1', 's1', 'p2', 'i', 'pty', '[]', 'h', '/', 'starting', now())",
       kUnique, "uq_active_daemon_supervisor_session"},
      {"process execution stdin mode",
       "INSERT INTO corvaneld.leases (repository_id, lease_id, run_id, resource_type, resource_id,"
       " owner_session_id, state, acquired_at, expires_at)"
       " VALUES ('r1', 'l1', 'run1', 'job', 'j1', 's1', 'active', now(), now());"
       "INSERT INTO corvaneld.queue_messages (repository_id, message_id, run_id, job_id, kind,"
       " state, created_at, updated_at)"
       " VALUES ('r1', 'm1', 'run1', 'j1', 'work', 'claimed', now(), now());"
       "INSERT INTO corvaneld.work_packets (repository_id, packet_id, run_id, job_id, message_id,"
       " lease_id, session_id, packet_json, packet_sha256, created_at)"
       " VALUES ('r1', 'k1', 'run1', 'j1', 'm1', 'l1', 's1', '{}', 'h', now());"
       "INSERT INTO corvaneld.process_executions (repository_id, process_id, run_id, job_id,"
       " session_id, lease_id, packet_id, adapter, command_json, cwd, scratch_path, stdin_mode,"
       " stdio_mode, state, started_at) VALUES ('r1', 'x1', 'run1', 'j1', 's1', 'l1', 'k1',"
       " 'pipe', '[]', '/', '/s', 'file', 'inherit', 'running', now())",
       kCheck, "process_executions_stdin_mode_check"},
      {"second applied receipt for a patch",
       "INSERT INTO corvaneld.apply_receipts (apply_receipt_id, repository_id, run_id, job_id,"
       " patch_artifact_id, patch_digest_sha256, base_tree_sha256, signing_key_id, signature,"
       " evidence_artifact_path, state, created_at) VALUES"
       " ('ar1', 'r1', 'run1', 'j1', 'a1', 'd', 'b', 'k', 's', 'e', 'applied', now()),"
       " ('ar2', 'r1', 'run1', 'j1', 'a1', 'd', 'b', 'k', 's', 'e', 'applied', now())",
       kUnique, "uq_apply_receipt_patch_digest"},
      {"refused receipt beside an applied one",
       "INSERT INTO corvaneld.apply_receipts (apply_receipt_id, repository_id, run_id, job_id,"
       " patch_artifact_id, patch_digest_sha256, base_tree_sha256, signing_key_id, signature,"
       " evidence_artifact_path, state, created_at) VALUES"
       " ('ar1', 'r1', 'run1', 'j1', 'a1', 'd', 'b', 'k', 's', 'e', 'refused', now()),"
       " ('ar2', 'r1', 'run1', 'j1', 'a1', 'd', 'b', 'k', 's', 'e', 'applied', now())",
       "", ""},
      {"cycle counter without iterations",
       "INSERT INTO corvaneld.cross_repo_runs (cross_repo_run_id, workflow_id,"
       " workflow_snapshot_hash, primary_repository_id, state, created_at)"
       " VALUES ('x1', 'wf', 'h', 'r1', 'running', now());"
       "INSERT INTO corvaneld.cross_repo_cycle_counters (cross_repo_run_id, cycle_key,"
       " max_iterations) VALUES ('x1', 'review', 0)",
       kCheck, "cross_repo_cycle_counters_max_iterations_check"},
      {"repository twice in a cross-repository run",
       "INSERT INTO corvaneld.cross_repo_runs (cross_repo_run_id, workflow_id,"
       " workflow_snapshot_hash, primary_repository_id, state, created_at)"
       " VALUES ('x1', 'wf', 'h', 'r1', 'running', now());"
       "INSERT INTO corvaneld.cross_repo_run_repositories (cross_repo_run_id, repository_alias,"
       " repository_id, state) VALUES ('x1', 'one', 'r1', 'running'), ('x1', 'again', 'r1',"
       " 'unavailable')",
       kUnique, "cross_repo_run_repositories_cross_repo_run_id_repository_id_key"},
      {"import from another substrate",
       "INSERT INTO corvaneld.repo_migrations (repository_id, source_substrate, target_substrate,"
       " source_user_version, source_event_manifest_sha256, source_artifact_manifest_sha256,"
       " source_state_db_sha256) VALUES ('r1', 'mysql', 'postgres', 1, 'a', 'b', 'c')",
       kCheck, "repo_migrations_source_substrate_check"},
      {"deleting a referenced run", "DELETE FROM corvaneld.runs WHERE run_id = 'run1'", kForeign,
       ""},
      {"deleting a repository in use",
       "DELETE FROM corvaneld.repositories WHERE repository_id = 'r2'", kForeign, ""},
  };
  // Every case starts from the seed again, because Probe rolls back. That is why the cases can
  // reuse ids such as r3, l1 and m1.
  for (const ConstraintCase& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = Probe(c.sql);
    EXPECT_EQ(out.sqlstate, c.sqlstate) << out.message;
    // Empty for accepted cases and for the two deletes. The deleted run and repository are each
    // referenced from several tables, so which foreign key reports first is not something to fix
    // in a test.
    if (*c.constraint != '\0') {
      EXPECT_EQ(out.constraint, c.constraint);
    }
  }
}

// The event chain head may name an event inserted later in its transaction; a head naming a
// missing event fails when the transaction commits.
TEST_F(SchemaTest, ChainHeadReferenceIsCheckedAtCommit) {
  ASSERT_NO_FATAL_FAILURE(ApplyAll());
  ASSERT_NO_FATAL_FAILURE(Run(kSeed));
  // The id is used twice, as the event's key and in its row hash, so event(10) has row hash h10,
  // the value its chain head stores as last_hash.
  const char* kEvent =
      "INSERT INTO corvaneld.events (repository_id, event_id, run_id, event_type, created_at,"
      " previous_hash, row_hash) VALUES ('r1', %d, 'run1', 'x', now(), 'h', 'h%d')";
  auto event = [&](int id) {
    char buf[256];
    // The expanded statement is about 160 characters with the ids used here, so it fits the
    // buffer. A much longer template would be cut off by snprintf and needs a larger one.
    snprintf(buf, sizeof buf, kEvent, id, id);
    return std::string(buf);
  };

  // Head first, event after.
  Run("BEGIN");
  // Event 10 does not exist yet. The insert can pass only because the reference is deferred, and
  // it has to be written in an open transaction, since outside one the check would come right at
  // the end of the statement.
  Run("INSERT INTO corvaneld.repo_event_chain_heads (repository_id, last_event_id, last_hash)"
      " VALUES ('r1', 10, 'h10')");
  Run(event(10));
  // The deferred check runs here and finds the event inserted in between. Probe cannot be used in
  // this test because it never commits.
  EXPECT_TRUE(db_->Exec("COMMIT").ok);

  // Event first, head after.
  Run("BEGIN");
  Run(event(11));
  // No WHERE clause is needed, as the table holds only the head of r1 from the first transaction.
  Run("UPDATE corvaneld.repo_event_chain_heads SET last_event_id = 11, last_hash = 'h11'");
  EXPECT_TRUE(db_->Exec("COMMIT").ok);

  // A head naming nothing: accepted by the statement, refused by the commit.
  Run("BEGIN");
  Run("UPDATE corvaneld.repo_event_chain_heads SET last_event_id = 999");
  // The failed COMMIT ends the transaction and rolls it back, so no ROLLBACK has to follow.
  Outcome commit = db_->Exec("COMMIT");
  EXPECT_EQ(commit.sqlstate, "23503");
  EXPECT_EQ(commit.constraint, "repo_event_chain_heads_repository_id_last_event_id_fkey");
  // The head is back at the value of the last successful commit, 11 and not 999.
  EXPECT_EQ(db_->Scalar("SELECT last_event_id FROM corvaneld.repo_event_chain_heads"), "11");

  // Unlike events, the head may be deleted as far as triggers go. The role test shows that the
  // grants nevertheless leave out DELETE.
  Outcome del = Probe("DELETE FROM corvaneld.repo_event_chain_heads");
  EXPECT_TRUE(del.ok) << "no trigger guards the chain head: " << del.message;
}

// With the optional role present, each file grants what it should and no more; the role is
// created inside a transaction that is rolled back, so the shared cluster never sees it.
TEST_F(SchemaTest, OptionalRoleGetsTableGrants) {
  const std::string kRoleCount = "SELECT count(*) FROM pg_roles WHERE rolname = 'corvaneld_rw'";
  // Roles belong to the whole server, not to one database, so this one may already be there from
  // elsewhere. In that case the test uses it, and neither creates nor drops it.
  bool role_existed = db_->Scalar(kRoleCount) == "1";
  // Should a file ever commit half-way, the role would escape the transaction: take it away
  // again, whatever way the test ends.
  struct RoleCleanup {
    // Borrowed from the fixture, which closes its connection in TearDown, after the test body and
    // its locals are gone. The string behind `count` is declared before this object and so is
    // destroyed after it.
    PgConn* db;
    bool existed;
    const std::string& count;
    // A destructor, so that it also runs when an ASSERT leaves the test early.
    ~RoleCleanup() {
      // On the normal path this is what ends the transaction, taking the role, the schema and the
      // grants with it. If no transaction is open it merely draws a warning.
      db->Exec("ROLLBACK");
      // Asked only after the rollback: a role that is still there, and was not there at the start,
      // must have been committed by something in between.
      if (!existed && db->Scalar(count) == "1") {
        ADD_FAILURE() << "role corvaneld_rw outlived the transaction";
        // A role that still holds privileges cannot be dropped, so its grants in this database go
        // first.
        db->Exec("DROP OWNED BY corvaneld_rw; DROP ROLE corvaneld_rw");
      }
    }
  } cleanup{db_.get(), role_existed, kRoleCount};
  // With an explicit transaction open, the files no longer commit at the end of their execute;
  // they run inside this one until the cleanup rolls it back.
  ASSERT_NO_FATAL_FAILURE(Run("BEGIN"));
  if (!role_existed) {
    // Must precede the files, since the role has to exist when they hand out their grants.
    ASSERT_NO_FATAL_FAILURE(Run("CREATE ROLE corvaneld_rw NOLOGIN"));
  }
  for (int version = 1; version <= int(kMigrationCount); ++version) {
    SCOPED_TRACE(files_[version - 1].name);
    ASSERT_NO_FATAL_FAILURE(Apply(version));
    // The second application checks that the grants also survive a rerun; the expectations below
    // look at the state after both.
    ASSERT_NO_FATAL_FAILURE(Apply(version));
  }
  // Lists the table-wide privileges in a fixed order. A CASE without ELSE gives NULL and concat_ws
  // skips NULLs, so a role with only the first two yields "select,insert" and one with none yields
  // "". Grants on single columns do not count here, which is why artifacts gets a separate column
  // check.
  auto table = [&](const std::string& name) {
    return db_->Scalar(
        "SELECT concat_ws(',',"
        " CASE WHEN has_table_privilege('corvaneld_rw', 'corvaneld." +
        name +
        "', 'SELECT')"
        "  THEN 'select' END,"
        " CASE WHEN has_table_privilege('corvaneld_rw', 'corvaneld." +
        name +
        "', 'INSERT')"
        "  THEN 'insert' END,"
        " CASE WHEN has_table_privilege('corvaneld_rw', 'corvaneld." +
        name +
        "', 'UPDATE')"
        "  THEN 'update' END,"
        " CASE WHEN has_table_privilege('corvaneld_rw', 'corvaneld." +
        name +
        "', 'DELETE')"
        "  THEN 'delete' END)");
  };
  EXPECT_EQ(table("schema_meta"), "select,insert,update,delete");
  EXPECT_EQ(table("runs"), "select,insert,update,delete");
  EXPECT_EQ(table("audit_log"), "select,insert,update,delete");
  EXPECT_EQ(table("cross_repo_runs"), "select,insert,update,delete");
  // Events and artifacts get no table-wide UPDATE or DELETE, so the grants repeat what their
  // triggers enforce.
  EXPECT_EQ(table("events"), "select,insert");
  EXPECT_EQ(table("artifacts"), "select,insert");
  // The head moves with each new event and therefore needs UPDATE, but not DELETE.
  EXPECT_EQ(table("repo_event_chain_heads"), "select,insert,update");
  // Lists the columns the role may update, whether through a table or a column grant, so a grant
  // that is too wide would lengthen the list. These are the same three columns the artifact
  // trigger lets change. Positive attnum leaves out the system columns.
  EXPECT_EQ(db_->Rows("SELECT attname FROM pg_attribute"
                      " WHERE attrelid = 'corvaneld.artifacts'::regclass AND attnum > 0"
                      " AND has_column_privilege('corvaneld_rw', attrelid, attnum, 'UPDATE')"
                      " ORDER BY attnum"),
            (std::vector<std::string>{"blob_key", "blob_sha256", "blob_content_type"}));
  // The files grant on tables only. Usage of the schema, without which the role cannot reach those
  // tables, is expected to be absent after the migrations, and a file that starts granting it must
  // change this line.
  EXPECT_EQ(db_->Scalar("SELECT has_schema_privilege('corvaneld_rw', 'corvaneld', 'USAGE')"), "f");
  // The same holds for the sequence behind events.event_id, looked up through its column so that
  // its name is not fixed here.
  EXPECT_EQ(db_->Scalar("SELECT has_sequence_privilege('corvaneld_rw',"
                        " pg_get_serial_sequence('corvaneld.events', 'event_id'), 'USAGE')"),
            "f");
}

}  // namespace
}  // namespace corvaneld::db
