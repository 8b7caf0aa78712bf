// kem-load-client: the load client of the host benchmarks, one mode per benchmark:
//   kem-load-client echo [options]     messages in flight on N connections, every reply checked
//   kem-load-client idle [options]     N idle connections, then echo latency on one more
//   kem-load-client fanout [options]   subscribers and a publisher on one topic
// "kem-load-client MODE --help" lists a mode's options. Every mode runs on non-blocking sockets
// and epoll (client_loop.h); Qt Core serves for the options, SHA-1 and JSON.
#include "load_modes.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList arguments = QCoreApplication::arguments();
    const struct
    {
        const char* name;
        int (*run)(const QStringList&);
    } modes[] = {{"echo", runEcho}, {"idle", runIdle}, {"fanout", runFanout}};
    for (const auto& mode : modes) {
        if (arguments.value(1) == QLatin1String(mode.name)) {
            QCoreApplication::setApplicationName(QStringLiteral("kem-load-client ") +
                                                 arguments.takeAt(1));
            return mode.run(arguments);
        }
    }
    std::fprintf(stderr, "usage: kem-load-client echo|idle|fanout [options]; "
                         "kem-load-client MODE --help lists the options of MODE\n");
    return 2;
}
