#pragma once
// What the shell's window tests share: waiting on the event loop, and script results of a page.

#include <QCoreApplication>
#include <QTest>
#include <QVariant>
#include <QWebEnginePage>

#include <chrono>
#include <memory>
#include <optional>

namespace tarvo::shell::testing {

inline constexpr int kPageTimeoutMs = 30000;

template <typename Pred>
bool wait_until(Pred pred, int timeout_ms = kPageTimeoutMs) {
  return QTest::qWaitFor(pred, timeout_ms);
}

// Runs a script in the page's own world and waits for its value. The value is kept apart from
// this frame: a page that answers after the wait gave up must not write into a stack long gone.
inline std::optional<QVariant> run_script(QWebEnginePage& page, const QString& code) {
  auto out = std::make_shared<std::optional<QVariant>>();
  page.runJavaScript(code, [out](const QVariant& v) { *out = v; });
  if (!wait_until([&] { return out->has_value(); })) return std::nullopt;
  return *out;
}

inline QString page_text(QWebEnginePage& page) {
  auto v = run_script(page, QStringLiteral("document.body ? document.body.innerText : ''"));
  return v ? v->toString() : QString();
}

}  // namespace tarvo::shell::testing
