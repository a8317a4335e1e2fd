/*
 * Holds the static table of RPC methods, with the capability and scope of each, and serves it for
 * lookup and for description. BuildEntries feeds methodEntries, which keeps one copy;
 * SortedMethods orders it by name for the etag and the describe result, each built on first use
 * and kept. A MethodRegistry copies the table when constructed and guards its own map with a
 * shared mutex. Methods added to a registry later are therefore found by its Lookup but appear in
 * neither the etag nor the describe result.
 */
#include "rpc/methods.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/crypto.h"

namespace corvaneld::rpc {

namespace {

// Shortens the rows below. Fields it does not take, such as audit_class and min_envelope, keep the
// defaults of MethodEntry.
MethodEntry E(const char* method, std::optional<std::string> capability, const char* scope_mode,
              bool deprecated) {
  MethodEntry e = NewMethodEntry(method, std::move(capability), scope_mode);
  e.deprecated = deprecated;
  return e;
}

// Row order has no effect on clients, since the etag and the describe result use the sorted list,
// but a change to a row's fields alters the etag. Each name must appear once: a registry would
// keep the first of two equal names, while the describe result would list both. A capability of
// nullopt, as for daemon.hello, is reported as null.
std::vector<MethodEntry> BuildEntries() {
  // Deprecated names are served by the handler of their current name; they stay listed so
  // older clients keep working and can see the deprecation.
  return {
      E("daemon.hello", std::nullopt, "daemon_global", false),
      E("daemon.describe", "read", "daemon_global", false),
      E("status", "read", "single_repo", false),
      E("why", "read", "single_repo", false),
      E("doctor", "read", "single_repo", false),
      E("dashboard", "read", "single_repo", false),
      E("evidence.export", "read", "single_repo", false),
      E("corpus.export", "read", "single_repo", false),
      E("archive.create", "read", "single_repo", false),
      E("run.summary", "read", "single_repo", false),
      E("run.detail", "read", "single_repo", false),
      E("job.detail", "read", "single_repo", false),
      E("run.graph", "read", "single_repo", false),
      E("run.events", "read", "single_repo", false),
      E("run.posture_verdicts", "read", "single_repo", false),
      E("workflow.validate", "read", "single_repo", false),
      E("workflow.plan", "read", "single_repo", false),
      E("workflow.graph", "read", "single_repo", false),
      E("workflow.templates.list", "read", "single_repo", false),
      E("workflow.templates.show", "read", "single_repo", false),
      E("workflow.generate.preview", "read", "single_repo", false),
      E("list.runs", "read", "single_repo", false),
      E("list.sessions", "read", "single_repo", false),
      E("list.jobs", "read", "single_repo", false),
      E("list.artifacts", "read", "single_repo", false),
      E("artifact.show", "read", "single_repo", false),
      E("artifact.get_content", "read", "single_repo", false),
      E("artifact.list_for_run", "read", "single_repo", false),
      E("corpus.migrate_historical_dogfood_file", "write", "single_repo", false),
      E("artifact.backfill_blob", "write", "single_repo", false),
      E("corpus.list_historical_dogfoods", "read", "single_repo", false),
      E("corpus.list_historical_dogfood_files", "read", "single_repo", false),
      E("corpus.fetch_historical_dogfood_file", "read", "single_repo", false),
      E("list.workflows", "read", "single_repo", false),
      E("escalation.list", "read", "single_repo", false),
      E("escalation.show", "read", "single_repo", false),
      E("escalation.resolve", "admin", "single_repo", false),
      E("worktree.list", "read", "single_repo", false),
      E("dashboard.all", "read", "daemon_global", false),
      E("repo.list", "read", "daemon_global", false),
      E("repo.resolve", "read", "daemon_global", false),
      E("session.register", "claim", "single_repo", false),
      E("session.close", "claim", "single_repo", false),
      E("work.claim_next", "claim", "single_repo", false),
      E("work.ack", "claim", "single_repo", false),
      E("work.heartbeat", "claim", "single_repo", false),
      E("work.release", "claim", "single_repo", false),
      E("supervise.start", "claim", "single_repo", false),
      E("supervise.send", "claim", "single_repo", false),
      E("supervise.report", "claim", "single_repo", false),
      E("supervise.stop", "claim", "single_repo", false),
      E("supervise.status", "read", "single_repo", false),
      E("supervise.list", "read", "single_repo", false),
      E("supervise.reattach_status", "read", "single_repo", false),
      E("work.send_message", "write", "single_repo", false),
      E("work.block", "write", "single_repo", false),
      E("work.complete", "write", "single_repo", false),
      E("artifact.publish", "write", "single_repo", false),
      E("worktree.create", "write", "single_repo", false),
      E("worktree.release", "write", "single_repo", false),
      E("workflow.init", "write", "single_repo", false),
      E("workflow.generate", "write", "single_repo", false),
      E("workflow.upgrade", "write", "single_repo", false),
      E("review.submit", "review", "single_repo", false),
      E("review.verdict", "review", "single_repo", false),
      E("review.override", "admin", "single_repo", false),
      E("decision.record", "admin", "single_repo", false),
      E("checkpoint.resolve", "admin", "single_repo", false),
      E("branch.confirm", "admin", "single_repo", false),
      E("run.prepare", "admin", "single_repo", false),
      E("run.start", "admin", "single_repo", false),
      E("run.pause", "admin", "single_repo", false),
      E("run.resume", "admin", "single_repo", false),
      E("run.cancel", "admin", "single_repo", false),
      E("run.retry_job", "admin", "single_repo", false),
      E("repo.init", "admin", "single_repo", false),
      E("recovery.stale_leases", "recovery", "single_repo", false),
      E("recovery.requeue_stale", "recovery", "single_repo", false),
      E("recovery.cancel_job", "recovery", "single_repo", false),
      E("recovery.process_reconcile", "recovery", "single_repo", false),
      E("recovery.resume", "recovery", "single_repo", false),
      E("recovery.sweep", "recovery", "single_repo", false),
      E("recovery.auto", "recovery", "single_repo", true),
      E("recovery.auto_publish_stale_artifacts", "recovery", "single_repo", false),
      E("recovery.auto_finalize", "recovery", "single_repo", false),
      E("apply.receipt.show", "read", "single_repo", false),
      E("apply.receipt.verify", "read", "single_repo", false),
      E("repo.add", "admin", "daemon_global", false),
      E("repo.remove", "admin", "daemon_global", false),
      E("daemon.token.create", "admin", "daemon_global", false),
      E("daemon.token.revoke", "admin", "daemon_global", false),
      E("daemon.token.rotate", "admin", "daemon_global", false),
      E("daemon.key.rotate", "admin", "daemon_global", false),
      E("daemon.shutdown", "admin", "daemon_global", false),
      E("daemon.migrate", "admin", "daemon_global", false),
      E("cross_repo.list", "read", "cross_repo", false),
      E("cross_repo.describe", "read", "cross_repo", false),
      E("cross_repo.why", "read", "cross_repo", false),
      E("cross_repo.cancel", "recovery", "cross_repo", false),
      E("ack", "claim", "single_repo", true),
      E("heartbeat", "claim", "single_repo", true),
      E("release", "claim", "single_repo", true),
      E("block", "write", "single_repo", true),
      E("complete", "write", "single_repo", true),
      E("publish_artifact", "write", "single_repo", true),
      E("claim_next", "claim", "single_repo", true),
      E("verdict", "review", "single_repo", true),
      E("submit_review", "review", "single_repo", true),
  };
}

json::Value CapabilityValue(const MethodEntry& e) {
  // An absent capability becomes JSON null, so it stays distinct from an empty name.
  return e.required_capability ? json::Value(*e.required_capability) : json::Value();
}

}  // namespace

bool IsCapability(std::string_view name) {
  // The match is exact, so a different case or an added space is no capability.
  return std::find(Capabilities.begin(), Capabilities.end(), name) != Capabilities.end();
}

MethodEntry NewMethodEntry(std::string method, std::optional<std::string> required_capability,
                           std::string_view scope_mode) {
  MethodEntry e;
  e.method = std::move(method);
  e.required_capability = std::move(required_capability);
  // Derived from the mode, so the flag and the mode cannot disagree: it is true for the
  // single-repository mode, and false for daemon_global and cross_repo alike. The mode is not
  // checked against a list, so a misspelt one is stored as given with the flag false.
  e.repository_scope = scope_mode == kScopeSingleRepo;
  e.repository_scope_mode = std::string(scope_mode);
  return e;
}

const std::vector<MethodEntry>& methodEntries() {
  // Initialisation of a local static runs once even when several threads arrive together, and the
  // table is const afterwards, so callers can read it without a lock.
  static const std::vector<MethodEntry> entries = BuildEntries();
  return entries;
}

std::vector<MethodEntry> SortedMethods() {
  // Works on a copy, since the table itself is shared and const. Callers get their own vector to
  // keep or change.
  std::vector<MethodEntry> sorted = methodEntries();
  // std::string compares as unsigned bytes (char_traits<char>::compare uses memcmp).
  std::sort(sorted.begin(), sorted.end(),
            [](const MethodEntry& a, const MethodEntry& b) { return a.method < b.method; });
  return sorted;
}

json::Value methodEntryPublicMap(const MethodEntry& e) {
  // This form feeds the etag and methodEntryRecord feeds the describe result, so both must carry
  // the same fields. A field added only to the record would change what clients are shown while
  // the etag stayed the same.
  return json::Obj({{"method", e.method},
                    {"required_capability", CapabilityValue(e)},
                    {"repository_scope", e.repository_scope},
                    {"repository_scope_mode", e.repository_scope_mode},
                    {"params_schema_version", static_cast<long long>(e.params_schema_version)},
                    {"audit_class", e.audit_class},
                    {"min_envelope", static_cast<long long>(e.min_envelope)},
                    {"deprecated", e.deprecated}});
}

json::Value methodEntryRecord(const MethodEntry& e) {
  // A Record is written in the order given here, whereas the Obj above is written with sorted
  // keys. Reordering these lines therefore changes the bytes of the describe result.
  return json::Rec({{"method", e.method},
                    {"required_capability", CapabilityValue(e)},
                    {"repository_scope", e.repository_scope},
                    {"repository_scope_mode", e.repository_scope_mode},
                    {"params_schema_version", static_cast<long long>(e.params_schema_version)},
                    {"audit_class", e.audit_class},
                    {"min_envelope", static_cast<long long>(e.min_envelope)},
                    {"deprecated", e.deprecated}});
}

// The etag and the describe result depend on the static table alone, which never changes, so
// each is built once: building them per request cost more than a describe request's database
// work. Never destroyed, so connection threads still running at exit can read them.
std::string MethodsETag() {
  // The lambda runs on the first call only, and threads that arrive meanwhile wait for it.
  static const std::string* etag = [] {
    json::Array list;
    // Hashing the sorted list makes the etag depend on what the entries say and not on where their
    // rows stand in the table.
    for (const MethodEntry& e : SortedMethods()) list.push_back(methodEntryPublicMap(e));
    // Texts, booleans and small integers only: the compact writer cannot fail on them.
    Result<std::string> text = json::Write(json::Value(std::move(list)));
    // The etag is "sha256:" followed by the hex digest of the compact JSON list.
    return new std::string("sha256:" + base::Sha256Hex(text.ok() ? text.value() : std::string()));
  }();
  return *etag;
}

json::Value DescribeMethods() {
  // Building this calls MethodsETag, which has its own static and does not call back, so the two
  // initialisations cannot wait on each other. The etag inside the result is thus the same one
  // MethodsETag returns.
  static const json::Value* described = [] {
    json::Array methods;
    for (const MethodEntry& e : SortedMethods()) methods.push_back(methodEntryRecord(e));
    return new json::Value(
        json::Obj({{"methods", json::Value(std::move(methods))}, {"methods_etag", MethodsETag()}}));
  }();
  // Returned by value, so a caller may change its result without touching the kept one.
  return *described;
}

const std::shared_ptr<const EncodedData>& DescribeMethodsEncoded() {
  static const auto* encoded = [] {
    // The data is filled in while still writable and then published as a pointer to const, so no
    // thread can see it half built and later readers need no lock.
    auto data = std::make_shared<EncodedData>();
    data->value = DescribeMethods();
    // Texts, booleans and small integers only: the compact writer cannot fail on them.
    Result<std::string> written = json::Write(data->value);
    // The fallback is still a JSON object, because WriteResponse copies this text into the answer
    // unchecked.
    data->text = written.ok() ? written.value() : std::string("{}");
    // The shared_ptr lives on the heap and is not deleted, so it holds one reference for good.
    // Responses that share the data can drop theirs without freeing it.
    return new std::shared_ptr<const EncodedData>(std::move(data));
  }();
  return *encoded;
}

MethodRegistry::MethodRegistry() {
  // No lock is needed, as no other thread can reach the object during construction. Unlike
  // AddMethod, emplace leaves an existing entry in place.
  for (const MethodEntry& e : methodEntries()) entries_.emplace(e.method, e);
}

std::optional<MethodEntry> MethodRegistry::Lookup(std::string_view method) const {
  // A shared lock lets lookups run side by side and holds off only AddMethod.
  std::shared_lock lock(mu_);
  auto it = entries_.find(method);
  if (it == entries_.end()) return std::nullopt;
  // The entry is copied out while the lock is still held, so a later AddMethod under the same name
  // cannot change what the caller has. Returning a pointer or reference into the map would lose
  // that.
  return it->second;
}

void MethodRegistry::AddMethod(MethodEntry entry) {
  std::unique_lock lock(mu_);
  // The key is copied first, because the entry that owns the name is itself moved into the map on
  // the next line.
  std::string name = entry.method;
  // An entry with the same name is replaced, so adding a method twice leaves the later one and
  // does not change size().
  entries_.insert_or_assign(std::move(name), std::move(entry));
}

size_t MethodRegistry::size() const {
  // Even a plain count needs the lock, since AddMethod may be changing the map at that moment.
  std::shared_lock lock(mu_);
  return entries_.size();
}

MethodRegistry& DefaultMethodRegistry() {
  // Created from the table on first use and not deleted, so it stays usable for threads that still
  // run while the process exits.
  static MethodRegistry* registry = new MethodRegistry();
  return *registry;
}

// Changes the shared default registry alone; a MethodRegistry constructed separately, before or
// after, does not see the entry.
void AddMethod(MethodEntry entry) { DefaultMethodRegistry().AddMethod(std::move(entry)); }

}  // namespace corvaneld::rpc
