// The session tests need an application object for the bus, the tray, icons and the system's
// handlers; listing them (at build time) does not.
#include <gtest/gtest.h>

#include <QApplication>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // A death test's child starts the program anew, with an application object of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  if (testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
