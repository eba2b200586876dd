// The windows with the real front end: the page bridge both ways, the navigation guard, the
// content policy, the shell's own operations, drop windows by key, and a look at each window.

#include "windows/windows.hpp"
#include "assets/asset_scheme.hpp"
#include "bridge/command_route.hpp"
#include "bridge/page_bridge.hpp"
#include "qt_app_handle.hpp"
#include "qt_test_support.hpp"
#include "run.hpp"
#include "tarvo/base/async/runtime.hpp"
#include "tarvo/desktop/commands/dispatch.hpp"
#include "tarvo/desktop/engine/engine.hpp"
#include "web_profile.hpp"
#include "windows/page_window.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QApplication>
#include <QDropEvent>
#include <QFileDialog>
#include <QImage>
#include <QMimeData>
#include <QPainter>
#include <QScreen>
#include <QSignalSpy>
#include <QWebEngineProfile>

#include <xcb/xcb.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>

namespace fs = std::filesystem;

namespace tarvo::shell {
namespace {

using testing::page_text;
using testing::run_script;
using testing::wait_until;

xcb_connection_t* x11() {
  return qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
}

xcb_atom_t atom(const char* name) {
  auto cookie = xcb_intern_atom(x11(), 0, static_cast<uint16_t>(std::strlen(name)), name);
  std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(xcb_intern_atom_reply(x11(), cookie, nullptr),
                                                                         &std::free);
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// A property of the window as the window manager reads it.
std::string x11_property(QWidget& w, const char* name, xcb_atom_t type) {
  auto cookie = xcb_get_property(x11(), 0, static_cast<xcb_window_t>(w.winId()), atom(name), type, 0, 1 << 20);
  std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
      xcb_get_property_reply(x11(), cookie, nullptr), &std::free);
  if (!reply) return "(none)";
  return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                     static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
}

// The title the window manager is given, as it shows it.
std::string x11_title(QWidget& w) { return x11_property(w, "_NET_WM_NAME", atom("UTF8_STRING")); }

// What a compositing manager does first: own the screen's _NET_WM_CM_S0 selection, for as long
// as this lives.
class FakeCompositor {
 public:
  FakeCompositor() : window_(xcb_generate_id(x11())) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(x11())).data;
    xcb_create_window(x11(), XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_set_selection_owner(x11(), window_, atom("_NET_WM_CM_S0"), XCB_CURRENT_TIME);
    xcb_flush(x11());
  }
  ~FakeCompositor() {
    xcb_destroy_window(x11(), window_);
    xcb_flush(x11());
  }

