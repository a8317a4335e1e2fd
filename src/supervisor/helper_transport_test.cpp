// The supervisor-program transport's pieces that need no database: the program's path, the
// start time-out setting, incremental reads of the events file and the agent pid of the events.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "supervisor/helper_transport.h"
#include "testing.h"

namespace corvaneld::supervisor {
namespace {

using corvaneld::testing::ScopedEnv;
using corvaneld::testing::TempDir;
using corvaneld::testing::WriteTestFile;
using std::chrono::nanoseconds;

// Calls the transport's functions directly, with files in a temporary directory and scoped
// environment variables in place of a started program. The offset one read returns is fed into the
// next, as the start wait does, so blank lines, unfinished lines and shrinking files are all
// checked through that one number. Refusals are compared by their text. Code puts the rpc code in
// front when the error carries one, so a test can tell schema_invalid from a plain error.
std::string Code(const Error& e) {
  const Error* rpc = e.AsRpc();
  return rpc != nullptr ? rpc->code() + ": " + rpc->text() : e.text();
}

// A text that is not wholly a decimal number gives the default; the range is applied only after
// that. 0.05 is under the minimum and falls back to 5 s instead of being raised to 0.1, while 7200
// is cut to 3600. 1e400 and 1e-400 do not fit a double: the first reads as infinity and is cut to
// an hour, the second falls below the minimum.
TEST(HelperTransport, StartTimeoutSettingIsReadStrictly) {
  const nanoseconds five = std::chrono::seconds(5);
  struct Case {
    const char* text;
    nanoseconds want;
  } cases[] = {
      {"", five},
      {"2.5", std::chrono::milliseconds(2500)},
      {"+2.5", std::chrono::milliseconds(2500)},
      {"0.1", std::chrono::milliseconds(100)},
      {"1e1", std::chrono::seconds(10)},
      {"0.05", five},
      {"-3", five},
      {"letters", five},
      {"2.5s", five},
      {" 2", five},
      {"2 ", five},
      {"0x10", five},
      {"+-2", five},
      {"nan", five},
      {"NaN", five},
      {"7200", std::chrono::seconds(3600)},
      {"inf", std::chrono::seconds(3600)},
      {"1e400", std::chrono::seconds(3600)},
      {"1e-400", five},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseHelperStartTimeout(c.text).count(), c.want.count()) << "\"" << c.text << "\"";
  }
  // Half a second is neither the default nor a limit, so this result can only come from the
  // variable.
  ScopedEnv env("CORVANEL_SUPERVISOR_HELPER_START_TIMEOUT", std::string("0.5"));
  EXPECT_EQ(helperStartTimeout(), std::chrono::milliseconds(500));
}

TEST(HelperTransport, ProgramIsTheSettingThenThePathThenTheWorkingDirectory) {
  TempDir dir;
  {
    // The setting is returned as given, without a look at the disk, so the path need not exist.
    ScopedEnv env({{"CORVANEL_SUPERVISOR_HELPER", std::string("/opt/x/helper")},
                   {"PATH", dir.path()}});
    EXPECT_EQ(*resolveSupervisorHelper(), "/opt/x/helper");
  }
  const std::string on_path = dir.Join("corvanel-supervisor-helper");
  WriteTestFile(on_path, "#!/bin/sh\n");
  ASSERT_EQ(::chmod(on_path.c_str(), 0755), 0);
  {
    // An empty setting counts as unset, so the search goes on to PATH.
    ScopedEnv env({{"CORVANEL_SUPERVISOR_HELPER", std::string()}, {"PATH", dir.path()}});
    EXPECT_EQ(*resolveSupervisorHelper(), on_path);
  }
  // The last place tried is relative to the working directory, so this case needs a test run from
  // a directory that has no zelo/bin/corvanel-supervisor-helper.
  ScopedEnv env({{"CORVANEL_SUPERVISOR_HELPER", std::nullopt}, {"PATH", dir.Join("none")}});
  auto missing = resolveSupervisorHelper();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(),
            "corvanel-supervisor-helper not found; set CORVANEL_SUPERVISOR_HELPER or build "
            "zelo/bin/corvanel-supervisor-helper");
}

