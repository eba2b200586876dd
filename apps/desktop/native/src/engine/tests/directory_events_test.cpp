#include "directory_fixture.hpp"
