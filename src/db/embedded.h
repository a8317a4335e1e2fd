#pragma once
// Files built into the binary at build time (cmake/embed.cmake writes their definitions): the
// migration files of src/db/sql, byte for byte, in name order. Read-only; any thread.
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