TEST(HelperTransport, EventsAreReadIncrementallyByCompleteLines) {
  TempDir dir;
  const std::string path = dir.Join("helper-events.jsonl");
  // No file yet: nothing new, the offset stays.
  auto none = readHelperEventsFromFile(path, 0);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->events.empty());
  EXPECT_EQ(none->offset, 0);

  const std::string first = R"({"event_type":"progress"})" "\n";
  const std::string second = R"({"event_type":"agent_started","payload":{"pid":12}})" "\n";
  // The blank line between the two events yields no event but takes one byte of the offset: 26 + 1
  // + 52 gives 79, where the unfinished line begins.
  WriteTestFile(path, first + "\n" + second + R"({"event_type":"pro)");
  auto read = readHelperEventsFromFile(path, 0);
  ASSERT_TRUE(read.ok()) << read.error().text();
  ASSERT_EQ(read->events.size(), 2u);
  EXPECT_EQ(read->events[1].find("event_type")->as_string(), "agent_started");
  // The unfinished last line is neither decoded nor counted.
  const int64_t after_two = static_cast<int64_t>(first.size() + 1 + second.size());
  EXPECT_EQ(read->offset, after_two);
  // Only the fragment lies after 79. It has no newline and is shorter than the read bound, so the
  // offset must stay where it is until the rest arrives.
  auto again = readHelperEventsFromFile(path, after_two);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->events.empty());
  EXPECT_EQ(again->offset, after_two);
  // Its newline arrives: only the new line is read.
  WriteTestFile(path, first + "\n" + second + R"({"event_type":"progress"})" "\n");
  auto third = readHelperEventsFromFile(path, after_two);
  ASSERT_TRUE(third.ok());
  ASSERT_EQ(third->events.size(), 1u);
  // 26 is the length of the progress line with its newline, so the offset goes from 79 to 105.
  EXPECT_EQ(third->offset, after_two + 26);
  // A file that shrank below the offset moves it back to its end.
  WriteTestFile(path, first);
  auto shrunk = readHelperEventsFromFile(path, 1000);
  ASSERT_TRUE(shrunk.ok());
  EXPECT_TRUE(shrunk->events.empty());
  EXPECT_EQ(shrunk->offset, static_cast<int64_t>(first.size()));
  // An undecodable line names its number within what was read.
  WriteTestFile(path, first + "\n{oops\n");
  // The blank line counts in the numbering although it yields no event, which makes the broken
  // line number 3. Only the start of the message is compared; the decoder's own words after it are
  // left open.
  auto bad = readHelperEventsFromFile(path, 0);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(Code(bad.error()).rfind("schema_invalid: invalid helper event JSON on line 3: ", 0), 0u)
      << Code(bad.error());
}

TEST(HelperTransport, EventsFileReadsAreBoundedAndRefuseLinksAndOtherFiles) {
  TempDir dir;
  const std::string path = dir.Join("events");
  // Lines that together pass the read bound are taken over several reads.
  const std::string line = R"({"event_type":"progress","payload":{"pad":")" +
                           std::string(1 << 20, 'x') + "\"}}\n";
  std::string many;
  // Each line is 1,048,623 bytes, so seven whole lines fit in the 8,388,608 bytes of a read and an
  // eighth does not. The cut line is left for the next read, which begins at its first byte.
  for (int i = 0; i < 10; ++i) many += line;
  WriteTestFile(path, many);
  int64_t offset = 0;
  size_t events = 0;
  int reads = 0;
  while (offset < static_cast<int64_t>(many.size())) {
    auto r = readHelperEventsFromFile(path, offset);
    ASSERT_TRUE(r.ok()) << r.error().text();
    // Each read must move forward, or this loop would never end.
    ASSERT_GT(r->offset, offset);
    events += r->events.size();
    offset = r->offset;
    ++reads;
  }
  EXPECT_EQ(events, 10u);
  EXPECT_GE(reads, 2);
  // One line longer than the bound can never be read.
  WriteTestFile(path, std::string((8 << 20) + 1, 'x') + "\n");
  // The bound is reached before any newline, so the text read marks the line as overlong, and the
  // event read turns that mark into an error.
  auto huge = readHelperEventsFromFile(path, 0);
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(Code(huge.error()), "schema_invalid: helper event line exceeds 8 MiB");

  const std::string link = dir.Join("link");
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  EXPECT_FALSE(readHelperEventsFromFile(link, 0).ok());
  const std::string fifo = dir.Join("fifo");
  // Nobody opens the other end, so a plain blocking open for reading would wait here forever.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto from_fifo = readHelperEventsFromFile(fifo, 0);  // must not block
  ASSERT_FALSE(from_fifo.ok());
  EXPECT_NE(from_fifo.error().text().find("not a regular file"), std::string::npos);
}

TEST(HelperTransport, AgentPidComesFromTheFirstAgentStartedEvent) {
  // Gives the pid or the error text as one string, so that successes and refusals are compared
  // alike.
  auto pid = [](const std::string& lines) {
    auto events = json::Parse("[" + lines + "]", {.exact_numbers = false});
    EXPECT_TRUE(events.ok());
    auto r = agentPIDFromEvents(events->as_array());
    return r.ok() ? std::to_string(*r) : r.error().text();
  };
  EXPECT_EQ(pid(R"({"event_type":"progress"},{"event_type":"agent_started","payload":{"pid":42}})"),
            "42");
  // A pid may come as a number or as decimal text. 42.0 is taken because it is whole; 42.5 and
  // text with a leading blank are refused, not rounded or trimmed.
  EXPECT_EQ(pid(R"({"event_type":"agent_started","payload":{"pid":"42"}})"), "42");
  EXPECT_EQ(pid(R"({"event_type":"agent_started","payload":{"pid":42.0}})"), "42");
  EXPECT_EQ(pid(R"({"event_type":"agent_started","payload":{"pid":42.5}})"),
            "PTY helper did not report agent pid");
  EXPECT_EQ(pid(R"({"event_type":"agent_started","payload":{"pid":" 42"}})"),
            "PTY helper did not report agent pid");
  // The first agent_started event decides. One without a pid is an error, and the later event with
  // pid 7 is not consulted.
  EXPECT_EQ(pid(R"({"event_type":"agent_started"},{"event_type":"agent_started","payload":{"pid":7}})"),
            "PTY helper did not report agent pid");
  EXPECT_EQ(pid(R"({"event_type":"progress"})"), "PTY helper did not report agent_started");
}

}  // namespace
}  // namespace corvaneld::supervisor
