/*
 * Tunes the allocator first, then runs the desktop shell.
 */
#include "run.hpp"
#include "tarvo/base/allocator.hpp"

int main(int argc, char** argv) {
  tarvo::base::tune_allocator();
  tarvo::shell::run(argc, argv);
}
