#include "daemonpidrecord.h"

#include "platform/privatefile.h"
#include "platform/processcontrol.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

void setDetail(QString* detail, const QString& text)
{
    if (detail) {
        *detail = text;
    }
}

// The path a program's file resolves to, links followed; the path itself when it no longer
// exists.
QString resolvedProgram(const QString& program)
{
    const QString canonical = QFileInfo(program).canonicalFilePath();
    return canonical.isEmpty() ? program : canonical;
}

} // namespace

DaemonPidRecord::DaemonPidRecord(const QString& path)
    : m_path(path)
{ }

bool DaemonPidRecord::write(
    qint64 pid, const QString& program, const QStringList& arguments, QString* errorText)
{
    const QJsonObject record { { QStringLiteral("pid"), pid }, { QStringLiteral("program"), program },
        { QStringLiteral("arguments"), QJsonArray::fromStringList(arguments) } };
    return PrivateFile::write(m_path, QJsonDocument(record).toJson(QJsonDocument::Compact), errorText);
}

void DaemonPidRecord::remove()
{
    QFile::remove(m_path);
}

bool DaemonPidRecord::runs(qint64 pid, const QString& program, const QStringList& arguments)
{
    if (ProcessControl::isProtected(pid) || !ProcessControl::isRunning(pid)
        || !ProcessControl::belongsToCurrentUser(pid)) {
        return false;
    }
    const QString executable = ProcessControl::executablePath(pid);
    return !executable.isEmpty() && executable == resolvedProgram(program)
        && ProcessControl::commandLine(pid) == QStringList(program) + arguments;
}

DaemonPidRecord::Cleanup DaemonPidRecord::endLeftoverDaemon(int terminateTimeoutMs, QString* detail) const
{
    QFile file(m_path);
    if (!file.exists()) {
        return Cleanup::NoRecord;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        setDetail(detail,
            QStringLiteral("The daemon record %1 cannot be read: %2").arg(m_path, file.errorString()));
        return Cleanup::Unreadable;
    }
    const QJsonObject record = QJsonDocument::fromJson(file.read(64 * 1024)).object();
    file.close();
    const qint64 pid = record.value(QStringLiteral("pid")).toInteger();
    const QString program = record.value(QStringLiteral("program")).toString();
    const QJsonArray argumentList = record.value(QStringLiteral("arguments")).toArray();
    if (pid <= 0 || program.isEmpty()) {
        setDetail(detail,
            QStringLiteral("The daemon record %1 is damaged; no process is ended for it.").arg(m_path));
        return Cleanup::Unreadable;
    }
    QStringList arguments;
    for (const QJsonValue& argument : argumentList) {
        arguments << argument.toString();
    }

    if (!ProcessControl::isRunning(pid)) {
        QFile::remove(m_path);
        setDetail(detail, QStringLiteral("The daemon recorded as process %1 no longer runs.").arg(pid));
        return Cleanup::Gone;
    }
    if (!runs(pid, program, arguments)) {
        QFile::remove(m_path);
        setDetail(detail,
            QStringLiteral("Process %1 is no longer the recorded daemon %2 of this node; it is left alone.")
                .arg(pid)
                .arg(program));
        return Cleanup::NotOurs;
    }
    QString reason;
    if (!ProcessControl::terminate(pid, terminateTimeoutMs, &reason)) {
        setDetail(detail,
            QStringLiteral("The daemon %1 left running by an earlier run (process %2) could not be ended: %3")
                .arg(program)
                .arg(pid)
                .arg(reason));
        return Cleanup::Failed;
    }
    QFile::remove(m_path);
    setDetail(detail,
        QStringLiteral("The daemon %1 left running by an earlier run (process %2) was ended.")
            .arg(program)
            .arg(pid));
    return Cleanup::Ended;
}
