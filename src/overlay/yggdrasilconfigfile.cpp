/*
 * Corrects the text of a Yggdrasil configuration in memory, leaving the reading and writing of the
 * file to the caller. Existing text is first brought to JSON, converting the older unquoted format
 * if needed; the later steps then each parse it, adjust one setting and write it back as indented
 * JSON. Those steps cover multicast, the admin endpoint, the listeners and the interface name,
 * with the wanted values taken from the object's fields. Most steps report whether they changed
 * the text, and they leave it alone when nothing needs changing. A placeholder text can also be
 * produced and recognised again.
 */
#include "yggdrasilconfigfile.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>

namespace {

const QString ConfigTag = QStringLiteral("[Yggdrasil][Overlay]");
// Spellings accepted when reading, in order of preference. The same list is used to remove old
// entries before "Listen" is written, so a spelling added here is handled in both places.
const QStringList ListenKeys
    = { QStringLiteral("Listen"), QStringLiteral("listen"), QStringLiteral("Listeners"), QStringLiteral("listeners") };

// False for broken JSON and for valid JSON that is not an object, such as an array; the output
// object is then left untouched.
bool parseObject(const QString& contents, QJsonObject* object)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(contents.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return false;
    }
    *object = document.object();
    return true;
}

// QJsonObject sorts its keys, so a rewritten configuration loses its original key order and
// spacing.
QString indented(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Indented));
}

// Trimmed, empty entries dropped, each text once (first occurrence kept).
QJsonArray cleanedArray(const QStringList& items)
{
    QJsonArray array;
    QSet<QString> seen;
    for (const QString& item : items) {
        const QString trimmed = item.trimmed();
        if (!trimmed.isEmpty() && !seen.contains(trimmed)) {
            seen.insert(trimmed);
            array.append(trimmed);
        }
    }
    return array;
}

// A "tcp" URL and its explicit port (-1 when none); false for anything else.
bool tcpUrlPort(const QString& text, int* port)
{
    const QUrl url(text, QUrl::TolerantMode);
    if (!url.isValid() || url.scheme().compare(QStringLiteral("tcp"), Qt::CaseInsensitive) != 0) {
        return false;
    }
    *port = url.port(-1);
    return true;
}

} // namespace

// Doubles as the marker isPlaceholder() looks for, so with a changed text, placeholders written
// earlier are no longer recognised.
const QString YggdrasilConfigFile::PlaceholderComment
    = QStringLiteral("Generated placeholder configuration. Replace with real Yggdrasil config.");

// Removes one matching pair, or a stray quote at either end. Both "abc" in full quotes and "abc
// with just the opening one give abc; a lone quote gives an empty text. Doubled quotes lose one
// layer only.
QString YggdrasilConfigFile::stripQuotes(const QString& value)
{
    QString text = value.trimmed();
    const auto quote = [](QChar c) { return c == QLatin1Char('"') || c == QLatin1Char('\''); };
    if (text.size() > 1
        && ((text.startsWith(QLatin1Char('"')) && text.endsWith(QLatin1Char('"')))
            || (text.startsWith(QLatin1Char('\'')) && text.endsWith(QLatin1Char('\''))))) {
        return text.mid(1, text.size() - 2).trimmed();
    }
    if (!text.isEmpty() && quote(text.front())) {
        text = text.mid(1).trimmed();
    }
    if (!text.isEmpty() && quote(text.back())) {
        text.chop(1);
        text = text.trimmed();
    }
    return text;
}