 private:
  xcb_window_t window_;
};

// What a window manager does first: name a window of its own in _NET_SUPPORTING_WM_CHECK on the
// root and on that window, for as long as this lives.
class FakeWindowManager {
 public:
  FakeWindowManager() : window_(xcb_generate_id(x11())) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(x11())).data->root;
    xcb_create_window(x11(), XCB_COPY_FROM_PARENT, window_, root_, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    for (xcb_window_t on : {root_, window_})
      xcb_change_property(x11(), XCB_PROP_MODE_REPLACE, on, atom("_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW, 32, 1,
                          &window_);
    xcb_flush(x11());
  }
  ~FakeWindowManager() {
    xcb_delete_property(x11(), root_, atom("_NET_SUPPORTING_WM_CHECK"));
    xcb_destroy_window(x11(), window_);
    xcb_flush(x11());
  }

 private:
  xcb_window_t window_;
  xcb_window_t root_ = 0;
};

// One program's worth of shell per test: a profile, the windows and a real engine on a private
// data folder, answering get_state and list_transfers from it.
class WindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tarvo-shell-windows-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "data");
    std::ofstream(dir_ / "data" / "settings.json")
        << R"({"api_base":"http://127.0.0.1:9","device_name":"Test Boat","relays":[],)"
           R"("allow_public_relays":false,"hide_notice_shown":true})";
    profile_ = make_web_profile(nullptr);
    windows_ = std::make_unique<Windows>(profile_, [this](const QUrl& url) { opened_.push_back(url); });
    handle_ = std::make_shared<QtAppHandle>(qApp, *windows_, dir_ / "data", dir_ / "downloads",
                                            [](int) {}, [] {});
    auto start = desktop::Engine::create(handle_, runtime().executor());
    ASSERT_TRUE(start) << start.error().chain();
    engine_ = start->engine;
    commands_ = std::make_unique<desktop::CommandState>(runtime().executor());
    commands_->manage(engine_);
    route_commands_to(*commands_);
    windows_->create_popover();
  }

  void TearDown() override {
    set_command_handler({});
    runtime().block_on(commands_->tasks.join_all());
    windows_.reset();
    engine_.reset();
    handle_.reset();
    delete profile_;
    fs::remove_all(dir_);
  }

  static base::Runtime& runtime() {
    static auto* rt = new base::Runtime(1);
    return *rt;
  }

  // Waits until the window's page runs inside the shell and shows the engine's state: the body
  // then carries the platform of the snapshot. Until the document has one there is no body.
  ::testing::AssertionResult loaded(PageWindow& w) {
    const bool shown = wait_until([&] {
      auto v = run_script(w.guarded_page(),
                          "!!document.body && document.body.dataset.shell === '1' &&"
                          " document.body.dataset.platform === 'linux'");
      return v && v->toBool();
    });
    if (shown) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << w.guarded_page().url().toString().toStdString() << " shows \""
                                         << page_text(w.guarded_page()).toStdString() << "\"";
  }

  // A call through the window's bridge, as its page makes it, with its reply. The page calls too
  // (it polls every second) and hears every reply: the test's ids count down from -1, which the
  // page never uses, so neither takes the other's reply.
  std::pair<bool, QString> bridge_call(PageWindow& w, const QString& name, const QString& args) {
    const int id = next_call_id_--;
    QSignalSpy spy(&w.bridge(), &PageBridge::reply);
    w.bridge().call(id, name, args);
    std::optional<std::pair<bool, QString>> out;
    auto mine = [&] {
      for (const auto& r : spy)
        if (r.at(0).toInt() == id) out.emplace(r.at(1).toBool(), r.at(2).toString());
      return out.has_value();
    };
    if (!wait_until(mine)) return {false, "no reply"};
    return *out;
  }

  // A window the desktop shows through is saved over a desktop colour, as a person sees it.
  void screenshot(PageWindow& w, const std::string& name,
                  std::optional<QColor> desktop = std::nullopt) {
    QImage image;
    // The compositor may hand over a frame before the page has painted; wait for a varied one.
    ASSERT_TRUE(wait_until([&] {
      image = w.grab().toImage();
      std::set<QRgb> colours;
      for (int y = 0; y < image.height(); y += 7)
        for (int x = 0; x < image.width(); x += 7) colours.insert(image.pixel(x, y));
      return colours.size() > 8;
    })) << name << " shows no page";
    if (desktop) {
      QImage behind(image.size(), QImage::Format_ARGB32_Premultiplied);
      behind.setDevicePixelRatio(image.devicePixelRatio());
      behind.fill(*desktop);
      QPainter(&behind).drawImage(0, 0, image);
      image = behind;
    }
    fs::create_directories(TARVO_SCREENSHOT_DIR);
    image.save(QString::fromStdString(std::string(TARVO_SCREENSHOT_DIR) + "/" + name + ".png"));
  }

  // The popover's look as its page has applied it: frame, see-through, nub side.
  QString applied_look(PageWindow& w) {
    auto v = run_script(w.guarded_page(), R"(
      (() => { const d = document.documentElement.dataset; return [d.frame, d.seeThrough, d.nub].join(' '); })())");
    return v ? v->toString() : QString();
  }

  // A rectangle of the page in its window, as the page lays it out.
  QRectF page_box(PageWindow& w, const QString& selector) {
    auto v = run_script(w.guarded_page(), QStringLiteral(R"(
      (() => { const r = document.querySelector('%1').getBoundingClientRect();
               return [r.left, r.top, r.width, r.height]; })())").arg(selector));
    const auto list = v ? v->toList() : QVariantList();
    if (list.size() != 4) return {};
    return {list[0].toDouble(), list[1].toDouble(), list[2].toDouble(), list[3].toDouble()};
  }

  // From now on the pages' state has these contacts and transfers besides the engine's own.
  void serve_state_with(nlohmann::json contacts, nlohmann::json transfers) {
    set_command_handler(
        [this, contacts, transfers](std::string name, std::string args, ReplyFn reply) {
          if (name == "list_transfers") return reply(true, transfers.dump());
          if (name == "get_state") {
            reply = [reply, contacts, transfers](bool ok, std::string json) {
              auto state = nlohmann::json::parse(json, nullptr, false);
              if (!ok || !state.is_object()) return reply(ok, std::move(json));
              state["contacts"] = contacts;
              state["transfers"] = transfers;
              reply(true, state.dump());
            };
          }
          desktop::CommandReply answer(std::move(reply));
          desktop::CommandCall call{name, desktop::parse_command_args(args), answer};
          if (!desktop::dispatch_command(*commands_, std::move(call)))
            answer.reject("command not found");
        });
  }

  fs::path dir_;
  QWebEngineProfile* profile_ = nullptr;
  std::unique_ptr<Windows> windows_;
  std::shared_ptr<QtAppHandle> handle_;
  std::shared_ptr<desktop::Engine> engine_;
  std::unique_ptr<desktop::CommandState> commands_;
  std::vector<QUrl> opened_;
  int next_call_id_ = -1;
};

