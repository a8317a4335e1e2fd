#include "generation/add_phases.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/memory.h"
#include "base/text.h"
#include "generation/errors.h"
#include "generation/readers.h"

namespace corvaneld::generation {

namespace {

using Ref = json::Flat::Ref;

constexpr char kVersion1[] = "corvanel.workflow.v1";
constexpr char kVersion11[] = "corvanel.workflow.v1.1";
constexpr char kApplyHint[] = "rerun with --apply to write the rewritten workflow";
constexpr char kPhaseSynthesis[] = "phase_synthesis";

constexpr uint32_t kNone = UINT32_MAX;

// Texts the conversion makes (printed forms of ids that are no text, trimmed keys, new job ids);
// a deque never moves its strings, so views of them stay valid.
class Texts {
 public:
  std::string_view keep(std::string text) {
    owned_.push_back(std::move(text));
    return owned_.back();
  }

 private:
  std::deque<std::string> owned_;
};

// A value's text form; an absent or null value is missing (empty text).
std::string_view idText(Ref v, Texts& texts) {
  if (!v || v.is_null()) return "";
  if (v.is_string()) return v.as_string();
  return texts.keep(textForm(v.ToValue()));
}

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// base::TrimSpace, without a copy for text that begins and ends in ASCII that is no space.
std::string_view trimSpace(std::string_view text, Texts& texts) {
  auto plain = [](char c) { return static_cast<unsigned char>(c) < 0x80 && !isAsciiSpace(c); };
  if (text.empty() || (plain(text.front()) && plain(text.back()))) return text;
  return texts.keep(base::TrimSpace(text));
}

bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

void lowerInto(std::string& out, std::string_view text) {
  out.assign(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

std::string_view splitPhaseKey(std::string_view text, Texts& texts) {
  const std::string_view trimmed = trimSpace(text, texts);
  const std::string_view key = trimmed.substr(0, trimmed.find_first_of("_:-"));
  return key.empty() ? std::string_view("main") : key;
}

std::string_view phaseKey(Ref job, Texts& texts) {
  const Ref group = job.find("parallel_group");
  if (group.is_string() && !trimSpace(group.as_string(), texts).empty()) {
    return splitPhaseKey(group.as_string(), texts);
  }
  const std::string_view id = idText(job.find("id"), texts);
  return splitPhaseKey(id.empty() ? std::string_view("main") : id, texts);
}

// `id` is the job's id in text form.
bool isSynthesisLike(Ref job, std::string_view id, Texts& texts, std::string& scratch) {
  const Ref type = job.find("type");
  if (type.is_string() && type.as_string() == kPhaseSynthesis) return true;
  // The words are joined by blanks, which no needle holds, so each can be searched alone.
  for (std::string_view words : {id, idText(type, texts), idText(job.find("title"), texts)}) {
    lowerInto(scratch, words);
    if (scratch.find("synthesis") != std::string::npos ||
        scratch.find("synthesize") != std::string::npos ||
        scratch.find("consolidate") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The first key in byte order whose lower-cased text contains `needle`, else the first key,
// else empty text; a value that is no object has no keys.
std::string firstMatchingKey(Ref value, std::string_view needle) {
  if (!value.is_object() || value.size() == 0) return "";
  std::string lower;
  for (size_t i = 0; i < value.size(); i++) {
    lowerInto(lower, value.key(i));
    if (lower.find(needle) != std::string::npos) return std::string(value.key(i));
  }
  return std::string(value.key(0));
}

uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb53fe1a85ecdULL;
  return x ^ (x >> 33);
}

// Open addressing over a power-of-two table, kept at most half full.
template <typename Slot>
class Table {
 public:
  explicit Table(size_t expected) {
    size_t size = 16;
    while (size < expected * 2) size *= 2;
    fill(size);
  }
  // The slot for `key`: the one holding it, else the empty one where it belongs.
  template <typename Key, typename Same>
  Slot& probe(uint64_t hash, const Key& key, Same same) {
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.empty() || same(slot, key)) return slot;
    }
  }
  // Call after filling an empty slot.
  template <typename Rehash>
  void added(Rehash hash) {
    if (++used_ * 2 <= slots_.size()) return;
    std::vector<Slot> old;
    old.swap(slots_);
    fill(old.size() * 2);
    const size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.empty()) continue;
      size_t i = hash(slot) & mask;
      while (!slots_[i].empty()) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }

 private:
  void fill(size_t size) {
    slots_.reserve(size);
    base::AdviseHugePages(slots_.data(), size * sizeof(Slot));
    slots_.assign(size, Slot::Empty());
  }

  std::vector<Slot> slots_;
  size_t used_ = 0;
};

// A name and the upper half of its text's hash, which settles most mismatches without the text.
struct IndexSlot {
  uint32_t index;
  uint32_t hash;
  static IndexSlot Empty() { return {kNone, 0}; }
  bool empty() const { return index == kNone; }
};

// Texts numbered in the order first seen, with what the conversion knows of each as a job id.
class Names {
 public:
  struct Info {
    uint32_t phase = kNone;     // the phase of the job of this id (the last such job's)
    uint32_t job = kNone;       // the last job whose id is this text (ids that are text only)
    bool inner_target = false;  // an edge within its phase leads to it
    bool candidate = false;     // the text id of a phase's synthesis candidate
    bool entered = false;       // a candidate's id that an edge from a job of another phase targets
  };

  explicit Names(size_t expected) : table_(expected) {
    texts_.reserve(expected);
    base::AdviseHugePages(texts_.data(), expected * sizeof(std::string_view));
    info_.reserve(expected);
    base::AdviseHugePages(info_.data(), expected * sizeof(Info));
  }

  uint32_t intern(std::string_view text, bool* fresh = nullptr) {
    const uint64_t h = hash(text);
    IndexSlot& slot = table_.probe(h, Key{text, upper(h)}, same());
    if (fresh != nullptr) *fresh = slot.empty();
    if (!slot.empty()) return slot.index;
    slot = IndexSlot{static_cast<uint32_t>(texts_.size()), upper(h)};
    texts_.push_back(text);
    info_.emplace_back();
    table_.added([this](const IndexSlot& s) { return hash(texts_[s.index]); });
    return static_cast<uint32_t>(texts_.size() - 1);
  }
  uint32_t find(std::string_view text) {
    const uint64_t h = hash(text);
    return table_.probe(h, Key{text, upper(h)}, same()).index;
  }
  std::string_view text(uint32_t name) const { return texts_[name]; }
  Info& info(uint32_t name) { return info_[name]; }

 private:
  static uint64_t hash(std::string_view text) { return std::hash<std::string_view>()(text); }
  static uint32_t upper(uint64_t hash) { return static_cast<uint32_t>(hash >> 32); }
  struct Key {
    std::string_view text;
    uint32_t hash;
  };
  struct SameText {
    const std::vector<std::string_view>* texts;
    bool operator()(const IndexSlot& slot, const Key& key) const {
      return slot.hash == key.hash && (*texts)[slot.index] == key.text;
    }
  };
  SameText same() const { return SameText{&texts_}; }

  Table<IndexSlot> table_;
  std::vector<std::string_view> texts_;
  std::vector<Info> info_;
};

// Phase ids handed out so far, with the next numeric suffix to try per base id: every suffix
// below it is taken already (ids are only ever added), so each clash costs one probe overall.
class PhaseIDs {
 public:
  explicit PhaseIDs(Texts& texts) : texts_(texts), given_(64) {}
  std::string_view take(std::string_view key) {
    std::string base = slug(key);
    if (base.rfind("phase_", 0) != 0) base = "phase_" + base;
    const std::string_view first = texts_.keep(base);
    bool fresh = false;
    given_.intern(first, &fresh);
    if (fresh) return first;
    int& n = next_[base];
    if (n < 2) n = 2;
    for (;; ++n) {
      std::string id = Sprintf("%s_%d", base, n);
      if (given_.find(id) != kNone) continue;
      const std::string_view kept = texts_.keep(std::move(id));
      given_.intern(kept);
      return kept;
    }
  }

 private:
  Texts& texts_;
  Names given_;
  std::unordered_map<std::string, int> next_;
};

struct PairSlot {
  uint64_t pair;
  static PairSlot Empty() { return {~uint64_t{0}}; }
  bool empty() const { return pair == ~uint64_t{0}; }
};

// Pairs of names.
class PairSet {
 public:
  explicit PairSet(size_t expected) : table_(expected) {}
  static uint64_t pair(uint32_t a, uint32_t b) { return (uint64_t{a} << 32) | b; }
  // False when the pair was in the set already.
  bool insert(uint64_t pair) {
    PairSlot& slot = table_.probe(mix(pair), pair, same);
    if (!slot.empty()) return false;
    slot.pair = pair;
    table_.added([](const PairSlot& s) { return mix(s.pair); });
    return true;
  }
  bool contains(uint64_t pair) { return !table_.probe(mix(pair), pair, same).empty(); }

 private:
  static bool same(const PairSlot& slot, uint64_t pair) { return slot.pair == pair; }
  Table<PairSlot> table_;
};

// An object built from keys given in ascending byte order, each value moved in.
class Members {
 public:
  Members& add(const char* key, json::Value value) {
    object_.emplace_hint(object_.end(), key, std::move(value));
    return *this;
  }
  json::Value done() { return json::Value(std::move(object_)); }

 private:
  json::Object object_;
};

// An entry of a summary list: an object of text members given in ascending byte order.
json::Value entry(std::initializer_list<std::pair<const char*, std::string_view>> fields) {
  json::Object object;
  for (const auto& [key, text] : fields) object.emplace_hint(object.end(), key, json::Value(text));
  return json::Value(std::move(object));
}

// ---------------------------------------------------------------------------------------------
// Writing, laid out as json::WriteIndented lays it out (depth: how deeply the value is nested).

// An object, member by member, keys given in ascending byte order; at least one member.
class ObjectText {
 public:
  ObjectText(std::string& out, int depth) : out_(out), depth_(depth) { out_.push_back('{'); }
  // Starts a member: its value follows, written at inner().
  ObjectText& key(std::string_view key) {
    if (!first_) out_.push_back(',');
    first_ = false;
    json::AppendNewline(out_, depth_ + 1);
    json::AppendString(out_, key);
    out_.append(": ");
    return *this;
  }
  ObjectText& text(std::string_view key_text, std::string_view value) {
    key(key_text);
    json::AppendString(out_, value);
    return *this;
  }
  ObjectText& literal(std::string_view key_text, std::string_view value) {
    key(key_text);
    out_.append(value);
    return *this;
  }
  int inner() const { return depth_ + 1; }
  void close() {
    json::AppendNewline(out_, depth_);
    out_.push_back('}');
  }

 private:
  std::string& out_;
  int depth_;
  bool first_ = true;
};

// A list of `count` items; `item(i, depth)` writes each.
template <typename Item>
void listText(std::string& out, int depth, size_t count, Item item) {
  if (count == 0) {
    out.append("[]");
    return;
  }
  out.push_back('[');
  for (size_t i = 0; i < count; i++) {
    if (i > 0) out.push_back(',');
    json::AppendNewline(out, depth + 1);
    item(i, depth + 1);
  }
  json::AppendNewline(out, depth);
  out.push_back(']');
}

void textList(std::string& out, int depth, std::string_view text) {
  listText(out, depth, 1, [&](size_t, int) { json::AppendString(out, text); });
}

// The members of `object` with those of `keys` (ascending) written by `value(k, depth)` instead,
// added where missing.
template <typename Value>
void mergedObject(std::string& out, Ref object, int depth,
                  std::initializer_list<std::string_view> keys, Value value) {
  ObjectText text(out, depth);
  const size_t n = object.size();
  auto replaced = keys.begin();
  size_t k = 0;
  size_t i = 0;
  while (i < n || replaced != keys.end()) {
    if (replaced != keys.end() && (i == n || *replaced <= object.key(i))) {
      if (i < n && *replaced == object.key(i)) i++;
      text.key(*replaced);
      value(k++, text.inner());
      ++replaced;
    } else {
      text.key(object.key(i));
      object.value(i).AppendIndented(out, text.inner());
      i++;
    }
  }
  text.close();
}

void newPhaseSynthesisJob(std::string& out, int depth, std::string_view phase_id,
                          std::string_view phase_name, std::string_view job_id,
                          std::string_view role_id, std::string_view lane_id) {
  const std::string folder = "corvanel/" + std::string(phase_id) + "/";
  ObjectText job(out, depth);
  job.key("expected_artifacts");
  listText(out, job.inner(), 1, [&](size_t, int at) {
    ObjectText artifact(out, at);
    artifact.text("kind", "synthesis")
        .text("logical_name", "synthesis")
        .text("path", folder + "SYNTHESIS.md")
        .literal("required", "true")
        .close();
  });
  job.text("id", job_id);
  if (!lane_id.empty()) job.text("lane_id", lane_id);
  job.text("objective", "Synthesize the phase outputs and record a phase verdict.")
      .text("phase_id", phase_id)
      .text("role_id", role_id.empty() ? std::string_view("reviewer") : role_id)
      .key("task_prompt");
  ObjectText(out, job.inner())
      .text("inline", "Review the phase outputs and publish the synthesis artifact.")
      .close();
  job.text("title", std::string(phase_name) + " Synthesis").text("type", kPhaseSynthesis);
  job.key("write_scope");
  ObjectText scope(out, job.inner());
  scope.key("allowed_paths");
  textList(out, scope.inner(), folder);
  scope.key("forbidden_paths");
  textList(out, scope.inner(), ".corvanel/");
  scope.text("mode", "repo_write").literal("repo_write", "true").close();
  job.close();
}

// Appends `text` as AppendString escapes it, without the quotes.
void appendEscaped(std::string& out, std::string_view text) {
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  });
  if (plain) {
    out.append(text);
    return;
  }
  const size_t at = out.size();
  json::AppendString(out, text);
  out.pop_back();
  out.erase(at, 1);
}

// Text written many times with a few values changing: the shape is written once with a marker
// for each value (a control character and a letter, which the writer escapes and which nothing
// else written holds), and cut where the markers stand. Writing it then appends the segments with
// the values, escaped, in between: the same bytes as writing the shape with the values, since
// escaping works character by character.
class Template {
 public:
  template <typename Shape>
  Template(size_t values, Shape shape) {
    std::vector<std::string> markers;
    for (size_t k = 0; k < values; k++) markers.push_back(std::string("\x01") + char('a' + k));
    std::string text;
    shape(text, markers);
    static constexpr std::string_view kEscaped = "\\u0001";
    size_t from = 0;
    for (size_t at = text.find(kEscaped); at != std::string::npos; at = text.find(kEscaped, from)) {
      segments_.push_back(Segment{text.substr(from, at - from),
                              static_cast<size_t>(text[at + kEscaped.size()] - 'a')});
      from = at + kEscaped.size() + 1;
    }
    last_ = text.substr(from);
  }

