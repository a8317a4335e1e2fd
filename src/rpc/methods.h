#pragma once
// The daemon's one list of RPC methods: the capability each needs, whether it names a repository,
// how it is reported, and the etag clients compare to notice a change. The static list never
// changes; the registry gains entries only during handler registration, before serving, and is
// read from any thread afterwards.
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "rpc/envelope.h"

namespace corvaneld::rpc {

// The capability names a token can be granted.
inline constexpr std::array<std::string_view, 8> Capabilities = {
    "read", "write", "review", "claim", "apply", "admin", "recovery", "surgical_recovery"};
bool IsCapability(std::string_view name);

// Scope modes.
inline constexpr std::string_view kScopeSingleRepo = "single_repo";
inline constexpr std::string_view kScopeDaemonGlobal = "daemon_global";
inline constexpr std::string_view kScopeCrossRepo = "cross_repo";

struct MethodEntry {
  std::string method;
  // Absent: the method needs no capability (only the handshake).
  std::optional<std::string> required_capability;
  // True exactly for single_repo: the request must carry repository_id.
  bool repository_scope = false;
  std::string repository_scope_mode;
  int64_t params_schema_version = 1;
  std::string audit_class = "metadata";
  int64_t min_envelope = 1;
  bool deprecated = false;
};

// An entry with the defaults of a method added at registration (schema 1, "metadata",
// envelope 1, not deprecated); repository_scope follows the scope mode.
MethodEntry NewMethodEntry(std::string method, std::optional<std::string> required_capability,
                           std::string_view scope_mode);

// The static table, in its declared order (108 entries).
const std::vector<MethodEntry>& methodEntries();
// A copy of methodEntries sorted by method name (bytes).
std::vector<MethodEntry> SortedMethods();
// The eight-key plain object hashed for the etag.
json::Value methodEntryPublicMap(const MethodEntry& entry);
// The entry as a record with its fields in declared order (describe result).
json::Value methodEntryRecord(const MethodEntry& entry);
// "sha256:" and the hex digest of the compact JSON of the sorted public maps.
std::string MethodsETag();
// Result of "daemon.describe": {methods, methods_etag}.
json::Value DescribeMethods();
// The same result with its compact JSON text, written once and shared by every describe answer.
const std::shared_ptr<const EncodedData>& DescribeMethodsEncoded();

// Lookup table from name to entry. Describing and hashing use methodEntries alone, so a method
// added here is served but not listed.
class MethodRegistry {
 public:
  // Filled from methodEntries.
  MethodRegistry();
  std::optional<MethodEntry> Lookup(std::string_view method) const;
  // Adds or replaces the entry under its name.
  void AddMethod(MethodEntry entry);
  size_t size() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, MethodEntry, std::less<>> entries_;
};

// The daemon's shared registry (what the server consults unless given another).
MethodRegistry& DefaultMethodRegistry();
// Adds to the shared registry: used by handler registration (the doctor's blob block).
void AddMethod(MethodEntry entry);

}  // namespace corvaneld::rpc
