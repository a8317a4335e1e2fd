/*
 * Expands a specification with ordered phases into one flat list of jobs, edges and cycles.
 * compileMultiPhase walks the phases in order, has each track compiled as a shape of its own, then
 * renames the resulting jobs so that tracks can share one graph. The edges it adds run from the
 * last jobs of the tracks to the phase's synthesis job, and from that job to the first jobs of the
 * next phase, so phases run one after another while their tracks run side by side.
 * multiPhaseJobCount walks the same input without building jobs. Nothing is kept between calls.
 */
#include "generation/phases.h"

#include <algorithm>
#include <memory>
#include <set>
#include <utility>

#include "base/format.h"
#include "generation/errors.h"
#include "generation/lanes.h"
#include "generation/shapes.h"

namespace corvaneld::generation {

namespace {

// The lane ids the lane set requires, listed once for the whole expansion.
TextSet requiredLanes(const Spec& spec) {
  std::vector<std::string> ids = laneIDsFor(spec);
  return TextSet(std::make_move_iterator(ids.begin()), std::make_move_iterator(ids.end()));
}

// Gathers the ids found at one end of the edges and returns the mapped ids of the jobs not among
// them, in job order. With edges a to b and b to c, the end "to" leaves a and the end "from"
// leaves c. A job that no edge touches is returned for both ends. An id without a mapping is
// returned as it is.
std::vector<std::string> unmatchedJobIDs(const json::Array& jobs, const json::Array& edges,
                                         const IdMap& ids, const char* edge_end) {
  std::set<std::string, std::less<>> touched;
  for (const auto& e : edges) touched.insert(textOf(e, edge_end));
  std::vector<std::string> out;
  for (const auto& j : jobs) {
    std::string id = textOf(j, "id");
    if (touched.count(id) != 0) continue;
    auto it = ids.find(id);
    out.push_back(it == ids.end() ? id : it->second);
  }
  return out;
}

// An absent end is looked up as empty text, and an id the map does not hold passes through
// unchanged, so a failed lookup raises no error here.
std::string mapped(const IdMap& ids, const json::Value* v) {
  std::string id = v == nullptr ? std::string() : textForm(*v);
  auto it = ids.find(id);
  return it == ids.end() ? id : it->second;
}

// The room left is tested before adding, so the signed sum cannot overflow: INT64_MAX plus 1 stays
// INT64_MAX. `b` must not be negative, since INT64_MAX - b would then overflow itself.
int64_t saturatingAdd(int64_t a, int64_t b) { return a > INT64_MAX - b ? INT64_MAX : a + b; }

// The options a fixed shape reads: reviewer counts, postures and revision limits.
constexpr std::string_view kShapeOptions[] = {"max_revision_cycles", "review_postures",
                                              "reviewer_count"};

// The track's own options overlay (read before the inherited ones).
json::Object trackOptions(const json::Value& track) {
  const json::Value* overlay = track.find("options");
  return overlay != nullptr && overlay->is_object() ? overlay->as_object() : json::Object{};
}

}  // namespace

// Options the parent does not set get no entry in Values. The function has no error return, so
// what checkPostures yields is stored in Postures for later readers instead of being reported from
// here.
std::shared_ptr<const InheritedOptions> inheritedOptions(const Spec& spec) {
  auto out = std::make_shared<InheritedOptions>();
  for (std::string_view key : kShapeOptions) {
    if (const json::Value* v = spec.option(key)) out->Values.emplace(key, *v);
  }
  out->Postures = checkPostures(spec.option("review_postures"));
  return out;
}

Result<Spec> trackSpec(const Spec& spec, const std::shared_ptr<const InheritedOptions>& inherited,
                       const TextSet& lanes, std::string_view phase_id, std::string_view track_id,
                       std::string_view shape, const json::Value& track) {
  // Only a text lane_id is checked against the required lanes. Any other type counts as no
  // override, which matches how compileMultiPhase treats it when it assigns lanes.
  if (const json::Value* lane = track.find("lane_id"); lane && lane->is_string()) {
    if (lanes.count(lane->as_string()) == 0) {
      return genErr("track lane_id references missing lane",
                    "spec.options.phases[].tracks[].lane_id");
    }
  }
  Spec out;
  out.SchemaVersion = spec.SchemaVersion;
  out.Shape = std::string(shape);
  out.LaneSet = spec.LaneSet;
  // Each track gets a directory of its own: root "out", phase "p1" and track "api" give
  // "out/p1/api". Tracks of the same shape would otherwise share artifact paths.
  out.ArtifactRoot = Sprintf("%s/%s/%s", spec.ArtifactRoot, phase_id, track_id);
  out.Options = trackOptions(track);
  out.Inherited = inherited;
  return out;
}

// Each edge is built anew from its ends and its condition, so other members of the source edge are
// not carried over. An edge without "on" becomes "completed".
json::Array remapEdges(const json::Array& edges, const IdMap& ids) {
  json::Array out;
  for (const auto& e : edges) {
    const json::Value* on = e.find("on");
    out.push_back(json::Obj({{"from", mapped(ids, e.find("from"))},
                             {"to", mapped(ids, e.find("to"))},
                             {"on", on == nullptr ? std::string("completed") : textForm(*on)}}));
  }
  return out;
}

// Unlike edges, cycles are copied whole and only their ends are replaced, so the verdict and
// iteration limit set by the shape survive.
json::Array remapCycles(const json::Array& cycles, const IdMap& ids) {
  json::Array out;
  for (const auto& c : cycles) {
    json::Value copy = c;
    copy["from"] = mapped(ids, c.find("from"));
    copy["to"] = mapped(ids, c.find("to"));
    out.push_back(std::move(copy));
  }
  return out;
}

std::vector<std::string> entryJobIDs(const json::Array& jobs, const json::Array& edges,
                                     const IdMap& ids) {
  return unmatchedJobIDs(jobs, edges, ids, "to");
}

std::vector<std::string> terminalJobIDs(const json::Array& jobs, const json::Array& edges,
                                        const IdMap& ids) {
  return unmatchedJobIDs(jobs, edges, ids, "from");
}

// A text synthesis_lane_id must name a required lane. When it is missing or not text, the phase
// falls back to the lane reviewerLane gives for reviewer 1.
Result<std::string> phaseSynthesisLane(const Spec& spec, const TextSet& lanes,
                                       const json::Value& phase) {
  if (const json::Value* lane = phase.find("synthesis_lane_id"); lane && lane->is_string()) {
    if (lanes.count(lane->as_string()) == 0) {
      return genErr("synthesis_lane_id references missing lane",
                    "spec.options.phases[].synthesis_lane_id");
    }
    return lane->as_string();
  }
  return reviewerLane(spec, 1);
}

// The artifact directory is the phase's own, one level above its track directories: phase "p1"
// under "out" writes to "out/p1". The phase_id member is set afterwards because job() takes no
// such argument.
json::Value phaseSynthesisJob(std::string_view phase_id, std::string_view phase_name,
                              std::string_view job_id, std::string_view lane,
                              std::string_view artifact_root) {
  json::Value j = job(job_id, "phase_synthesis", Sprintf("Synthesize %s", phase_name), "reviewer",
                      lane, Sprintf("%s/%s", artifact_root, phase_id), "SYNTHESIS.md", "synthesis",
                      "phase_synthesis", "apply",
                      Sprintf("Synthesize the completed work in %s and record a phase verdict.",
                              phase_name));
  j["phase_id"] = phase_id;
  return j;
}

Result<Compiled> compileMultiPhase(const Spec& spec) {
  // Declared out here because phasesOpt may point at it until objectList has read the list.
  json::Value none;
  const json::Value* phasesOpt = spec.option("phases");
  // An absent or null list is treated as empty, so the caller is told that a phase is required and
  // not that the value has the wrong type.
  if (phasesOpt == nullptr || phasesOpt->is_null()) {
    none = json::Value::EmptyArray();
    phasesOpt = &none;
  }
  json::Array phaseList = TRY(objectList(phasesOpt, "spec.options.phases"));
  if (phaseList.empty()) {
    return genErr("multi_phase requires at least one phase", "spec.options.phases");
  }
  Compiled out;
  const TextSet lanes = requiredLanes(spec);
  const std::shared_ptr<const InheritedOptions> inherited = inheritedOptions(spec);
  std::set<std::string, std::less<>> phaseIDs;
  // Holds the synthesis job of the phase before. It is empty during the first phase, which is why
  // it is read only when pi is above 0.
  std::string previousSynthesis;
  for (size_t pi = 0; pi < phaseList.size(); pi++) {
    const json::Value& phase = phaseList[pi];
    const std::string P = Sprintf("spec.options.phases[%d]", pi);
    std::string id = TRY(requiredString(phase, "id", P));
    // Phase ids prefix the job ids and name the artifact directories, so a repeated one would make
    // jobs of two phases collide.
    if (!phaseIDs.insert(id).second) return genErr("duplicate phase id", P + ".id");
    std::string name = TRY(requiredString(phase, "name", P));
    json::Value entry = json::Obj({{"id", id}, {"name", name}});
    for (const char* key : {"description", "color"}) {
      const json::Value* v = phase.find(key);
      if (v == nullptr) continue;
      if (!v->is_string()) {
        return genErr(Sprintf("phase %s must be a string", key), P + "." + key);
      }
      entry[key] = *v;
    }
    json::Value noTracks = json::Value::EmptyArray();
    const json::Value* tracksValue = phase.find("tracks");
    if (tracksValue == nullptr || tracksValue->is_null()) tracksValue = &noTracks;
    json::Array tracks = TRY(objectList(tracksValue, P + ".tracks"));
    if (tracks.empty()) return genErr("phase requires at least one track", P + ".tracks");

    json::Array jobs, edges, cycles;
    std::vector<std::string> entries, terminals;
    std::set<std::string, std::less<>> trackIDs;
    for (size_t ti = 0; ti < tracks.size(); ti++) {
      const json::Value& track = tracks[ti];
      const std::string T = Sprintf("%s.tracks[%d]", P, ti);
      std::string trackID = TRY(requiredString(track, "id", T));
      if (!trackIDs.insert(trackID).second) return genErr("duplicate phase track id", T + ".id");
      std::string shape = TRY(choice(track, "shape", fixedShapes(), T));
      Spec sub = TRY(trackSpec(spec, inherited, lanes, id, trackID, shape, track));
      Compiled built = TRY(compileShape(sub));

      // The map is filled before anything is renamed, because an edge or cycle may name any job of
      // the track. Job "draft" of track "api" in phase "p1" becomes "p1__api__draft".
      IdMap ids;
      for (const auto& j : built.jobs) {
        std::string jid = textOf(j, "id");
        ids[jid] = Sprintf("%s__%s__%s", id, trackID, jid);
      }
      // Entries and terminals come from the track's own edges alone. The edges to and from
      // synthesis jobs are added later and use these lists.
      std::vector<std::string> trackEntries = entryJobIDs(built.jobs, built.edges, ids);
      std::vector<std::string> trackTerminals = terminalJobIDs(built.jobs, built.edges, ids);
      const json::Value* laneOverride = track.find("lane_id");
      if (laneOverride != nullptr && !laneOverride->is_string()) laneOverride = nullptr;
      for (const auto& j : built.jobs) {
        json::Value copy = j;
        std::string newID = ids[textOf(j, "id")];
        copy["id"] = newID;
        copy["phase_id"] = id;
        // Only the jobs that can start a track carry the group, for example "p1:api". The
        // comparison uses the new id because trackEntries already holds mapped ids.
        if (std::find(trackEntries.begin(), trackEntries.end(), newID) != trackEntries.end()) {
          copy["parallel_group"] = id + ":" + trackID;
        }
        // A track's lane override moves its working jobs, while jobs of type "review" keep the
        // lane their shape chose.
        if (laneOverride != nullptr && textOf(j, "type") != "review") {
          copy["lane_id"] = *laneOverride;
        }
        jobs.push_back(std::move(copy));
      }
      for (auto& e : remapEdges(built.edges, ids)) edges.push_back(std::move(e));
      for (auto& c : remapCycles(built.cycles, ids)) cycles.push_back(std::move(c));
      entries.insert(entries.end(), trackEntries.begin(), trackEntries.end());
      terminals.insert(terminals.end(), trackTerminals.begin(), trackTerminals.end());
    }
    std::string lane = TRY(phaseSynthesisLane(spec, lanes, phase));
    const std::string synthesisID = id + "__synthesis";
    entry["synthesis_job_id"] = synthesisID;
    jobs.push_back(phaseSynthesisJob(id, name, synthesisID, lane, spec.ArtifactRoot));
    // The synthesis job waits for the last jobs of all tracks in the phase. Sorting puts these
    // edges in id order, whatever order the tracks were listed in.
    for (const auto& t : uniqueSortedStrings(terminals)) edges.push_back(edge(t, synthesisID));
    // This is the barrier between phases. With one single-job track each, the chain reads
    // p1__t__a, p1__synthesis, p2__t__a, p2__synthesis.
    if (pi > 0) {
      for (const auto& e : uniqueSortedStrings(entries)) {
        out.edges.push_back(edge(previousSynthesis, e));
      }
    }
    previousSynthesis = synthesisID;
    out.phases.push_back(std::move(entry));
    for (auto& j : jobs) out.jobs.push_back(std::move(j));
    for (auto& e : edges) out.edges.push_back(std::move(e));
    for (auto& c : cycles) out.cycles.push_back(std::move(c));
  }
  return out;
}

// Malformed input is mostly passed over here, and compileMultiPhase reports it: a list of the
// wrong type adds nothing. A phase counts 1 for its synthesis job plus the jobs of its tracks, so
// tracks of 3 and 4 jobs make 8.
Result<int64_t> multiPhaseJobCount(const Spec& spec) {
  const json::Value* phasesOpt = spec.option("phases");
  if (phasesOpt == nullptr || !phasesOpt->is_array()) return int64_t{0};
  int64_t total = 0;
  const std::shared_ptr<const InheritedOptions> inherited = inheritedOptions(spec);
  const json::Array& phaseList = phasesOpt->as_array();
  for (size_t pi = 0; pi < phaseList.size(); pi++) {
    const json::Value* tracks = phaseList[pi].find("tracks");
    total = saturatingAdd(total, 1);
    if (tracks == nullptr || !tracks->is_array()) continue;
    const json::Array& list = tracks->as_array();
    for (size_t ti = 0; ti < list.size(); ti++) {
      const json::Value& track = list[ti];
      Spec sub;
      sub.LaneSet = spec.LaneSet;
      sub.Shape = textOf(track, "shape");
      sub.Options = trackOptions(track);
      sub.Inherited = inherited;
      // The bound is checked before the shape is looked up, so an excessive reviewer count is
      // refused even on a track whose shape is unknown, and before the count is used for the
      // total.
      TRY(checkReviewerCountBound(
          sub,
          Sprintf("spec.options.phases[%d].tracks[%d].options.reviewer_count", pi, ti)));
      if (fixedShapes().count(sub.Shape) == 0) continue;
      total = saturatingAdd(total, fixedShapeJobCount(sub));
    }
  }
  return total;
}

}  // namespace corvaneld::generation
