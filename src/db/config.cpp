/*
 * Finds the daemon's PostgreSQL connection string and turns it into the keyword list, password and
 * pool limit that a libpq connection needs. ResolveConfig picks the string, taking an explicit one
 * first, then the environment, then the config file. ParseConnString reads either the URL or the
 * keyword=value form into a shared intermediate, Parsed, where a later setting replaces an earlier
 * one of the same name, and then adds the daemon's own settings. RedactURL and ScrubSecret mask
 * passwords in text meant for display, the first by position in a connection string, the second by
 * searching for a known secret.
 */
#include "db/config.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <set>

#include "base/format.h"
#include "base/paths.h"

namespace corvaneld::db {
namespace {

constexpr std::string_view kWhitespace = " \t\n\r\v\f";

// The result is a view into the storage of s, so it must not outlive that storage. Input that is
// empty or all white space gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  size_t b = s.find_first_not_of(kWhitespace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kWhitespace);
  return s.substr(b, e - b + 1);
}

// An unset variable and one set to nothing both give an empty string, so callers need a single
// empty() test to treat either as absent.
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Collects the data in a local string and hands it over only after reaching end of file, so on
// failure *out keeps its previous contents.
bool ReadWholeFile(const std::string& path, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string data;
  char buf[8192];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal can interrupt read before any data arrives; that is no failure, so the same read
      // is tried again.
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (ok) *out = std::move(data);
  return ok;
}

// ---- URL handling ----

const std::set<std::string>& LibpqKeywords() {
  // Built once, on first use, from the options the linked libpq itself reports, so the accepted
  // keywords follow the library in use. The set is never deleted, which keeps the returned
  // reference valid even while other static objects are being destroyed at exit.
  static const std::set<std::string>* keywords = [] {
    auto* set = new std::set<std::string>();
    PQconninfoOption* opts = PQconndefaults();
    if (opts != nullptr) {
      for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) set->insert(o->keyword);
      PQconninfoFree(opts);
    }
    return set;
  }();
  return *keywords;
}

// Client-side settings of other PostgreSQL clients' URLs that mean nothing to the server; they
// are read (pool_max_conns) or ignored instead of being sent as run-time parameters.
bool IsClientSideParam(std::string_view key) {
  static constexpr std::string_view kIgnored[] = {
      "pool_max_conns",           "pool_min_conns",
      "pool_max_conn_lifetime",   "pool_max_conn_lifetime_jitter",
      "pool_max_conn_idle_time",  "pool_health_check_period",
      "statement_cache_capacity", "description_cache_capacity",
      "default_query_exec_mode",  "min_read_buffer_size"};
  for (auto k : kIgnored) {
    if (k == key) return true;
  }
  return false;
}

// Returns 0 to 15, or -1 for a character that is no hex digit, which PercentDecode turns into an
// error.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding as libpq does it ("+" stays a plus sign). A decoded NUL byte is refused.
Result<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must lie inside the input: in "%41" i is 0 and i + 2 is 2, below the size 3,
    // while "%4" fails here before s[i + 2] is read.
    if (i + 2 >= s.size()) return Error::Text("invalid percent-encoded token");
    int hi = HexVal(s[i + 1]);
    int lo = HexVal(s[i + 2]);
    if (hi < 0 || lo < 0) return Error::Text("invalid percent-encoded token");
    // For "%4a" this is 4 * 16 + 10 = 74, the letter J.
    char c = static_cast<char>(hi * 16 + lo);
    if (c == '\0') return Error::Text("forbidden value %00 in percent-encoded value");
    out += c;
    i += 2;
  }
  return out;
}

// ASCII names compare without regard to case. The casts to unsigned char matter because tolower is
// undefined for negative values other than EOF, which a plain char can hold.
bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// What a connection string names before the daemon's own parameters are added.
struct Parsed {
  std::vector<std::pair<std::string, std::string>> keywords;  // libpq keywords, in order
  std::vector<std::pair<std::string, std::string>> runtime;   // run-time parameters
  // Kept as raw text, where empty means not given; ParseConnString checks and converts it.
  std::string pool_max_conns;
};

void SetKeyword(Parsed* p, const std::string& key, std::string value) {
  for (auto& kv : p->keywords) {
    if (kv.first == key) {
      kv.second = std::move(value);
      return;
    }
  }
  p->keywords.emplace_back(key, std::move(value));
}

