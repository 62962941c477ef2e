#pragma once

#include <string_view>
#include <vector>

// `tarvonic run -c FILE -d HOME [-k KEY]`: runs instance 10 until a signal ends it.
int run_command(const std::vector<std::string_view>& args);