TEST_F(WindowsTest, PopoverGetsTheStateAndEventsOverTheBridge) {
  PageWindow& popover = *windows_->popover();
  // The page asked the engine for its state over the bridge and shows it.
  ASSERT_TRUE(loaded(popover));
  windows_->toggle_popover();

  // An event sent to every window reaches the page's subscription.
  handle_->emit_all("tarvo://fatal", nlohmann::json("node could not bind").dump());
  EXPECT_TRUE(wait_until([&] { return page_text(popover.guarded_page()).contains("Engine error: node could not bind"); }))
      << page_text(popover.guarded_page()).toStdString();

  ASSERT_TRUE(popover.isVisible());
  screenshot(popover, "popover");

  // A command of the table through the bridge acts on the windows: the popover goes, the settings
  // window comes. A name outside the table is refused.
  auto opened = bridge_call(popover, "open_settings_window", "{}");
  EXPECT_TRUE(opened.first) << opened.second.toStdString();
  EXPECT_TRUE(wait_until([&] { return windows_->settings() != nullptr && !popover.isVisible(); }));
  auto unknown = bridge_call(popover, "format_disk", "{}");
  EXPECT_FALSE(unknown.first);
  EXPECT_EQ(unknown.second, "\"command format_disk not found\"");
}

TEST_F(WindowsTest, PagesNeverLeaveTheProgramsScheme) {
  PageWindow& popover = *windows_->popover();
  ASSERT_TRUE(loaded(popover));
  QSignalSpy refused(&popover.guarded_page(), &GuardedPage::navigation_refused);
  run_script(popover.guarded_page(), "location.href = 'http://127.0.0.1:9/elsewhere'; true");
  ASSERT_TRUE(wait_until([&] { return refused.count() > 0; }));
  EXPECT_EQ(refused.at(0).at(0).toUrl(), QUrl("http://127.0.0.1:9/elsewhere"));
  EXPECT_TRUE(popover.shows_own_page());

  // A web link the page follows opens in the system browser instead; the web engine counts a
  // script's change of location as a link too.
  run_script(popover.guarded_page(), R"(
    const a = document.createElement('a');
    a.href = 'http://127.0.0.1:9/help';
    document.body.appendChild(a);
    a.click();
    true)");
  ASSERT_TRUE(wait_until([&] { return refused.count() > 1; }));
  EXPECT_EQ(opened_, (std::vector<QUrl>{QUrl("http://127.0.0.1:9/elsewhere"), QUrl("http://127.0.0.1:9/help")}));
  EXPECT_TRUE(popover.shows_own_page());
  // No page opens a window of its own.
  auto opened = run_script(popover.guarded_page(), "window.open('tarvo://app/index.html') === null");
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->toBool());
  EXPECT_EQ(windows_->all().size(), 1u);

  // The policy stops anything from another origin.
  auto blocked = run_script(popover.guarded_page(), R"(
    window.__blocked = '';
    document.addEventListener('securitypolicyviolation', (e) => { window.__blocked = e.blockedURI; });
    const img = document.createElement('img');
    img.src = 'http://127.0.0.1:9/pixel.png';
    document.body.appendChild(img);
    true)");
  ASSERT_TRUE(blocked);
  EXPECT_TRUE(wait_until([&] {
    auto v = run_script(popover.guarded_page(), "window.__blocked");
    return v && v->toString().startsWith("http://127.0.0.1:9");
  }));
}

