// The day's study status as the page reports it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"

namespace tvk {

struct Goal {
  std::string kind;  // "solve" or "understand" for a valid status
  uint32_t done = 0;
  uint32_t target = 0;

  bool operator==(const Goal&) const = default;
};

// Field names are the page's JSON keys. A default-constructed Status is the
// empty status.
struct Status {
  std::string day;  // YYYY-MM-DD
  uint64_t updatedAt = 0;
  uint32_t answers = 0;
  uint32_t minutes = 0;
  std::vector<Goal> goals;
  std::optional<uint32_t> goalDone;
  std::optional<uint32_t> goalTarget;
  std::optional<std::string> plan;

  bool operator==(const Status&) const = default;
};

// The page's JSON forms (object or positional array); unknown keys refused.
const JsonRecord<Goal>& json_record_of(const Goal*);
const JsonRecord<Status>& json_record_of(const Status*);

}  // namespace tvk
