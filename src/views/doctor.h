#pragma once
// The doctor: a health probe of one repository (schema version, expired leases, work waiting for
// a person) and of object storage (the endpoint, the repository's bucket and a real write and
// read of a probe object). It never fails: every problem lands in its field. Handlers may run on
// any thread; nothing serialises probes of one repository, which all write the same object.
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "db/connection.h"
#include "rpc/envelope.h"

namespace corvaneld::views {

// The key of the probe object in the repository's bucket; every probe rewrites it.
inline constexpr char kDoctorProbeKey[] = "_corvanel_doctor/last_probe.txt";

// doctor: {ok, schema_version, stale_leases, waiting_human, problems, blob}.
Result<json::Value> HandleDoctor(Context& ctx, db::Runner& runner, const rpc::Envelope& envelope);
// doctor.blob_block: the object-storage block alone (repository_id optional).
Result<json::Value> HandleDoctorBlobBlock(Context& ctx, db::Runner& runner,
                                          const rpc::Envelope& envelope);

// The object-storage block for the repository ("" stops after the reachability check).
json::Value blobDoctorBlock(Context& ctx, db::Runner& runner, std::string_view repository_id);

// "corvanel-doctor-probe " + 64 lowercase hex digits of 32 random bytes + "\n" (87 bytes).
Result<std::string> newProbePayload();

// A storage failure's text as a client may see it: its first line only, with the configured
// access and secret keys blotted out wherever they appear.
std::string storageErrorText(const Error& error);

}  // namespace corvaneld::views
