// Refused reconfigurations are counted with their complaint, so that the
// control plug-in can tell whoever asked (config_refusals in quib/core.h).
#pragma once

#include <string>

namespace quib {

void note_config_refusal(const std::string &complaint);

}  // namespace quib
