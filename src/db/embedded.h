#pragma once
// Files built into the binary at build time (cmake/embed.cmake writes their definitions), byte
// for byte, in name order: the migration files of src/db/sql, declared here, and any other
// directory a module embeds with corvaneld_embed_sql, declared beside its one use (the cancel's
// statements of src/recovery/sql: recovery/cancel.cpp). Read-only; any thread.
#include <cstddef>

namespace corvaneld::db {

struct EmbeddedFile {
  const char* name;           // file name without directory, e.g. "0001_baseline.sql"
  const unsigned char* data;  // `size` bytes followed by one NUL byte that is not counted
  size_t size;
};

// The embedded files of src/db/sql; MigrationSqlCount() entries.
const EmbeddedFile* MigrationSqlFiles();
size_t MigrationSqlCount();

}  // namespace corvaneld::db
