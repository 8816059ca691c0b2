/*
 * Turns a connection share code into a short sentence about what it carries, in three steps that
 * feed one another: decode the text into a JSON object, count the distinct addresses, providers
 * and endpoints, then word the counts. A code that cannot be decoded gives an empty object, which
 * leads to zero counts and an empty sentence, so the later steps need no error path.
 */
#include "ui/settings/sharecodesummary.h"

#include "network/connectionsharecode.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>

namespace {

// Looks the texts up in the context "UserPreferencesPage"; translations filed under another
// context would not be found.
QString tr(const char* text)
{
    return QCoreApplication::translate("UserPreferencesPage", text);
}

} // namespace

QJsonObject ShareCodeSummary::decodeShareCodeDescriptor(const QString& code)
{
    QString compact = code;
    compact.remove(QLatin1Char('\n'));
    compact.remove(QLatin1Char('\r'));
    compact.remove(QLatin1Char(' '));
    compact.remove(QLatin1Char('\t'));
    compact = compact.trimmed();
    if (compact.isEmpty()) {
        return {};
    }
    QByteArray encoded = compact.toUtf8();
    // Restores padding that was left out: 10 characters leave a remainder of 2, so two "=" are
    // added; 8 characters need none.
    if (encoded.size() % 4 != 0) {
        encoded.append(QByteArray(4 - encoded.size() % 4, '='));
    }
    // Expects the URL-safe alphabet. Stray characters are skipped, not reported, so wrong input
    // has to be caught by the JSON check below.
    const QByteArray bytes = QByteArray::fromBase64(encoded, QByteArray::Base64UrlEncoding);
    if (bytes.isEmpty()) {
        return {};
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return {};
    }
    return document.object();
}

void ShareCodeSummary::appendStringValues(const QJsonValue& value, QSet<QString>& into)
{
    QStringList strings;
    ConnectionShareCode::collectStrings(value, strings);
    for (const QString& text : std::as_const(strings)) {
        into.insert(text);
    }
}

ShareCodeMetrics ShareCodeSummary::computeShareCodeMetrics(const QJsonObject& descriptor)
{
    QSet<QString> direct;
    const QJsonValue publicIp = descriptor.value(QLatin1String("publicIP"));
    if (publicIp.isString() && !publicIp.toString().trimmed().isEmpty()) {
        direct.insert(publicIp.toString().trimmed());
    }
    // Shares the set with the public address: public "A" with local "A" and "B" counts as 2.
    for (const QJsonValue& address : descriptor.value(QLatin1String("localAddresses")).toArray()) {
        if (address.isString() && !address.toString().trimmed().isEmpty()) {
            direct.insert(address.toString().trimmed());
        }
    }

    QList<QJsonObject> entries;
    const QJsonValue overlay = descriptor.value(QLatin1String("overlay"));
    // A single overlay may come as a bare object instead of an array; both forms become a list.
    if (overlay.isArray()) {
        for (const QJsonValue& element : overlay.toArray()) {
            if (element.isObject()) {
                entries.append(element.toObject());
            }
        }
    } else if (overlay.isObject()) {
        entries.append(overlay.toObject());
    }
    QSet<QString> providers;
    QSet<QString> endpoints;
    for (const QJsonObject& entry : std::as_const(entries)) {
        QString provider = entry.value(QLatin1String("id")).toString().trimmed();
        if (provider.isEmpty()) {
            provider = entry.value(QLatin1String("provider")).toString().trimmed();
        }
        if (!provider.isEmpty()) {
            providers.insert(provider);
        }
        // Both lists of every entry feed one set, so an endpoint named in several places counts
        // once.
        appendStringValues(entry.value(QLatin1String("listenerEndpoints")), endpoints);
        appendStringValues(entry.value(QLatin1String("peerEndpoints")), endpoints);
    }
    // The order must match the fields of ShareCodeMetrics; the casts avoid a narrowing conversion
    // inside the braces.
    return { int(direct.size()), int(providers.size()), int(endpoints.size()) };
}

QString ShareCodeSummary::buildShareCodeSummary(const ShareCodeMetrics& metrics)
{
    // One direct address and three endpoints give "Includes 1 direct address, 3 overlay listener
    // endpoints."; a count of zero is left out.
    QStringList parts;
    if (metrics.directAddressCount > 0) {
        parts.append(tr("%1 direct %2")
                         .arg(metrics.directAddressCount)
                         .arg(metrics.directAddressCount == 1 ? tr("address") : tr("addresses")));
    }
    if (metrics.overlayEndpointCount > 0) {
        parts.append(tr("%1 overlay %2")
                         .arg(metrics.overlayEndpointCount)
                         .arg(metrics.overlayEndpointCount == 1 ? tr("listener endpoint") : tr("listener endpoints")));
    }
    if (parts.isEmpty()) {
        return {};
    }
    return tr("Includes %1.").arg(parts.join(QStringLiteral(", ")));
}
