#include "ledger/compactjsontext.h"

namespace ZirovaBlockchain {

CompactJsonText::CompactJsonText(qsizetype expectedBytes)
{
    m_text.reserve(expectedBytes);
    m_text.append('{');
}

void CompactJsonText::beginMember(QLatin1StringView key)
{
    // QJsonObject sorts its keys; a member out of that order would make a different text.
    if (m_text.size() > 1) {
        if (!(m_lastKey < key)) {
            m_written = false;
        }
        m_text.append(',');
    }
    m_lastKey = key;
    m_text.append('"').append(key.data(), key.size()).append("\":");
}

CompactJsonText& CompactJsonText::string(QLatin1StringView key, const QString& value)
{
    beginMember(key);
    // Printable ASCII is written as it is but for the two characters JSON escapes with a
    // backslash; controls, DEL and anything wider are left to QJsonDocument's writer.
    qsizetype escapes = 0;
    for (const QChar character : value) {
        const char16_t unit = character.unicode();
        if (unit < 0x20 || unit > 0x7e) {
            m_written = false;
            return *this;
        }
        escapes += (unit == u'"' || unit == u'\\') ? 1 : 0;
    }
    const qsizetype start = m_text.size();
    m_text.resize(start + value.size() + escapes + 2);
    char* out = m_text.data() + start;
    *out++ = '"';
    for (const QChar character : value) {
        const char16_t unit = character.unicode();
        if (unit == u'"' || unit == u'\\') {
            *out++ = '\\';
        }
        *out++ = char(unit);
    }
    *out = '"';
    return *this;
}

CompactJsonText& CompactJsonText::integer(QLatin1StringView key, qint64 value)
{
    beginMember(key);
    m_text.append(QByteArray::number(value));
    return *this;
}

CompactJsonText& CompactJsonText::boolean(QLatin1StringView key, bool value)
{
    beginMember(key);
    m_text.append(value ? "true" : "false");
    return *this;
}

CompactJsonText& CompactJsonText::json(QLatin1StringView key, const QByteArray& compactValue)
{
    beginMember(key);
    m_text.append(compactValue);
    return *this;
}

QByteArray CompactJsonText::finish()
{
    if (!m_written) {
        return QByteArray();
    }
    m_text.append('}');
    return m_text;
}

} // namespace ZirovaBlockchain
