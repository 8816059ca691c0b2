/*
 * Turns a page's identity into a text code that can be pasted, and turns such a code back into a
 * checked payload. Both generators refuse empty ids, build the shared JSON fields with basePayload
 * and pass the object to encode. Parsing runs the other way: size limit, unwrapping, prefix,
 * Base64, JSON, then the individual fields, with the first failing step ending it. No state is
 * kept between calls.
 */
#include "content/pagesharehelper.h"

#include <QDateTime>
#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <cmath>

namespace {

const QLatin1String s_codePrefix("ZN-PAGE:");
const QLatin1String s_linkPrefix("zirova-page:");
const QString s_pageType = QStringLiteral("page");
const QString s_communityPageType = QStringLiteral("community_page");

// The code inside a pasted text: blanks trimmed, and the link prefix (with an optional
// "//") taken off once.
QString unwrapped(const QString& text)
{
    QString code = text.trimmed();
    if (code.startsWith(s_linkPrefix, Qt::CaseInsensitive)) {
        code.remove(0, s_linkPrefix.size());
        if (code.startsWith(QLatin1String("//"))) {
            code.remove(0, 2);
        }
    }
    return code;
}

QString encode(const QJsonObject& payload)
{
    // toJson gives UTF-8, so titles in any script survive. The Base64 text is plain ASCII, which
    // makes fromLatin1 lossless.
    const QByteArray json = QJsonDocument(payload).toJson(QJsonDocument::Compact);
    return s_codePrefix
        + QString::fromLatin1(json.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QJsonObject basePayload(const QString& type, const QString& pageId, const QString& title,
    const QString& ownerId, const QString& ownerName)
{
    // The owner's id is stored under "owner", not "ownerId"; parsePageShareCode reads the same
    // spelling, so the two must change together.
    return QJsonObject {
        { QStringLiteral("type"), type },
        { QStringLiteral("pageId"), pageId },
        { QStringLiteral("owner"), ownerId },
        { QStringLiteral("ownerName"), ownerName },
        { QStringLiteral("title"), title },
        { QStringLiteral("createdAt"), QDateTime::currentMSecsSinceEpoch() },
    };
}

QString stringMember(const QJsonObject& object, const char* key)
{
    // A missing member, a null and a number all come back as an empty string, so one isEmpty test
    // covers every way a required field can be unusable.
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

// Base64 in the URL-safe alphabet, skipping every other character (padding, blanks).
QByteArray decodeLenient(const QString& text)
{
    QByteArray kept;
    kept.reserve(text.size());
    // Dropping foreign characters lets a code that was broken across lines still decode: "ab\ncd"
    // is read as "abcd". The cast to char below loses nothing, since only ASCII passes the test.
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        const bool inAlphabet = (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z')
            || (u >= u'0' && u <= u'9') || u == u'-' || u == u'_';
        if (inAlphabet) {
            kept.append(char(u));
        }
    }
    return QByteArray::fromBase64(kept, QByteArray::Base64UrlEncoding);
}

} // namespace

QString PageShareHelper::generatePageShareCode(
    const QString& pageId, const QString& title, const QString& ownerId, const QString& ownerName)
{
    // Only the ids are required; an empty title or owner name is encoded as it is. A real code
    // starts with the prefix, so an empty result can only mean refusal.
    if (pageId.isEmpty() || ownerId.isEmpty()) {
        qWarning() << "[PageShareHelper] Cannot generate share code: missing pageId or ownerId";
        return QString();
    }
    return encode(basePayload(s_pageType, pageId, title, ownerId, ownerName));
}

QString PageShareHelper::generateCommunityPageShareCode(const QString& pageId, const QString& title,
    const QString& ownerId, const QString& ownerName, const QString& communityId)
{
    if (pageId.isEmpty() || ownerId.isEmpty() || communityId.isEmpty()) {
        qWarning() << "[PageShareHelper] Cannot generate community share code: missing required fields";
        return QString();
    }
    QJsonObject payload = basePayload(s_communityPageType, pageId, title, ownerId, ownerName);
    // QJsonObject keeps its keys sorted, so adding this member last does not affect where it
    // appears in the code.
    payload.insert(QStringLiteral("communityId"), communityId);
    return encode(payload);
}

bool PageShareHelper::isPageShareCode(const QString& text)
{
    // Uses the same unwrapping as parsePageShareCode, so both accept the same link forms. The
    // length limit is not applied here: an oversized text can be recognised and still be refused
    // by the parser.
    return unwrapped(text).startsWith(s_codePrefix, Qt::CaseInsensitive);
}

std::optional<PageSharePayload> PageShareHelper::parsePageShareCode(const QString& text)
{
    // Measured on the raw text, surrounding blanks included, before anything is copied or decoded.
    // 65536 UTF-16 units pass, 65537 do not.
    if (text.size() > MaximumCodeLength) {
        qWarning() << "[PageShareHelper] Invalid share code: longer than" << MaximumCodeLength
                   << "characters";
        return std::nullopt;
    }
    const QString code = unwrapped(text);
    if (!code.startsWith(s_codePrefix, Qt::CaseInsensitive)) {
        qWarning() << "[PageShareHelper] Invalid share code: missing prefix";
        return std::nullopt;
    }
    // Cutting by length works whatever case the prefix was typed in. The rest is taken unchanged,
    // because case matters in Base64.
    const QByteArray json = decodeLenient(code.mid(s_codePrefix.size()));
    if (json.isEmpty()) {
        qWarning() << "[PageShareHelper] Invalid share code: base64 decode failed";
        return std::nullopt;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    // An array is valid JSON too, so a parse without error does not yet mean there is an object to
    // read.
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        qWarning() << "[PageShareHelper] Invalid share code: JSON parse error:" << parseError.errorString();
        return std::nullopt;
    }
    const QJsonObject object = document.object();
    PageSharePayload payload;
    payload.type = stringMember(object, "type");
    payload.pageId = stringMember(object, "pageId");
    payload.ownerId = stringMember(object, "owner");
    if (payload.pageId.isEmpty() || payload.ownerId.isEmpty()) {
        qWarning() << "[PageShareHelper] Invalid share code: missing pageId or owner";
        return std::nullopt;
    }
    // Unlike the prefix, the type is compared with case: "Page" is refused.
    if (payload.type != s_pageType && payload.type != s_communityPageType) {
        qWarning() << "[PageShareHelper] Invalid share code: unknown type:" << payload.type;
        return std::nullopt;
    }
    payload.ownerName = stringMember(object, "ownerName");
    payload.title = stringMember(object, "title");
    payload.communityId = stringMember(object, "communityId");
    const QJsonValue createdAt = object.value(QStringLiteral("createdAt"));
    // The time is optional: if it is missing or unusable, createdAt stays 0 and the code is still
    // accepted. The bound lies just below the largest qint64 (about 9.22e18), because converting a
    // double outside that range is undefined behaviour. Fractions are cut towards zero, so 1500.9
    // becomes 1500.
    if (createdAt.isDouble() && std::isfinite(createdAt.toDouble())
        && std::abs(createdAt.toDouble()) < 9.2e18) {
        payload.createdAt = qint64(std::trunc(createdAt.toDouble()));
    }
    // The community id is copied for both types but required only here, so a filled communityId
    // does not by itself mark a community page; the type does.
    if (payload.type == s_communityPageType && payload.communityId.isEmpty()) {
        qWarning() << "[PageShareHelper] Invalid community page share code: missing communityId";
        return std::nullopt;
    }
    qDebug() << "[PageShareHelper] Parsed share code - type:" << payload.type << "pageId:" << payload.pageId
             << "owner:" << payload.ownerId << "title:" << payload.title;
    return payload;
}