// Takes the first line where the unquoted key, in this exact case, is followed by a colon or
// equals sign. A line like IfMTU: 9000 gives "9000". An enclosing pair of double quotes is
// removed, and an empty text means the key was not found.
QString YggdrasilConfigFile::extractLegacyScalar(const QString& contents, const QString& key)
{
    // The key comes from this class only (fixed names), never from the file.
    const QRegularExpression pattern(QStringLiteral("^\\s*%1\\s*[:=]\\s*(.+?)\\s*$").arg(key),
        QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = pattern.match(contents);
    if (!match.hasMatch()) {
        return {};
    }
    QString value = match.captured(1).trimmed();
    if (value.size() > 1 && value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"'))) {
        value = value.mid(1, value.size() - 2);
    }
    return value;
}

// Expects one entry per line between the brackets. Blank lines and lines starting with # are
// skipped, then a trailing comma goes before the quotes, as the closing quote is not the last
// character until the comma is gone. A missing key and an empty list both give an empty result.
QStringList YggdrasilConfigFile::extractLegacyStringArray(const QString& contents, const QString& key)
{
    const QRegularExpression pattern(QStringLiteral("%1\\s*:\\s*\\[(.*?)\\]").arg(key),
        QRegularExpression::DotMatchesEverythingOption | QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = pattern.match(contents);
    if (!match.hasMatch()) {
        return {};
    }
    QStringList items;
    static const QRegularExpression lineBreaks(QStringLiteral("[\\r\\n]+"));
    const QStringList pieces = match.captured(1).split(lineBreaks, Qt::SkipEmptyParts);
    for (const QString& piece : pieces) {
        QString item = piece.trimmed();
        if (item.isEmpty() || item.startsWith(QLatin1Char('#'))) {
            continue;
        }
        if (item.endsWith(QLatin1Char(','))) {
            item.chop(1);
            item = item.trimmed();
        }
        if (item.size() > 1 && item.startsWith(QLatin1Char('"')) && item.endsWith(QLatin1Char('"'))) {
            item = item.mid(1, item.size() - 2);
        }
        if (!item.isEmpty()) {
            items.append(item);
        }
    }
    return items;
}

QString YggdrasilConfigFile::defaultListenerEndpoint() const
{
    if (listenerPortOverride >= 1 && listenerPortOverride <= 65535) {
        return QStringLiteral("tcp://0.0.0.0:%1").arg(listenerPortOverride);
    }
    return QStringLiteral("tcp://0.0.0.0:0");
}

// Text that is already a JSON object passes through unchanged. Otherwise the known legacy entries
// are picked out and a new object is built from them, so an entry not handled here does not
// survive the conversion. On failure the text is left as it was.
bool YggdrasilConfigFile::normalizeConfigContents(QString& contents) const
{
    QJsonObject parsed;
    if (parseObject(contents, &parsed)) {
        return true;
    }
    // The one entry with no fallback: the others below have defaults, but a key cannot be made up
    // without changing the node's identity.
    const QString privateKey = extractLegacyScalar(contents, QStringLiteral("PrivateKey"));
    if (privateKey.isEmpty()) {
        qWarning().noquote() << ConfigTag
                             << "Legacy configuration could not be converted because the PrivateKey entry was missing.";
        return false;
    }
    const QString adminListen = extractLegacyScalar(contents, QStringLiteral("AdminListen"));
    const QString ifName = extractLegacyScalar(contents, QStringLiteral("IfName"));
    int ifMtu = -1;
    bool hasIfMtu = false;
    const QString mtuText = extractLegacyScalar(contents, QStringLiteral("IfMTU"));
    if (!mtuText.isEmpty()) {
        // Text that is no number leaves hasIfMtu false. Together with the test for a positive
        // value further down, "9000" is kept, while "auto" and "-1" end as 65535.
        ifMtu = mtuText.trimmed().toInt(&hasIfMtu);
    }
    bool nodeInfoPrivacy = false;
    bool hasNodeInfoPrivacy = false;
    const QString privacyText = extractLegacyScalar(contents, QStringLiteral("NodeInfoPrivacy")).trimmed().toLower();
    // Any other word is treated as absent, which later gives false.
    if (privacyText == QLatin1String("true") || privacyText == QLatin1String("false")) {
        nodeInfoPrivacy = privacyText == QLatin1String("true");
        hasNodeInfoPrivacy = true;
    }

    QJsonObject converted;
    converted.insert(QStringLiteral("Comments"), QStringLiteral("Converted from legacy Yggdrasil configuration."));
    converted.insert(QStringLiteral("AdminListen"), adminListen.isEmpty() ? adminEndpoint : adminListen);
    QJsonArray listen = cleanedArray(extractLegacyStringArray(contents, QStringLiteral("Listen")));
    // Reached when the entry is missing as well as when it holds nothing but blanks or comments.
    if (listen.isEmpty()) {
        listen.append(defaultListenerEndpoint());
    }
    converted.insert(QStringLiteral("Listen"), listen);
    converted.insert(QStringLiteral("Peers"), cleanedArray(extractLegacyStringArray(contents, QStringLiteral("Peers"))));
    converted.insert(QStringLiteral("AllowedPublicKeys"),
        cleanedArray(extractLegacyStringArray(contents, QStringLiteral("AllowedPublicKeys"))));
    // This and the multicast and NodeInfo entries get fixed values; nothing is read for them from
    // the old text.
    converted.insert(QStringLiteral("InterfacePeers"), QJsonObject());
    converted.insert(QStringLiteral("MulticastInterfaces"), QJsonValue::Null);
    converted.insert(QStringLiteral("IfName"), ifName.isEmpty() ? QStringLiteral("Yggdrasil") : ifName);
    converted.insert(QStringLiteral("IfMTU"), hasIfMtu && ifMtu > 0 ? ifMtu : 65535);
    converted.insert(QStringLiteral("NodeInfoPrivacy"), hasNodeInfoPrivacy ? nodeInfoPrivacy : false);
    converted.insert(QStringLiteral("NodeInfo"), QJsonObject());
    converted.insert(QStringLiteral("PrivateKey"), privateKey);
    contents = indented(converted);
    qInfo().noquote() << ConfigTag << "Converted legacy configuration to JSON format at" << configPath;
    return true;
}

// True only if the text was rewritten; false covers both text that is not a JSON object and a
// setting that is already right.
bool YggdrasilConfigFile::ensureMulticastDisabled(QString& contents) const
{
    QJsonObject object;
    if (!parseObject(contents, &object)) {
        return false;
    }
    const QString canonical = QStringLiteral("MulticastInterfaces");
    QString found;
    // Looks for the key in any letter case, so that a differently spelled one is replaced and not
    // left beside the correct one.
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (it.key().compare(canonical, Qt::CaseInsensitive) == 0) {
            found = it.key();
            break;
        }
    }
    // An explicit null under the exact name is the wanted state. A missing key is not enough and
    // goes on to be inserted.
    if (!found.isEmpty() && object.value(found).isNull() && found == canonical) {
        return false;
    }
    if (!found.isEmpty() && found != canonical) {
        object.remove(found);
    }
    object.insert(canonical, QJsonValue::Null);
    contents = indented(object);
    return true;
}

// Works on JSON and on the older text format, unlike the other setting steps, which leave text
// alone if it does not parse.
void YggdrasilConfigFile::repairAdminListenFormatting(QString& contents) const
{
    if (adminEndpoint.isEmpty()) {
        return;
    }
    QJsonObject object;
    if (parseObject(contents, &object)) {
        // toString() gives an empty text for anything but a string, so the array form that
        // placeholderContents() writes counts as different and is replaced by a plain string.
        const QString current = object.value(QStringLiteral("AdminListen")).toString();
        if (current.compare(adminEndpoint, Qt::CaseInsensitive) != 0) {
            object.insert(QStringLiteral("AdminListen"), adminEndpoint);
            contents = indented(object);
        }
        return;
    }
    const QString line = QStringLiteral("  AdminListen: %1").arg(adminEndpoint);
    static const QRegularExpression arrayLine(
        QStringLiteral("^\\s*\"AdminListen\"\\s*:\\s*\\[.*\\].*$"), QRegularExpression::MultilineOption);
    static const QRegularExpression scalarLine(
        QStringLiteral("^\\s*AdminListen\\s*[:=].*$"), QRegularExpression::MultilineOption);
    // Turns the quoted array form into the unquoted one, which the scalar pattern below then
    // matches; so the line is not added a second time.
    contents.replace(arrayLine, line);
    if (scalarLine.match(contents).hasMatch()) {
        contents.replace(scalarLine, line);
    } else if (!contents.isEmpty() && contents.contains(QLatin1Char('{'))) {
        // With no such entry present, the line goes just inside the opening brace, or at the very
        // top if there is no brace.
        contents.insert(contents.indexOf(QLatin1Char('{')) + 1, QLatin1Char('\n') + line + QLatin1Char('\n'));
    } else {
        contents.prepend(line + QLatin1Char('\n'));
    }
}

// Settles the listener list in two passes: the loop filters the entries and notes what kinds
// exist, then the port override decides whether the default is added or dropped. Without an
// override the default is port 0, used only when no tcp listener has a real port. With one, port 0
// entries go and the default carries the override port. Returns true only if the text was
// rewritten.
bool YggdrasilConfigFile::ensureDefaultListenerEndpoint(QString& contents) const
{
    QJsonObject object;
    if (!parseObject(contents, &object)) {
        return false;
    }
    const int overridePort = listenerPortOverride;
    const QString defaultEndpoint = defaultListenerEndpoint();
    const QString wildcardV6 = overridePort > 0 ? QStringLiteral("tcp://[::]:%1").arg(overridePort) : QString();
    const auto isDefault = [&](const QString& text) {
        return text.compare(defaultEndpoint, Qt::CaseInsensitive) == 0
            || (!wildcardV6.isEmpty() && text.compare(wildcardV6, Qt::CaseInsensitive) == 0);
    };

    QJsonArray source;
    // The first spelling that holds an array or a string wins, and a single string is treated as a
    // list of one.
    for (const QString& key : ListenKeys) {
        const QJsonValue value = object.value(key);
        if (value.isArray()) {
            source = value.toArray();
            break;
        }
        if (value.isString()) {
            source.append(value);
            break;
        }
    }

    QStringList kept;
    bool defaultSeen = false;
    bool tcpWithPort = false;
    bool foreignTcp = false;
    bool changed = false;
    for (const QJsonValue& element : std::as_const(source)) {
        // Entries that are not text are left out of the new list but do not by themselves cause a
        // rewrite.
        if (!element.isString()) {
            continue;
        }
        const QString text = element.toString().trimmed();
        if (text.isEmpty()) {
            continue;
        }
        if (text.compare(defaultEndpoint, Qt::CaseInsensitive) == 0) {
            defaultSeen = true;
        }
        int port = -1;
        const bool tcp = tcpUrlPort(text, &port);
        // Port 0 and a missing port do not count as a real port here.
        if (tcp && port > 0) {
            tcpWithPort = true;
            if (!isDefault(text)) {
                foreignTcp = true;
            }
        }
        if (overridePort > 0 && tcp && port == 0) {
            changed = true;
            continue;
        }
        if (kept.contains(text)) {
            changed = true;
            continue;
        }
        kept.append(text);
    }

    bool write = changed;
    if (overridePort <= 0) {
        if (tcpWithPort) {
            const qsizetype before = kept.size();
            kept.removeIf([](const QString& text) {
                int port = -1;
                return tcpUrlPort(text, &port) && port == 0;
            });
            write = write || kept.size() != before;
        } else if (!defaultSeen) {
            kept.append(defaultEndpoint);
            write = true;
        }
    } else if (!tcpWithPort) {
        // Listeners of other kinds, such as tls, do not count as tcp, so the default is added next
        // to them.
        kept.append(defaultEndpoint);
        write = true;
    } else if (foreignTcp && (kept.contains(defaultEndpoint) || kept.contains(wildcardV6))) {
        // A listener of the user's own takes the place of the node's defaults.
        kept.removeAll(defaultEndpoint);
        kept.removeAll(wildcardV6);
        write = true;
    }
    if (!write) {
        return false;
    }
    // Every spelling is removed first, so the result holds a single list under "Listen".
    for (const QString& key : ListenKeys) {
        object.remove(key);
    }
    object.insert(QStringLiteral("Listen"), QJsonArray::fromStringList(kept));
    contents = indented(object);
    return true;
}

// An empty interfaceName means no wish, and the name in the configuration stays.
bool YggdrasilConfigFile::ensureInterfaceName(QString& contents) const
{
    QJsonObject object;
    if (interfaceName.isEmpty() || !parseObject(contents, &object)) {
        return false;
    }
    if (object.value(QStringLiteral("IfName")).toString() == interfaceName) {
        return false;
    }
    object.insert(QStringLiteral("IfName"), interfaceName);
    contents = indented(object);
    return true;
}

// Normalizing comes first because the later steps need JSON to work on. False means the text could
// not be converted and is unchanged; true does not tell whether anything was altered.
bool YggdrasilConfigFile::correctExisting(QString& contents) const
{
    if (!normalizeConfigContents(contents)) {
        return false;
    }
    if (ensureMulticastDisabled(contents)) {
        qInfo().noquote() << ConfigTag << "Disabled multicast interfaces in" << configPath
                          << "to prevent socket permission errors.";
    }
    repairAdminListenFormatting(contents);
    if (ensureDefaultListenerEndpoint(contents)) {
        qInfo().noquote() << "[Yggdrasil][Overlay] Ensured default listener endpoint exists in" << configPath;
    }
    ensureInterfaceName(contents);
    return true;
}

// There is no normalizing step here. If the generated text is not JSON, the admin endpoint is
// still set by text replacement, while the listener, multicast and interface steps leave the text
// as it is.
void YggdrasilConfigFile::correctGenerated(QString& contents) const
{
    repairAdminListenFormatting(contents);
    if (ensureDefaultListenerEndpoint(contents)) {
        qInfo().noquote() << "[Yggdrasil][Overlay] Added default listener endpoint to generated config";
    }
    if (ensureMulticastDisabled(contents)) {
        qInfo().noquote() << ConfigTag << "Disabled multicast interfaces in generated config";
    }
    ensureInterfaceName(contents);
}

QString YggdrasilConfigFile::placeholderContents() const
{
    // Each value goes through the JSON writer, so an endpoint with quotes or backslashes
    // cannot break the file.
    const auto quoted = [](const QString& text) {
        // The text is wrapped in an array for writing, and the brackets are cut off afterwards:
        // ["a"] is 5 bytes, and the 3 from index 1 are "a" with its quotes.
        const QByteArray array = QJsonDocument(QJsonArray { text }).toJson(QJsonDocument::Compact);
        return QString::fromUtf8(array.mid(1, array.size() - 2));
    };
    QString text;
    text += QStringLiteral("{\n");
    // Each line fills in its own value before it is joined on, so a percent sign in an endpoint is
    // not mistaken for a marker by a later arg().
    text += QStringLiteral("  \"Comments\": %1,\n").arg(quoted(PlaceholderComment));
    text += QStringLiteral("  \"AdminListen\": [%1],\n").arg(quoted(adminEndpoint));
    text += QStringLiteral("  \"Listen\": [%1],\n").arg(quoted(defaultListenerEndpoint()));
    text += QStringLiteral("  \"MulticastInterfaces\": null,\n");
    text += QStringLiteral("  \"Peers\": [],\n");
    text += QStringLiteral("  \"InterfacePeers\": []\n");
    text += QStringLiteral("}\n");
    return text;
}

// Text in the older format gives false even if it holds a key, so it has to be normalized first. A
// key of blanks counts as none, and so does the placeholder, which has no such entry.
bool YggdrasilConfigFile::hasPrivateKey(const QString& contents)
{
    QJsonObject object;
    return parseObject(contents, &object) && !object.value(QStringLiteral("PrivateKey")).toString().trimmed().isEmpty();
}

// Needs the exact comment text; a configuration converted from the older format carries a
// different one and is not matched.
bool YggdrasilConfigFile::isPlaceholder(const QString& contents)
{
    QJsonObject object;
    return parseObject(contents, &object) && object.value(QStringLiteral("Comments")).toString() == PlaceholderComment;
}
