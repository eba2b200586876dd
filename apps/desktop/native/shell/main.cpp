#include "run.hpp"

int main(int argc, char** argv) { tarvo::shell::run(argc, argv); }
