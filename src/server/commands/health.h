// The store's health figures as the server shows them: LUM.HEALTH's map
// and the lines of INFO's Lumarith section, both written from
// kHealthFields.

#ifndef LUMARITH_SERVER_COMMANDS_HEALTH_H_
#define LUMARITH_SERVER_COMMANDS_HEALTH_H_

#include <string>

#include "lumarith/health_stats.h"
#include "server/commands/reply.h"

namespace lumarith::server {

// LUM.HEALTH's reply: every figure of `health`, in kHealthFields' order;
// counts as integers, ratios as doubles.
void HealthReply(Reply& r, const lumarith::HealthStats& health);

// The figures of `health` that INFO's Lumarith section shows, as its lines;
// ratios to four decimals.
void AppendHealthInfo(std::string* text, const lumarith::HealthStats& health);

}  // namespace lumarith::server

#endif  // LUMARITH_SERVER_COMMANDS_HEALTH_H_
