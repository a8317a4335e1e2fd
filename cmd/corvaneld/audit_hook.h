#pragma once
// The RPC server's audit hook over the database's audit recorder: the one place that knows both
// the server's view of an answered request and the row the recorder appends. Called from the
// server's connection threads, concurrently.
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "db/audit.h"
#include "rpc/server.h"

namespace corvaneld::daemon {

class AuditHook : public rpc::AuditRecorder {
 public:
  explicit AuditHook(std::shared_ptr<db::AuditRecorder> recorder)
      : recorder_(std::move(recorder)) {}
  // The audit_id of the appended row as decimal text (see db::AuditRecorder::Record).
  Result<std::string> RecordRPC(Context& ctx, const rpc::Envelope& envelope,
                                const rpc::AuthContext& auth,
                                const rpc::Response& response) override;

 private:
  std::shared_ptr<db::AuditRecorder> recorder_;
};

}  // namespace corvaneld::daemon