TEST_F(WindowsTest, BridgeScriptOnlyInTheProgramsOwnPages) {
  QWebEnginePage other(profile_);
  bool done = false;
  QObject::connect(&other, &QWebEnginePage::loadFinished, [&](bool) { done = true; });
  other.setHtml("<html><body>other</body></html>", QUrl("http://127.0.0.1:9/"));
  ASSERT_TRUE(wait_until([&] { return done; }));
  auto present = run_script(other, "typeof QWebChannel");
  ASSERT_TRUE(present);
  EXPECT_EQ(present->toString(), "undefined");

  PageWindow& popover = *windows_->popover();
  ASSERT_TRUE(loaded(popover));
  auto own = run_script(popover.guarded_page(), "typeof QWebChannel");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->toString(), "function");
}

TEST_F(WindowsTest, ShellOperationsActOnTheCallingWindow) {
  ASSERT_TRUE(windows_->show_settings_window());
  PageWindow* settings = windows_->settings();
  ASSERT_NE(settings, nullptr);
  ASSERT_TRUE(loaded(*settings));

  auto sized = bridge_call(*settings, "set_window_size", R"({"width":500,"height":600})");
  EXPECT_TRUE(sized.first) << sized.second.toStdString();
  EXPECT_EQ(sized.second, "null");
  EXPECT_EQ(settings->size(), QSize(500, 600));
  for (auto bad : {R"({"width":0,"height":600})", R"({"width":"wide","height":600})", R"({"height":600})", "[1]"}) {
    auto r = bridge_call(*settings, "set_window_size", bad);
    EXPECT_FALSE(r.first) << bad;
  }
  screenshot(*settings, "settings");

  // The popover refuses to close: it is hidden and kept.
  windows_->toggle_popover();
  PageWindow* popover = windows_->popover();
  ASSERT_TRUE(popover->isVisible());
  ASSERT_TRUE(loaded(*popover));
  EXPECT_TRUE(bridge_call(*popover, "close_window", "{}").first);
  ASSERT_TRUE(wait_until([&] { return !popover->isVisible(); }));
  EXPECT_EQ(windows_->popover(), popover);

  // The settings window closes and goes.
  QPointer<PageWindow> gone(settings);
  EXPECT_TRUE(bridge_call(*settings, "close_window", "{}").first);
  EXPECT_TRUE(wait_until([&] { return gone.isNull(); }));
  EXPECT_EQ(windows_->settings(), nullptr);
}

// The settings window checks the receive folder when it opens: here the downloads folder is a
// file, so the default folder inside it cannot be made. Another folder takes the warning away.
TEST_F(WindowsTest, SettingsSaysWhenTheReceiveFolderCannotTakeFiles) {
  std::ofstream(dir_ / "downloads") << "a file where the downloads folder should be";
  ASSERT_TRUE(windows_->show_settings_window());
  PageWindow& settings = *windows_->settings();
  ASSERT_TRUE(loaded(settings));
  const QString warning =
      "Tarvo can't save received files here: Not a directory. Choose another folder.";
  EXPECT_TRUE(wait_until([&] { return page_text(settings.guarded_page()).contains(warning); }))
      << page_text(settings.guarded_page()).toStdString();
  screenshot(settings, "settings-folder-problem");

  fs::create_directories(dir_ / "elsewhere");
  auto changed =
      bridge_call(settings, "set_download_dir",
                  QString::fromStdString(R"({"path":")" + (dir_ / "elsewhere").string() + R"("})"));
  EXPECT_TRUE(changed.first) << changed.second.toStdString();
  EXPECT_TRUE(
      wait_until([&] { return !page_text(settings.guarded_page()).contains("can't save"); }));
}

