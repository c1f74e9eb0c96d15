/*
 * Turns the store's health figures into a reply map or INFO lines by walking one shared field
 * table, so a field added there appears without a change here. The field's kind decides which
 * accessor is called.
 */
#include "server/commands/health.h"

#include <cstdint>
#include <cstdio>
#include <vector>

#include "server/commands/info_text.h"

namespace lumarith::server {

void HealthReply(Reply& r, const lumarith::HealthStats& health) {
  std::vector<MapEntry> entries;
  for (const lumarith::HealthField& field : lumarith::kHealthFields) {
    if (field.kind == lumarith::HealthField::Kind::kRatio) {
      entries.push_back({field.name, field.RatioOf(health)});
    } else {
      entries.push_back({field.name, field.CountOf(health)});
    }
  }
  WriteMap(r, entries);
}

void AppendHealthInfo(std::string* text, const lumarith::HealthStats& health) {
  for (const lumarith::HealthField& field : lumarith::kHealthFields) {
    // INFO shows only a subset; the map has every field.
    if (!field.in_info) continue;
    if (field.kind == lumarith::HealthField::Kind::kRatio) {
      char ratio[32];
      // Fixed four decimals: 0.5 becomes 0.5000.
      std::snprintf(ratio, sizeof ratio, "%.4f", field.RatioOf(health));
      InfoLine(text, field.name, ratio);
    } else {
      InfoLine(text, field.name, field.CountOf(health));
    }
  }
}

}  // namespace lumarith::server