  void write(std::string& out, std::initializer_list<std::string_view> values) const {
    const std::string_view* value = values.begin();
    for (const Segment& segment : segments_) {
      out.append(segment.text);
      appendEscaped(out, value[segment.value]);
    }
    out.append(last_);
  }

 private:
  struct Segment {
    std::string text;
    size_t value;
  };
  std::vector<Segment> segments_;
  std::string last_;
};

struct Phase {
  std::string_view id;
  std::string name;
  uint32_t size = 0;           // its jobs
  uint32_t candidate = kNone;  // index of the first synthesis-like job
  bool adopt = false;          // the candidate is its synthesis job
  uint32_t synthesis = kNone;  // name of its synthesis job
  // Its ordinary jobs (names, in job order): Plan::ordinary from `first`, `count` of them.
  uint32_t first = 0;
  uint32_t count = 0;
};

}  // namespace

// What writing the converted document takes.
struct PhaseUpgrade::Plan {
  explicit Plan(const json::Flat& doc, size_t expected_names)
      : doc(doc), root(doc.root()), names(expected_names) {}
  const json::Flat& doc;
  Ref root;
  Ref jobs;
  Texts texts;  // before names, which views them
  Names names;
  std::vector<Phase> phases;
  std::vector<uint32_t> ordinary;
  // For each input job: the phase whose id it is written with (kNone: written as it is), and
  // whether it was adopted as a synthesis job.
  std::vector<uint32_t> job_phase;
  std::vector<bool> adopted;
  // Inserted synthesis jobs: phase and job id name.
  std::vector<std::pair<uint32_t, uint32_t>> inserted;
  std::string role_id;
  std::string lane_id;
  std::vector<std::pair<uint32_t, uint32_t>> edges;  // from, to (names)
};

