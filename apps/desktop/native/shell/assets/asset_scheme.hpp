#pragma once
// The program's own URL scheme: pages and their files from the embedded assets.

#include <QWebEngineUrlSchemeHandler>

namespace tarvo::shell {

// Registers the scheme as secure, with an origin of its own; must run before the application
// object exists.
void register_asset_scheme();

class AssetSchemeHandler final : public QWebEngineUrlSchemeHandler {
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override;
};

}  // namespace tarvo::shell
