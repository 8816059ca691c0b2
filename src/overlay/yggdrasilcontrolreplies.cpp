/*
 * Turns the control tool's JSON answers and plain output into address lists, listener texts and
 * peer findings, keeping no state between calls. Several answer layouts are read side by side: a
 * missing member, or one of another type, converts to an empty value and adds nothing. The address
 * reader checks and normalises what it returns, while the listener search returns unfiltered texts
 * that its user has to sort out.
 */
#include "yggdrasilcontrolreplies.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>

namespace {

// Anything but an IPv6 address is dropped without a report; a value that is no string reads as
// empty. Duplicates are compared in canonical form, so "0200:0:0::1" and "200::1" end up as the
// single entry "200::1".
void appendAddress(QStringList& list, const QJsonValue& value)
{
    const QString text = value.toString().trimmed();
    QHostAddress address;
    if (text.isEmpty() || !address.setAddress(text) || address.protocol() != QAbstractSocket::IPv6Protocol) {
        return;
    }
    const QString canonical = address.toString();
    if (!list.contains(canonical)) {
        list.append(canonical);
    }
}

void search(const QJsonValue& value, QStringList& found)
{
    const auto add = [&found](const QString& text) {
        const QString trimmed = text.trimmed();
        if (!trimmed.isEmpty() && !found.contains(trimmed)) {
            found.append(trimmed);
        }
    };
    if (value.isString()) {
        add(value.toString());
    } else if (value.isArray()) {
        const QJsonArray array = value.toArray();
        for (const QJsonValue& element : array) {
            search(element, found);
        }
    } else if (value.isObject()) {
        const QJsonObject object = value.toObject();
        for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
            add(it.key());
            search(it.value(), found);
        }
    }
}

// An object matches through its direct string members, whatever their names; nested values are not
// searched. The comparison is case-sensitive and trims the entry's text alone, so the endpoint
// must come without surrounding spaces.
bool entryNames(const QJsonValue& entry, const QString& endpoint)
{
    if (entry.isString()) {
        return entry.toString().trimmed() == endpoint;
    }
    if (entry.isObject()) {
        const QJsonObject object = entry.toObject();
        for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
            if (it.value().isString() && it.value().toString().trimmed() == endpoint) {
                return true;
            }
        }
    }
    return false;
}

bool arrayNames(const QJsonArray& array, const QString& endpoint)
{
    for (const QJsonValue& entry : array) {
        if (entryNames(entry, endpoint)) {
            return true;
        }
    }
    return false;
}

} // namespace

QStringList YggdrasilControlReplies::selfAddresses(const QJsonObject& self)
{
    QStringList addresses;
    const QJsonArray inner = self.value(QStringLiteral("self")).toObject().value(QStringLiteral("addresses")).toArray();
    for (const QJsonValue& value : inner) {
        appendAddress(addresses, value);
    }
    const QJsonArray top = self.value(QStringLiteral("addresses")).toArray();
    for (const QJsonValue& value : top) {
        appendAddress(addresses, value);
    }
    appendAddress(addresses, self.value(QStringLiteral("address")));
    return addresses;
}

QStringList YggdrasilControlReplies::listenerCandidates(const QJsonObject& self)
{
    QStringList found;
    static const QStringList members = { QStringLiteral("listeners"), QStringLiteral("listen"),
        QStringLiteral("listens"), QStringLiteral("listener"), QStringLiteral("endpoints"), QStringLiteral("config"),
        QStringLiteral("network"), QStringLiteral("dht"), QStringLiteral("self") };
    // "self" is searched whole, so its addresses and member names come along with any listeners.
    for (const QString& member : members) {
        search(self.value(member), found);
    }
    return found;
}

bool YggdrasilControlReplies::peerListHasEntries(const QByteArray& payload)
{
    if (payload.isEmpty()) {
        return false;
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(payload, &error);
    if (error.error != QJsonParseError::NoError) {
        return false;
    }
    if (document.isArray()) {
        return !document.array().isEmpty();
    }
    if (document.isObject()) {
        const QJsonObject object = document.object();
        // toArray() is empty for a member that is no array, so peers held in an object count as
        // none.
        return !object.value(QStringLiteral("peers")).toArray().isEmpty()
            || !object.value(QStringLiteral("connections")).toArray().isEmpty();
    }
    return false;
}

YggdrasilControlReplies::PeerMatch YggdrasilControlReplies::findPeer(const QByteArray& payload, const QString& endpoint)
{
    // A payload that does not parse gives a null document, which is neither array nor object and
    // ends in None.
    const QJsonDocument document = QJsonDocument::fromJson(payload);
    if (document.isArray()) {
        return arrayNames(document.array(), endpoint) ? PeerMatch::Configured : PeerMatch::None;
    }
    if (document.isObject()) {
        const QJsonObject object = document.object();
        // Peers are tested first, so an endpoint present in both lists is reported as Configured.
        if (arrayNames(object.value(QStringLiteral("peers")).toArray(), endpoint)) {
            return PeerMatch::Configured;
        }
        if (arrayNames(object.value(QStringLiteral("connections")).toArray(), endpoint)) {
            return PeerMatch::Connected;
        }
    }
    return PeerMatch::None;
}

bool YggdrasilControlReplies::saysAlreadyConfigured(const QByteArray& output)
{
    // Neither phrase contains the other, because of the "is", so both have to be tested.
    const QString lower = QString::fromUtf8(output).toLower();
    // "peer is already configured" in newer tools, "peer already configured" in Debian's 0.4.
    return lower.contains(QLatin1String("peer is already configured"))
        || lower.contains(QLatin1String("peer already configured"));
}
