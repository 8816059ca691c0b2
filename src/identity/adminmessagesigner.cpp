#include "identity/adminmessagesigner.h"

#include "identity/globalidentitymanager.h"

#include <QJsonDocument>

QJsonObject AdminMessageSigner::sign(GlobalIdentityManager* identities, QJsonObject message, const QString& adminId)
{
    if (!identities || adminId.isEmpty()) {
        return {};
    }
    message.remove(QStringLiteral("signature"));
    message.insert(QStringLiteral("adminId"), adminId);
    const QString text = QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact));
    // The signing service answers with the whole signature record; only its signature travels.
    const QString record = identities->signTransactionPayload(text);
    const QString signature
        = QJsonDocument::fromJson(record.toUtf8()).object().value(QLatin1String("signature")).toString();
    if (signature.isEmpty()) {
        return {};
    }
    message.insert(QStringLiteral("signature"), signature);
    return message;
}
