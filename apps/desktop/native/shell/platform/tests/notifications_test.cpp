#include "platform/notifications.hpp"

#include "fakes/fake_service.hpp"

#include <gtest/gtest.h>

namespace tarvo::shell {
namespace {

struct Case {
  const char* name;
  QStringList server_arguments;
  QString expected_body;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class Notifications : public testing::TestWithParam<Case> {};

// Names and file names come from other people: a server that reads the body as markup must get
// them escaped, one that shows plain text must get them as they are. The summary is plain text to
// every server and goes unchanged.
TEST_P(Notifications, BodyEscapedOnlyForAMarkupServer) {
  auto server = fakes::FakeService::start(fakes::notifications_program(), GetParam().server_arguments);
  ASSERT_TRUE(server);
  DesktopNotifier notifier("Tarvo", "com.vantorelle.tarvo");
  notifier.notify("Incoming <files> & more", "Ana <b>&amp;</b> > wants to send you x&y.txt");

  const auto shown = server->wait_for("notify");
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->value("app_name").toString(), "Tarvo");
  EXPECT_EQ(shown->value("app_icon").toString(), "com.vantorelle.tarvo");
  EXPECT_EQ(shown->value("replaces_id").toInt(), 0);
  EXPECT_EQ(shown->value("expire_timeout").toInt(), -1);
  EXPECT_EQ(shown->value("summary").toString(), "Incoming <files> & more");
  EXPECT_EQ(shown->value("body").toString(), GetParam().expected_body);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, Notifications,
    testing::Values(
        Case{"markup", {}, "Ana &lt;b&gt;&amp;amp;&lt;/b&gt; &gt; wants to send you x&amp;y.txt"},
        Case{"plain", {"--no-body-markup"}, "Ana <b>&amp;</b> > wants to send you x&y.txt"}),
    [](const testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace tarvo::shell
