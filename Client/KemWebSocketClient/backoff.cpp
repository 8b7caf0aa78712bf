#include "backoff_p.h"

#include <algorithm>
#include <cmath>

namespace KemWebSocket::ClientDetail {

int reconnectDelayMs(const ClientOptions& options, int attempt, double unit)
{
    const double ceiling = std::max(0, options.maxDelayMs);
    // Multiplied step by step, so that a large attempt saturates instead of overflowing.
    double base = std::max(0, options.initialDelayMs);
    for (int step = 1; step < attempt && base < ceiling; ++step) {
        base *= std::max(1.0, options.factor);
    }
    base = std::min(base, ceiling);
    const double spread = std::clamp(options.jitter, 0.0, 1.0) * std::clamp(unit, -1.0, 1.0);
    return static_cast<int>(std::lround(std::clamp(base * (1.0 + spread), 0.0, ceiling)));
}

} // namespace KemWebSocket::ClientDetail