// Sorts one key=value pair into keywords, client-side settings or run-time parameters.
Status AddParam(Parsed* p, std::string key, std::string value) {
  if (key.empty()) return Error::Text("empty parameter name");
  if (key == "database") key = "dbname";  // the spelling some clients accept
  // Must come before the IsClientSideParam test, whose list also holds this name and would drop
  // the value.
  if (key == "pool_max_conns") {
    p->pool_max_conns = std::move(value);
    return OkStatus();
  }
  if (IsClientSideParam(key)) return OkStatus();
  if (LibpqKeywords().count(key) != 0) {
    SetKeyword(p, key, std::move(value));
    return OkStatus();
  }
  // What is left becomes a "-c name=value" token in ParseConnString. Limiting the name to these
  // characters keeps white space and "=" out of it, so the first "=" in the token always ends the
  // name.
  for (char c : key) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-')) {
      return Error::Text("invalid parameter name");
    }
  }
  // As with keywords, a repeated run-time parameter keeps its first position but takes the last
  // value.
  for (auto& kv : p->runtime) {
    if (kv.first == key) {
      kv.second = std::move(value);
      return OkStatus();
    }
  }
  p->runtime.emplace_back(std::move(key), std::move(value));
  return OkStatus();
}

// Splits "host:port,host:port" into two comma-separated lists that run in parallel, the form libpq
// expects for several hosts. Nothing is stored in p until every entry has passed its checks.
Status ParseHostList(Parsed* p, std::string_view hostspec) {
  std::string hosts, ports;
  bool any_port = false;
  size_t i = 0;
  bool first = true;
  while (true) {
    size_t comma = hostspec.find(',', i);
    std::string_view one =
        hostspec.substr(i, comma == std::string_view::npos ? std::string_view::npos : comma - i);
    std::string_view host = one, port;
    if (!one.empty() && one[0] == '[') {
      size_t close = one.find(']');
      if (close == std::string_view::npos) {
        return Error::Text("missing \"]\" in IPv6 host address");
      }
      // For "[::1]:5433" close is 4, so the host is the three characters "::1" and rest is
      // ":5433". The brackets are what keep the address's own colons apart from the one before the
      // port.
      host = one.substr(1, close - 1);
      std::string_view rest = one.substr(close + 1);
      if (!rest.empty()) {
        if (rest[0] != ':') return Error::Text("unexpected character after IPv6 host address");
        port = rest.substr(1);
      }
    } else {
      size_t colon = one.rfind(':');
      if (colon != std::string_view::npos) {
        host = one.substr(0, colon);
        port = one.substr(colon + 1);
      }
    }
    if (!port.empty()) {
      // The tests run left to right, and stoi is reached only for one to five digits, so it can
      // neither throw on bad text nor overflow. Port 0 is refused, also when written as "00".
      if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
          port.size() > 5 || std::stoi(std::string(port)) == 0 ||
          std::stoi(std::string(port)) > 65535) {
        // The value is not quoted: a mistyped URL can put part of the password here.
        return Error::Text("invalid port number");
      }
      any_port = true;
    }
    std::string decoded = TRY(PercentDecode(host));
    // Both lists get a comma for every further entry, even one without a port, so that positions
    // keep matching: "a:5433,b" gives hosts "a,b" and ports "5433,".
    if (!first) {
      hosts += ',';
      ports += ',';
    }
    hosts += decoded;
    ports += port;
    first = false;
    if (comma == std::string_view::npos) break;
    i = comma + 1;
  }
  // A list made of nothing but commas names no host. From ":5433,:5434" hosts is "," and ports is
  // "5433,5434"; the host keyword is then left unset while the port keyword is still stored.
  if (!hosts.empty() && hosts != std::string(std::count(hosts.begin(), hosts.end(), ','), ',')) {
    SetKeyword(p, "host", hosts);
  }
  if (any_port) SetKeyword(p, "port", ports);
  return OkStatus();
}

