#pragma once
// What one client may make the service hold: text sizes, pending rows, sockets and queues.
// Every limit here answers a request that would pass it with an error, or drops the socket.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tarvo::directory::limit {

// Names (account, device, platform), e-mail addresses and the short words of a report.
inline constexpr std::size_t kNameBytes = 256;
// Contact notes and the root names of knocks and reports.
inline constexpr std::size_t kNoteBytes = 1024;
// The JSON form of a published address, which every contact's list carries.
inline constexpr std::size_t kAddrBytes = 8 * 1024;

// Outgoing requests one account may have waiting, and incoming ones it may be sent.
inline constexpr std::size_t kPendingOut = 50;
inline constexpr std::size_t kPendingIn = 100;
// Sign-ins started and not yet polled or expired, over all accounts.
inline constexpr std::size_t kPendingSignIns = 1000;
// How long an expired sign-in still answers "expired" before its row goes.
inline constexpr auto kExpiredSignInKept = std::chrono::seconds(600);

// Transfer reports one device may make at once, then one each pace; and the reports of one
// device kept, the oldest going first (the month's counters have counted them already).
inline constexpr std::size_t kReportBurst = 100;
inline constexpr auto kReportPace = std::chrono::seconds(6);
inline constexpr std::size_t kReportsKept = 1000;

// HTTP framing: the request line with its headers, and the body.
inline constexpr std::uint32_t kHeaderBytes = 8 * 1024;
inline constexpr std::uint64_t kBodyBytes = 64 * 1024;
inline constexpr auto kIdleTimeout = std::chrono::seconds(60);

// Presence sockets: the client sends only keep-alive texts.
inline constexpr std::size_t kSocketsPerDevice = 4;
inline constexpr std::size_t kSocketMessageBytes = 4 * 1024;
// Pushes waiting for a socket that reads too slowly; past this the socket is dropped.
inline constexpr std::size_t kSocketQueueBytes = 256 * 1024;

}  // namespace tarvo::directory::limit
