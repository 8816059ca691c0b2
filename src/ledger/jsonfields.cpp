/*
 * Reads typed members out of JSON objects and writes compact text. Each strict reader checks the
 * value's kind first and assigns *out last, so an early return leaves the caller's value alone.
 * The optional readers only add a test for presence and hand the rest to the strict ones, so a
 * member present as null fails. compactWithFirstMember splices one member in front of what compact
 * returns.
 */
#include "ledger/jsonfields.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>

namespace ZirovaBlockchain {

bool JsonFields::readString(const QJsonObject& json, const QString& key, QString* out)
{
    const QJsonValue value = json.value(key);
    if (!value.isString()) {
        return false;
    }
    *out = value.toString();
    return true;
}

bool JsonFields::readBool(const QJsonObject& json, const QString& key, bool* out)
{
    const QJsonValue value = json.value(key);
    if (!value.isBool()) {
        return false;
    }
    *out = value.toBool();
    return true;
}

bool JsonFields::readObject(const QJsonObject& json, const QString& key, QJsonObject* out)
{
    const QJsonValue value = json.value(key);
    if (!value.isObject()) {
        return false;
    }
    *out = value.toObject();
    return true;
}

bool JsonFields::readInteger(const QJsonObject& json, const QString& key, qint64* out)
{
    return readInteger(json.value(key), out);
}

bool JsonFields::readInteger(const QJsonValue& value, qint64* out)
{
    // isDouble also holds for numbers the parser kept as integers, so both kinds pass.
    if (!value.isDouble()) {
        return false;
    }
    // 2^63 as a double; anything at or beyond it does not fit.
    constexpr double limit = 9223372036854775808.0;
    const double number = value.toDouble();
    // 3.0 passes and 3.5 does not. The two bounds differ because -2^63 is a qint64 and 2^63 is
    // not.
    if (!std::isfinite(number) || std::trunc(number) != number || number >= limit || number < -limit) {
        return false;
    }
    // toInteger keeps every digit of integers that the parser stored exactly.
    *out = value.toInteger(static_cast<qint64>(number));
    return true;
}

bool JsonFields::readStringList(const QJsonObject& json, const QString& key, QStringList* out)
{
    const QJsonValue value = json.value(key);
    if (!value.isArray()) {
        return false;
    }
    // Filled apart from *out: with ["a", 5] the second element fails after the first was already
    // taken.
    QStringList list;
    const QJsonArray array = value.toArray();
    list.reserve(array.size());
    for (const QJsonValue& element : array) {
        if (!element.isString()) {
            return false;
        }
        list.append(element.toString());
    }
    *out = list;
    return true;
}

bool JsonFields::readOptionalString(const QJsonObject& json, const QString& key, QString* out)
{
    return !json.contains(key) || readString(json, key, out);
}

bool JsonFields::readOptionalBool(const QJsonObject& json, const QString& key, bool* out)
{
    return !json.contains(key) || readBool(json, key, out);
}

bool JsonFields::readOptionalObject(const QJsonObject& json, const QString& key, QJsonObject* out)
{
    return !json.contains(key) || readObject(json, key, out);
}

QByteArray JsonFields::compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The key goes in without escaping and valueText without a check, so the key must need no escapes
// and the value must already be compact JSON.
QByteArray JsonFields::compactWithFirstMember(
    QLatin1StringView key, const QByteArray& valueText, const QJsonObject& rest)
{
    // Keys in compact text are in the order QJsonObject keeps them, its first key the least.
    if (rest.contains(key) || (!rest.isEmpty() && !(key < rest.constBegin().key()))) {
        return QByteArray();
    }
    const QByteArray restText = compact(rest); // {...}
    QByteArray text;
    // The 4 covers {" and ":, while the comma or closing brace takes the room of the opening brace
    // dropped from restText.
    text.reserve(key.size() + valueText.size() + restText.size() + 4);
    text.append("{\"").append(key.data(), key.size()).append("\":").append(valueText);
    if (!rest.isEmpty()) {
        // With key a, valueText 1 and rest {"b":2}, dropping the first byte of restText gives
        // {"a":1,"b":2}.
        text.append(',').append(restText.constData() + 1, restText.size() - 1);
    } else {
        text.append('}');
    }
    return text;
}

} // namespace ZirovaBlockchain
