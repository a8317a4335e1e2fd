#pragma once
// The artifact kinds the daemon knows and what it does with each: which may be published, which
// bodies are also copied into object storage, and what a file's name says about its content.
// Constant tables and pure functions: safe from any thread.
#include <array>
#include <string>
#include <string_view>

namespace corvaneld::runs {

// The kinds publishing accepts ("transcript" is refused before this set is asked, with a message
// of its own). Run preparation refuses an expected artifact of any other kind.
inline constexpr std::array<std::string_view, 13> allowedArtifactKinds = {
    "prompt",
    "finding",
    "findings_ledger",
    "synthesis",
    "marker",
    "handoff",
    "decision",
    "patch_summary",
    "test_report",
    "other",
    "support_ledger",
    "action_item_ledger",
    "harness_improvement_proposal"};

// Kinds whose bodies are uploaded to the repository's bucket when object storage is configured.
// progress_note is routed but never published: blob backfill still accepts such an old row.
inline constexpr std::array<std::string_view, 7> blobRoutedKinds = {
    "finding",        "findings_ledger",    "synthesis",
    "support_ledger", "action_item_ledger", "harness_improvement_proposal",
    "progress_note"};

bool isAllowedArtifactKind(std::string_view kind);
bool isBlobRoutedKind(std::string_view kind);

// The path, lower-cased, ends with ".md" or ".markdown".
bool isMarkdownPath(std::string_view path);

// By the lower-cased path text: ".md" text/markdown, ".json" application/json, ".txt"
// text/plain (the texts with "; charset=utf-8"), anything else (".markdown" included)
// application/octet-stream.
std::string artifactContentType(std::string_view path);

}  // namespace corvaneld::runs
