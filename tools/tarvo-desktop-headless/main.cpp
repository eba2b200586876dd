// tarvo-desktop-headless: the desktop program without a window. The engine, its background tasks
// and the 28 commands run as in the desktop program; calls come in as JSON lines on standard
// input, and answers, events and the calls on the shell go out as JSON lines on standard output.

#include "line_app_handle.hpp"
#include "tarvo/base/async/runtime.hpp"
#include "tarvo/base/log.hpp"
#include "tarvo/desktop/commands/dispatch.hpp"
#include "tarvo/desktop/engine/platform_dirs.hpp"
#include "tarvo/desktop/engine/snapshot.hpp"
#include "tarvo/desktop/engine/update_check.hpp"
#include "tarvo/desktop/lib/background_tasks.hpp"
#include "tarvo/desktop/lib/close_on_exec.hpp"
#include "tarvo/desktop/lib/program_end.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace tarvo;
using namespace tarvo::desktop;
using base::json::OrderedJson;

namespace {

constexpr const char* kUsage =
    "usage: tarvo-desktop-headless --data DIR [--downloads DIR] [--api-base URL]\n"
    "                              [--update-base URL --update-key KEY]\n";

constexpr const char* kHelp =
    "\n"
    "The desktop program without a tray or window, for tests and scripts. It runs the program's\n"
    "set-up and background tasks (node start, event pump, update and refresh loops).\n"
    "\n"
    "  --data DIR         the application data folder\n"
    "  --downloads DIR    the downloads folder (default: the XDG download folder)\n"
    "  --api-base URL     the directory service, as TARVO_API_BASE gives it\n"
    "  --update-base URL  the update host (release manifest at /downloads/update.json)\n"
    "  --update-key KEY   the minisign public key releases are verified with\n"
    "\n"
    "Standard input: one JSON object a line, {\"id\": N, \"name\": COMMAND, \"args\": {...}}.\n"
    "Standard output: one JSON object a line, in the order things happen:\n"
    "  {\"reply\": N, \"ok\": true, \"json\": RESULT} or {\"reply\": N, \"ok\": false, \"json\": "
    "\"error\"}\n"
    "  {\"event\": NAME, \"payload\": PAYLOAD} for every event sent to the windows\n"
    "  {\"shell\": METHOD, ...} for every other call on the shell, its arguments as keys\n"
    "It exits 0 when standard input ends (after answering every call) or on quit_app, and\n"
    "128 + the signal on SIGTERM, SIGINT or SIGHUP, each time once a settings save under way\n"
    "has finished. Log lines go to standard error.\n";

struct Options {
  fs::path data;
  std::optional<fs::path> downloads;
  std::optional<std::string> api_base;
  std::optional<std::string> update_base;
  std::optional<std::string> update_key;
};

// Every option takes a value, so arguments are read in pairs. An option with no value after it, an
// unknown option or a missing --data yields nullopt, which main answers with the usage and status
// 2. A repeated option keeps its last value.
std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    std::string value = argv[++i];
    if (arg == "--data") o.data = value;
    else if (arg == "--downloads") o.downloads = value;
    else if (arg == "--api-base") o.api_base = value;
    else if (arg == "--update-base") o.update_base = value;
    else if (arg == "--update-key") o.update_key = value;
    else return std::nullopt;
  }
  // The update host and its key only work together, so giving just one of them is rejected.
  if (o.data.empty() || o.update_base.has_value() != o.update_key.has_value()) return std::nullopt;
  return o;
}

