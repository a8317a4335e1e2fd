#include "toolkit/bulk_writes.h"

#include <cstdint>
#include <string>

namespace corvaneld::toolkit {
namespace {

// The rows the write names in a table, or filled it with, for the statistics block after it: a
// setting of this transaction alone, bound as an argument or counted by the database.
constexpr std::string_view kBulkRowsSetting = "corvaneld.bulk_rows";

std::string bulkRowsArgumentSQL() { return "SELECT " + bulkRowsSetting("$1::bigint"); }

// The columns a table's rows are looked up and checked by (a start reads its jobs by run): only
// they are analysed. The
// table's size (which any analysis records) and their statistics are what the plans are made
// from, and an analysis of a few columns costs a fraction of a whole one (the jsonb columns'
// statistics are dear) and leaves the database's own analysis of the whole table due as it was.
std::string_view keyColumns(BulkTable table) {
  switch (table) {
    case BulkTable::kJobs:
      return "repository_id, job_id, run_id";
    case BulkTable::kJobDependencies:
      return "repository_id, job_id, depends_on_job_id";
    case BulkTable::kQueueMessages:
      return "repository_id, message_id, job_id";
  }
  return "";
}

// The setting that holds the rows a write names in one table, where they differ from the rows it
// names in the others (kBulkRowsSetting).
std::string tableRowsSetting(BulkTable table) {
  return std::string(kBulkRowsSetting) + "_" + std::string(bulkTableName(table));
}

// Whether the write names its own rows in each table (the start: its jobs in jobs, its
// dependency rows in job_dependencies, its live work messages in queue_messages) rather than
// the same rows in every table (a fan-out: the dependents, in jobs and in job_dependencies).
bool namesPerTable(BulkWrite write) { return write == BulkWrite::kRunStart; }

// One table of the block below: analysed when its recorded row count is under the rows the write
// names there (`named`, a variable of the block; with `per_table`, one of kBulkWriteRows or more,
// a table the write names fewer rows in being no large write's). The wait for the table is
// bounded (the rule in bulk_writes.h): a wait that runs out, or a deadlock with the session
// holding it (a concurrent index build waits for this transaction in turn), rolls back only this
// part's own subtransaction, taking the time-out setting with it, and the notice says what the
// write goes on with. A statement time-out fails the write as any wait of it would. Table names
// and columns are the code's own.
std::string analyseWhenUndercounted(BulkTable table, const std::string& named, bool per_table) {
  const std::string name = "corvaneld." + std::string(bulkTableName(table));
  std::string sql;
  if (per_table) sql += "IF " + named + " >= " + std::to_string(kBulkWriteRows) + " THEN ";
  sql += "SELECT c.reltuples INTO counted FROM pg_class c WHERE c.oid = '" + name +
         "'::regclass; IF counted < " + named +
         " THEN BEGIN "
         "PERFORM set_config('lock_timeout', waited, true); ANALYZE " +
         name + " (" + std::string(keyColumns(table)) +
         "); PERFORM set_config('lock_timeout', previous, true); "
         "EXCEPTION WHEN lock_not_available OR deadlock_detected THEN RAISE NOTICE "
         "'corvaneld: large write went on without analysing " +
         name +
         ": its statistics count % rows, the write names %; another session held the table "
         "(waited % ms)', counted::bigint, " +
         named + "::bigint, waited; END; END IF; ";
  if (per_table) sql += "END IF; ";
  return sql;
}

// The block that makes the plans afresh (`replan`) and has each table's statistics count the
// write's rows, from the setting kBulkRowsSetting (with `per_table`, each table's from its own
// setting where that is set); nothing under kBulkWriteRows. The lock wait: two seconds, or a
// quarter of the statement time-out when that is shorter (at least 1 ms: 0 would mean no bound at
// all).
std::string statisticsBlock(bool replan, const std::vector<BulkTable>& tables,
                            bool per_table = false) {
  std::string sql =
      "DO $bulk$ DECLARE named float8 := coalesce(nullif(current_setting('" +
      std::string(kBulkRowsSetting) +
      "', true), ''), '0')::float8; previous text := current_setting('lock_timeout'); "
      "waited text := CASE WHEN current_setting('statement_timeout')::interval > interval '0' "
      "THEN greatest(1, (extract(epoch FROM least(interval '2s', "
      "current_setting('statement_timeout')::interval / 4)) * 1000)::bigint)::text ELSE '2000' "
      "END; counted float8; ";
  if (per_table) {
    for (BulkTable table : tables) {
      sql += "named_" + std::string(bulkTableName(table)) +
             " float8 := coalesce(nullif(current_setting('" + tableRowsSetting(table) +
             "', true), ''), named::text)::float8; ";
    }
  }
  sql += "BEGIN IF named < " + std::to_string(kBulkWriteRows) + " THEN RETURN; END IF; ";
  if (replan) sql += "EXECUTE 'DISCARD PLANS'; ";
  for (BulkTable table : tables) {
    sql += analyseWhenUndercounted(
        table, per_table ? "named_" + std::string(bulkTableName(table)) : "named", per_table);
  }
  sql += "END $bulk$";
  return sql;
}

std::vector<BulkTable> declaredTables(BulkWrite write, BulkWhen when) {
  std::vector<BulkTable> tables;
  for (const BulkUse& use : kBulkUses) {
    if (use.write == write && use.when == when) tables.push_back(use.table);
  }
  return tables;
}

// The blocks, made once: one per write for its named tables, one per table for a fill.
const std::string& beginsBlock(BulkWrite write) {
  static const std::string kBlocks[] = {
      statisticsBlock(true, declaredTables(BulkWrite::kRunPrepare, BulkWhen::kNamed),
                      namesPerTable(BulkWrite::kRunPrepare)),
      statisticsBlock(true, declaredTables(BulkWrite::kRunStart, BulkWhen::kNamed),
                      namesPerTable(BulkWrite::kRunStart)),
      statisticsBlock(true, declaredTables(BulkWrite::kFanOut, BulkWhen::kNamed),
                      namesPerTable(BulkWrite::kFanOut)),
      statisticsBlock(true, declaredTables(BulkWrite::kCancelCascade, BulkWhen::kNamed),
                      namesPerTable(BulkWrite::kCancelCascade)),
  };
  return kBlocks[static_cast<int>(write)];
}

const std::string& filledBlock(BulkTable table) {
  static const std::string kBlocks[] = {
      statisticsBlock(false, {BulkTable::kJobs}),
      statisticsBlock(false, {BulkTable::kJobDependencies}),
      statisticsBlock(false, {BulkTable::kQueueMessages}),
  };
  return kBlocks[static_cast<int>(table)];
}

}  // namespace

std::string bulkRowsSetting(std::string_view count_sql) {
  return "set_config('" + std::string(kBulkRowsSetting) + "', (" + std::string(count_sql) +
         ")::text, true)";
}

std::vector<db::Statement> bulkWriteBegins(BulkWrite write, size_t rows) {
  std::vector<db::Statement> out;
  if (rows < kBulkWriteRows) return out;
  out.push_back({bulkRowsArgumentSQL(), {static_cast<int64_t>(rows)}});
  out.push_back({beginsBlock(write), {}});
  return out;
}

std::string bulkRowsSetting(BulkTable table, std::string_view count_sql) {
  return "set_config('" + tableRowsSetting(table) + "', (" + std::string(count_sql) +
         ")::text, true)";
}

std::vector<db::Statement> bulkWriteBeginsCounted(BulkWrite write, db::Statement counting,
                                                  size_t rows) {
  // Set first: a counting statement that returns no row sets nothing, and the setting may hold
  // an earlier write's rows of this transaction.
  std::vector<db::Statement> out;
  out.push_back({bulkRowsArgumentSQL(), {static_cast<int64_t>(rows)}});
  static_assert(kBulkCountingStatement == 1);
  out.push_back(std::move(counting));
  out.push_back({beginsBlock(write), {}});
  return out;
}

std::vector<db::Statement> bulkWriteFilledStatements(BulkTable table, size_t rows) {
  std::vector<db::Statement> out;
  if (rows < kBulkWriteRows) return out;
  out.push_back({bulkRowsArgumentSQL(), {static_cast<int64_t>(rows)}});
  out.push_back({filledBlock(table), {}});
  return out;
}

}  // namespace corvaneld::toolkit
