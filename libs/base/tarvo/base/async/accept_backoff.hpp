#pragma once
// Accept loops out of descriptors: the next accept fails at once, so a loop that only tried again
// would spin a core and starve the connections it serves; it waits this long instead, and the
// clients waiting stay in the listen backlog.

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>

namespace tarvo::base {

inline constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

inline bool out_of_descriptors(const boost::system::error_code& ec) {
  namespace asio = boost::asio;
  return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

}  // namespace tarvo::base
