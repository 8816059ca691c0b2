/*
 * Turns loosely typed settings data into peer records, holds them in a bounded table, writes them
 * back as one JSON list, and redials them on request. load() fills the table through
 * recordFromMap(), and both load() and persist() store through insertBounded(), which keeps a
 * ready JSON text beside each record so that save() only joins texts. Saving does nothing until
 * load(), persist() or clear() has marked the table loaded. attemptReconnects() limits how often a
 * pass runs, then attemptReconnect() applies a separate hold-off to each peer and works entirely
 * through the owner's hooks.
 */
#include "manualpeercache.h"

#include "core/securesettingsmanager.h"
#include "platform/privatefile.h"

#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

namespace {

const QString s_key = QString::fromLatin1(ManualPeerCache::SettingsKey);

// A port as the stored form keeps it: an unsigned integer, low 16 bits, 0 when absent.
quint16 portFrom(const QVariantMap& map, const char* key)
{
    bool ok = false;
    // An absent or non-numeric value leaves ok false and gives 0, which the rest of the code reads
    // as "no port". A larger number is cut rather than refused: 70000 becomes 4464.
    const qulonglong value = map.value(QLatin1String(key)).toULongLong(&ok);
    return ok ? quint16(value & 0xFFFF) : 0;
}

// Accepts two stored shapes: an object from provider id to endpoints, or a list of objects that
// each name their provider. Any other type gives an empty map. Providers without a usable endpoint
// are left out.
QMap<QString, QStringList> listenersFrom(const QVariant& value)
{
    QMap<QString, QStringList> listeners;
    const int type = value.metaType().id();
    if (type == QMetaType::QVariantMap || type == QMetaType::QJsonObject) {
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            const QStringList endpoints = ManualPeerCache::variantToStringList(it.value());
            if (!endpoints.isEmpty()) {
                listeners.insert(it.key(), endpoints);
            }
        }
    } else if (type == QMetaType::QVariantList || type == QMetaType::QJsonArray) {
        const QVariantList entries = value.toList();
        for (const QVariant& element : entries) {
            const QVariantMap entry = element.toMap();
            QString providerId = entry.value(QStringLiteral("providerId")).toString();
            // The id and the endpoints each have a second accepted key, tried only when the first
            // gives nothing. In this list shape a later entry for the same provider replaces the
            // earlier one, because insert() overwrites.
            if (providerId.isEmpty()) {
                providerId = entry.value(QStringLiteral("id")).toString();
            }
            QStringList endpoints = ManualPeerCache::variantToStringList(entry.value(QStringLiteral("endpoints")));
            if (endpoints.isEmpty()) {
                endpoints = ManualPeerCache::variantToStringList(entry.value(QStringLiteral("listenerEndpoints")));
            }
            if (!endpoints.isEmpty()) {
                listeners.insert(providerId, endpoints);
            }
        }
    }
    return listeners;
}

} // namespace

// ---- list helpers and the stored form ----

QStringList ManualPeerCache::sanitizeAddressList(const QStringList& list)
{
    // Keeps the first occurrence of each address, so the order of preference survives. Trimming
    // comes before the duplicate check: " a ", "b", "a" gives "a", "b". The comparison is
    // case-sensitive.
    QStringList result;
    for (const QString& entry : list) {
        const QString trimmed = entry.trimmed();
        if (!trimmed.isEmpty() && !result.contains(trimmed)) {
            result.append(trimmed);
        }
    }
    return result;
}

// Makes a single value and a list look alike to callers: a lone string becomes a one-element list
// and is not split at commas. Null, invalid and map values give an empty list, which callers take
// as the sign to try another key.
QStringList ManualPeerCache::variantToStringList(const QVariant& value)
{
    if (!value.isValid() || value.isNull()) {
        return {};
    }
    QStringList list;
    const int type = value.metaType().id();
    if (type == QMetaType::QStringList) {
        list = value.toStringList();
    } else if (type == QMetaType::QVariantList || type == QMetaType::QJsonArray) {
        const QVariantList elements = value.toList();
        for (const QVariant& element : elements) {
            list.append(element.toString().trimmed());
        }
    } else if (type == QMetaType::QVariantMap || type == QMetaType::QJsonObject) {
        return {};
    } else {
        list.append(value.toString().trimmed());
    }
    return sanitizeAddressList(list);
}

