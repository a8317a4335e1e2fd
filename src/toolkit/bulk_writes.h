#pragma once
// Large writes and the statistics their plans are made from: which tables each large write reads
// or checks rows of (kBulkUses, the one list of them), and the statements that make those
// tables' statistics count the write's rows before it relies on them. Pure functions of
// constants; any thread.
//
// A large write is one of kBulkWriteRows rows or more: run.prepare's jobs and dependency rows,
// run.start's root jobs and their enqueueing, a completed job's dependents and theirs, a canceled
// job's cascade over the blocked jobs that wait on it. Its reads and the checks of its rows
// against the tables their foreign keys name are each planned once for the whole write, from the
// statistics of the tables they read. Two things make such plans read every row of the repository
// for each row of the write, so that the write grows with the square of its rows:
//  - plans a connection chose while the tables were small, which it keeps (for the checks and for
//    its prepared statements): the write first has them made afresh (DISCARD PLANS, which takes
//    no lock and leaves the rest of the session as it is);
//  - statistics that count far fewer rows than the table holds. They count no uncommitted row, so
//    any analysis taken while a write filled the table (by any session, the database's own
//    included) describes a table of a few rows spread over many pages, and those statistics stay
//    after the write commits, for every later write that reads those rows. Planned from them, a
//    lookup of one row per row of the write becomes a scan of the repository's rows per row.
//
// So the one rule of every large write: before its rows are checked against a table, or looked
// up in it, the table's statistics count at least the rows the write names there (committed
// before it: kNamed, checked ahead of the write's first statement) or has filled it with (right
// after the fill: kFilled). A write names in each table the rows its lookups find there: a
// fan-out its dependents, in jobs and in job_dependencies; a cancel the jobs it cancels, in both
// too; a start its run's jobs in jobs, but
// only its run's dependency rows in job_dependencies and its live work messages in
// queue_messages, counted ahead of the check, and a table it names fewer than
// kBulkWriteRows rows in is no concern of its own (a run of independent jobs leaves
// job_dependencies, and queue_messages until its fill, as they are). Where they count fewer, the
// write's transaction analyses the table's key columns itself, which counts its own rows too:
// the plans that follow are made from the table as it is, no other analysis can replace those
// statistics before the commit (an analysis holds the table in SHARE UPDATE EXCLUSIVE mode to the
// end of its transaction, so other analyses and index builds wait for it; readers and writers go
// on), and the statistics it commits are right. Statistics that already count enough cost a
// lookup of the table's row count; a start counts its dependency rows and live messages (a read
// of its jobs and theirs) only where a table's statistics count fewer rows than it has jobs.
//
// The wait for the table is bounded: two seconds, or a quarter of the session's statement
// time-out when that is shorter. Past it (another session analyses the table, builds an index on
// it, or is another large write holding it), or on a deadlock with such a session, the write goes
// on with the statistics it finds, which may make it grow with the square of its rows; the
// database sends a notice the daemon logs ("large write went on without analysing ..."), and the
// next large write that names those rows makes the same check again.
#include <cstddef>
#include <string_view>
#include <vector>

#include "db/connection.h"

