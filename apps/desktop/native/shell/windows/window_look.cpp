/*
 * Serialises a WindowLook into the JSON text that the bridge hands to pages.
 */
#include "windows/window_look.hpp"

#include <nlohmann/json.hpp>

namespace tarvo::shell {

QString look_json(const WindowLook& look) {
  nlohmann::ordered_json j;
  // The boolean system_frame is sent as the string "system" or "none".
  j["frame"] = look.system_frame ? "system" : "none";
  j["see_through"] = look.see_through;
  j["nub"] = nub_side_name(look.nub);
  j["nub_offset"] = look.nub_offset;
  return QString::fromStdString(j.dump());
}

}  // namespace tarvo::shell