QStringList ManualPeerCache::dialAddresses(const ManualPeerRecord& record)
{
    // A publicIP already in the list keeps its place; only a missing one goes to the front. The
    // check compares untrimmed text, so the sanitising at the end also removes a copy that
    // differed only in surrounding blanks.
    QStringList addresses = record.directAddresses;
    if (!record.publicIP.isEmpty() && !addresses.contains(record.publicIP)) {
        addresses.prepend(record.publicIP);
    }
    return sanitizeAddressList(addresses);
}

// Never fails: missing members become empty or 0, and the caller must reject a record with an
// empty peerId. A missing lastUpdated reads as 0, which ranks the peer as the oldest when room is
// short.
ManualPeerRecord ManualPeerCache::recordFromMap(const QVariantMap& map)
{
    ManualPeerRecord record;
    record.peerId = map.value(QStringLiteral("peerId")).toString();
    record.username = map.value(QStringLiteral("username")).toString();
    record.nodeHash = map.value(QStringLiteral("nodeHash")).toString();
    record.publicIP = map.value(QStringLiteral("publicIP")).toString();
    record.directAddresses = variantToStringList(map.value(QStringLiteral("directAddresses")));
    // The alternative key counts only when the first gives no usable address; the two lists are
    // never merged.
    if (record.directAddresses.isEmpty()) {
        record.directAddresses = variantToStringList(map.value(QStringLiteral("addresses")));
    }
    record.overlayAddresses = variantToStringList(map.value(QStringLiteral("overlayAddresses")));
    record.serverPort = portFrom(map, "serverPort");
    record.publicP2PPort = portFrom(map, "publicP2PPort");
    record.localP2PPort = portFrom(map, "localP2PPort");
    record.fallbackP2PPort = portFrom(map, "fallbackP2PPort");
    if (record.fallbackP2PPort == 0) {
        record.fallbackP2PPort = portFrom(map, "p2pPort");
    }
    const QVariant autoConnect = map.value(QStringLiteral("autoConnect"));
    // An absent value has to be told apart from false: toBool() on an invalid variant is false,
    // which would silently stop reconnection for entries that lack the member.
    record.autoConnect = autoConnect.isValid() && !autoConnect.isNull() ? autoConnect.toBool() : true;
    record.lastUpdated = map.value(QStringLiteral("lastUpdated")).toLongLong();
    record.overlayListeners = listenersFrom(map.value(QStringLiteral("overlayListeners")));
    // Must come after publicIP and directAddresses are both read, since it merges the first into
    // the second.
    record.directAddresses = dialAddresses(record);
    return record;
}

// Leaves out empty texts, empty lists and zero ports, because recordFromMap() restores those same
// values when a member is absent. A member added here needs its counterpart there, or it is lost
// on the next load.
QJsonObject ManualPeerCache::recordToJson(const ManualPeerRecord& record)
{
    QJsonObject object;
    object.insert(QStringLiteral("peerId"), record.peerId);
    const auto text = [&object](const char* key, const QString& value) {
        if (!value.isEmpty()) {
            object.insert(QLatin1String(key), value);
        }
    };
    const auto port = [&object](const char* key, quint16 value) {
        if (value != 0) {
            object.insert(QLatin1String(key), int(value));
        }
    };
    text("username", record.username);
    text("nodeHash", record.nodeHash);
    text("publicIP", record.publicIP);
    if (!record.directAddresses.isEmpty()) {
        object.insert(QStringLiteral("directAddresses"), QJsonArray::fromStringList(record.directAddresses));
    }
    if (!record.overlayAddresses.isEmpty()) {
        object.insert(QStringLiteral("overlayAddresses"), QJsonArray::fromStringList(record.overlayAddresses));
    }
    port("serverPort", record.serverPort);
    port("publicP2PPort", record.publicP2PPort);
    port("localP2PPort", record.localP2PPort);
    port("fallbackP2PPort", record.fallbackP2PPort);
    // The same port goes out under both keys that recordFromMap() accepts; it reads this one only
    // when fallbackP2PPort is absent or 0.
    port("p2pPort", record.fallbackP2PPort);
    // Written even when true or false is the default, as a missing member reads back as true and a
    // stored false would otherwise be lost.
    object.insert(QStringLiteral("autoConnect"), record.autoConnect);
    if (record.lastUpdated > 0) {
        // JSON numbers are doubles here, which hold whole numbers exactly up to 2^53, far above
        // any current time in milliseconds.
        object.insert(QStringLiteral("lastUpdated"), double(record.lastUpdated));
    }
    if (!record.overlayListeners.isEmpty()) {
        QJsonObject listeners;
        for (auto it = record.overlayListeners.cbegin(); it != record.overlayListeners.cend(); ++it) {
            listeners.insert(it.key(), QJsonArray::fromStringList(it.value()));
        }
        object.insert(QStringLiteral("overlayListeners"), listeners);
    }
    return object;
}

