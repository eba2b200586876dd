#include "engine/startup_refresh.hpp"

namespace tarvo::desktop {

base::Task<void> startup_refresh(std::shared_ptr<Engine>) {
  // The account refresh and the presence link join here.
  co_return;
}

}  // namespace tarvo::desktop