TEST_F(WindowsTest, OneDropWindowPerExactTargetKey) {
  ASSERT_TRUE(windows_->open_drop_window("contact:a-b", "Ann", true));
  ASSERT_TRUE(windows_->open_drop_window("contact:a:b", "Ab", false));
  PageWindow* first = windows_->drop_window("contact:a-b");
  PageWindow* second = windows_->drop_window("contact:a:b");
  ASSERT_TRUE(first && second);
  EXPECT_NE(first, second);
  EXPECT_EQ(first->start_url().query(QUrl::FullyEncoded), "window=drop&target=contact%3Aa-b");
  EXPECT_EQ(second->start_url().query(QUrl::FullyEncoded), "window=drop&target=contact%3Aa%3Ab");

  // Asked again, the same window comes back with its title.
  ASSERT_TRUE(windows_->open_drop_window("contact:a-b", "Someone else", false));
  EXPECT_EQ(windows_->drop_window("contact:a-b"), first);
  EXPECT_EQ(first->windowTitle(), "Ann");
  EXPECT_EQ(windows_->all().size(), 3u);

  ASSERT_TRUE(loaded(*first));
  EXPECT_EQ(first->size(), QSize(300, 360));

  // Asked by a page, a window that cannot be built is the command's failure.
  auto refused = bridge_call(*first, "open_target", R"({"key":"","title":"Nobody"})");
  EXPECT_FALSE(refused.first);
  EXPECT_EQ(refused.second, R"("empty target key")");
  EXPECT_EQ(windows_->all().size(), 3u);
  screenshot(*first, "drop");

  QPointer<PageWindow> closing(second);
  second->close();
  ASSERT_TRUE(wait_until([&] { return closing.isNull(); }));
  EXPECT_EQ(windows_->drop_window("contact:a:b"), nullptr);
  EXPECT_EQ(windows_->all().size(), 2u);
}

// A contact with one device, and what the engine lists of two sends to it: a failure whose reason
// takes three lines on its card, and one under way with a long name.
nlohmann::json ada_contact() {
  return nlohmann::json::parse(R"([{
    "user": {"id": "u-ada", "email": "ada@example.org", "name": "Ada Lovelace", "is_admin": false},
    "status": "accepted", "note": null, "folder": null, "online": true, "auto_accept": false,
    "devices": [{"id": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                 "name": "Ada's laptop", "platform": "linux", "online": true, "is_current": false,
                 "last_seen": 1700000000}]}])");
}

nlohmann::json sends_to_ada() {
  auto send = [](char id, const char* name, const char* status) {
    auto t = nlohmann::json::parse(R"({
      "direction": "send", "peer": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "total_bytes": 314572800, "total_files": 1, "bytes_done": 104857600, "files_done": 0,
      "relayed_bytes": 0, "path": "lan", "speed_bps": 2097152, "started_at": 1700000000,
      "dest_dir": null, "peer_name": "Ada Lovelace", "peer_device": "Ada's laptop"})");
    t["id"] = std::string(32, id);
    t["root_name"] = name;
    t["status"] = nlohmann::json::parse(status);
    return t;
  };
  return nlohmann::json::array(
      {send('1', "Quarterly report for the board meeting in March.pdf",
            R"({"state": "failed", "reason": "the receiver cannot write to its folder: )"
            R"(Operation not permitted, choose another folder"})"),
       send('2', "Holiday photos from the summer by the lake", R"({"state": "active"})")});
}

