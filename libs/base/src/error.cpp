/*
 * Errors form a chain: context wraps the current error as the cause of a new outer message with
 * the same kind. root walks to the innermost cause, and chain joins all messages outermost first
 * with ": ".
 */
#include "tarvo/base/error.hpp"

namespace tarvo::base {

const Error& Error::root() const {
  const Error* e = this;
  while (e->cause_) e = e->cause_.get();
  return *e;
}

std::string Error::chain() const {
  std::string out = message_;
  for (const Error* e = cause_.get(); e; e = e->cause_.get()) {
    out += ": ";
    out += e->message_;
  }
  return out;
}

Error Error::context(std::string outer) const& {
  Error e(std::move(outer), kind_);
  e.cause_ = std::make_shared<const Error>(*this);
  return e;
}

// The rvalue overload moves this error into the cause instead of copying it.
Error Error::context(std::string outer) && {
  Error e(std::move(outer), kind_);
  e.cause_ = std::make_shared<const Error>(std::move(*this));
  return e;
}

namespace detail {
void error_of_success() { throw std::logic_error("error() of a successful Result"); }
// The thrown message carries the whole chain.
void value_of_failure(const Error& e) { throw std::logic_error("value() of a failed Result: " + e.chain()); }
}  // namespace detail

}  // namespace tarvo::base