// The caller must have checked the scheme with HasURLScheme, since the offset below relies on
// "://" being found. The text is cut into parts first and each part is percent-decoded afterwards,
// so an encoded "@", "/" or "&" is never taken for a separator.
Result<Parsed> ParseURL(std::string_view url) {
  Parsed p;
  size_t scheme_end = url.find("://");
  std::string_view rest = url.substr(scheme_end + 3);
  size_t q = rest.find('?');
  std::string_view query;
  if (q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path =
      slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  // Searching from the right puts the split at the last "@", so an unescaped one in the password
  // stays part of it. The user name ends at the first colon, which leaves further colons to the
  // password.
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    size_t colon = userinfo.find(':');
    std::string user = TRY(PercentDecode(userinfo.substr(0, colon)));
    if (!user.empty()) SetKeyword(&p, "user", user);
    if (colon != std::string_view::npos) {
      std::string password = TRY(PercentDecode(userinfo.substr(colon + 1)));
      SetKeyword(&p, "password", password);
    }
  }
  if (!authority.empty()) TRY(ParseHostList(&p, authority));
  // A URL without a path, or with just the closing slash, leaves dbname unset instead of storing
  // an empty name.
  if (!path.empty()) {
    std::string dbname = TRY(PercentDecode(path));
    SetKeyword(&p, "dbname", dbname);
  }
  // The query comes last, so its parameters override what the authority and path have set. Empty
  // pairs, as in "a=1&&b=2", are skipped.
  size_t i = 0;
  while (i < query.size()) {
    size_t amp = query.find('&', i);
    std::string_view pair =
        query.substr(i, amp == std::string_view::npos ? std::string_view::npos : amp - i);
    i = amp == std::string_view::npos ? query.size() : amp + 1;
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      return Error::Text("missing key/value separator \"=\" in URI query parameter");
    }
    std::string key = TRY(PercentDecode(pair.substr(0, eq)));
    std::string value = TRY(PercentDecode(pair.substr(eq + 1)));
    TRY(AddParam(&p, std::move(key), std::move(value)));
  }
  return p;
}

// keyword = value pairs separated by white space; values may be single-quoted; a backslash
// escapes the next character.
Result<Parsed> ParseKeywordValue(std::string_view s) {
  Parsed p;
  size_t i = 0;
  auto skip_ws = [&] {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  };
  while (true) {
    skip_ws();
    if (i >= s.size()) break;
    size_t kstart = i;
    while (i < s.size() && s[i] != '=' && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    std::string key(s.substr(kstart, i - kstart));
    skip_ws();
    if (i >= s.size() || s[i] != '=') {
      return Error::Text("missing \"=\" after a keyword in connection info string");
    }
    ++i;
    // White space after "=" is skipped too, so "user= bob" gives bob. An empty value therefore
    // needs quotes, unless it ends the string.
    skip_ws();
    std::string value;
    if (i < s.size() && s[i] == '\'') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        char c = s[i++];
        // The i < s.size() test guards against a backslash as the last character, which has
        // nothing to escape. It is then added as it is, and the missing closing quote is reported
        // below.
        if (c == '\\' && i < s.size()) {
          value += s[i++];
        } else if (c == '\'') {
          closed = true;
          break;
        } else {
          value += c;
        }
      }
      if (!closed) return Error::Text("unterminated quoted string in connection info string");
    } else {
      while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) {
        char c = s[i++];
        if (c == '\\' && i < s.size()) c = s[i++];
        value += c;
      }
    }
    TRY(AddParam(&p, std::move(key), std::move(value)));
  }
  return p;
}

bool HasURLScheme(std::string_view url) {
  return url.rfind("postgres://", 0) == 0 || url.rfind("postgresql://", 0) == 0;
}

// One "name=value" token of the options keyword: white space and backslashes escaped.
std::string OptionToken(std::string_view name, std::string_view value) {
  std::string out = "-c ";
  std::string raw = std::string(name) + "=" + std::string(value);
  for (char c : raw) {
    if (c == '\\' || std::isspace(static_cast<unsigned char>(c))) out += '\\';
    out += c;
  }
  return out;
}

// Returns a pointer into p, valid until p.keywords is changed, or null if the keyword was not
// given. A null result differs from a keyword given with an empty value.
const std::string* FindKeyword(const Parsed& p, std::string_view key) {
  for (const auto& kv : p.keywords) {
    if (kv.first == key) return &kv.second;
  }
  return nullptr;
}

}  // namespace

std::string DefaultConfigPath() {
  std::string dir = Getenv("XDG_CONFIG_HOME");
  if (dir.empty()) dir = base::Join(Getenv("HOME"), ".config");
  return base::Join(dir, "corvanel", "daemon.toml");
}

