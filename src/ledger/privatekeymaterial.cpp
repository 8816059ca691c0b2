/*
 * Walks a JSON object depth first and returns the name of the first member found to carry a
 * private key, or an empty text. memberInObject() and memberInValue() call each other down through
 * objects and arrays, and the first hit ends the walk.
 */
#include "ledger/privatekeymaterial.h"

#include <QJsonArray>
#include <QJsonValue>
#include <QStringList>

namespace {

// The names this system and its older versions gave private keys, sealed or not.
bool isKeyName(const QString& name)
{
    static const QStringList names { QStringLiteral("sealedKey"), QStringLiteral("encryptedPrivateKey"),
        QStringLiteral("privateKey"), QStringLiteral("encryptedKey"), QStringLiteral("sealedPrivateKey"),
        QStringLiteral("private_key"), QStringLiteral("encrypted_private_key") };
    return names.contains(name, Qt::CaseInsensitive);
}

// A number, a boolean or an empty object counts as filled; null, undefined and empty text do not.
bool isFilled(const QJsonValue& value)
{
    return !(value.isNull() || value.isUndefined() || (value.isString() && value.toString().isEmpty()));
}

bool holdsPemKey(const QString& text)
{
    return text.contains(QLatin1String("PRIVATE KEY-----"));
}

QString memberInValue(const QString& name, const QJsonValue& value);

QString memberInObject(const QJsonObject& object)
{
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        const QString found = memberInValue(it.key(), it.value());
        if (!found.isEmpty()) {
            return found;
        }
    }
    return QString();
}

// Array elements are tried under the array's own name, so a PEM key inside "notes": ["a", "..."]
// is reported as "notes", while {"a": {"privateKey": "x"}} gives "privateKey".
QString memberInValue(const QString& name, const QJsonValue& value)
{
    if (isKeyName(name) && isFilled(value)) {
        return name;
    }
    if (value.isString()) {
        return holdsPemKey(value.toString()) ? name : QString();
    }
    if (value.isObject()) {
        return memberInObject(value.toObject());
    }
    if (value.isArray()) {
        for (const QJsonValue& element : value.toArray()) {
            const QString found = memberInValue(name, element);
            if (!found.isEmpty()) {
                return found;
            }
        }
    }
    return QString();
}

} // namespace

QString PrivateKeyMaterial::memberIn(const QJsonObject& data)
{
    return memberInObject(data);
}