PhaseUpgrade::PhaseUpgrade() = default;
PhaseUpgrade::PhaseUpgrade(PhaseUpgrade&&) noexcept = default;
PhaseUpgrade& PhaseUpgrade::operator=(PhaseUpgrade&&) noexcept = default;
PhaseUpgrade::~PhaseUpgrade() = default;

std::string PhaseUpgrade::Content() const {
  const Plan& p = *plan_;
  std::string out;
  out.reserve(p.doc.text_size() + p.inserted.size() * 900 + p.edges.size() * 100 +
              p.phases.size() * 150 + 256);
  base::AdviseHugePages(out.data(), out.capacity());
  // The items of the lists in the document's top object are two levels deep.
  constexpr int kItem = 2;
  const bool lane = !p.lane_id.empty();
  const std::string_view role = p.role_id.empty() ? std::string_view("reviewer") : p.role_id;
  const Template synthesis_job(5, [&](std::string& text, const std::vector<std::string>& v) {
    newPhaseSynthesisJob(text, kItem, v[0], v[1], v[2], v[3], lane ? v[4] : std::string());
  });
  const Template edge(2, [](std::string& text, const std::vector<std::string>& v) {
    ObjectText(text, kItem).text("from", v[0]).text("on", "completed").text("to", v[1]).close();
  });
  const Template phase_entry(3, [](std::string& text, const std::vector<std::string>& v) {
    ObjectText(text, kItem)
        .text("id", v[0])
        .text("name", v[1])
        .text("synthesis_job_id", v[2])
        .close();
  });
  auto jobs = [&](int depth) {
    const size_t given = p.job_phase.size();
    listText(out, depth, given + p.inserted.size(), [&](size_t i, int at) {
      if (i >= given) {
        const auto& [phase, name] = p.inserted[i - given];
        const Phase& ph = p.phases[phase];
        synthesis_job.write(out, {ph.id, ph.name, p.names.text(name), role, p.lane_id});
        return;
      }
      const Ref job = p.jobs.item(i);
      if (p.job_phase[i] == kNone) {
        job.AppendIndented(out, at);
        return;
      }
      const std::string_view phase_id = p.phases[p.job_phase[i]].id;
      auto value = [&](size_t k, int) {
        json::AppendString(out, k == 0 ? phase_id : std::string_view(kPhaseSynthesis));
      };
      if (p.adopted[i]) {
        mergedObject(out, job, at, {"phase_id", "type"}, value);
      } else {
        mergedObject(out, job, at, {"phase_id"}, value);
      }
    });
  };
  mergedObject(
      out, p.root, 0, {"edges", "jobs", "phases", "schema_version"}, [&](size_t k, int depth) {
        switch (k) {
          case 0:
            listText(out, depth, p.edges.size(), [&](size_t i, int) {
              edge.write(out, {p.names.text(p.edges[i].first), p.names.text(p.edges[i].second)});
            });
            return;
          case 1:
            jobs(depth);
            return;
          case 2:
            listText(out, depth, p.phases.size(), [&](size_t i, int) {
              const Phase& ph = p.phases[i];
              phase_entry.write(out, {ph.id, ph.name, p.names.text(ph.synthesis)});
            });
            return;
          default:
            json::AppendString(out, kVersion11);
        }
      });
  out.push_back('\n');
  return out;
}

