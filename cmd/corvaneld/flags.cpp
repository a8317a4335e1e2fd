/*
 * Turns command-line arguments into a Flags value and builds the usage text, both driven by one
 * table of flag names, kinds and help. ParseFlags splits an argument into name and value, finds
 * the table entry with Lookup, and hands both to Assign, which checks the value by kind and stores
 * it in the flag's field. UsageText walks the same table and asks DefaultText for the default to
 * show. Parsing writes straight into the caller's Flags, so flags accepted before an error stay
 * assigned.
 */
#include "flags.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string_view>

#include "base/format.h"
#include "base/json.h"

namespace corvaneld::daemon {
namespace {

enum class Kind { kText, kBool, kFloat, kOptionalInt, kPositiveInt, kPositiveFloat };

struct FlagDef {
  const char* name;
  Kind kind;
  const char* help;
};

// The usage text follows this order. A new entry also needs its field wired by name in Assign and
// DefaultText. The kFloat, kPositiveFloat and kOptionalInt cases in Assign store into one fixed
// field without looking at the name, so a second flag of such a kind needs a name check there
// first.
const FlagDef kFlags[] = {
    {"describe", Kind::kBool, "print daemon metadata and exit"},
    {"max-connections", Kind::kPositiveInt,
     "maximum open client connections; one beyond it is closed at once"},
    {"max-sweeps", Kind::kOptionalInt,
     "maximum resident recovery sweeps before exiting; when set to 0, one startup sweep still "
     "runs"},
    {"migrate", Kind::kBool,
     "apply daemon PostgreSQL migrations before serving when a URL is configured"},
    {"migrations-sha-source", Kind::kText,
     "verify embedded migration SHAs against SQL files at this path before serving"},
    {"postgres-url", Kind::kText, "PostgreSQL connection URL"},
    {"request-line-timeout-seconds", Kind::kPositiveFloat,
     "seconds a request line may stay incomplete, or an answer unread, before its connection is "
     "closed"},
    {"request-memory-budget-mib", Kind::kPositiveInt,
     "MiB shared by long request lines, parsed requests and the answers being built and written"},
    {"socket", Kind::kText, "Unix socket path"},
    {"sweep-interval-seconds", Kind::kFloat, "seconds between resident recovery sweeps"},
};

const FlagDef* Lookup(std::string_view name) {
  for (const auto& f : kFlags) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

bool ParseBool(std::string_view s, bool* out) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
    *out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    *out = false;
    return true;
  }
  return false;
}

bool ParseInt(const std::string& s, int64_t* out) {
  if (s.empty()) return false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') i = 1;
  if (i == s.size()) return false;
  // Checked by hand because strtoll would skip leading blanks and stop quietly at trailing text:
  // "1.5" fails at the dot.
  for (size_t j = i; j < s.size(); j++) {
    if (s[j] < '0' || s[j] > '9') return false;
  }
  // strtoll leaves errno alone on success, so an old ERANGE would make a good number fail.
  errno = 0;
  char* end = nullptr;
  long long v = strtoll(s.c_str(), &end, 10);
  if (errno == ERANGE || end != s.c_str() + s.size()) return false;
  *out = v;
  return true;
}

bool ParseFloat(const std::string& s, double* out) {
  // strtod skips leading white space, so it is refused here; trailing text is caught by the end
  // check below.
  if (s.empty() || isspace(static_cast<unsigned char>(s[0]))) return false;
  errno = 0;
  char* end = nullptr;
  double v = strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || errno == ERANGE) return false;
  *out = v;
  return true;
}

bool Assign(const FlagDef& def, const std::string& value, Flags& flags) {
  std::string_view name = def.name;
  switch (def.kind) {
    case Kind::kBool: {
      bool b = false;
      if (!ParseBool(value, &b)) return false;
      if (name == "migrate") flags.migrate = b;
      if (name == "describe") flags.describe = b;
      return true;
    }
    case Kind::kFloat:
      return ParseFloat(value, &flags.sweep_interval_seconds);
    case Kind::kPositiveFloat: {
      double v = 0;
      // strtod accepts "nan" and "inf". The negated comparison rejects NaN, for which v > 0 is
      // false, and isfinite rejects infinity.
      if (!ParseFloat(value, &v) || !(v > 0) || !std::isfinite(v)) return false;
      flags.request_line_timeout_seconds = v;
      return true;
    }
    case Kind::kPositiveInt: {
      int64_t v = 0;
      if (!ParseInt(value, &v) || v <= 0) return false;
      if (name == "max-connections") flags.max_connections = v;
      if (name == "request-memory-budget-mib") {
        // At the limit, 2^40 MiB times 2^20 bytes per MiB is 2^60 bytes, which still fits a signed
        // 64-bit count.
        if (v > (int64_t{1} << 40)) return false;
        flags.request_memory_budget_mib = v;
      }
      return true;
    }
    case Kind::kOptionalInt: {
      int64_t v = 0;
      if (!ParseInt(value, &v)) return false;
      flags.max_sweeps.value = v;
      // Tells an explicit --max-sweeps=0 from the default value, which is 0 too.
      flags.max_sweeps.provided = true;
      return true;
    }
    case Kind::kText:
      if (name == "socket") flags.socket = value;
      if (name == "postgres-url") flags.postgres_url = value;
      if (name == "migrations-sha-source") flags.migrations_sha_source = value;
      return true;
  }
  return false;
}

