// The harness's node: see NodeDriver. Started by HarnessNode inside a network namespace, with
// a home, configuration, data and temporary folder of its own.
#include "nodedriver.h"

#include <QApplication>

#include <csignal>

int main(int argc, char** argv)
{
    // Writing to a peer that has just gone must not end the node.
    std::signal(SIGPIPE, SIG_IGN);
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
