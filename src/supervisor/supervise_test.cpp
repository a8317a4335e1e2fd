// The lane rules of supervise.start: the command, the adapter, the transport and the delivery
// mode, with their refusals in the order they are checked.
#include "supervisor/supervise.h"

#include <gtest/gtest.h>

#include "supervisor/transport.h"

namespace corvaneld::supervisor {
namespace {

// "command|transport|delivery" of the lane, or the refusal's message.
std::string Lane(const std::string& lane_json) {
  // The lane text is parsed on its own and then wrapped as lanes.main, so each case only has to
  // spell out the lane object that laneConfig looks up.
  auto lane = json::Parse(lane_json);
  EXPECT_TRUE(lane.ok()) << lane_json;
  json::Value workflow = json::Obj({{"lanes", json::Obj({{"main", *lane}})}});
  const json::Value l = laneConfig(workflow, "main");
  // The first refusal ends the call, so a lane with several faults shows only the earliest one.
  // The lane {"adapter":"other"} has both a wrong adapter and no command, and it reports the
  // command.
  auto command = commandArray(l);
  if (!command.ok()) return command.error().text();
  auto transport = supervisionTransport(l);
  if (!transport.ok()) return transport.error().text();
  // Delivery is judged together with the transport already chosen, because one_shot_eof is
  // accepted for pipe and refused for pty_helper.
  auto delivery = supervisionStdinDelivery(l, *transport);
  if (!delivery.ok()) return delivery.error().text();
  std::string joined;
  // Parts are joined with one space, so ["agent","-v"] reads "agent -v" in the expected text.
  for (const auto& part : *command) joined += (joined.empty() ? "" : " ") + part;
  return joined + "|" + *transport + "|" + *delivery;
}

TEST(SuperviseLane, Rules) {
  // A transport that is absent, empty or not a string (the 5) falls back to pipe, while an unknown
  // string such as "tty" is refused. A command may also be a string that itself holds a JSON
  // array.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"adapter":"process","command":["agent","-v"]})", "agent -v|pipe|persistent_fifo"},
      {R"({"adapter":"process","command":"[\"agent\"]","supervision":{"transport":""}})",
       "agent|pipe|persistent_fifo"},
      {R"({"adapter":"process","command":["a"],"supervision":{"transport":5}})",
       "a|pipe|persistent_fifo"},
      {R"({"adapter":"process","command":["a"],"supervision":{"stdin_delivery":"one_shot_eof"}})",
       "a|pipe|one_shot_eof"},
      {R"({"adapter":"process","command":["a"],"supervision":{"transport":"pty_helper"}})",
       "a|pty_helper|persistent_fifo"},
      {R"({"adapter":"other"})", "process lane command must be a non-empty array"},
      {R"({"adapter":"process","command":[]})", "process lane command must be a non-empty array"},
      {R"({"adapter":"process","command":["a",""]})",
       "process lane command entries must be non-empty strings"},
      {R"({"adapter":"process","command":["a",1]})",
       "process lane command entries must be non-empty strings"},
      {R"({"command":["a"]})", "supervise start requires a process-adapter lane"},
      {R"({"adapter":"process","command":["a"],"supervision":"pipe"})",
       "lane supervision must be an object when provided"},
      {R"({"adapter":"process","command":["a"],"supervision":{"transport":"tty"}})",
       "lane supervision.transport must be 'pipe' or 'pty_helper'"},
      {R"({"adapter":"process","command":["a"],"supervision":{"stdin_delivery":"once"}})",
       "lane supervision.stdin_delivery must be 'persistent_fifo' or 'one_shot_eof'"},
      {R"({"adapter":"process","command":["a"],"supervision":{"transport":"pty_helper",
          "stdin_delivery":"one_shot_eof"}})",
       "lane supervision.stdin_delivery='one_shot_eof' requires supervision.transport='pipe'"},
  };
  for (const auto& [lane, want] : cases) EXPECT_EQ(Lane(lane), want) << lane;
}

TEST(SuperviseLane, SupervisedEnvironmentEndsWithTheFourVariables) {
  std::vector<std::string> env = supervisedEnv("/repo", "run_1", "sess_1", "sup_1");
  // This has to be an ASSERT: with fewer than four entries, end() - 4 below would point before the
  // start of the vector.
  ASSERT_GE(env.size(), 4u);
  // Only the tail is compared, in order, so whatever else the environment holds does not affect
  // the result.
  EXPECT_EQ(std::vector<std::string>(env.end() - 4, env.end()),
            (std::vector<std::string>{"CORVANEL_RUN_ID=run_1", "CORVANEL_SESSION_ID=sess_1",
                                      "CORVANEL_SUPERVISOR_ID=sup_1", "CORVANEL_REPO=/repo"}));
}

}  // namespace
}  // namespace corvaneld::supervisor
