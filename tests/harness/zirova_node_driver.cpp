// The harness's node: see NodeDriver. Started by HarnessNode inside a network namespace, with
// a home, configuration, data and temporary folder of its own.
#include "nodedriver.h"

#include <QApplication>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <sched.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    // Writing to a peer that has just gone must not end the node.
    std::signal(SIGPIPE, SIG_IGN);
    // Each node stands for a machine of its own, so it has a host name of its own, and with it
    // the device id the node makes of the machine id and the host name.
    const QByteArray hostName = qgetenv("ZIROVA_HARNESS_HOST_NAME");
    if (!hostName.isEmpty()
        && (::unshare(CLONE_NEWUTS) != 0 || ::sethostname(hostName.constData(), size_t(hostName.size())) != 0)) {
        std::fprintf(stderr, "The node could not take the host name %s: %s\n", hostName.constData(),
            std::strerror(errno));
        return 1;
    }
    // A desktop application: live streaming reads the screens, and the windows that look into
    // the network can be opened to report what they show. It runs offscreen unless told otherwise.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication application(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("ZirovaNet"));
    QCoreApplication::setApplicationName(QStringLiteral("ZirovaNet"));

    NodeDriver driver;
    if (!driver.start()) {
        return 1;
    }
    return application.exec();
}
