#pragma once
// One accepted offer's turn at its transfer. A sender that lost its connection offers again on a
// new one, and the newest acceptance is the one its sender is on: a receive accepted before it,
// and the wait of one, leave the transfer to it.

#include "tarvo/core/transfer/state/transfer.hpp"

#include <cstdint>
#include <memory>
#include <utility>

namespace tarvo::core {

class ReceiveTurn {
 public:
  // The transfer's next acceptance: the turns taken before it are over.
  static ReceiveTurn take(std::shared_ptr<Transfer> transfer) {
    const auto number = transfer->receives.fetch_add(1) + 1;
    return ReceiveTurn(std::move(transfer), number);
  }

  Transfer& transfer() const { return *transfer_; }
  const std::shared_ptr<Transfer>& shared() const { return transfer_; }
  // No offer of the transfer was accepted after this one.
  bool current() const { return transfer_->receives.load() == number_; }

 private:
  ReceiveTurn(std::shared_ptr<Transfer> transfer, std::uint64_t number)
      : transfer_(std::move(transfer)), number_(number) {}

  std::shared_ptr<Transfer> transfer_;
  std::uint64_t number_;
};

}  // namespace tarvo::core
