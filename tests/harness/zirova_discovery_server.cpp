// The discovery server of the test suite as a program of its own, for labs whose nodes run in
// network namespaces: zirova-discovery-server ADDRESS PORT. It prints "listening URL" once it
// accepts requests and runs until it is ended.
#include "discoverytestserver.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    const QHostAddress address(arguments.value(1, QStringLiteral("0.0.0.0")));
    const quint16 port = arguments.value(2, QStringLiteral("8080")).toUShort();
    DiscoveryTestServer server;
    if (!server.listen(address, port)) {
        std::fprintf(stderr, "cannot listen on %s:%u\n", qPrintable(address.toString()), port);
        return 1;
    }
    std::printf("listening %s\n", qPrintable(server.url()));
    std::fflush(stdout);
    return application.exec();
}
