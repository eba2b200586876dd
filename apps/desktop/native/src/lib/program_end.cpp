/*
 * Ends the process with the settings' saves finished first. An engine can be attached after
 * construction; a direct call or a termination signal then finishes its saves within a bound
 * before end_now_ runs.
 */
#include "tarvo/desktop/lib/program_end.hpp"

#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdlib>

namespace tarvo::desktop {

ProgramEnd::ProgramEnd(std::function<void(int)> end_now) : end_now_(std::move(end_now)) {}

void ProgramEnd::attach(std::shared_ptr<Engine> engine) { engine_.set(std::move(engine)); }

void ProgramEnd::finish_saves() const {
  // Before attach there is no engine and the end goes on without saving.
  if (const auto* engine = engine_.get()) (*engine)->settings.finish_saves(kExitSaveBound);
}

void ProgramEnd::operator()(int status) const {
  finish_saves();
  end_now_(status);
  std::_Exit(status);  // should `end_now` return after all
}

void ProgramEnd::end_on_signals(base::Executor executor) {
  auto signals = std::make_shared<boost::asio::signal_set>(executor, SIGTERM, SIGINT, SIGHUP);
  signals->async_wait([this](const boost::system::error_code& ec, int signal) {
    // The status is 128 plus the signal number, e.g. SIGTERM (15) gives 143.
    if (!ec) (*this)(128 + signal);
  });
  // Keeping the signal_set alive in signals_ keeps its wait from being cancelled.
  signals_ = std::move(signals);
}

}  // namespace tarvo::desktop
