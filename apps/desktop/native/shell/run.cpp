#include "run.hpp"

#include "app_config.hpp"
#include "assets/asset_scheme.hpp"
#include "bridge/command_route.hpp"
#include "platform/opener.hpp"
#include "platform/tray_icons.hpp"
#include "qt_app_handle.hpp"
#include "qt_text.hpp"
#include "shell_log.hpp"
#include "single_instance.hpp"
#include "tarvo/base/async/runtime.hpp"
#include "tarvo/base/log.hpp"
#include "tarvo/desktop/commands/dispatch.hpp"
#include "tarvo/desktop/engine/logging.hpp"
#include "tarvo/desktop/engine/platform_dirs.hpp"
#include "tarvo/desktop/engine/update_check.hpp"
#include "tarvo/desktop/lib/close_on_exec.hpp"
#include "tarvo/desktop/lib/program_end.hpp"
#include "tarvo/desktop/lib/setup.hpp"
#include "tray/tray.hpp"
#include "web_profile.hpp"
#include "windows/page_window.hpp"
#include "windows/windows.hpp"

#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <QProcess>

#include <spdlog/spdlog.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

namespace tarvo::shell {

namespace {

bool has_display() {
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
  };
  return set("DISPLAY") || set("WAYLAND_DISPLAY") || set("QT_QPA_PLATFORM");
}

// Starts the program anew once this process has gone, so that the new one finds the data folder
// and the instance socket free. A process that has ended but waits for its parent to collect it
// counts as gone once its last thread has ended too: its main thread shows as a zombie while the
// other threads are still ending, and those still hold the descriptors, the data-folder lock
// among them. The executable's path is the one taken at start: an installed update has been
// renamed over it since.
void start_after_exit() {
  desktop::close_all_on_exec();
  const QString script = QStringLiteral(
      "while kill -0 \"$1\" 2>/dev/null && [ \"$(sed -n -e 's/^State:[[:space:]]*\\(.\\).*/\\1/p'"
      " -e 's/^Threads:[[:space:]]*\\([0-9]*\\).*/\\1/p' /proc/$1/status 2>/dev/null | tr '\\n' ' ')\" != 'Z 1 ' ];"
      " do sleep 0.1; done; exec \"$0\"");
  QProcess::startDetached(QStringLiteral("/bin/sh"),
                          {QStringLiteral("-c"), script, QString::fromStdString(update::running_executable().string()),
                           QString::number(QCoreApplication::applicationPid())});
}

}  // namespace

void set_application_identity() {
  QApplication::setApplicationName(qs(kPackageName));
  // No display name: Qt appends it to every window title that does not end with it, and each
  // window's title already says what it is.
  QIcon icon;
  for (int size : {16, 24, 32, 48, 64, 128, 256}) icon.addPixmap(QPixmap::fromImage(app_icon_image(size)));
  QApplication::setWindowIcon(icon);
}

void end_process(int status) {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::fflush(nullptr);
  std::_Exit(status);
}

void run(int argc, char** argv, const RunOptions& options) {
  // Before anything can install an update over it.
  (void)update::running_executable();
  desktop::init_desktop_logging();
  if (!has_display()) {
    std::cerr << "tarvo-desktop: no display to show windows on (DISPLAY and WAYLAND_DISPLAY are unset)\n";
    end_process(1);
  }

  // Before the application object, as the web engine requires.
  register_asset_scheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  // Lives until the process ends; its threads are never joined.
  auto* app = new QApplication(argc, argv);
  set_application_identity();
  QApplication::setQuitOnLastWindowClosed(false);

  const auto data_dir = desktop::default_app_data_dir();
  auto* instance = new SingleInstance(instance_socket_name(data_dir));
  auto claim = instance->claim(QApplication::arguments());
  if (!claim) {
    std::cerr << "tarvo-desktop: " << claim.error().message() << "\n";
    end_process(1);
  }
  if (*claim == SingleInstance::Outcome::handed_over) {
    shell_log()->info("Tarvo is already running; its popover comes forward");
    end_process(0);
  }

  // The node's own number of workers, with which its transfers were measured best.
  auto* runtime = new base::Runtime();
  // Calls reach the commands from the first page on; before the engine is handed over they are
  // answered with the commands' own text for it.
  auto* commands = new desktop::CommandState(runtime->executor());
  route_commands_to(*commands);
  auto* profile = make_web_profile(app);
  auto* windows = new Windows(profile, [](const QUrl& url) {
    auto opened = open_with_system(url.toString().toStdString());
    if (!opened) shell_log()->warn("opening {}: {:#}", url.toString().toStdString(), opened.error());
  });
  windows->create_popover();

  // Every end once the engine exists lets a settings save under way finish.
  auto* end_program = new desktop::ProgramEnd([](int status) { end_process(status); });
  auto handle = std::make_shared<QtAppHandle>(
      app, *windows, data_dir, desktop::default_downloads_dir(),
      [end_program](int status) { (*end_program)(status); },
      [instance, end_program] {
        end_program->finish_saves();
        instance->release();
        start_after_exit();
        end_process(0);
      });

  Tray* tray = nullptr;
  auto started = desktop::setup(handle, runtime->executor(),
                                [&](const std::shared_ptr<desktop::Engine>& engine) {
                                  end_program->attach(engine);
                                  tray = new Tray(*windows, [end_program] { (*end_program)(0); });
                                  handle->attach_tray(tray);
                                  return base::Result<void>{};
                                });
  if (!started) {
    shell_log()->error("set-up failed: {:#}", started.error());
    std::cerr << "tarvo-desktop: set-up failed: " << started.error().message() << "\n";
    end_process(1);
  }
  if (options.update_base && options.update_key) {
    auto config = started->engine->updates.config();
    config.base_url = *options.update_base;
    config.public_key = *options.update_key;
    started->engine->updates.configure(std::move(config));
  }
  commands->manage(started->engine);
  // Kept for the life of the process.
  new desktop::Started(std::move(*started));

  instance->on_second_instance([windows](QStringList, QString) {
    windows->show_popover();
    shell_log()->info("second start: popover {}", windows->popover()->isVisible() ? "shown" : "hidden");
  });
  end_program->end_on_signals(runtime->executor());
  shell_log()->info("Tarvo {} is running in the tray", TARVO_VERSION);
  (*end_program)(QApplication::exec());
}

}  // namespace tarvo::shell