QVariantMap ManualPeerCache::recordToMap(const ManualPeerRecord& record)
{
    return recordToJson(record).toVariantMap();
}

// ---- load, save, store, clear ----

qint64 ManualPeerCache::now() const
{
    return m_hooks.clock ? m_hooks.clock() : QDateTime::currentMSecsSinceEpoch();
}

// Replacing a known peer never evicts another, even in a full table. A new peer is taken in
// without comparing its own lastUpdated: with a bound of 2 and peers stamped 100 and 50, a
// newcomer stamped 10 still displaces the one stamped 50.
void ManualPeerCache::insertBounded(const ManualPeerRecord& record)
{
    if (!m_records.contains(record.peerId) && m_records.size() >= m_maximumRecords) {
        // The peer stored longest ago makes room (ties: the smallest id, so the choice is stable).
        auto oldest = m_records.cbegin();
        // The hash has no useful order, so finding the oldest takes a full scan. The bound is at
        // least 1, so a full table is not empty and the starting iterator can be dereferenced.
        for (auto it = m_records.cbegin(); it != m_records.cend(); ++it) {
            if (it->lastUpdated < oldest->lastUpdated
                || (it->lastUpdated == oldest->lastUpdated && it.key() < oldest.key())) {
                oldest = it;
            }
        }
        qInfo() << "[NetworkManager][ManualPeers] Forgetting the oldest manual peer" << oldest.key()
                << "to make room";
        forget(oldest.key());
    }
    m_records.insert(record.peerId, record);
    // save() writes these texts and never looks at m_records, so a record changed without renewing
    // its text would be saved in its old form.
    m_storedTexts.insert(record.peerId, QJsonDocument(recordToJson(record)).toJson(QJsonDocument::Compact));
}

void ManualPeerCache::forget(const QString& peerId)
{
    m_lastAttempt.remove(peerId);
    m_records.remove(peerId);
    m_storedTexts.remove(peerId);
}

// Replaces whatever is in memory, including the attempt times. Without a store the table counts as
// loaded and empty. Unreadable data also ends in an empty, loaded table.
void ManualPeerCache::load()
{
    m_records.clear();
    m_storedTexts.clear();
    m_lastAttempt.clear();
    if (!m_store) {
        m_loaded = true;
        return;
    }
    QVariant stored;
    // The plain value is read also when secure storage is usable but lacks the key, so a list kept
    // only in the plain store is still found.
    if (secureUsable() && m_store->containsSecureKey(s_key)) {
        stored = m_store->getSecureValue(s_key);
    } else {
        stored = m_store->getPlainValue(s_key);
    }
    QVariantList entries;
    // The list may arrive as JSON text, as a JSON array or as a variant list; all three are
    // brought to one list of variants. Text that does not parse to an array gives no entries.
    if (stored.metaType().id() == QMetaType::QString || stored.metaType().id() == QMetaType::QByteArray) {
        const QJsonDocument document = QJsonDocument::fromJson(stored.toString().toUtf8());
        if (document.isArray()) {
            entries = document.array().toVariantList();
        }
    } else if (stored.metaType().id() == QMetaType::QJsonArray) {
        entries = stored.toJsonArray().toVariantList();
    } else if (stored.isValid()) {
        entries = stored.toList();
    }
    // The newest records first, so that a list longer than the bound keeps its newest peers.
    QList<ManualPeerRecord> records;
    for (const QVariant& entry : std::as_const(entries)) {
        const int type = entry.metaType().id();
        if (type != QMetaType::QVariantMap && type != QMetaType::QJsonObject && type != QMetaType::QVariantHash) {
            continue;
        }
        const ManualPeerRecord record = recordFromMap(entry.toMap());
        if (!record.peerId.isEmpty()) {
            // A later entry with the same id replaces the earlier one.
            records.removeIf([&record](const ManualPeerRecord& earlier) { return earlier.peerId == record.peerId; });
            records.append(record);
        }
    }
    // A stable sort keeps records with equal times in their stored order. With a bound of 2, times
    // 100, 300 and 200 leave the peers stamped 300 and 200.
    std::stable_sort(records.begin(), records.end(),
        [](const ManualPeerRecord& a, const ManualPeerRecord& b) { return a.lastUpdated > b.lastUpdated; });
    for (const ManualPeerRecord& record : std::as_const(records)) {
        // Stopping here matters: insertBounded() on a full table would evict a newer peer already
        // taken in to admit an older one.
        if (m_records.size() >= m_maximumRecords) {
            break;
        }
        insertBounded(record);
    }
    m_loaded = true;
    if (!m_records.isEmpty()) {
        qInfo() << "[NetworkManager][ManualPeers] Restored" << m_records.size() << "manual peer entries";
    }
}

