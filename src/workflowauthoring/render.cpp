/*
 * Turns graph JSON into Mermaid or DOT text. Both renderers take the same path: collect the object
 * entries, give every job id a short name from its position in the node list, split the nodes by
 * parallel group, then write ungrouped nodes, groups, edges and review cycles in that order. Names
 * are fixed before the layout reorders anything, so the number in a name tells the list position
 * and not the place in the output. Absent or wrongly typed members turn into empty or default text
 * instead of an error.
 */
#include "workflowauthoring/render.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/format.h"

namespace corvaneld::workflowauthoring {
namespace {

// A member read as a list of objects: non-objects are dropped, anything but a list is empty.
std::vector<const json::Value*> ObjectsOf(const json::Value& graph, std::string_view key) {
  // The pointers refer into `graph`, so the result is usable only while that value lives
  // unchanged.
  std::vector<const json::Value*> out;
  const json::Value* v = graph.find(key);
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& e : v->as_array()) {
    if (e.is_map()) out.push_back(&e);
  }
  return out;
}

// A member as text; absent or not text is empty text.
std::string Text(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.find(key);
  return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

// An id without a node gives an empty name, so an edge to an unlisted job still produces a line
// with that end left blank.
std::string NameOf(const NodeNames& names, const std::string& job_id) {
  auto it = names.find(job_id);
  return it == names.end() ? std::string() : it->second;
}

// Each input character is handled once, so the backslash added before a quote is not doubled in
// turn: a"b\c becomes a\"b\\c.
std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

// The part of the node label after the separator: type, blank, role, optional "/" lane.
std::string LabelTail(const json::Value& node) {
  std::string type = Text(node, "type");
  if (type.empty()) type = "generic";
  std::string out = type + " " + Text(node, "role_id");
  std::string lane = Text(node, "lane_id");
  if (!lane.empty()) out += "/" + lane;
  return out;
}

std::string EdgeLabel(const json::Value& edge) {
  const json::Value* gate = edge.find("gate");
  // Only the presence of requires_verdict counts; a null value under that key still selects the
  // review label.
  if (gate != nullptr && gate->is_map() && gate->find("requires_verdict") != nullptr) {
    return "accepted review";
  }
  return "completed";
}

std::string MaxIterations(const json::Value& cycle) {
  const json::Value* v = cycle.find("max_iterations");
  // A missing limit is printed the way a null value is, not as an empty string.
  return v == nullptr ? PlainValue(json::Value()) : PlainValue(*v);
}

struct Layout {
  // These nodes keep the order of the node list, unlike the grouped ones.
  std::vector<const json::Value*> ungrouped;
  // Group names in byte order, each with its nodes ordered by job id.
  std::vector<std::pair<std::string, std::vector<const json::Value*>>> groups;
};

Layout LayOut(const std::vector<const json::Value*>& nodes) {
  Layout out;
  // The map supplies the byte order of the groups: "B" comes before "pre-merge checks" because
  // capitals sort below small letters. A group's index in this order later serves as its number in
  // both formats.
  std::map<std::string, std::vector<const json::Value*>> groups;
  for (const json::Value* n : nodes) {
    std::string group = Text(*n, "parallel_group");
    if (group.empty()) {
      out.ungrouped.push_back(n);
    } else {
      groups[group].push_back(n);
    }
  }
  for (auto& [name, members] : groups) {
    // The stable sort leaves nodes with equal ids in list order, so the output is the same on
    // every run.
    std::stable_sort(members.begin(), members.end(),
                     [](const json::Value* a, const json::Value* b) {
                       return Text(*a, "job_id") < Text(*b, "job_id");
                     });
    out.groups.emplace_back(name, std::move(members));
  }
  return out;
}

NodeNames NamesOf(const json::Value& graph) {
  const json::Value* nodes = graph.find("nodes");
  return nodes == nullptr ? NodeNames() : nodeNames(*nodes);
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

}  // namespace

// Positions count only the object entries, as the node list is read.
NodeNames nodeNames(const json::Value& nodes) {
  NodeNames names;
  if (!nodes.is_array()) return names;
  size_t position = 0;
  for (const auto& n : nodes.as_array()) {
    if (!n.is_map()) continue;
    // Assignment lets a later duplicate win, and the position advances for every object entry: ids
    // a, b, a give a = n2 and b = n1, with n0 unused.
    names[Text(n, "job_id")] = "n" + std::to_string(position);
    position++;
  }
  return names;
}

std::string graphNodeLabel(const json::Value& node, std::string_view separator) {
  return Text(node, "job_id") + std::string(separator) + LabelTail(node);
}

std::string mermaidLabel(std::string_view text) { return Escape(text); }
std::string dotLabel(std::string_view text) { return Escape(text); }

std::string dotClusterID(std::string_view group, size_t position) {
  std::string s(group);
  for (char& c : s) {
    if (c == '-' || c == '.' || c == '/' || c == ' ') c = '_';
  }
  size_t b = s.find_first_not_of('_');
  // Nothing but underscores is left, or the name was empty. For example "--" at position 2 becomes
  // "__", is cleared and ends up as "cluster_pg2".
  if (b == std::string::npos) {
    s.clear();
  } else {
    // The length counts both ends: in "__a_b__" the first kept index is 2 and the last is 4, so 3
    // characters remain, "a_b".
    s = s.substr(b, s.find_last_not_of('_') - b + 1);
  }
  if (s.empty()) s = "pg" + std::to_string(position);
  // Graphviz draws a box around a subgraph only when its name starts with "cluster", so the prefix
  // must stay.
  return "cluster_" + s;
}

std::string mermaidNodeLine(const json::Value& node, const NodeNames& names,
                            std::string_view indent) {
  // The whole label can be escaped after joining because the "<br/>" separator holds neither a
  // quote nor a backslash.
  return std::string(indent) + NameOf(names, Text(node, "job_id")) + "[\"" +
         mermaidLabel(graphNodeLabel(node, "<br/>")) + "\"]";
}

std::string dotNodeLine(const json::Value& node, const NodeNames& names, std::string_view indent) {
  // The two halves are escaped separately and the line break sequence is put between them
  // afterwards. Escaping the joined text would double its backslash, and Graphviz would show the
  // sequence instead of breaking the line.
  return std::string(indent) + NameOf(names, Text(node, "job_id")) + " [label=\"" +
         dotLabel(Text(node, "job_id")) + "\\n" + dotLabel(LabelTail(node)) + "\"];";
}

std::string Mermaid(const json::Value& graph) {
  std::vector<const json::Value*> nodes = ObjectsOf(graph, "nodes");
  NodeNames names = NamesOf(graph);
  Layout layout = LayOut(nodes);

  std::vector<std::string> lines{"flowchart TD"};
  for (const json::Value* n : layout.ungrouped) lines.push_back(mermaidNodeLine(*n, names, "  "));
  for (size_t g = 0; g < layout.groups.size(); g++) {
    const auto& [name, members] = layout.groups[g];
    // The subgraph id comes from the index alone, so a group name can hold any text without
    // affecting the id; the name appears only in the escaped label.
    lines.push_back(Sprintf("  subgraph pg%d[\"parallel: %s\"]", g, mermaidLabel(name)));
    for (const json::Value* n : members) lines.push_back(mermaidNodeLine(*n, names, "    "));
    lines.push_back("  end");
  }
  for (const json::Value* e : ObjectsOf(graph, "edges")) {
    lines.push_back("  " + NameOf(names, Text(*e, "from")) + " -->|" + EdgeLabel(*e) + "| " +
                    NameOf(names, Text(*e, "to")));
  }
  // Cycles use a dotted arrow, which sets the way back apart from the solid dependency edges.
  for (const json::Value* c : ObjectsOf(graph, "cycles")) {
    lines.push_back("  " + NameOf(names, Text(*c, "from")) + " -.->|needs_revision max " +
                    MaxIterations(*c) + "| " + NameOf(names, Text(*c, "to")));
  }
  return JoinLines(lines);
}

std::string DOT(const json::Value& graph) {
  std::vector<const json::Value*> nodes = ObjectsOf(graph, "nodes");
  NodeNames names = NamesOf(graph);
  Layout layout = LayOut(nodes);

  std::vector<std::string> lines{"digraph corvanel_workflow {", "  rankdir=TB;",
                                 "  node [shape=box, fontname=\"Helvetica\"];"};
  for (const json::Value* n : layout.ungrouped) lines.push_back(dotNodeLine(*n, names, "  "));
  for (size_t g = 0; g < layout.groups.size(); g++) {
    const auto& [name, members] = layout.groups[g];
    // The index matters only as a fallback, when the group name leaves no usable characters.
    lines.push_back("  subgraph " + dotClusterID(name, g) + " {");
    lines.push_back("    label=\"parallel: " + dotLabel(name) + "\";");
    for (const json::Value* n : members) lines.push_back(dotNodeLine(*n, names, "    "));
    lines.push_back("  }");
  }
  for (const json::Value* e : ObjectsOf(graph, "edges")) {
    lines.push_back("  " + NameOf(names, Text(*e, "from")) + " -> " +
                    NameOf(names, Text(*e, "to")) + " [label=\"" + dotLabel(EdgeLabel(*e)) +
                    "\"];");
  }
  for (const json::Value* c : ObjectsOf(graph, "cycles")) {
    lines.push_back("  " + NameOf(names, Text(*c, "from")) + " -> " +
                    NameOf(names, Text(*c, "to")) + " [style=dashed, label=\"" +
                    dotLabel("needs_revision max " + MaxIterations(*c)) + "\"];");
  }
  // Closes the digraph opened by the first line, so it has to come after all nodes, edges and
  // cycles.
  lines.push_back("}");
  return JoinLines(lines);
}

}  // namespace corvaneld::workflowauthoring
