#pragma once
// The read views' method table: status, dashboards, detail views, listings, why, the doctor,
// archives and exports, plus the views' lookup tables. Built before serving and only read
// afterwards, from any thread.
#include <map>
#include <string>
#include <string_view>

#include "toolkit/registration.h"

namespace corvaneld::views {

// The method the wiring adds to the shared method table at start-up; it is served but neither
// listed by daemon.describe nor part of the methods etag.
inline constexpr std::string_view kDoctorBlobBlock = "doctor.blob_block";

// The room's method names in table order.
const toolkit::MethodTable& Bindings();

// The run archive's JSON files: run -> "run.json", workflow_snapshot -> "workflow_snapshot.json".
const std::map<std::string, std::string, std::less<>>& archiveJSONFiles();

}  // namespace corvaneld::views
