// The tests' own session bus: it can start no service, so a file manager or notification daemon
// installed on the machine never answers in place of a fake.

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>

namespace {

TEST(SessionBus, ActivatesNoServiceOfTheMachine) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  ASSERT_TRUE(bus.isConnected());
  const auto names = bus.interface()->activatableServiceNames();
  ASSERT_TRUE(names.isValid()) << names.error().message().toStdString();
  EXPECT_EQ(names.value(), QStringList{"org.freedesktop.DBus"});
}

}  // namespace
