// Whether the test runs under valgrind, which preloads its own malloc into the program and runs
// its threads one at a time, many times slower.
#pragma once

#include <cstdlib>
#include <cstring>

namespace KemWebSocketTest {

inline bool underValgrind()
{
    const char* preload = std::getenv("LD_PRELOAD");
    return preload != nullptr && std::strstr(preload, "vgpreload") != nullptr;
}

} // namespace KemWebSocketTest
