#include "loglinecounter.h"

LogLineCounter::LogLineCounter(const QStringList& texts)
    : m_texts(texts)
    , m_counts(size_t(texts.size()), 0)
{
    s_active = this;
    m_previous = qInstallMessageHandler(&LogLineCounter::handle);
}

LogLineCounter::~LogLineCounter()
{
    qInstallMessageHandler(m_previous);
    s_active = nullptr;
}

int LogLineCounter::count(const QString& text) const
{
    const QMutexLocker locker(&m_countsMutex);
    const qsizetype index = m_texts.indexOf(text);
    return index < 0 ? 0 : m_counts.at(size_t(index));
}

void LogLineCounter::handle(QtMsgType type, const QMessageLogContext& context, const QString& line)
{
    LogLineCounter* counter = s_active;
    if (!counter) {
        return;
    }
    {
        const QMutexLocker locker(&counter->m_countsMutex);
        for (qsizetype index = 0; index < counter->m_texts.size(); ++index) {
            if (line.contains(counter->m_texts.at(index))) {
                ++counter->m_counts[size_t(index)];
            }
        }
    }
    if (counter->m_previous) {
        counter->m_previous(type, context, line);
    }
}
