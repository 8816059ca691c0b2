#include "ledger/validator.h"

#include "ledger/jsonfields.h"

#include <QJsonValue>

using ZirovaBlockchain::JsonFields;

namespace {
// Queued signals, variants and the command queue find the record by its name.
[[maybe_unused]] const int s_validatorMetaTypesRegistered
    = (qRegisterMetaType<Validator>(), qRegisterMetaType<QList<Validator>>(), 0);
} // namespace

bool Validator::isListedActive() const
{
    return status == StatusActive;
}

bool Validator::isActive() const
{
    return status == StatusActive && activatedAt > 0 && revokedAt == 0;
}

QJsonObject Validator::toJson() const
{
    QJsonObject json;
    json.insert(QStringLiteral("validatorId"), validatorId);
    json.insert(QStringLiteral("userId"), userId);
    json.insert(QStringLiteral("publicKey"), publicKey);
    json.insert(QStringLiteral("keyId"), keyId);
    json.insert(QStringLiteral("status"), status);
    json.insert(QStringLiteral("createdAt"), QJsonValue(createdAt));
    json.insert(QStringLiteral("activatedAt"), QJsonValue(activatedAt));
    json.insert(QStringLiteral("revokedAt"), QJsonValue(revokedAt));
    json.insert(QStringLiteral("revokedBy"), revokedBy);
    json.insert(QStringLiteral("revokedReason"), revokedReason);
    json.insert(QStringLiteral("metadata"), metadata);
    return json;
}

Validator Validator::fromJson(const QJsonObject& json, bool* ok)
{
    Validator validator;
    const bool complete = JsonFields::readString(json, QStringLiteral("validatorId"), &validator.validatorId)
        && JsonFields::readString(json, QStringLiteral("userId"), &validator.userId)
        && JsonFields::readString(json, QStringLiteral("publicKey"), &validator.publicKey)
        && JsonFields::readString(json, QStringLiteral("keyId"), &validator.keyId)
        && JsonFields::readString(json, QStringLiteral("status"), &validator.status)
        && JsonFields::readInteger(json, QStringLiteral("createdAt"), &validator.createdAt)
        && JsonFields::readInteger(json, QStringLiteral("activatedAt"), &validator.activatedAt)
        && JsonFields::readInteger(json, QStringLiteral("revokedAt"), &validator.revokedAt)
        && JsonFields::readOptionalString(json, QStringLiteral("revokedBy"), &validator.revokedBy)
        && JsonFields::readOptionalString(json, QStringLiteral("revokedReason"), &validator.revokedReason)
        && JsonFields::readOptionalObject(json, QStringLiteral("metadata"), &validator.metadata);
    if (ok) {
        *ok = complete;
    }
    return complete ? validator : Validator();
}