// Looks through the file line by line instead of parsing it as TOML, and stops at the first line
// that starts with postgres_url and has an "=". A file that can't be read, a missing setting and
// an empty value all give "", which ResolveConfig takes as not configured.
std::string readConfigURL(const std::string& path) {
  std::string content;
  if (!ReadWholeFile(path, &content)) return "";
  size_t i = 0;
  // The last line may lack a newline; nl is then the size, and i = nl + 1 goes past it to end the
  // loop. Allowing i to equal the size is harmless, as it yields one empty line.
  while (i <= content.size()) {
    size_t nl = content.find('\n', i);
    if (nl == std::string::npos) nl = content.size();
    std::string_view line = TrimSpace(std::string_view(content).substr(i, nl - i));
    i = nl + 1;
    if (line.rfind("postgres_url", 0) != 0) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view value = TrimSpace(line.substr(eq + 1));
    size_t b = value.find_first_not_of("\"'");
    if (b == std::string_view::npos) return "";
    size_t e = value.find_last_not_of("\"'");
    return std::string(value.substr(b, e - b + 1));
  }
  return "";
}

// The first source that is not empty wins and the later ones are not consulted. config_path is
// filled in every case, but if no source has a value, url and source keep the defaults of Config.
Config ResolveConfig(const std::string& explicit_url) {
  Config c;
  c.config_path = DefaultConfigPath();
  if (!explicit_url.empty()) {
    c.url = explicit_url;
    c.source = kSourceFlag;
    return c;
  }
  std::string env = Getenv("CORVANEL_DAEMON_DB_URL");
  if (!env.empty()) {
    c.url = env;
    c.source = kSourceEnv;
    return c;
  }
  std::string file = readConfigURL(c.config_path);
  if (!file.empty()) {
    c.url = file;
    c.source = c.config_path;
  }
  return c;
}

Result<ConnParams> ParseConnString(std::string_view url, std::string_view version) {
  // Gives every error the same prefix and masks the password in its text. Callers pass the
  // password once it is known, and an empty one before that.
  auto fail = [&](const Error& e, const std::string& password) -> Error {
    return Errorf("parse postgres url: %w", Error::Text(ScrubSecret(e.text(), password)));
  };
  // The scheme is tested first because a URL can contain "=" in its query and would otherwise be
  // read as keyword=value pairs.
  Result<Parsed> parsed =
      HasURLScheme(url) ? ParseURL(url)
      : url.find('=') != std::string::npos
          ? ParseKeywordValue(url)
          : Result<Parsed>(Error::Text("not a postgres:// URL or keyword=value string"));
  // Parse failures quote nothing of the URL, so no password can reach them.
  if (!parsed.ok()) return fail(parsed.error(), "");
  Parsed& p = parsed.value();
  // libpq would read PGPASSWORD at every new connection, but the daemon removes its secrets
  // from its environment once it has started: a URL without a password takes it now, as libpq
  // would.
  if (std::string env_password = Getenv("PGPASSWORD"); !env_password.empty()) {
    auto it = std::find_if(p.keywords.begin(), p.keywords.end(),
                           [](const auto& kv) { return kv.first == "password"; });
    if (it == p.keywords.end()) {
      p.keywords.emplace_back("password", std::move(env_password));
    } else if (it->second.empty()) {
      it->second = std::move(env_password);
    }
  }
  ConnParams out;
  if (const std::string* pw = FindKeyword(p, "password")) out.password = *pw;
  if (!p.pool_max_conns.empty()) {
    int n = 0;
    // At most six digits keeps stoi within the range of int. Zero gets through this test and is
    // refused by n < 1; without the parameter, out.max_conns keeps its default.
    bool ok = std::all_of(p.pool_max_conns.begin(), p.pool_max_conns.end(),
                          [](char c) { return c >= '0' && c <= '9'; }) &&
              p.pool_max_conns.size() <= 6;
    if (ok) n = std::stoi(p.pool_max_conns);
    if (!ok || n < 1) {
      return fail(Error::Text("cannot parse pool_max_conns"), out.password);
    }
    out.max_conns = n;
  }

  // Run-time parameters travel in `options`: the URL's own options first, then its other
  // parameters, then the daemon's, which win over both (DateStyle last, since the row decoder
  // depends on ISO). A write is answered as done only once its COMMIT is durable, whatever the
  // server, the database or the URL say about synchronous_commit.
  std::string options;
  bool has_timeout = false;
  if (const std::string* o = FindKeyword(p, "options")) {
    options = *o;
    // Both spellings count because the server accepts "--statement-timeout=..." as well as "-c
    // statement_timeout=...".
    if (o->find("statement_timeout") != std::string::npos ||
        o->find("statement-timeout") != std::string::npos) {
      has_timeout = true;
    }
  }
  auto add_option = [&](std::string_view name, std::string_view value) {
    if (!options.empty()) options += ' ';
    options += OptionToken(name, value);
  };
  for (const auto& [name, value] : p.runtime) {
    // PostgreSQL ignores case in parameter names, so "Statement_Timeout" in the URL also has to
    // suppress the default.
    if (IEquals(name, "statement_timeout")) has_timeout = true;
    add_option(name, value);
  }
  if (!has_timeout) add_option("statement_timeout", "60000");
  add_option("synchronous_commit", "on");
  add_option("DateStyle", "ISO");

  // These three are left out because the daemon adds its own below. The URL's options are not
  // lost, as they already form the start of the combined string, while its application_name and
  // client_encoding are replaced.
  for (auto& kv : p.keywords) {
    if (kv.first == "options" || kv.first == "application_name" || kv.first == "client_encoding") {
      continue;
    }
    out.keywords.push_back(kv);
  }
  out.keywords.emplace_back("application_name", "corvaneld-zelo/" + std::string(version));
  out.keywords.emplace_back("client_encoding", "UTF8");
  out.keywords.emplace_back("options", options);
  return out;
}

