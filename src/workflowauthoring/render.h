#pragma once
// Text renderings of a workflow's graph data (the `graph` object: nodes, edges, cycles): a
// Mermaid flowchart and a Graphviz DOT digraph, parallel groups drawn as subgraphs/clusters.
// Lines are joined with a line feed and the text ends with one. Pure functions that never fail.
#include <map>
#include <string>
#include <string_view>

#include "base/json.h"

namespace corvaneld::workflowauthoring {

std::string Mermaid(const json::Value& graph);
std::string DOT(const json::Value& graph);

// Building blocks, shared with the run graph view.
using NodeNames = std::map<std::string, std::string, std::less<>>;
// Job id -> "n" and the node's 0-based position; a later node with the same id takes over.
NodeNames nodeNames(const json::Value& nodes);
// Job id, separator, type ("generic" when empty), a blank, role, and "/" lane when non-empty.
std::string graphNodeLabel(const json::Value& node, std::string_view separator);
// Backslashes doubled, then double quotes escaped with a backslash.
std::string mermaidLabel(std::string_view text);
std::string dotLabel(std::string_view text);
// "cluster_" and the group name with "-", ".", "/" and blanks made "_", outer "_" trimmed;
// "pg" and the position when nothing is left.
std::string dotClusterID(std::string_view group, size_t position);
std::string mermaidNodeLine(const json::Value& node, const NodeNames& names,
                            std::string_view indent);
std::string dotNodeLine(const json::Value& node, const NodeNames& names, std::string_view indent);

}  // namespace corvaneld::workflowauthoring
