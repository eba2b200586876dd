/*
 * Serves the embedded front end over the program's own URL scheme. register_asset_scheme declares
 * the scheme once as secure and CORS-enabled. The handler then takes each request through these
 * steps: check for GET and the expected host, look up the decoded path in the sorted asset table,
 * unpack the asset, and add the security policy to HTML pages. It replies with the asset's MIME
 * type, and each failure ends the job as denied, not found or failed.
 */
#include "assets/asset_scheme.hpp"

#include "app_config.hpp"
#include "assets/asset_store.hpp"
#include "shell_log.hpp"

#include <QBuffer>
#include <QUrl>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

namespace tarvo::shell {

namespace {
// Copies the view's bytes with an explicit length, since a string_view need not end in a zero
// byte.
QByteArray to_bytes(std::string_view s) { return QByteArray(s.data(), static_cast<qsizetype>(s.size())); }
}  // namespace

void register_asset_scheme() {
  QWebEngineUrlScheme scheme(to_bytes(kScheme));
  // Host syntax gives every URL of the scheme a host part, which requestStarted compares with
  // kHost.
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled |
                  QWebEngineUrlScheme::LocalAccessAllowed);
  QWebEngineUrlScheme::registerScheme(scheme);
}

void AssetSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (job->requestMethod() != "GET" || url.host() != QString::fromUtf8(to_bytes(kHost))) {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  // Percent escapes are decoded, so "/a%20b.js" matches a table path "/a b.js"; the query, as in
  // "?window=popover", is not part of the path.
  const QByteArray path = url.path(QUrl::FullyDecoded).toUtf8();
  const EmbeddedAsset* asset = find_asset(embedded_assets(), std::string_view(path.data(), path.size()));
  if (!asset) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  auto bytes = unpack_asset(*asset);
  if (!bytes) {
    shell_log()->error("{:#}", bytes.error());
    job->fail(QWebEngineUrlRequestJob::RequestFailed);
    return;
  }
  std::string body = std::move(*bytes);
  if (asset->mime.starts_with("text/html")) body = with_security_policy(std::move(body), kSecurityPolicy);
  // The job owns the buffer and drops it when the request ends.
  auto* buffer = new QBuffer(job);
  buffer->setData(body.data(), static_cast<qsizetype>(body.size()));
  buffer->open(QIODevice::ReadOnly);
  job->reply(to_bytes(asset->mime), buffer);
}

}  // namespace tarvo::shell