std::string RedactURL(std::string_view url) {
  std::string s(url);
  if (HasURLScheme(s)) {
    size_t start = s.find("://") + 3;
    size_t q = s.find('?', start);
    // The search for "@" runs backwards from the "?", so one inside a query value is not mistaken
    // for the end of the user part.
    size_t at = s.rfind('@', q == std::string::npos ? std::string::npos : q);
    if (at != std::string::npos && at >= start) {
      size_t colon = s.find(':', start);
      if (colon != std::string::npos && colon < at) {
        s.replace(colon + 1, at - colon - 1, "xxxxx");
      }
    }
    // A password given as a query parameter.
    q = s.find('?', start);
    if (q != std::string::npos) {
      size_t i = q + 1;
      while (i < s.size()) {
        size_t amp = s.find('&', i);
        if (amp == std::string::npos) amp = s.size();
        if (s.compare(i, 9, "password=") == 0 && i + 9 <= amp) {
          s.replace(i + 9, amp - i - 9, "xxxxx");
          // The mask has five characters, so the pair now ends at i + 14. With i at 0,
          // "password=ab&x=1" had its "&" at 11 and has it at 14 afterwards; the old offset would
          // resume the walk inside the mask.
          amp = i + 9 + 5;
        }
        i = amp + 1;
      }
    }
    return s;
  }
  // keyword=value form: the value after every "password" keyword.
  size_t pos = 0;
  while ((pos = s.find("password", pos)) != std::string::npos) {
    bool word_start = pos == 0 || std::isspace(static_cast<unsigned char>(s[pos - 1]));
    size_t i = pos + 8;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (!word_start || i >= s.size() || s[i] != '=') {
      pos += 8;
      continue;
    }
    ++i;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t end = i;
    if (end < s.size() && s[end] == '\'') {
      ++end;
      while (end < s.size() && s[end] != '\'') end += (s[end] == '\\') ? 2 : 1;
      end = std::min(end + 1, s.size());
    } else {
      while (end < s.size() && !std::isspace(static_cast<unsigned char>(s[end]))) {
        end += (s[end] == '\\') ? 2 : 1;
      }
      end = std::min(end, s.size());
    }
    s.replace(i, end - i, "xxxxx");
    // Continues behind the mask, as offsets from before the replacement no longer fit.
    pos = i + 5;
  }
  return s;
}

// Masks the secret as written and in percent-encoded form, since a message may quote either: "p@s"
// is also looked for as "p%40s". An empty secret returns at once, because an empty search string
// would match at every position.
std::string ScrubSecret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  auto replace_all = [&text](std::string_view needle) {
    if (needle.empty()) return;
    size_t pos = 0;
    while ((pos = text.find(needle, pos)) != std::string::npos) {
      text.replace(pos, needle.size(), "xxxxx");
      // Moving past the five inserted characters is what ends the loop for a secret such as "x",
      // which would otherwise be found again in its own mask without end.
      pos += 5;
    }
  };
  replace_all(secret);
  std::string encoded;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : secret) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    }
  }
  // A secret made only of unreserved characters encodes to itself, and a second pass would then
  // mask the masks when the secret is something like "x".
  if (encoded != secret) replace_all(encoded);
  return text;
}

}  // namespace corvaneld::db
