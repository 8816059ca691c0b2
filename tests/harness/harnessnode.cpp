#include "harnessnode.h"

#include "networklab.h"
#include "zirovatest.h"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QtTest/QTest>

namespace {

constexpr qsizetype DiagnosticTailBytes = 64 * 1024;

} // namespace

HarnessNode::HarnessNode(NetworkLab& lab, const QString& name)
    : m_lab(lab)
    , m_name(name)
{
    QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] { readOutput(); });
    QObject::connect(&m_process, &QProcess::readyReadStandardError, [this] {
        m_stderrTail.append(m_process.readAllStandardError());
        if (m_stderrTail.size() > DiagnosticTailBytes) {
            m_stderrTail = m_stderrTail.right(DiagnosticTailBytes);
        }
    });
}

HarnessNode::~HarnessNode()
{
    if (m_process.state() == QProcess::NotRunning) {
        return;
    }
    m_process.write("{\"cmd\":\"quit\"}\n");
    m_process.closeWriteChannel();
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(2000);
    }
}

bool HarnessNode::start(int timeoutMs)
{
    if (!m_root.isValid()) {
        m_error = QStringLiteral("no folder for the node");
        return false;
    }
    // A restarted node comes back in its own namespace, under the address peers know.
    if (m_namespace.isEmpty() && !m_lab.addHost(&m_namespace, &m_address)) {
        m_error = m_lab.error();
        return false;
    }
    QProcessEnvironment environment = ZirovaTest::isolatedEnvironment(m_root.path());
    for (const auto& [name, value] : std::as_const(m_environmentChanges)) {
        if (value.isEmpty()) {
            environment.remove(name);
        } else {
            environment.insert(name, value);
        }
    }
    m_process.setProcessEnvironment(environment);
    m_process.start(QStringLiteral("ip"),
        { QStringLiteral("netns"), QStringLiteral("exec"), m_namespace, QStringLiteral(ZIROVA_NODE_DRIVER) });
    if (!m_process.waitForStarted(5000)) {
        m_error = QStringLiteral("the driver did not start: ") + m_process.errorString();
        return false;
    }
    if (!waitForEvent(eventOfType(QStringLiteral("ready")), timeoutMs)) {
        m_error = QStringLiteral("the driver did not become ready:\n") + diagnostics();
        return false;
    }
    return true;
}

void HarnessNode::setEnvironmentVariable(const QString& name, const QString& value)
{
    m_environmentChanges.append({ name, value });
}

void HarnessNode::kill()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    m_stdoutBuffer.clear();
}

bool HarnessNode::restart(int timeoutMs)
{
    kill();
    m_events.clear();
    m_taken.clear();
    return start(timeoutMs);
}

void HarnessNode::readOutput()
{
    m_stdoutBuffer.append(m_process.readAllStandardOutput());
    qsizetype end = 0;
    while ((end = m_stdoutBuffer.indexOf('\n')) >= 0) {
        const QJsonObject event = QJsonDocument::fromJson(m_stdoutBuffer.left(end)).object();
        m_stdoutBuffer.remove(0, end + 1);
        if (!event.isEmpty()) {
            m_events.append(event);
            m_taken.append(false);
        }
    }
}

HarnessNode::EventMatch HarnessNode::eventOfType(const QString& event)
{
    return [event](const QJsonObject& candidate) {
        return candidate.value(QStringLiteral("event")).toString() == event;
    };
}

bool HarnessNode::waitForEvent(const EventMatch& match, int timeoutMs, QJsonObject* found)
{
    QDeadlineTimer deadline(timeoutMs);
    qsizetype checked = 0;
    while (true) {
        for (; checked < m_events.size(); ++checked) {
            if (!m_taken.at(checked) && match(m_events.at(checked))) {
                m_taken[checked] = true;
                if (found) {
                    *found = m_events.at(checked);
                }
                return true;
            }
        }
        if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning) {
            return false;
        }
        QTest::qWait(10);
    }
}

QJsonObject HarnessNode::command(const QString& name, QJsonObject arguments, int timeoutMs)
{
    const int id = m_nextCommandId++;
    arguments.insert(QStringLiteral("cmd"), name);
    arguments.insert(QStringLiteral("id"), id);
    m_process.write(QJsonDocument(arguments).toJson(QJsonDocument::Compact) + '\n');
    QJsonObject reply;
    const bool answered = waitForEvent(
        [id](const QJsonObject& event) {
            return event.value(QStringLiteral("event")).toString() == QLatin1String("reply")
                && event.value(QStringLiteral("id")).toInt() == id;
        },
        timeoutMs, &reply);
    if (!answered) {
        return QJsonObject { { "ok", false },
            { "error", QStringLiteral("no reply to %1 within %2 ms").arg(name).arg(timeoutMs) } };
    }
    return reply;
}

QString HarnessNode::diagnostics() const
{
    const QByteArray tail = m_stderrTail.right(8 * 1024);
    return QStringLiteral("--- %1 (%2), last diagnostics ---\n%3")
        .arg(m_name, m_address, QString::fromLocal8Bit(tail));
}