void ManualPeerCache::save() const
{
    // Before loading, the table is empty only because nothing was read; saving it then would
    // overwrite the stored list.
    if (!m_store || !m_loaded) {
        return;
    }
    // The compact JSON text of the list, as QJsonDocument would write it, copied once into place.
    qsizetype size = m_storedTexts.isEmpty() ? 2 : 1 + m_storedTexts.size();
    for (const QByteArray& text : m_storedTexts) {
        size += text.size();
    }
    // The buffer starts uninitialised, so the computed size must match the bytes written exactly.
    // Two brackets and n - 1 commas make n + 1 bytes besides the texts: three texts of 10 bytes
    // need 34.
    QByteArray list(size, Qt::Uninitialized);
    char* out = list.data();
    *out++ = '[';
    for (auto it = m_storedTexts.cbegin(); it != m_storedTexts.cend(); ++it) {
        if (it != m_storedTexts.cbegin()) {
            *out++ = ',';
        }
        out = std::copy(it->cbegin(), it->cend(), out);
    }
    *out = ']';
    if (secureUsable()) {
        m_store->setSecureJson(s_key, list);
    } else {
        m_store->setPlainValue(s_key, QString::fromUtf8(list));
    }
    m_store->sync();
}

// Cleans a copy of the input before insertBounded() turns it into text, so memory and store hold
// the same form. Every call writes the whole list; an empty peerId is ignored.
void ManualPeerCache::persist(const ManualPeerRecord& input)
{
    if (input.peerId.isEmpty()) {
        return;
    }
    ManualPeerRecord record = input;
    record.directAddresses = dialAddresses(record);
    record.overlayAddresses = sanitizeAddressList(record.overlayAddresses);
    // erase() returns the iterator after the removed entry, so the loop steps forward itself only
    // when the entry stays.
    for (auto it = record.overlayListeners.begin(); it != record.overlayListeners.end();) {
        *it = sanitizeAddressList(*it);
        it = it->isEmpty() ? record.overlayListeners.erase(it) : std::next(it);
    }
    if (record.lastUpdated == 0) {
        // A time given by the caller is kept and decides the peer's rank for eviction; only 0 is
        // replaced by the present.
        record.lastUpdated = now();
    }
    m_loaded = true;
    insertBounded(record);
    // Fresh details deserve a fresh try: dropping the attempt time lets the next pass dial this
    // peer without waiting out its hold-off.
    m_lastAttempt.remove(record.peerId);
    save();
    qInfo() << "[NetworkManager][ManualPeers] Stored manual peer entry for" << record.peerId;
}