// Starts `exe` anew in this process, with the same arguments and standard streams; the data-folder
// lock and every other descriptor close with the old image, so the new one can take it.
[[noreturn]] void restart_program(const fs::path& exe, char** argv) {
  // execv replaces the process image, and any output still sitting in a buffer would be lost with
  // it.
  std::fflush(nullptr);
  desktop::close_all_on_exec();
  ::execv(exe.c_str(), argv);
  std::fprintf(stderr, "tarvo-desktop-headless: restarting %s failed\n", exe.c_str());
  std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything can install an update over it.
  const auto exe = update::running_executable();
  // --help is looked for anywhere before parsing, so it works even among arguments that would not
  // parse, and it prints to standard output with status 0.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
      std::printf("%s%s", kUsage, kHelp);
      return 0;
    }
  }
  auto options = parse_options(argc, argv);
  if (!options) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  base::init_logging(base::kDefaultLogFilter, base::LogOutput::standard_error);
  if (options->api_base) ::setenv("TARVO_API_BASE", options->api_base->c_str(), 1);

  // The node's own number of workers, with which its transfers were measured best.
  base::Runtime runtime;
  // Lets on_exit tell a call made from the command loop below apart from one made on a runtime
  // thread.
  const auto main_thread = std::this_thread::get_id();
  std::optional<int> exit_status;
  // The final step flushes every stream and ends with _Exit, so the destructors of the engine and
  // the runtime never run.
  ProgramEnd end_program([](int status) {
    std::fflush(nullptr);
    std::_Exit(status);
  });
  auto on_exit = [&](int status) {
    // From the command loop the exit waits for the call's answer; from elsewhere it is at once.
    if (std::this_thread::get_id() == main_thread) {
      // The loop condition checks exit_status, so no further line is read, and end_program runs
      // once the loop is left.
      exit_status = status;
      return;
    }
    end_program(status);
  };
  // exe and argv are captured by value. finish_saves runs before the image is replaced so that a
  // settings save under way can complete.
  auto on_restart = [&end_program, exe, argv] {
    end_program.finish_saves();
    restart_program(exe, argv);
  };
  // Both folders are made absolute here, so a later change of working directory cannot move them.
  // Without --downloads the platform's default folder is used.
  auto app = std::make_shared<LineAppHandle>(fs::absolute(options->data),
                                             options->downloads ? fs::absolute(*options->downloads)
                                                                : default_downloads_dir(),
                                             stdout, on_exit, on_restart);

  // On failure the whole error chain goes to standard error, and the program exits 1 before any
  // input line is read.
  auto made = Engine::create(app, runtime.executor());
  if (!made) {
    std::fprintf(stderr, "tarvo-desktop-headless: %s\n", made.error().chain().c_str());
    return 1;
  }
  auto engine = made->engine;
  end_program.attach(engine);
  end_program.end_on_signals(runtime.executor());
  // parse_options accepts --update-base only together with --update-key, so the key is set here as
  // well.
  if (options->update_base) {
    auto config = engine->updates.config();
    config.base_url = *options->update_base;
    config.public_key = *options->update_key;
    engine->updates.configure(std::move(config));
  }

  CommandState commands(runtime.executor());
  commands.manage(engine);
  base::TaskSet<void> background(runtime.executor(), "tarvo_desktop_lib");
  start_background_tasks(engine, std::move(made->events), background);

  std::string line;
  while (!exit_status && std::getline(std::cin, line)) {
    // Lines made only of spaces, tabs or carriage returns are skipped without a warning.
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    // Parsing without exceptions turns bad JSON into a discarded value, which the check below
    // rejects like any other line that is not a call.
    auto request = OrderedJson::parse(line, nullptr, /*allow_exceptions=*/false);
    if (request.is_discarded() || !request.is_object() || !request.contains("id") ||
        !request["id"].is_number() || !request.contains("name") || !request["name"].is_string()) {
      base::logger("tarvo_desktop_headless")->warn("ignoring a line that is not a call: {}", line);
      continue;
    }
    // The id is kept as its JSON value, so an integer or a fractional number comes back in "reply"
    // exactly as it was sent.
    const auto id = request["id"];
    const auto name = request["name"].get<std::string>();
    CommandReply reply([app, id](bool ok, std::string json) {
      OrderedJson out;
      out["reply"] = id;
      out["ok"] = ok;
      out["json"] = OrderedJson::parse(json, nullptr, false);
      app->write_line(out);
    });
    // Arguments pass from the ordered JSON type to the Json type the commands take by being dumped
    // and reparsed. A call without args passes a default-constructed Json.
    auto args = request.contains("args") ? base::json::Json::parse(request["args"].dump()) : base::json::Json();
    if (!dispatch_command(commands, CommandCall{name, std::move(args), reply}))
      reply.reject(fmt::format("Command {} not found", name));
  }

  // A quit from the command loop ends the program here, before the join below.
  if (exit_status) end_program(*exit_status);
  // Standard input ended: every call still running answers first.
  runtime.block_on(commands.tasks.join_all());
  end_program(0);
}
