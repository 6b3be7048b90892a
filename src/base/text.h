// Small text helpers shared by every layer.
#pragma once

#include <string>
#include <vector>

namespace agent {

// How lists of names appear in log lines: "[a b c]".
std::string BracketList(const std::vector<std::string>& items);

}  // namespace agent