// Edits the settings file directly, removing the list under both its plain and its "encrypted_"
// name. Needs a non-null m_store, which clear() checks. Returns true only when the file was
// rewritten; a missing file, text that is not a JSON object, or neither key present gives false.
bool ManualPeerCache::removeFromSettingsFile()
{
    const QString path = m_store->getSecureSettingsPath();
    QFile file(path);
    if (!file.exists() || !file.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QByteArray original = file.readAll();
    file.close();
    const QJsonDocument document = QJsonDocument::fromJson(original);
    if (!document.isObject()) {
        return false;
    }
    QJsonObject root = document.object();
    QJsonObject data = root.value(QStringLiteral("data")).toObject();
    const QString sealedKey = QStringLiteral("encrypted_") + s_key;
    if (!data.contains(sealedKey) && !data.contains(s_key)) {
        return false;
    }
    data.remove(sealedKey);
    data.remove(s_key);
    // data is a copy of the member, so the removals reach the file only once it is put back into
    // root.
    root.insert(QStringLiteral("data"), data);
    // The backup holds the same secrets as the file: owner-only, written whole, like the file.
    const QString backupPath = path + QLatin1String(BackupSuffix);
    QString error;
    if (!PrivateFile::write(backupPath, original, &error)) {
        qWarning() << "[NetworkManager][ManualPeers] Could not write the backup" << backupPath << ":" << error;
    }
    if (!PrivateFile::write(path, QJsonDocument(root).toJson(QJsonDocument::Indented), &error)) {
        qWarning() << "[NetworkManager][ManualPeers] Could not rewrite" << path << ":" << error;
        return false;
    }
    qInfo() << "[NetworkManager][ManualPeers] Updated secure settings file and created backup:" << backupPath;
    return true;
}

bool ManualPeerCache::clear()
{
    qInfo() << "[NetworkManager][ManualPeers] Clearing persisted manual peers...";
    bool removed = false;
    if (m_store) {
        if (secureUsable() && m_store->containsSecureKey(s_key)) {
            m_store->removeSecureKey(s_key);
            qInfo() << "[NetworkManager][ManualPeers] Removed secure key:" << s_key;
            removed = true;
        }
        const QVariant plain = m_store->getPlainValue(s_key);
        if (plain.isValid() && !plain.toString().isEmpty()) {
            m_store->setPlainValue(s_key, QString());
            qInfo() << "[NetworkManager][ManualPeers] Cleared plain legacy setting:" << s_key;
            removed = true;
        }
        m_store->sync();
        // The call stands on the left of || so that it runs even when an earlier step has already
        // set removed.
        removed = removeFromSettingsFile() || removed;
    }
    if (!m_records.isEmpty() || !m_lastAttempt.isEmpty()) {
        m_records.clear();
        m_storedTexts.clear();
        m_lastAttempt.clear();
        // save() returns early on a table not marked loaded, so the mark must be set before the
        // empty list can be written.
        m_loaded = true;
        save();
        qInfo() << "[NetworkManager][ManualPeers] In-memory manual peers cleared and persisted (empty list).";
    }
    if (!removed) {
        qInfo() << "[NetworkManager][ManualPeers] No persisted manual peers found to remove.";
    }
    return removed;
}

// ---- reconnection ----

void ManualPeerCache::attemptReconnects()
{
    if (!m_loaded || m_records.isEmpty()) {
        return;
    }
    const qint64 current = now();
    // The first pass runs at once, as m_lastPass starts at 0. After a pass at 10000 ms, one at
    // 12000 is skipped and one at 13000 runs.
    if (m_lastPass != 0 && current - m_lastPass < PassHoldOffMs) {
        return;
    }
    m_lastPass = current;
    // The loop walks a copy because the hooks it reaches may call back into persist() or clear(),
    // which would invalidate iterators over m_records.
    const QList<ManualPeerRecord> records = m_records.values();
    for (const ManualPeerRecord& record : records) {
        attemptReconnect(record);
    }
}

void ManualPeerCache::attemptReconnect(const ManualPeerRecord& record)
{
    // An unset isConnectedOrDialling hook counts as not connected, so the peer is tried.
    if (!record.autoConnect || record.peerId.isEmpty()
        || (m_hooks.isConnectedOrDialling && m_hooks.isConnectedOrDialling(record.peerId))) {
        return;
    }
    const qint64 current = now();
    const auto last = m_lastAttempt.constFind(record.peerId);
    if (last != m_lastAttempt.constEnd() && current - *last < AttemptHoldOffMs) {
        return;
    }
    bool tried = false;
    const QStringList direct = dialAddresses(record);
    if (record.serverPort != 0 && m_hooks.dial) {
        // Overlay addresses are dialled only when there is no direct one. Every address in the
        // chosen list is dialled in this pass, without waiting to see whether an earlier one
        // succeeds.
        const QStringList addresses = direct.isEmpty() ? record.overlayAddresses : direct;
        for (const QString& address : addresses) {
            qInfo() << "[NetworkManager][ManualPeers] Auto-connecting to" << record.peerId << "via" << address << ":"
                    << record.serverPort;
            m_hooks.dial(address, record.serverPort, record.peerId, record.overlayAddresses);
            tried = true;
        }
    }
    // The mesh and overlay steps do not depend on the dial: a record with no server port can still
    // be reached through them.
    if (m_hooks.introduceToMesh && m_hooks.introduceToMesh(record, direct)) {
        tried = true;
    }
    if (!record.overlayListeners.isEmpty() && m_hooks.enrollOverlayEndpoints
        && m_hooks.enrollOverlayEndpoints(record.overlayListeners)) {
        tried = true;
    }
    // The hold-off starts only if something was really attempted. A peer for which no hook could
    // act stays eligible for the next pass instead of waiting a minute.
    if (tried) {
        m_lastAttempt.insert(record.peerId, current);
    }
}
