// Files as the program holds them: through handles the platform looks up.
#pragma once

#include <cstdint>

namespace quarn::platform {

using FileHandle = std::uint32_t;
constexpr FileHandle NO_FILE = 0;

}  // namespace quarn::platform
