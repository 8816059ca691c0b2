#include "peermessagebody.h"

#include <QJsonParseError>

PeerMessageBody::PeerMessageBody() = default;

PeerMessageBody::PeerMessageBody(const QJsonObject& object)
    : m_object(object)
{ }

std::optional<PeerMessageBody> PeerMessageBody::read(const QByteArray& text, QString* error)
{
    QJsonParseError parseError;
    LongTextJsonReader::Skeleton skeleton = LongTextJsonReader::parse(text, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        *error = parseError.errorString() + QStringLiteral(" at offset ") + QString::number(parseError.offset);
        return std::nullopt;
    }
    if (!skeleton.document.isObject()) {
        *error = QStringLiteral("not a JSON object");
        return std::nullopt;
    }
    PeerMessageBody body;
    if (skeleton.lifted.isEmpty()) {
        // Nothing long to keep back: the object is the parse.
        body.m_object = skeleton.document.object();
        return body;
    }
    body.m_read = std::make_shared<Read>();
    body.m_read->text = text;
    body.m_read->members = skeleton.document.object();
    body.m_read->skeleton = std::move(skeleton);
    return body;
}

namespace {

const QLatin1StringView s_dataMember("data");

} // namespace

template<typename Key>
QJsonValue PeerMessageBody::valueOf(const Key& key) const
{
    if (m_rawData && key == s_dataMember) {
        return QString::fromLatin1(m_rawData->toBase64());
    }
    if (!m_read) {
        return m_object.value(key);
    }
    if (m_read->object) {
        return m_read->object->value(key);
    }
    return LongTextJsonReader::restored(m_read->members.value(key), m_read->text, m_read->skeleton.lifted);
}

QJsonValue PeerMessageBody::value(QLatin1StringView key) const
{
    return valueOf(key);
}

QJsonValue PeerMessageBody::value(const QString& key) const
{
    return valueOf(key);
}

bool PeerMessageBody::contains(QLatin1StringView key) const
{
    if (m_rawData && key == s_dataMember) {
        return true;
    }
    return m_read ? m_read->members.contains(key) : m_object.contains(key);
}

bool PeerMessageBody::isEmpty() const
{
    return !m_rawData && (m_read ? m_read->members.isEmpty() : m_object.isEmpty());
}

const QJsonObject& PeerMessageBody::object() const
{
    if (m_rawData) {
        if (!m_withData) {
            QJsonObject whole = m_read ? LongTextJsonReader::restored(m_read->skeleton, m_read->text).object() : m_object;
            whole.insert(s_dataMember, valueOf(s_dataMember));
            m_withData = std::make_shared<QJsonObject>(whole);
        }
        return *m_withData;
    }
    if (!m_read) {
        return m_object;
    }
    if (!m_read->object) {
        m_read->object = LongTextJsonReader::restored(m_read->skeleton, m_read->text).object();
    }
    return *m_read->object;
}

std::optional<QByteArrayView> PeerMessageBody::plainText(QLatin1StringView key) const
{
    if (!m_read) {
        return std::nullopt;
    }
    const LongTextJsonReader::Lifted* run
        = LongTextJsonReader::liftedOf(m_read->members.value(key), m_read->skeleton.lifted);
    if (!run || run->escaped) {
        return std::nullopt;
    }
    return QByteArrayView(m_read->text).sliced(run->start, run->end - run->start);
}

std::optional<QByteArray> PeerMessageBody::rawData() const
{
    return m_rawData ? std::optional<QByteArray>(*m_rawData) : std::nullopt;
}

void PeerMessageBody::setRawData(const QByteArray& bytes)
{
    m_rawData = std::make_shared<const QByteArray>(bytes);
    m_withData.reset();
}
