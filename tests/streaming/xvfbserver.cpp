/*
 * Starts Xvfb as a child process, learns from its standard output which display it chose, and
 * turns that number into a display name such as ":99". The name is set only by a successful
 * start().
 */
#include "xvfbserver.h"

#include <QDeadlineTimer>
#include <QStandardPaths>

XvfbServer::~XvfbServer()
{
    kill();
}

bool XvfbServer::isInstalled()
{
    return !QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty();
}

bool XvfbServer::start(const QSize& screenSize, QString* error)
{
    // -displayfd 1: the server chooses a free display and writes its number on standard output.
    m_process.start(QStringLiteral("Xvfb"),
        { QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"), QStringLiteral("0"),
            QStringLiteral("%1x%2x24").arg(screenSize.width()).arg(screenSize.height()),
            QStringLiteral("-nolisten"), QStringLiteral("tcp") });
    QByteArray output;
    const QDeadlineTimer deadline(15000);
    while (!deadline.hasExpired() && !output.contains('\n')) {
        // Waits at least 1 ms, since a negative timeout would mean waiting forever. The number may
        // arrive in pieces, so reading goes on until the newline.
        if (!m_process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())))) {
            break;
        }
        output += m_process.readAllStandardOutput();
    }
    bool ok = false;
    // Empty output fails the conversion too, so a timeout and an early exit end up in the same
    // error branch.
    const int display = output.trimmed().toInt(&ok);
    if (!ok) {
        if (error) {
            *error = QStringLiteral("Xvfb did not start: %1")
                         .arg(QString::fromLocal8Bit(m_process.readAllStandardError()));
        }
        kill();
        return false;
    }
    m_displayName = QStringLiteral(":%1").arg(display);
    return true;
}

void XvfbServer::kill()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}