// A drop window placed low on the screen grows with its cards and is moved up to stay on it; the
// card that takes more than its share scrolls among the cards, and the buttons stay whole.
TEST_F(WindowsTest, DropWindowThatGrowsStaysOnTheScreenWithItsButtons) {
  serve_state_with(ada_contact(), sends_to_ada());
  ASSERT_TRUE(windows_->open_drop_window("contact:u-ada", "Ada Lovelace", true));
  PageWindow& drop = *windows_->drop_window("contact:u-ada");
  const QRect screen = drop.screen()->availableGeometry();
  // Where a person may have left it, before its page asks for its size.
  drop.move(drop.x(), screen.bottom() - 400);
  ASSERT_TRUE(loaded(drop));
  ASSERT_TRUE(wait_until([&] { return drop.height() == 360 + 2 * 78; })) << drop.height();
  EXPECT_TRUE(screen.contains(drop.frameGeometry()))
      << drop.frameGeometry().y() << "+" << drop.frameGeometry().height();
  EXPECT_EQ(drop.frameGeometry().bottom(), screen.bottom());

  ASSERT_TRUE(wait_until([&] { return page_text(drop.guarded_page()).contains("Failed"); }));
  const QRectF link = page_box(drop, ".drop-actions .link-btn");
  const QRectF buttons = page_box(drop, ".drop-buttons");
  EXPECT_GT(link.height(), 0);
  EXPECT_LE(link.bottom(), drop.height());
  EXPECT_LE(buttons.bottom(), link.top());
  auto scrolls = run_script(drop.guarded_page(), R"(
    (() => { const c = document.querySelector('.drop-cards'); return c.scrollHeight > c.clientHeight; })())");
  ASSERT_TRUE(scrolls);
  EXPECT_TRUE(scrolls->toBool());
  // The long name keeps its extension in view.
  auto ext = run_script(drop.guarded_page(),
                        "document.querySelector('.transfer-card .file-ext').textContent");
  ASSERT_TRUE(ext);
  EXPECT_EQ(ext->toString(), ".pdf");
  screenshot(drop, "drop-grown");

  // A window that shrinks stays where it is.
  const QPoint placed = drop.pos();
  serve_state_with(ada_contact(), nlohmann::json::array());
  ASSERT_TRUE(wait_until([&] { return drop.height() == 360; })) << drop.height();
  EXPECT_EQ(drop.pos(), placed);
}

// Windows opened in one go each show their page: pages loading at once in a new web engine could
// all stall before their scripts ran.
TEST_F(WindowsTest, WindowsOpenedAtOnceEachShowTheirPage) {
  ASSERT_TRUE(windows_->open_drop_window("contact:a", "Ann", true));
  ASSERT_TRUE(windows_->open_drop_window("contact:b", "Bob", false));
  ASSERT_TRUE(windows_->show_settings_window());
  for (PageWindow* w : windows_->all()) EXPECT_TRUE(loaded(*w)) << w->objectName().toStdString();
}