// An empty result makes UsageText leave out the default clause, which is how unset texts and false
// booleans stay silent.
std::string DefaultText(const FlagDef& def, const Flags& d) {
  std::string_view name = def.name;
  if (name == "socket") return Quote(d.socket);
  if (name == "postgres-url") return d.postgres_url.empty() ? "" : Quote(d.postgres_url);
  if (name == "migrations-sha-source")
    return d.migrations_sha_source.empty() ? "" : Quote(d.migrations_sha_source);
  if (name == "migrate") return d.migrate ? "true" : "";
  if (name == "describe") return d.describe ? "true" : "";
  if (name == "sweep-interval-seconds") return json::FormatDouble(d.sweep_interval_seconds);
  if (name == "max-sweeps") return d.max_sweeps.provided ? std::to_string(d.max_sweeps.value) : "";
  if (name == "max-connections") return std::to_string(d.max_connections);
  if (name == "request-memory-budget-mib") return std::to_string(d.request_memory_budget_mib);
  if (name == "request-line-timeout-seconds") {
    return json::FormatDouble(d.request_line_timeout_seconds);
  }
  return "";
}

}  // namespace

ParseResult ParseFlags(const std::vector<std::string>& args, Flags& flags) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // not a flag: parsing stops
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the flags
    std::string body = arg.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return {ParseOutcome::kError, "bad flag syntax: " + arg};
    }
    i++;
    std::string name = body;
    std::string value;
    bool has_value = false;
    // Splits at the first "=", so a value may hold more of them: -socket=/a=b gives the value
    // /a=b.
    if (size_t eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    // Neither name is in the table, so both ask for help; an entry added under one of them would
    // take precedence.
    if (name == "h" || name == "help") {
      if (Lookup(name) == nullptr) return {ParseOutcome::kHelp, ""};
    }
    const FlagDef* def = Lookup(name);
    if (def == nullptr) {
      return {ParseOutcome::kError, "flag provided but not defined: -" + name};
    }
    // A boolean never takes the next argument: in "--migrate false" it becomes true, and "false"
    // then ends the loop as a non-flag.
    if (def->kind == Kind::kBool) {
      if (!has_value) value = "true";
      if (!Assign(*def, value, flags)) {
        return {ParseOutcome::kError,
                Sprintf("invalid boolean value %q for -%s: parse error", value, name)};
      }
      continue;
    }
    if (!has_value) {
      if (i >= args.size()) return {ParseOutcome::kError, "flag needs an argument: -" + name};
      // Taken whatever it looks like, so "--max-sweeps -3" gives -3 and a value starting with a
      // dash is not read as a flag.
      value = args[i++];
    }
    if (!Assign(*def, value, flags)) {
      return {ParseOutcome::kError,
              Sprintf("invalid value %q for flag -%s: parse error", value, name)};
    }
  }
  // Arguments left after the stop are neither stored nor reported.
  return {};
}

std::string UsageText(const std::string& program, const Flags& defaults) {
  std::string out = "Usage of " + program + ":\n";
  for (const auto& def : kFlags) {
    out += "  -";
    out += def.name;
    switch (def.kind) {
      case Kind::kText:
        out += " string";
        break;
      case Kind::kFloat:
      case Kind::kPositiveFloat:
        out += " float";
        break;
      case Kind::kPositiveInt:
        out += " int";
        break;
      case Kind::kOptionalInt:
        out += " value";
        break;
      case Kind::kBool:
        break;
    }
    out += "\n    \t";
    out += def.help;
    std::string d = DefaultText(def, defaults);
    if (!d.empty()) out += " (default " + d + ")";
    out += "\n";
  }
  return out;
}

}  // namespace corvaneld::daemon
