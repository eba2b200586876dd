#include "web_profile.hpp"

#include "app_config.hpp"
#include "assets/asset_scheme.hpp"

#include <QFile>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>

namespace tarvo::shell {

QWebEngineProfile* make_web_profile(QObject* parent) {
  // Without a storage name the profile keeps nothing on disk: all state comes from the program.
  auto* profile = new QWebEngineProfile(parent);
  profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
  profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
  profile->installUrlSchemeHandler(QByteArray(kScheme.data(), kScheme.size()), new AssetSchemeHandler(profile));

  auto* settings = profile->settings();
  settings->setAttribute(QWebEngineSettings::LocalStorageEnabled, false);
  settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
  settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
  settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
  settings->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);

  // Qt's channel client, at document creation so that the page's policy need not admit it, and
  // only where the page is the program's own.
  QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  file.open(QIODevice::ReadOnly);
  const QString header = QStringLiteral("// ==UserScript==\n// @include %1/*\n// ==/UserScript==\n")
                             .arg(QString::fromUtf8(kOrigin.data(), kOrigin.size()));
  QWebEngineScript script;
  script.setName(QStringLiteral("qwebchannel"));
  script.setSourceCode(header + QString::fromUtf8(file.readAll()));
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  profile->scripts()->insert(script);
  return profile;
}

}  // namespace tarvo::shell
