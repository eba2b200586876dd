# Sourced by run-local and run-second: how a desktop program starts against the local services
# of `make run`. Expects `build` (the build folder) to be set.

bin_desktop="$build/apps/desktop/native/shell/tarvo-desktop"
# Where `make run` keeps the services' database, the feed folder, the address of its directory
# service and its programs' data folders, apart from a real installation's.
state="$build/run-local"

# The directory service's port is new each run of `make run`, and a saved address wins over
# TARVO_API_BASE: one saved by an earlier run would point nowhere.
forget_saved_api_base() {
  local settings="$1/com.vantorelle.tarvo/settings.json"
  [[ -f "$settings" ]] || return 0
  node -e 'const fs = require("fs"); const f = process.argv[1]; const s = JSON.parse(fs.readFileSync(f, "utf8"));
    delete s.api_base; fs.writeFileSync(f, JSON.stringify(s, null, 2), { mode: 0o600 });' "$settings"
}

# Becomes the desktop program with its data under the folder $1 (absolute), talking to the
# directory service at $2. The data folder moves with XDG_DATA_HOME, and so would the lookup of
# the user's own handlers (the browser for "Sign in", the file manager): the user's data folder
# stays on the search path.
exec_desktop() {
  local user_data="${XDG_DATA_HOME:-$HOME/.local/share}"
  exec env XDG_DATA_HOME="$1" XDG_DATA_DIRS="$user_data:${XDG_DATA_DIRS:-/usr/local/share:/usr/share}" \
    TARVO_API_BASE="$2" "$bin_desktop"
}
