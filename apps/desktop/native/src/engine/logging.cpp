/*
 * Starts logging with the default filter, writing to standard output.
 */
#include "tarvo/desktop/engine/logging.hpp"

#include "tarvo/base/log.hpp"

namespace tarvo::desktop {

void init_desktop_logging() {
  base::init_logging(base::kDefaultLogFilter, base::LogOutput::standard_output);
}

}  // namespace tarvo::desktop
