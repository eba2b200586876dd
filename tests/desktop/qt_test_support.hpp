#pragma once
// What the shell's window tests share: waiting on the event loop, and script results of a page.

#include <QCoreApplication>
#include <QTest>
#include <QVariant>
#include <QWebEnginePage>

#include <chrono>
#include <optional>

namespace tarvo::shell::testing {

inline constexpr int kPageTimeoutMs = 30000;

template <typename Pred>
bool wait_until(Pred pred, int timeout_ms = kPageTimeoutMs) {
  return QTest::qWaitFor(pred, timeout_ms);
}

// Runs a script in the page's own world and waits for its value.
inline std::optional<QVariant> run_script(QWebEnginePage& page, const QString& code) {
  std::optional<QVariant> out;
  page.runJavaScript(code, [&](const QVariant& v) { out = v; });
  if (!wait_until([&] { return out.has_value(); })) return std::nullopt;
  return out;
}

inline QString page_text(QWebEnginePage& page) {
  auto v = run_script(page, QStringLiteral("document.body ? document.body.innerText : ''"));
  return v ? v->toString() : QString();
}

}  // namespace tarvo::shell::testing
