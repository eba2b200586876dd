// tarvo-desktop with the update host and key from TARVO_TEST_UPDATE_BASE and
// TARVO_TEST_UPDATE_KEY, so that a test can serve it a signed release: the program itself never
// takes them from its environment.

#include "run.hpp"

#include <cstdlib>

int main(int argc, char** argv) {
  tarvo::shell::RunOptions options;
  const char* base = std::getenv("TARVO_TEST_UPDATE_BASE");
  const char* key = std::getenv("TARVO_TEST_UPDATE_KEY");
  if (base && key) {
    options.update_base = base;
    options.update_key = key;
  }
  tarvo::shell::run(argc, argv, options);
}
