// The dispatcher: names, argument kinds, the missing engine, and one answer for every call.

#include "commands_fixture.hpp"

using namespace tarvo;
using namespace tarvo::desktop;
using namespace tarvo::desktop::testing;
using base::json::Json;

namespace {

using DispatchTest = CommandsTest;

// Names must match the table exactly: case, a trailing space, the empty name, camelCase and
// "pick_files" are all refused. dispatch_command returns false for each, and the reply, which
// fails the test if it is ever called, stays silent.
TEST_F(DispatchTest, OnlyTheTableNamesAreCommands) {
  CommandReply reply([](bool, std::string) { ADD_FAILURE() << "an unknown name was answered"; });
  for (const char* name : {"Get_state", "get_state ", "", "getState", "pick_files"})
    EXPECT_FALSE(dispatch_command(device_->state, CommandCall{name, Json::object(), reply})) << name;
}

// Each case pins the exact text. Keys are read case-sensitively ("ID" counts as missing), and
// approve_transfer reports the missing id even though accept is present. A case whose arguments
// pass the check fails later in the command body instead: "bad id" for "x", or "engine not ready"
// for send_files.
TEST_F(DispatchTest, ArgumentKinds) {
  struct Case {
    const char* command;
    Json args;
    std::string rejection;  // "" when the call passes the argument check
  };
  const Case cases[] = {
      // text
      {"cancel_transfer", Json::object(), "invalid args `id` for command `cancel_transfer`: command cancel_transfer missing required key id"},
      {"cancel_transfer", {{"id", nullptr}}, "invalid args `id` for command `cancel_transfer`: expected a string, found null"},
      {"cancel_transfer", {{"id", 7}}, "invalid args `id` for command `cancel_transfer`: expected a string, found a number"},
      {"cancel_transfer", {{"ID", "x"}}, "invalid args `id` for command `cancel_transfer`: command cancel_transfer missing required key id"},
      {"cancel_transfer", {{"id", "x"}, {"extra", 1}}, "bad id"},
      // flag
      {"approve_transfer", {{"id", "x"}, {"accept", "true"}}, "invalid args `accept` for command `approve_transfer`: expected a boolean, found a string"},
      {"approve_transfer", {{"accept", true}}, "invalid args `id` for command `approve_transfer`: command approve_transfer missing required key id"},
      // optional text
      {"set_download_dir", {{"path", 3}}, "invalid args `path` for command `set_download_dir`: expected a string or null, found a number"},
      // list of texts, in a task command
      {"send_files", {{"paths", {"a", 1}}, {"deviceId", "x"}}, "invalid args `paths` for command `send_files`: expected an array of strings, found a number in it"},
      {"send_files", {{"paths", "a"}, {"deviceId", "x"}}, "invalid args `paths` for command `send_files`: expected an array of strings, found a string"},
      {"send_files", {{"paths", Json::array()}}, "invalid args `deviceId` for command `send_files`: command send_files missing required key deviceId"},
      {"send_files", {{"paths", Json::array()}, {"deviceId", "x"}}, "engine not ready"},
      // arguments that are not an object: every key is missing
      {"login_poll", Json::array({"deviceCode"}), "invalid args `deviceCode` for command `login_poll`: command login_poll missing required key deviceCode"},
  };
  // Every case must fail, whether at the argument check or in the body, and its text must match in
  // full.
  for (const auto& c : cases) {
    auto a = (*device_)(c.command, c.args);
    EXPECT_FALSE(a.ok) << c.command << " " << c.args.dump();
    EXPECT_EQ(a.text(), c.rejection) << c.command << " " << c.args.dump();
  }
  // Extra keys are ignored, and a command that reads nothing does not mind odd arguments.
  EXPECT_TRUE((*device_)("get_state", {{"unused", 1}}).ok);
  // A non-object argument only fails when the command reads a key, as the login_poll case shows;
  // get_state reads none.
  EXPECT_TRUE((*device_)("get_state", Json("not an object")).ok);
}

// On a CommandState with no managed engine, every command fails with the same text naming the
// `engine` field, window and quit commands included.
TEST_F(DispatchTest, EveryCommandBeforeTheEngineIsManaged) {
  CommandState empty(runtime().executor());
  for (const char* name : {"get_state", "quit_app", "hide_popover_window", "refresh", "send_files"}) {
    auto a = call(empty, name);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text(), fmt::format("state not managed for field `engine` on command `{}`: the state must be "
                                    "registered before the command is used",
                                    name));
  }
  EXPECT_TRUE(device_->app().operations().empty());  // quit_app did nothing
  // Any task the unmanaged state started is awaited before that state is destroyed.
  runtime().block_on(empty.tasks.join_all());
}

// answer_task turns an exception thrown by the command body into a failed answer that carries the
// exception's message as a JSON string.
TEST_F(DispatchTest, ABodyThatThrowsIsStillAnswered) {
  auto promise = std::make_shared<std::promise<Answer>>();
  CommandReply reply([promise](bool ok, std::string json) {
    promise->set_value({ok, base::json::OrderedJson::parse(json)});
  });
  auto body = []() -> base::Task<base::Result<base::json::OrderedJson>> {
    throw std::runtime_error("walking the folder broke");
    // The co_return makes the lambda a coroutine, which it has to be in order to return a
    // base::Task.
    co_return nullptr;
  };
  runtime().block_on(answer_task(reply, "send_files", body()));
  auto a = promise->get_future().get();
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text(), "walking the folder broke");
  // A second answer through the same handle is dropped.
  reply.resolve(true);
  EXPECT_TRUE(reply.answered());
}

// The refresh runs on another thread while get_state is dispatched; each call gets its own single
// answer, and the refresh answers null.
TEST_F(DispatchTest, TaskCommandsAnswerIndependently) {
  // A refresh that cannot reach anything and a state read: both answer, each once.
  auto refresh = std::async(std::launch::async, [&] { return (*device_)("refresh"); });
  auto state = (*device_)("get_state");
  EXPECT_TRUE(state.ok);
  EXPECT_EQ(refresh.get().json, nullptr);
}

}  // namespace