namespace corvaneld::toolkit {

inline constexpr size_t kBulkWriteRows = 256;

// The tables a large write's rows can be many of.
enum class BulkTable { kJobs, kJobDependencies, kQueueMessages };
// The table's name in the schema, without the schema.
constexpr std::string_view bulkTableName(BulkTable table) {
  switch (table) {
    case BulkTable::kJobs:
      return "jobs";
    case BulkTable::kJobDependencies:
      return "job_dependencies";
    case BulkTable::kQueueMessages:
      return "queue_messages";
  }
  return "";
}

enum class BulkWrite {
  kRunPrepare,     // run.prepare: the run's jobs, then its dependency rows
  kRunStart,       // run.start: the run's root jobs read and enqueued
  kFanOut,         // a completion's dependents read and the opened ones enqueued (work.complete, a
                   // review verdict, an override, the recovery sweep's completion)
  kCancelCascade,  // recovery.cancel_job: the blocked jobs that wait on the canceled ones, found
                   // with their dependency rows (the first level alone without the cascade, for
                   // its refusal), and the cascade canceled
};

// When the table's statistics must count the write's rows there: before the write's first
// statement (rows committed before it that the write looks up or checks against), or right
// after the write filled the table (rows later statements of the same write are checked
// against, or later writes read).
enum class BulkWhen { kNamed, kFilled };

struct BulkUse {
  BulkWrite write;
  BulkTable table;
  BulkWhen when;
  std::string_view reads;  // what of the write reads the table, for the reader of this list
};

// Every table each large write reads or checks rows of, once. A start names its run's jobs in
// jobs, its dependency rows in job_dependencies and its live work messages in queue_messages, as
// the database counts them before it reads them; a fan-out names the completed job's dependents,
// and a cancel the jobs it cancels, counted once it has walked its dependents (the walk reads by
// key, or its run's blocked jobs by the run's index where it stops, whatever the statistics:
// recovery/cancel.cpp; its writes and the checks of its events against their jobs come after the
// count); a blocked job holds a message or a lease
// only where it was sent back to wait, one at a time, so a cascade's messages and leases are few
// and not named. Tables a write reads a fixed number of rows of (the
// run, the chain head), and those no large write fills (repositories, runs, verdicts, whose rows
// come one at a time and are looked up by their whole key), are not listed. A new read of one of
// these tables in a large write, or of a table its rows are checked against, belongs here.
inline constexpr BulkUse kBulkUses[] = {
    {BulkWrite::kRunPrepare, BulkTable::kJobs, BulkWhen::kFilled,
     "each dependency row is checked against its two jobs; the start reads them all"},
    {BulkWrite::kRunPrepare, BulkTable::kJobDependencies, BulkWhen::kFilled,
     "the start looks each of the run's jobs up there"},
    {BulkWrite::kRunStart, BulkTable::kJobs, BulkWhen::kNamed,
     "the run's jobs read for its roots; each message and event checked against its job"},
    {BulkWrite::kRunStart, BulkTable::kJobDependencies, BulkWhen::kNamed,
     "each of the run's jobs looked up there (a job no dependency row names is a root): the "
     "run's dependency rows named"},
    {BulkWrite::kRunStart, BulkTable::kQueueMessages, BulkWhen::kNamed,
     "each root looked up there for a live work message: the run's live work messages named"},
    {BulkWrite::kRunStart, BulkTable::kQueueMessages, BulkWhen::kFilled,
     "each event checked against its message"},
    {BulkWrite::kFanOut, BulkTable::kJobs, BulkWhen::kNamed,
     "the dependents read with their gates' upstream jobs; each message and event checked "
     "against its job"},
    {BulkWrite::kFanOut, BulkTable::kJobDependencies, BulkWhen::kNamed,
     "the dependents read, and each one's gates"},
    {BulkWrite::kFanOut, BulkTable::kQueueMessages, BulkWhen::kFilled,
     "each event checked against its message"},
    {BulkWrite::kCancelCascade, BulkTable::kJobs, BulkWhen::kNamed,
     "the walk's dependents and their upstream jobs looked up by key, before the count; each "
     "canceled job's move and event checked against its job, after it"},
    {BulkWrite::kCancelCascade, BulkTable::kJobDependencies, BulkWhen::kNamed,
     "the walk's dependents looked up by upstream job, and each one's dependency rows by key, "
     "before the count"},
};

constexpr bool bulkUseDeclared(BulkWrite write, BulkTable table, BulkWhen when) {
  for (const BulkUse& use : kBulkUses) {
    if (use.write == write && use.table == table && use.when == when) return true;
  }
  return false;
}

// The statements to queue ahead of a write of `rows` rows, before its first statement whose plan
// depends on the tables' size: plans made afresh, and the statistics of each table kBulkUses
// lists for the write as kNamed counting at least `rows`. None under kBulkWriteRows.
std::vector<db::Statement> bulkWriteBegins(BulkWrite write, size_t rows);

// The same where only the database can count the rows the write names, before it reads them:
// `counting` sets the count with bulkRowsSetting (a statement that may return rows of its own,
// or none, in which case the count is `rows`), which goes at kBulkCountingStatement among them,
// so that its results can be found. Always queued: the count decides on the server.
std::vector<db::Statement> bulkWriteBeginsCounted(BulkWrite write, db::Statement counting,
                                                  size_t rows = 0);
inline constexpr size_t kBulkCountingStatement = 1;
// The SQL expression that records `count_sql` (an SQL expression of a whole number) as the rows
// the write names, for the statement bulkWriteBeginsCounted is given.
std::string bulkRowsSetting(std::string_view count_sql);
// The same for the rows a start names in one table, where they are not its jobs (its dependency
// rows in job_dependencies, its live work messages in queue_messages); there, a count under
// kBulkWriteRows names no rows at all. The other writes name the same rows in every table.
std::string bulkRowsSetting(BulkTable table, std::string_view count_sql);

// The statements to queue right after a write filled `table` with `rows` rows, ahead of any row
// that names the filled rows, and whether or not one follows: the table's statistics counting
// them, so that they stay right after the commit. None under kBulkWriteRows.
// The write is a template argument so that a fill kBulkUses does not list fails to compile.
std::vector<db::Statement> bulkWriteFilledStatements(BulkTable table, size_t rows);
template <BulkWrite W, BulkTable T>
std::vector<db::Statement> bulkWriteFilled(size_t rows) {
  static_assert(bulkUseDeclared(W, T, BulkWhen::kFilled), "a fill kBulkUses does not list");
  return bulkWriteFilledStatements(T, rows);
}

}  // namespace corvaneld::toolkit
