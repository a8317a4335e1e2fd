#pragma once
// An independent check of a repository's event chain, recomputed from its rows with the hashing
// rules written out here rather than taken from the event writer: the canonical text of the
// twelve hashed fields, SHA-256, each event linking to the one before, the head naming the
// newest. Uses only the base and database layers, so the end-to-end tests can use it too.
// Include from test files only.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "base/context.h"
#include "base/crypto.h"
#include "base/json.h"
#include "db/connection.h"

namespace corvaneld::testing {

// JSON text of `v` with the canonical escapes, written here from the rules alone (keys by
// bytes, no white space, "<" ">" "&" U+2028 U+2029 and control characters as \u escapes with
// lowercase hex, numbers as their text), so the check does not lean on the daemon's encoder.
inline std::string CanonicalText(const json::Value& v) {
  switch (v.type()) {
    case json::Type::kNull:
      return "null";
    case json::Type::kBool:
      return v.as_bool() ? "true" : "false";
    case json::Type::kNumber: {
      const json::Number& n = v.as_number();
      if (n.kind == json::NumberKind::kText) return n.text;
      if (n.kind == json::NumberKind::kInt) return std::to_string(n.i);
      ADD_FAILURE() << "unexpected double in an event payload";
      return "?";
    }
    case json::Type::kString: {
      std::string out = "\"";
      const std::string& s = v.as_string();
      for (size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        char hex[8];
        if (c == '"' || c == '\\') {
          out += '\\';
          out += static_cast<char>(c);
        } else if (c == '\n') {
          out += "\\n";
        } else if (c == '\r') {
          out += "\\r";
        } else if (c == '\t') {
          out += "\\t";
        } else if (c == '\b') {
          out += "\\b";
        } else if (c == '\f') {
          out += "\\f";
        } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          snprintf(hex, sizeof hex, "\\u%04x", c);
          out += hex;
        } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
          out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += static_cast<char>(c);
        }
      }
      return out + "\"";
    }
    case json::Type::kArray: {
      std::string out = "[";
      for (const json::Value& e : v.as_array()) {
        if (out.size() > 1) out += ",";
        out += CanonicalText(e);
      }
      return out + "]";
    }
    case json::Type::kObject:
    case json::Type::kRecord: {
      std::map<std::string, const json::Value*> sorted;
      if (v.is_object()) {
        for (const auto& [k, e] : v.as_object()) sorted[k] = &e;
      } else {
        for (const auto& [k, e] : v.as_record()) sorted[k] = &e;
      }
      std::string out = "{";
      for (const auto& [k, e] : sorted) {
        if (out.size() > 1) out += ",";
        out += CanonicalText(json::Value(k)) + ":" + CanonicalText(*e);
      }
      return out + "}";
    }
  }
  return "?";
}

// Recomputes the repository's chain from its rows alone: events in id order, the first with
// no previous hash, each linking to the one before, each row_hash the SHA-256 of the canonical
// text of its twelve hashed fields, and the head naming the newest. Returns the event count.
inline size_t VerifyEventChain(Context& ctx, db::Queryer& runner, const std::string& repo) {
  auto rows = runner.Query(
      ctx,
      "SELECT event_id, run_id, event_type, actor_session_id, job_id, message_id, "
      "artifact_id, lease_id, payload_json::text AS payload, "
      "to_char(created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') AS created, "
      "previous_hash, row_hash, h.last_event_id AS head_event_id, h.last_hash AS head_hash "
      "FROM corvaneld.events LEFT JOIN corvaneld.repo_event_chain_heads h USING "
      "(repository_id) WHERE repository_id = $1::text ORDER BY event_id",
      {repo});
  EXPECT_TRUE(rows.ok());
  if (!rows.ok()) return 0;
  auto text_or_null = [](const db::Value& v) {
    return v.is_null() ? json::Value() : json::Value(v.as_text());
  };
  std::string previous;
  for (const db::Row& row : *rows) {
    const std::string id = row.at("event_id").TextForm();
    auto payload = json::Parse(row.at("payload").as_text());
    EXPECT_TRUE(payload.ok());
    if (!payload.ok()) return 0;
    json::Object fields;
    fields["actor_session_id"] = text_or_null(row.at("actor_session_id"));
    fields["artifact_id"] = text_or_null(row.at("artifact_id"));
    fields["created_at"] = row.at("created").as_text();
    fields["event_id"] = json::Value::NumberText(id);
    fields["event_type"] = row.at("event_type").as_text();
    fields["job_id"] = text_or_null(row.at("job_id"));
    fields["lease_id"] = text_or_null(row.at("lease_id"));
    fields["message_id"] = text_or_null(row.at("message_id"));
    fields["payload_json"] = payload.value();
    fields["previous_hash"] = previous.empty() ? json::Value() : json::Value(previous);
    fields["repository_id"] = repo;
    fields["run_id"] = text_or_null(row.at("run_id"));
    if (previous.empty()) {
      EXPECT_TRUE(row.at("previous_hash").is_null()) << "first event " << id;
    } else {
      EXPECT_EQ(row.at("previous_hash").TextForm(), previous) << "event " << id;
    }
    EXPECT_EQ(row.at("row_hash").TextForm(),
              base::Sha256Hex(CanonicalText(json::Value(std::move(fields)))))
        << "event " << id << " " << row.at("event_type").as_text();
    previous = row.at("row_hash").TextForm();
  }
  // The head is read in the same statement as the rows, so a writer committing meanwhile (the
  // scheduler's passes) cannot set them apart.
  if (rows->empty()) {
    EXPECT_FALSE(runner
                     .QueryRow(ctx,
                               "SELECT 1 FROM corvaneld.repo_event_chain_heads h WHERE "
                               "repository_id = $1::text AND NOT EXISTS (SELECT 1 FROM "
                               "corvaneld.events e WHERE e.repository_id = h.repository_id)",
                               {repo})
                     .ok())
        << "a head without events";
    return 0;
  }
  const db::Row& last = rows->back();
  EXPECT_EQ(last.at("head_event_id").TextForm(), last.at("event_id").TextForm());
  EXPECT_EQ(last.at("head_hash").TextForm(), previous);
  return rows->size();
}

}  // namespace corvaneld::testing