// Files dragged onto a window come to its page as "shell://drag-drop" with their local paths and
// the pointer in physical pixels; drags without local files stay the web view's own. The events
// go to the widget under the pointer, as the windowing system delivers them.
TEST_F(WindowsTest, DroppedFilesReachThePageWithPathsInPhysicalPixels) {
  ASSERT_TRUE(windows_->open_drop_window("device:gone", "Gone", true));
  PageWindow& drop = *windows_->drop_window("device:gone");
  ASSERT_TRUE(loaded(drop));
  const QPoint at(120, 90);
  QWidget* under = drop.childAt(at) ? drop.childAt(at) : &drop;
  const QPoint local = under->mapFrom(&drop, at);

  QSignalSpy events(&drop.bridge(), &PageBridge::event);
  auto drags = [&] {
    std::vector<nlohmann::json> out;
    for (const auto& e : events)
      if (e.at(0).toString() == "shell://drag-drop") out.push_back(nlohmann::json::parse(e.at(1).toString().toStdString()));
    return out;
  };

  QMimeData text_only;
  text_only.setText("just words");
  QDragEnterEvent text_enter(local, Qt::CopyAction, &text_only, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(under, &text_enter);
  EXPECT_TRUE(drags().empty());

  QMimeData files;
  files.setUrls({QUrl::fromLocalFile("/tmp/a b/photo.png"), QUrl("https://example.org/page"),
                 QUrl::fromLocalFile("/tmp/folder")});
  QDragEnterEvent enter(local, Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(under, &enter);
  EXPECT_TRUE(enter.isAccepted());
  QDragMoveEvent move(local, Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(under, &move);
  QDropEvent dropped(QPointF(local), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(under, &dropped);
  EXPECT_TRUE(dropped.isAccepted());

  const double ratio = drop.devicePixelRatioF();
  if (qEnvironmentVariableIsSet("QT_SCALE_FACTOR")) {
    EXPECT_EQ(ratio, qEnvironmentVariable("QT_SCALE_FACTOR").toDouble());
  }
  const nlohmann::json paths = {"/tmp/a b/photo.png", "/tmp/folder"};
  auto seen = drags();
  ASSERT_EQ(seen.size(), 3u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i]["type"], (std::array{"enter", "over", "drop"})[i]);
    EXPECT_EQ(seen[i]["x"], at.x() * ratio);
    EXPECT_EQ(seen[i]["y"], at.y() * ratio);
    EXPECT_EQ(seen[i]["paths"], paths);
  }
  // The page took the drop: with nobody to send to, it says so.
  EXPECT_TRUE(wait_until([&] { return page_text(drop.guarded_page()).contains("hasn't opened Tarvo on any device yet"); }))
      << page_text(drop.guarded_page()).toStdString();
}

// Without a compositor a transparent margin shows black, so the popover is drawn opaque; it follows
// a compositor that comes or goes while the program runs. The nub faces the tray icon, at its
// place along the edge, also where the popover is pushed back from the screen's edge.
TEST_F(WindowsTest, PopoverLookFollowsTheCompositorAndFacesTheTray) {
  PageWindow& popover = *windows_->popover();
  ASSERT_TRUE(loaded(popover));
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  // A tray in a bottom panel, its icon 12 px from the screen's right edge.
  windows_->set_tray_rect(QRect(screen.right() - 22, screen.bottom() - 23, 22, 22));
  windows_->toggle_popover();
  ASSERT_TRUE(popover.isVisible());
  EXPECT_EQ(popover.geometry().bottom(), screen.bottom() - 24);
  EXPECT_EQ(popover.geometry().right(), screen.right());
  EXPECT_TRUE(wait_until([&] { return applied_look(popover) == "none 0 bottom"; })) << applied_look(popover).toStdString();
  auto opaque = run_script(popover.guarded_page(), R"(
    getComputedStyle(document.body).backgroundColor + ' ' +
    getComputedStyle(document.querySelector('.popover-nub')).display)");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->toString(), "rgb(255, 255, 255) none");
  EXPECT_EQ(page_box(popover, ".popover-panel"), QRectF(0, 0, 300, 500));
  screenshot(popover, "popover-opaque");

  {
    FakeCompositor compositor;
    windows_->toggle_popover();
    windows_->toggle_popover();
    ASSERT_TRUE(popover.isVisible());
    EXPECT_TRUE(wait_until([&] { return applied_look(popover) == "none 1 bottom"; })) << applied_look(popover).toStdString();
    const QRectF panel = page_box(popover, ".popover-panel");
    const QRectF nub = page_box(popover, ".popover-nub");
    // Below the panel, pointing down at the icon, as near its centre (288) as the panel's corner
    // allows.
    EXPECT_GT(nub.center().y(), panel.bottom() - 2);
    EXPECT_NEAR(nub.center().x(), 300 - 29, 1);
    screenshot(popover, "popover-see-through", QColor(0x4a, 0x6f, 0x8c));
    // Its shadow fades out within the margin: none of it is cut off at the window's edges, but
    // where the nub's tip points at the icon.
    const QImage shown = popover.grab().toImage();
    int strongest = 0;
    for (int x = 0; x < shown.width(); ++x) {
      strongest = std::max(strongest, qAlpha(shown.pixel(x, 0)));
      if (std::abs(x - nub.center().x()) > 12)
        strongest = std::max(strongest, qAlpha(shown.pixel(x, shown.height() - 1)));
    }
    for (int y = 0; y < shown.height(); ++y)
      strongest = std::max(
          {strongest, qAlpha(shown.pixel(0, y)), qAlpha(shown.pixel(shown.width() - 1, y))});
    EXPECT_LE(strongest, 8);
    // Nothing of the opaque panel it was before stays behind the margin, now transparent.
    EXPECT_LT(qAlpha(popover.grab().toImage().pixel(2, 250)), 128);
  }

  windows_->toggle_popover();
  windows_->toggle_popover();
  EXPECT_TRUE(wait_until([&] { return applied_look(popover) == "none 0 bottom"; })) << applied_look(popover).toStdString();
}

// The window manager is told each title once, without the program's name appended; where one
// frames the settings window, its page draws no title bar of its own. File pickers start in the
// user's home, then where the last one ended.
TEST_F(WindowsTest, TitlesReadOnceAndPickersStartAtHome) {
  ASSERT_TRUE(windows_->show_settings_window());
  PageWindow& settings = *windows_->settings();
  ASSERT_TRUE(windows_->open_drop_window("contact:u-ada", "Ada Lovelace", true));
  PageWindow& drop = *windows_->drop_window("contact:u-ada");
  EXPECT_EQ(x11_title(settings), "Tarvo Settings");
  EXPECT_EQ(x11_title(drop), "Ada Lovelace");
  EXPECT_EQ(x11_title(*windows_->popover()), "Tarvo");
  // Title bars and task lists show the program's icon, not an empty one.
  EXPECT_GT(x11_property(settings, "_NET_WM_ICON", XCB_ATOM_CARDINAL).size(), 4u * (2 + 16 * 16));

  // Without a window manager nobody else draws a title bar: the page draws its own. With one, the
  // page leaves it to the manager's.
  ASSERT_TRUE(loaded(settings));
  auto bar_shown = [&] {
    auto v = run_script(settings.guarded_page(), "getComputedStyle(document.querySelector('.title-bar')).display");
    return v && v->toString() != "none";
  };
  EXPECT_TRUE(wait_until([&] { return applied_look(settings).startsWith("none "); }));
  EXPECT_TRUE(bar_shown());
  screenshot(settings, "settings-unframed");
  {
    FakeWindowManager manager;
    ASSERT_TRUE(windows_->show_settings_window());
    EXPECT_TRUE(wait_until([&] { return applied_look(settings).startsWith("system "); }));
    EXPECT_FALSE(bar_shown());
    screenshot(settings, "settings-framed");
  }

  ASSERT_TRUE(loaded(drop));
  const QByteArray saved_home = qgetenv("HOME");
  const fs::path home = dir_ / "home";
  fs::create_directories(home / "Pictures");
  std::ofstream(home / "Pictures" / "a.png") << "png";
  qputenv("HOME", QByteArray::fromStdString(home.string()));
  auto open_picker = [&](int id) -> QFileDialog* {
    drop.bridge().call(id, "pick_files", R"({"multiple":true,"title":"Choose files to send to Ada Lovelace"})");
    QFileDialog* dialog = nullptr;
    wait_until([&] { return (dialog = drop.findChild<QFileDialog*>()) != nullptr && dialog->isVisible(); });
    return dialog;
  };
  QSignalSpy replies(&drop.bridge(), &PageBridge::reply);
  QFileDialog* first = open_picker(-100);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(fs::path(first->directory().absolutePath().toStdString()), home);
  EXPECT_EQ(x11_title(*first), "Choose files to send to Ada Lovelace");
  first->setDirectory(QString::fromStdString((home / "Pictures").string()));
  first->selectFile(QString::fromStdString((home / "Pictures" / "a.png").string()));
  // The dialog's own Open button.
  QMetaObject::invokeMethod(first, "accept");
  ASSERT_TRUE(wait_until([&] {
    for (const auto& r : replies)
      if (r.at(0).toInt() == -100) return true;
    return false;
  }));
  ASSERT_TRUE(wait_until([&] { return drop.findChild<QFileDialog*>() == nullptr; }));

  QFileDialog* second = open_picker(-101);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(fs::path(second->directory().absolutePath().toStdString()), home / "Pictures");
  second->reject();
  qputenv("HOME", saved_home);
}

}  // namespace
}  // namespace tarvo::shell

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  tarvo::shell::register_asset_scheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  tarvo::shell::set_application_identity();
  QApplication::setQuitOnLastWindowClosed(false);
  return RUN_ALL_TESTS();
}