std::string slug(std::string_view text) {
  const std::string trimmed = base::TrimSpace(text);
  std::string out;
  bool gap = false;
  for (char c : trimmed) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0 && static_cast<unsigned char>(c) < 0x80) {
      if (gap && !out.empty()) out.push_back('_');
      gap = false;
      out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    } else {
      gap = true;
    }
  }
  // A run at either end would only be trimmed off again.
  return out.empty() ? "main" : out;
}

std::string phaseKeyForJob(Ref job) {
  Texts texts;
  return std::string(phaseKey(job, texts));
}

std::string phaseNameFromID(std::string_view phase_id) {
  std::string_view rest = phase_id;
  if (rest.rfind("phase_", 0) == 0) rest.remove_prefix(6);
  size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') digits++;
  if (digits > 0 && digits < rest.size() && rest[digits] == '_') rest.remove_prefix(digits + 1);
  std::string name(rest);
  for (char& c : name) {
    if (c == '_') c = ' ';
  }
  name = base::TrimSpace(name);
  if (name.empty()) return std::string(phase_id);
  for (size_t i = 0; i < name.size(); i++) {
    if (isWordChar(name[i]) && (i == 0 || !isWordChar(name[i - 1]))) {
      name[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[i])));
    }
  }
  return name;
}

Result<PhaseUpgrade> inferPhaseUpgrade(const json::Flat& document) {
  const Ref root = document.root();
  const Ref jobs = root.is_object() ? root.find("jobs") : Ref();
  if (!jobs.is_array()) return genErr("workflow jobs must be a list", "jobs");
  const Ref edges = root.find("edges");
  if (!edges.is_array()) return genErr("workflow edges must be a list", "edges");
  const size_t count = jobs.size();
  for (size_t i = 0; i < count; i++) {
    if (!jobs.item(i).is_object()) {
      return genErr("each job must be an object", Sprintf("jobs[%d]", i));
    }
  }
  PhaseUpgrade out;
  out.plan_ = std::make_unique<PhaseUpgrade::Plan>(document, count * 2 + edges.size() + 16);
  PhaseUpgrade::Plan& p = *out.plan_;
  p.jobs = jobs;
  p.job_phase.assign(count, kNone);
  p.adopted.assign(count, false);
  Texts& texts = p.texts;
  Names& names = p.names;
  std::vector<Phase>& phases = p.phases;

  // Phases in the order their keys first occur (a key's number is its phase's index), and jobs
  // by their text ids (the last job of an id).
  Names keys(64);
  PhaseIDs phase_ids(texts);
  std::vector<uint32_t> job_name(count, kNone);
  json::Array relabelled;
  relabelled.reserve(count);
  for (size_t i = 0; i < count; i++) {
    const Ref job = jobs.item(i);
    const Ref id_value = job.find("id");
    const std::string_view id = idText(id_value, texts);
    const uint32_t name = names.intern(id);
    if (id_value.is_string()) names.info(name).job = static_cast<uint32_t>(i);
    if (id.empty()) continue;
    const std::string_view key = phaseKey(job, texts);
    bool fresh = false;
    const uint32_t phase = keys.intern(key, &fresh);
    if (fresh) {
      phases.emplace_back();
      phases.back().id = phase_ids.take(key);
      phases.back().name = phaseNameFromID(phases.back().id);
    }
    const std::string_view pid = phases[phase].id;
    const Ref current = job.find("phase_id");
    if (!current.is_string() || current.as_string() != pid) {
      relabelled.push_back(entry({{"job_id", id}, {"phase_id", pid}}));
    }
    p.job_phase[i] = phase;
    job_name[i] = name;
    names.info(name).phase = phase;
  }

  // Each phase's synthesis candidate: its first synthesis-like job. Every other job of a phase,
  // synthesis-like or not, is one of its ordinary jobs: it counts when the candidate's adoption
  // is decided and it leads into the phase's synthesis job. So an edge out of a phase always
  // starts at a synthesis job that follows the edge's own source, and the synthesis job never
  // leads to a job of its phase that must come before it.
  std::string scratch;
  for (size_t i = 0; i < count; i++) {
    if (p.job_phase[i] == kNone) continue;
    Phase& phase = phases[p.job_phase[i]];
    phase.size++;
    if (phase.candidate == kNone &&
        isSynthesisLike(jobs.item(i), names.text(job_name[i]), texts, scratch)) {
      phase.candidate = static_cast<uint32_t>(i);
    }
  }
  // A synthesis-like job alone in its phase has no work to follow: it is the phase's ordinary
  // job, and the phase gets a synthesis job of its own after it (a synthesis job needs a peer).
  for (Phase& phase : phases) {
    if (phase.size == 1) phase.candidate = kNone;
  }

  // The (candidate, source) pairs of the edges into each candidate whose id is text (a candidate
  // whose id is no text cannot be looked up, so it is never adopted), and the candidates an edge
  // from a job of another phase leads to. Such an edge leaves its phase from that phase's
  // synthesis job, and no edge may lead from one phase into the synthesis job of another: such a
  // candidate stays one of its phase's ordinary jobs, which the next phase's edges may target.
  auto textCandidate = [&](const Phase& phase) {
    return phase.candidate != kNone && jobs.item(phase.candidate).find("id").is_string()
               ? job_name[phase.candidate]
               : kNone;
  };
  bool any_candidate = false;
  for (const Phase& phase : phases) {
    const uint32_t cid = textCandidate(phase);
    if (cid == kNone) continue;
    names.info(cid).candidate = true;
    any_candidate = true;
  }
  PairSet incoming(any_candidate ? edges.size() : 0);
  for (size_t e = 0; any_candidate && e < edges.size(); e++) {
    const Ref edge = edges.item(e);
    if (!edge.is_object()) continue;
    // The ends in text form, as the new edges read them.
    const Ref to = edge.find("to");
    const uint32_t target = names.find(idText(to, texts));
    if (target == kNone || !names.info(target).candidate) continue;
    const Ref from = edge.find("from");
    const uint32_t source = names.find(idText(from, texts));
    if (source == kNone) continue;
    if (from.is_string() && to.is_string()) incoming.insert(PairSet::pair(target, source));
    const uint32_t phase = names.info(source).phase;
    if (phase != kNone && phase != names.info(target).phase) names.info(target).entered = true;
  }

  // A candidate is adopted when an edge leads into it from every other job of its phase and none
  // from a job of another phase; one that is not adopted is an ordinary job like the others.
  for (Phase& phase : phases) {
    const uint32_t cid = textCandidate(phase);
    phase.adopt = cid != kNone && !names.info(cid).entered;
  }
  for (size_t i = 0; i < count; i++) {
    if (p.job_phase[i] == kNone) continue;
    Phase& phase = phases[p.job_phase[i]];
    if (!phase.adopt || phase.candidate == i) continue;
    phase.adopt = incoming.contains(PairSet::pair(job_name[phase.candidate], job_name[i]));
  }

  // The ordinary jobs of each phase, in job order, lie together in p.ordinary.
  uint32_t next = 0;
  for (Phase& phase : phases) {
    phase.first = next;
    next += phase.adopt ? phase.size - 1 : phase.size;
  }
  p.ordinary.resize(next);
  for (size_t i = 0; i < count; i++) {
    if (p.job_phase[i] == kNone) continue;
    Phase& phase = phases[p.job_phase[i]];
    if (phase.adopt && phase.candidate == i) continue;
    p.ordinary[phase.first + phase.count++] = job_name[i];
  }
  auto ordinaryOf = [&](const Phase& phase) {
    const uint32_t* first = p.ordinary.data() + phase.first;
    return std::pair<const uint32_t*, const uint32_t*>(first, first + phase.count);
  };

  // One synthesis job per phase: the adopted candidate, else an inserted one.
  p.role_id = firstMatchingKey(root.find("roles"), "review");
  p.lane_id = firstMatchingKey(root.find("lanes"), "review");
  json::Array inserted;
  inserted.reserve(phases.size());
  for (size_t k = 0; k < phases.size(); k++) {
    Phase& phase = phases[k];
    if (phase.adopt) {
      const uint32_t cid = job_name[phase.candidate];
      phase.synthesis = cid;
      const uint32_t adopted = names.info(cid).job;
      p.adopted[adopted] = true;
      p.job_phase[adopted] = static_cast<uint32_t>(k);
      continue;
    }
    // A free job id: the base, else the base numbered from 2; ids that are no text do not count.
    const std::string base = std::string(phase.id) + "__synthesis";
    uint32_t name = names.intern(texts.keep(base));
    for (int n = 2; names.info(name).job != kNone; n++) {
      std::string numbered = Sprintf("%s_%d", base, n);
      name = names.find(numbered);
      if (name == kNone) name = names.intern(texts.keep(std::move(numbered)));
    }
    names.info(name).job = static_cast<uint32_t>(count + p.inserted.size());
    names.info(name).phase = static_cast<uint32_t>(k);
    p.inserted.emplace_back(static_cast<uint32_t>(k), name);
    inserted.push_back(entry({{"job_id", names.text(name)}, {"type", kPhaseSynthesis}}));
    phase.synthesis = name;
  }

  // The new edges: each pair once, never a self-edge or a missing end.
  const uint32_t missing = names.intern("");
  PairSet seen(edges.size() + count + 2 * phases.size());
  p.edges.reserve(edges.size() + count + phases.size());
  auto append = [&](uint32_t from, uint32_t to) {
    if (from == missing || to == missing || from == to) return;
    if (!seen.insert(PairSet::pair(from, to))) return;
    p.edges.emplace_back(from, to);
    const uint32_t phase = names.info(from).phase;
    if (phase != kNone && phase == names.info(to).phase) names.info(to).inner_target = true;
  };
  json::Array rewritten;
  rewritten.reserve(edges.size());
  for (size_t e = 0; e < edges.size(); e++) {
    const Ref edge = edges.item(e);
    if (!edge.is_object()) continue;
    const std::string_view from_text = idText(edge.find("from"), texts);
    const std::string_view to_text = idText(edge.find("to"), texts);
    uint32_t from = names.intern(from_text);
    const uint32_t to = names.intern(to_text);
    const uint32_t pf = names.info(from).phase;
    const uint32_t pt = names.info(to).phase;
    if (pf != kNone && pt != kNone && pf != pt) {
      from = phases[pf].synthesis;
      rewritten.push_back(
          entry({{"from", names.text(from)}, {"rewritten_from", from_text}, {"to", to_text}}));
    }
    append(from, to);
  }
  for (const Phase& phase : phases) {
    const auto [first, last] = ordinaryOf(phase);
    for (const uint32_t* job = first; job != last; ++job) append(*job, phase.synthesis);
  }
  // Each phase after the first starts after the previous one's synthesis: at its ordinary jobs
  // that no edge inside the phase leads to, or at its first ordinary job when every one is such a
  // target. (A job id is an inner target only of its own phase.)
  std::vector<uint32_t> entries;
  for (size_t k = 0; k + 1 < phases.size(); k++) {
    const auto [first, last] = ordinaryOf(phases[k + 1]);
    entries.clear();
    for (const uint32_t* job = first; job != last; ++job) {
      const Names::Info& info = names.info(*job);
      if (!info.inner_target || info.phase != k + 1) entries.push_back(*job);
    }
    if (entries.empty() && first != last) entries.push_back(*first);
    for (uint32_t job : entries) append(phases[k].synthesis, job);
  }

  json::Array phases_added;
  phases_added.reserve(phases.size());
  for (const Phase& phase : phases) {
    phases_added.push_back(entry({{"id", phase.id},
                                  {"name", phase.name},
                                  {"synthesis_job_id", names.text(phase.synthesis)}}));
  }
  out.summary = Members()
                    .add("edges_rewritten", std::move(rewritten))
                    .add("jobs_inserted", std::move(inserted))
                    .add("jobs_relabelled", std::move(relabelled))
                    .add("phases_added", std::move(phases_added))
                    .add("warnings", json::Value::EmptyArray())
                    .done();
  return out;
}

