/*
 * Turns a transfer report into a JSON object with one key per field, each key named as the field
 * is.
 */
#include "tarvo/core/directory/transfer_report.hpp"

namespace tarvo::core {

base::json::OrderedJson transfer_report_to_json(const TransferReport& r) {
  base::json::OrderedJson j;
  j["transfer_id"] = r.transfer_id;
  j["direction"] = r.direction;
  j["peer_device"] = r.peer_device;
  j["bytes"] = r.bytes;
  j["relayed_bytes"] = r.relayed_bytes;
  j["files"] = r.files;
  j["status"] = r.status;
  j["started_at"] = r.started_at;
  j["finished_at"] = r.finished_at;
  j["root_name"] = r.root_name;
  return j;
}

}  // namespace tarvo::core
