#include "tarvo/desktop/lib/background_tasks.hpp"

#include "tarvo/desktop/engine/start_node.hpp"
#include "tarvo/desktop/testing/engine_fixture.hpp"

using namespace tarvo;
using namespace tarvo::desktop;
using namespace tarvo::desktop::testing;

namespace {

TEST(EngineStartTask, AFailedStartIsSentToEveryWindowOnceWithItsOuterText) {
  TempDir dir;
  write_text(dir / "data" / "settings.json",
             R"({"api_base":"http://127.0.0.1:9","relays":[],"allow_public_relays":false,"hide_notice_shown":true})");
  auto t = make_engine(dir / "data");
  ASSERT_TRUE(t.engine);

  // The first start succeeds and tells nothing fatal.
  runtime().block_on(engine_start_task(t.engine));
  ASSERT_TRUE(t.engine->node());
  EXPECT_TRUE(t.app->payloads("tarvo://fatal").empty());

  // A start that fails goes to every window as a JSON string; the node already running stays.
  auto node = t.engine->node();
  runtime().block_on(engine_start_task(t.engine));
  auto fatal = t.app->payloads("tarvo://fatal");
  ASSERT_EQ(fatal.size(), 1u);
  EXPECT_EQ(fatal[0], "\"node already started\"");
  for (const auto& e : t.app->emitted()) {
    if (e.event == "tarvo://fatal") {
      EXPECT_EQ(e.window, "");
    }
  }
  EXPECT_EQ(t.engine->node(), node);
  runtime().block_on(t.engine->shutdown());
}

}  // namespace