Result<json::Value> upgradeAddPhases(Context& ctx, db::Queryer* runner,
                                     std::string_view repository_id, std::string_view repo_root,
                                     const WorkflowFile& file, bool apply) {
  const Ref root = file.document.root();
  const Ref version = root.find("schema_version");
  if (!version.is_string() || version.as_string() != kVersion1) {
    return genErr("workflow upgrade --add-phases only accepts corvanel.workflow.v1 inputs",
                  "schema_version");
  }
  const Ref declared = root.find("phases");
  if (declared.is_array() && declared.size() > 0) {
    return json::Obj({{"workflow_path", file.target.abs},
                      {"status", apply ? "no_changes" : "would_no_changes"},
                      {"mode", "add_phases"},
                      {"phases_added", json::Value::EmptyArray()},
                      {"jobs_relabelled", json::Value::EmptyArray()},
                      {"jobs_inserted", json::Value::EmptyArray()},
                      {"edges_rewritten", json::Value::EmptyArray()},
                      {"warnings", json::Arr({"workflow already declares phases"})}});
  }
  const std::vector<std::string> running =
      TRY(RunningRunsForWorkflow(ctx, runner, repository_id, repo_root, file.target.abs));
  if (!running.empty() && apply) return genErr(kRefuseRunning + joinTexts(running, ", "), "path");

  PhaseUpgrade upgrade = TRY(inferPhaseUpgrade(file.document));
  json::Value out = std::move(upgrade.summary);
  out["workflow_path"] = file.target.abs;
  out["status"] = apply ? "updated" : "would_update";
  out["mode"] = "add_phases";
  if (!running.empty()) {
    json::Value ids = json::Value::EmptyArray();
    for (const auto& id : running) ids.push_back(id);
    out["running_runs"] = std::move(ids);
    out["status"] = "would_refuse_running";
  }
  if (apply) {
    TRY(rewriteWorkflowFile(file, upgrade.Content()));
  } else {
    out["hint"] = kApplyHint;
  }
  return out;
}

}  // namespace corvaneld::generation
