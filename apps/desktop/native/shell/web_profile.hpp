#pragma once
// The web profile every window shares: no storage on disk, the program's scheme, and the page
// bridge's script in the program's own pages.

class QObject;
class QWebEngineProfile;

namespace tarvo::shell {

QWebEngineProfile* make_web_profile(QObject* parent);

}  // namespace tarvo::shell
