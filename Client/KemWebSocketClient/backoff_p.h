// The delay before an attempt to reconnect. A pure function of the options, the attempt and a
// random number, so that its tests choose the random part.
#pragma once

#include <KemWebSocketClient/client_options.h>

namespace KemWebSocket::ClientDetail {

// The delay before attempt \a attempt (1 for the first after a drop), in milliseconds:
// initialDelayMs * factor^(attempt - 1), at most maxDelayMs, spread by jitter * \a unit
// (\a unit in [-1, 1]), never below 0 nor above maxDelayMs.
int reconnectDelayMs(const ClientOptions& options, int attempt, double unit);

} // namespace KemWebSocket::ClientDetail
