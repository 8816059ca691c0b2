/*
 * Lets users offer their log files to administrators, and lets an administrator's node collect and
 * store them. Offers set a flag on the peer's record; a request goes to connected peers with that
 * flag, and its id and the asked user ids stay in m_outstanding until the answers arrive or the
 * lifetime passes. The asked node checks target, authority and its own offer, then replies with
 * compressed, base64-coded files or an error. The requester matches the reply to its outstanding
 * request, then unpacks and writes the files on a later event loop pass, reporting the outcome
 * through remoteLogsSaved.
 */
#include "network/remotelogexchange.h"

#include "core/asynclogger.h"
#include "core/datapathmanager.h"
#include "core/loggingutils.h"
#include "network/networkmanager.h"
#include "network/peertable.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTcpSocket>
#include <QTimer>
#include <QUuid>

#include <zlib.h>

namespace {

constexpr char s_support[] = "[NetworkManager][Support]";

// An absent member and one that is not a string both come back as an empty string, so callers need
// just one check for either case.
QString bodyText(const QJsonObject& body, const char* member)
{
    return body.value(QLatin1String(member)).toString();
}

bool socketConnected(const QTcpSocket* socket)
{
    return socket && socket->state() == QAbstractSocket::ConnectedState;
}

// A free name in folder for name: the name itself, else base_1.suffix, base_2.suffix, ...
QString freePath(const QDir& folder, const QString& name)
{
    if (!folder.exists(name)) {
        return folder.filePath(name);
    }
    // For log.txt the base is "log" and the suffix "txt", so the first candidate is log_1.txt. A
    // name without a dot gets just the number: "log" becomes log_1.
    const qsizetype lastDot = name.lastIndexOf(QLatin1Char('.'));
    const qsizetype firstDot = name.indexOf(QLatin1Char('.'));
    const QString base = lastDot > 0 ? name.left(lastDot) : name;
    const QString suffix = firstDot > 0 ? name.mid(firstDot + 1) : QString();
    for (int number = 1; number < 10000; ++number) {
        const QString candidate = suffix.isEmpty()
            ? QStringLiteral("%1_%2").arg(base).arg(number)
            : QStringLiteral("%1_%2.%3").arg(base).arg(number).arg(suffix);
        if (!folder.exists(candidate)) {
            return folder.filePath(candidate);
        }
    }
    // With _1 to _9999 all taken the result is empty. The caller has to test for that before it
    // opens a file.
    return {};
}

} // namespace

// Turns text from another node into a single path component. The replacements run in order, and
// runs of underscores collapse last: "a/b: c" becomes "a_b_ c", then "a_b__c", then "a_b_c". The
// fallback is returned as given, so the caller must pass one that is already usable as a name.
QString sanitizeForFilename(const QString& text, const QString& fallback)
{
    static const QRegularExpression forbidden(QStringLiteral("[\\\\/:*?\"<>|]"));
    static const QRegularExpression whiteSpace(QStringLiteral("\\s+"));
    static const QRegularExpression underscores(QStringLiteral("_+"));
    QString safe = text;
    safe.replace(forbidden, QStringLiteral("_"));
    safe.replace(whiteSpace, QStringLiteral("_"));
    safe.replace(underscores, QStringLiteral("_"));
    safe = safe.trimmed();
    // Control characters have no place in a name either.
    for (QChar& c : safe) {
        // This runs after the collapsing step, so neighbouring control characters keep one
        // underscore each: two of them between a and b give "a__b".
        if (c.unicode() < 0x20 || c.unicode() == 0x7F) {
            c = u'_';
        }
    }
    // The prefix keeps the result from being "." or "..", which would name a directory, and from
    // being a hidden file on Unix: ".." becomes "0..".
    if (safe.startsWith(QLatin1Char('.'))) {
        safe.prepend(QLatin1Char('0'));
    }
    // Text made only of ordinary spaces does not reach the fallback, because it has already become
    // "_". Empty text does.
    return safe.isEmpty() ? fallback : safe;
}

QString RemoteLogExchange::writersLogFolder()
{
    // The folder of the file the rotating log writer writes now; before it has one, the log
    // location it is pointed at when the application starts.
    const AsyncLogger* logger = AsyncLogger::instance();
    const QString current = logger ? logger->logFilePath() : QString();
    if (!current.isEmpty()) {
        return QFileInfo(current).absolutePath();
    }
    const DataPathManager* paths = DataPathManager::instance();
    return paths ? paths->path(DataPathManager::Logs) : DataPathManager::defaultPathFor(DataPathManager::Logs);
}

// The network manager is the QObject parent and so owns this object. The peer table is held by
// reference and must outlive it. The log folder is worked out here once, and both collecting local
// logs and storing remote ones start from it.
RemoteLogExchange::RemoteLogExchange(NetworkManager* network, PeerTable& peers)
    : QObject(network)
    , m_network(network)
    , m_peers(peers)
    , m_logFolder(writersLogFolder())
{
    network->registerMessageHandler(QStringLiteral("log_upload_offer"), this,
        [this](const PeerMessage& message) { handleLogUploadOffer(message); });
    network->registerMessageHandler(QStringLiteral("log_upload_request"), this,
        [this](const PeerMessage& message) { handleLogUploadRequest(message); });
    network->registerMessageHandler(QStringLiteral("log_upload_response"), this,
        [this](const PeerMessage& message) { handleLogUploadResponse(message); });
}

// Builds the members that offers, requests and responses share. The caller picks the name the user
// id goes under: "userId" in offers and requests, "senderId" in responses.
QJsonObject RemoteLogExchange::identityMembers(const char* idMember) const
{
    QJsonObject members { { QLatin1String(idMember), m_network->getUserId() },
        { QStringLiteral("username"), m_network->getUsername() },
        { QStringLiteral("timestamp"), double(QDateTime::currentMSecsSinceEpoch()) } };
    // The device id is left out when there is none, so a reader sees an absent member, not an
    // empty one.
    if (!m_network->getDeviceId().isEmpty()) {
        members.insert(QStringLiteral("deviceId"), m_network->getDeviceId());
    }
    return members;
}

QJsonObject RemoteLogExchange::offerMessage(bool available) const
{
    QJsonObject offer = identityMembers("userId");
    offer.insert(QStringLiteral("type"), QStringLiteral("log_upload_offer"));
    offer.insert(QStringLiteral("available"), available);
    return offer;
}

void RemoteLogExchange::setLogUploadOfferEnabled(bool enabled)
{
    // Setting the current value again sends nothing, so peers hear only of real changes.
    if (enabled == m_offerEnabled) {
        return;
    }
    // The flag is what handleLogUploadRequest checks before it shares a log; the broadcast only
    // informs the peers. Setting it first makes the new choice hold before the message goes out.
    m_offerEnabled = enabled;
    qInfo() << s_support << "Remote log upload offer" << (enabled ? "enabled" : "disabled");
    m_network->broadcastMessage(offerMessage(enabled));
}

// Tells a single peer the status. The value sent is the caller's argument; m_offerEnabled is not
// consulted here.
void RemoteLogExchange::sendLogUploadOfferStatus(QTcpSocket* socket, bool available)
{
    if (!socketConnected(socket)) {
        return;
    }
    m_network->sendMessage(socket, offerMessage(available));
}

void RemoteLogExchange::handleLogUploadOffer(const PeerMessage& message)
{
    // The offer is the connection's own; ids in the body speak for nobody.
    PeerInfo* record = message.peerKey.isEmpty() ? nullptr : m_peers.find(message.peerKey);
    if (!record) {
        qWarning() << "[NetworkManager] log_upload_offer received for unknown peer"
                   << loggableText(bodyText(message.body, "userId"));
        return;
    }
    // A missing or non-boolean "available" counts as a withdrawn offer.
    const bool available = message.body.value(QLatin1String("available")).toBool(false);
    const bool changed = record->logUploadOffer != available;
    record->logUploadOffer = available;
    record->lastSeen = QDateTime::currentMSecsSinceEpoch();
    // The id is copied out before the signal is emitted, so the record pointer is not needed once
    // slots run and possibly change the peer table. The connection key stands in for a record
    // without a peer id.
    const QString peerId = record->peerId.isEmpty() ? message.peerKey : record->peerId;
    // A repeated offer with the same value still refreshes lastSeen but raises no signal.
    if (changed) {
        Q_EMIT logUploadOfferChanged(peerId, available);
    }
}

// Returns how many peers were sent the request; 0 also covers an empty peer table and a failure to
// sign.
int RemoteLogExchange::requestLogUploadFromOptedInPeers()
{
    forgetExpiredRequests();
    if (m_peers.size() == 0) {
        return 0;
    }
    // One id covers the whole round. The set of asked user ids beside it tells which peers still
    // owe an answer.
    const QString requestId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    Outstanding outstanding;
    outstanding.askedAtMs = QDateTime::currentMSecsSinceEpoch();
    int asked = 0;
    for (const PeerInfo& record : m_peers.map()) {
        // A record without a user id is skipped because the answer is matched by that id. It also
        // means an empty id never enters the asked set, which handleLogUploadResponse relies on.
        if (!record.logUploadOffer || !socketConnected(record.socket) || record.userId.isEmpty()) {
            continue;
        }
        QJsonObject request = identityMembers("userId");
        request.insert(QStringLiteral("type"), QStringLiteral("log_upload_request"));
        request.insert(QStringLiteral("requestId"), requestId);
        // The target goes in before signing, so each peer gets a request of its own, built and
        // signed afresh inside the loop.
        request.insert(QStringLiteral("targetPeer"), record.userId);
        request = m_network->signAdministratorCommand(request);
        if (request.isEmpty()) {
            qWarning() << s_support << "Cannot request remote logs: no account key to sign the request with.";
            return 0;
        }
        // Only peers the message could be sent to are noted, so an answer from one whose send
        // failed is later ignored.
        if (m_network->sendMessage(record.socket, request)) {
            outstanding.askedUserIds.insert(record.userId);
            ++asked;
        }
    }
    if (asked == 0) {
        qInfo() << s_support << "No remote peers opted in for log uploads.";
        return 0;
    }
    m_outstanding.insert(requestId, outstanding);
    qInfo() << s_support << "Requested remote log upload from" << asked << "peer(s).";
    return asked;
}

// The order of the checks matters. A request for somebody else is dropped first, then authority is
// tested, and only after that does the reply reveal whether assistance is on or any logs exist.
void RemoteLogExchange::handleLogUploadRequest(const PeerMessage& message)
{
    const QString target = bodyText(message.body, "targetPeer");
    const QString requestId = bodyText(message.body, "requestId");
    qInfo() << s_support << "Received log upload request" << loggableText(requestId) << "from"
            << loggableText(message.verifiedUserId.isEmpty() ? message.peerKey : message.verifiedUserId)
            << "targetPeer" << (target.isEmpty() ? QStringLiteral("<all>") : loggableText(target))
            << "assistanceEnabled" << m_offerEnabled;
    const QString ownId = m_network->getUserId();
    // An empty target is taken as addressed to everybody and goes on to the authority check.
    if (!target.isEmpty() && target != ownId) {
        qInfo() << s_support << "Ignoring log upload request" << loggableText(requestId)
                << "because it targeted" << loggableText(target) << "and local user is" << ownId;
        return;
    }
    // Only an administrator's proven connection may ask, with a request that administrator
    // signed; anybody else learns nothing, not even whether this user offers assistance.
    if (!m_acceptsRequest || !m_acceptsRequest(message)) {
        qWarning() << s_support << "Refusing log upload request" << loggableText(requestId)
                   << "- it is not a fresh request signed by a verified network administrator";
        return;
    }
    QTcpSocket* socket = message.socket;
    if (!socketConnected(socket)) {
        qWarning() << s_support << "Cannot respond to log upload request" << loggableText(requestId)
                   << "because socket is unavailable.";
        return;
    }

    QJsonObject response = identityMembers("senderId");
    response.insert(QStringLiteral("type"), QStringLiteral("log_upload_response"));
    response.insert(QStringLiteral("requestId"), requestId);
    // The asker's verified id is the target of the response; handleLogUploadResponse on the other
    // side drops a response that names a different user.
    response.insert(QStringLiteral("targetPeer"), message.verifiedUserId);
    if (!m_offerEnabled) {
        response.insert(QStringLiteral("error"), QStringLiteral("assistance_disabled"));
        qInfo() << s_support << "Ignoring log upload request" << loggableText(requestId)
                << "because assistance is disabled.";
        m_network->sendMessage(socket, response);
        return;
    }
    qint64 originalBytes = 0;
    qint64 compressedBytes = 0;
    const QJsonArray files = collectLocalLogsForUpload(originalBytes, compressedBytes);
    // The count and totals are sent even when nothing was collected, as zeros beside the error.
    // The "files" member is then absent, which the receiver reads as an empty array.
    response.insert(QStringLiteral("fileCount"), files.size());
    response.insert(QStringLiteral("originalBytes"), double(originalBytes));
    response.insert(QStringLiteral("compressedBytes"), double(compressedBytes));
    if (files.isEmpty()) {
        response.insert(QStringLiteral("error"), QStringLiteral("no_logs_available"));
        qInfo() << s_support << "No local logs available to share for remote assistance (request"
                << loggableText(requestId) << ").";
    } else {
        response.insert(QStringLiteral("files"), files);
        qInfo() << s_support << "Sending" << files.size() << "log file(s) totaling" << originalBytes
                << "bytes for remote assistance (request" << loggableText(requestId) << ").";
    }
    m_network->sendMessage(socket, response);
}

// Packs the newest logs first, since QDir::Time sorts by modification time with the latest in
// front. Both totals are reset here and count bytes before base64, which adds about a third to
// what is sent.
QJsonArray RemoteLogExchange::collectLocalLogsForUpload(qint64& originalBytes, qint64& compressedBytes) const
{
    originalBytes = 0;
    compressedBytes = 0;
    QJsonArray files;
    const QDir folder(m_logFolder);
    if (!folder.exists()) {
        return files;
    }
    const QFileInfoList candidates = folder.entryInfoList(
        { QStringLiteral("debug_log_*.txt") }, QDir::Files | QDir::Readable, QDir::Time);
    for (const QFileInfo& info : candidates) {
        if (info.size() == 0) {
            continue;
        }
        // The receiving node refuses a file beyond this; sending it would only waste the line.
        if (info.size() > MaximumFileBytes) {
            qInfo() << s_support << "Skipping log file" << info.fileName() << "of" << info.size()
                    << "bytes: larger than a remote log bundle may hold.";
            continue;
        }
        // The first file is exempt, so one large log within MaximumFileBytes still goes out alone.
        // Stopping here keeps the bundle to the most recent files: with a target of 100 bytes and
        // sizes 60, 50 and 10, the 60 is taken, 60 + 50 exceeds 100, and the 10 is not tried.
        if (!files.isEmpty() && originalBytes + info.size() > BundleTargetBytes) {
            qInfo() << s_support << "Remote log bundle byte limit reached; skipping remaining files.";
            break;
        }
        QFile file(info.filePath());
        if (!file.open(QIODevice::ReadOnly)) {
            qWarning() << s_support << "Unable to open log file for remote upload:" << info.filePath();
            continue;
        }
        // The log may still be growing, so the read is capped again and the sizes below come from
        // the bytes actually read, not from the directory entry. An empty result also covers a
        // failed read.
        const QByteArray content = file.read(MaximumFileBytes);
        if (content.isEmpty()) {
            continue;
        }
        // qCompress puts the uncompressed size in four big-endian bytes ahead of the zlib stream.
        // uncompressBounded on the receiving side depends on that layout.
        const QByteArray compressed = qCompress(content, 6);
        files.append(QJsonObject { { "name", info.fileName() }, { "originalSize", double(content.size()) },
            { "compressedSize", double(compressed.size()) },
            { "lastModified", double(info.lastModified().toMSecsSinceEpoch()) },
            { "data", QString::fromLatin1(compressed.toBase64()) } });
        originalBytes += content.size();
        compressedBytes += compressed.size();
        if (originalBytes >= BundleTargetBytes || files.size() >= MaximumFiles) {
            break;
        }
    }
    return files;
}

void RemoteLogExchange::handleLogUploadResponse(const PeerMessage& message)
{
    const QJsonObject& response = message.body;
    const QString target = bodyText(response, "targetPeer");
    if (!target.isEmpty() && target != m_network->getUserId()) {
        return;
    }
    // Expired requests go first, so a late answer finds no entry and is refused below.
    forgetExpiredRequests();
    // The sender is the connection's peer; an answer counts only for a request this node made
    // of that very peer, and only once.
    const QString requestId = bodyText(response, "requestId");
    // This is a copy, and a default record when the key is unknown. Its empty user id matches
    // nobody in the asked set.
    const PeerInfo record = m_peers.value(message.peerKey);
    auto outstanding = m_outstanding.find(requestId);
    // The order protects the iterator, which is dereferenced only once it is known not to be the
    // end. remove() both tests and consumes the peer's entry, so a second answer from the same
    // peer fails here.
    if (message.peerKey.isEmpty() || outstanding == m_outstanding.end()
        || !outstanding->askedUserIds.remove(record.userId)) {
        qWarning() << s_support << "Ignoring a log upload response nobody asked for (request"
                   << loggableText(requestId) << ")";
        return;
    }
    // If peers A and B were asked, A's answer leaves the entry with B in it, and B's answer
    // removes it.
    if (outstanding->askedUserIds.isEmpty()) {
        m_outstanding.erase(outstanding);
    }

    const QString error = bodyText(response, "error");
    const QJsonArray files = response.value(QLatin1String("files")).toArray();
    qInfo() << s_support << "Processing log upload response" << loggableText(requestId) << "from"
            << record.userId << "files" << files.size() << "error" << loggableText(error);
    // Decompressing and writing wait for the next pass of the event loop, so the reader is
    // not held up.
    QTimer::singleShot(0, this,
        [this, sender = record.userId, username = record.username, requestId, error, files, response] {
            processLogUploadResponseAsync(sender, username, requestId, error, files, response);
        });
}

// Each path through here emits remoteLogsSaved exactly once. On failure the folder is empty, the
// count is 0 and the last argument carries the error, which is empty when the peer simply had
// nothing to send.
void RemoteLogExchange::processLogUploadResponseAsync(const QString& senderId, const QString& username,
    const QString& requestId, const QString& error, const QJsonArray& files, const QJsonObject& response)
{
    if (files.isEmpty()) {
        if (!error.isEmpty()) {
            qWarning() << s_support << "Remote log request failed from peer" << senderId << ":"
                       << loggableText(error);
        } else {
            qInfo() << s_support << "Remote peer" << senderId << "reported no log data.";
        }
        Q_EMIT remoteLogsSaved(senderId, QString(), 0, requestId, loggableText(error));
        return;
    }

    // The folder is named after the sender's clock. A missing or non-numeric timestamp reads as 0
    // and is replaced by the local time.
    const qint64 timestamp = qint64(response.value(QLatin1String("timestamp")).toDouble());
    const QDateTime folderTime
        = timestamp < 1 ? QDateTime::currentDateTime() : QDateTime::fromMSecsSinceEpoch(timestamp);
    const QString remoteRoot = m_logFolder + QStringLiteral("/remote");
    if (!QDir().mkpath(remoteRoot)) {
        qWarning() << s_support << "Unable to create remote log root directory:" << remoteRoot;
        Q_EMIT remoteLogsSaved(senderId, QString(), 0, requestId, QStringLiteral("directory_error"));
        return;
    }
    // The name falls back from username to sender id to "peer". Each is sanitized before use, so
    // the label cannot add a directory level to the path.
    const QString label = sanitizeForFilename(
        username.isEmpty() ? senderId : username, sanitizeForFilename(senderId, QStringLiteral("peer")));
    // The time has a resolution of one second, so two responses may share a folder. mkpath accepts
    // an existing one, and freePath keeps their files apart.
    const QString folderPath = remoteRoot
        + QStringLiteral("/remote_%1_%2").arg(label, folderTime.toString(QStringLiteral("yyyyMMdd_hhmmss")));
    if (!QDir().mkpath(folderPath)) {
        qWarning() << s_support << "Unable to create remote log directory:" << folderPath;
        Q_EMIT remoteLogsSaved(senderId, QString(), 0, requestId, QStringLiteral("directory_error"));
        return;
    }

    const QDir folder(folderPath);
    qint64 totalBytes = 0;
    int saved = 0;
    for (int index = 0; index < files.size(); ++index) {
        // The sender's own limit is not relied on; the count is enforced again here.
        if (index >= MaximumFiles) {
            qWarning() << s_support << "Ignoring the files of" << senderId << "beyond the first"
                       << MaximumFiles;
            break;
        }
        const QJsonObject entry = files.at(index).toObject();
        const QString fallback = QStringLiteral("log_%1.txt").arg(index + 1);
        // The name is cut before it is sanitized, which can lengthen it by at most the one leading
        // "0". The fallback counts from 1, so index 0 gives log_1.txt.
        const QString name = sanitizeForFilename(bodyText(entry, "name").left(128), fallback);
        const QByteArray compressed = QByteArray::fromBase64(bodyText(entry, "data").toLatin1());
        if (compressed.isEmpty()) {
            qWarning() << s_support << "Received empty compressed payload for" << name << "from" << senderId;
            continue;
        }
        // The limit is the smaller of the per-file maximum and what is left for the response. With
        // maxima of 40 and 100 and 70 bytes already unpacked, the next file may have min(40, 30) =
        // 30. Once nothing is left the limit is 0 and the call refuses.
        const std::optional<QByteArray> content
            = uncompressBounded(compressed, qMin(MaximumFileBytes, MaximumResponseBytes - totalBytes));
        if (!content) {
            qWarning() << s_support << "Refusing remote log" << name << "from" << senderId
                       << ": it is damaged or larger than a log bundle may be";
            // Skipping rather than stopping lets a smaller file later in the list still fit.
            continue;
        }
        // Unpacked bytes are charged before the write, so a file that fails to be written still
        // uses up its share.
        totalBytes += content->size();
        const QString path = freePath(folder, name);
        QSaveFile file(path);
        // The empty path from freePath is caught before open(). QSaveFile puts the file under its
        // final name only on commit(), so a failed write leaves no partial log behind.
        if (path.isEmpty() || !file.open(QIODevice::WriteOnly) || file.write(*content) != content->size()
            || !file.commit()) {
            qWarning() << s_support << "Unable to write remote log file:" << path;
            continue;
        }
        ++saved;
    }
    // This also covers a response whose files were all refused or empty. The folder created above
    // stays.
    if (saved == 0) {
        qWarning() << s_support << "No remote log files were saved from peer" << senderId;
        Q_EMIT remoteLogsSaved(senderId, QString(), 0, requestId, QStringLiteral("write_failure"));
        return;
    }
    qInfo() << s_support << "Saved" << saved << "remote log file(s) from peer" << senderId << "to"
            << folderPath;
    Q_EMIT remoteLogsSaved(senderId, folderPath, saved, requestId, QString());
}

// Unpacks data in qCompress format without producing more than limit bytes. Returns nothing when
// the input is damaged, too large or does not match its stated size.
std::optional<QByteArray> RemoteLogExchange::uncompressBounded(const QByteArray& compressed, qint64 limit)
{
    // Four bytes of size and at least one byte of stream are needed before the header can be read.
    if (compressed.size() < 5 || limit <= 0) {
        return std::nullopt;
    }
    const auto* bytes = reinterpret_cast<const uchar*>(compressed.constData());
    // The size is big-endian: bytes 00 00 01 2C give 256 + 44 = 300. Reading through uchar keeps
    // bytes above 0x7F from turning negative.
    const qint64 claimed
        = (qint64(bytes[0]) << 24) | (qint64(bytes[1]) << 16) | (qint64(bytes[2]) << 8) | bytes[3];
    // The claim decides the allocation, so it is checked first; the stream is then held to it.
    if (claimed == 0 || claimed > limit) {
        return std::nullopt;
    }
    // The buffer starts uninitialized, so it may be returned only when inflate has filled it
    // completely, which the check on total_out ensures.
    QByteArray output(qsizetype(claimed), Qt::Uninitialized);
    // inflateInit reads the allocator and input fields, so they must be zeroed first; null
    // allocators select zlib's own.
    z_stream stream {};
    if (inflateInit(&stream) != Z_OK) {
        return std::nullopt;
    }
    stream.next_in = const_cast<Bytef*>(bytes + 4);
    stream.avail_in = uInt(compressed.size() - 4);
    stream.next_out = reinterpret_cast<Bytef*>(output.data());
    stream.avail_out = uInt(output.size());
    // Everything is unpacked in one call into a buffer of the claimed size. A stream that holds
    // more cannot reach Z_STREAM_END, and one that ends early fails the comparison: a claim of 300
    // with 200 bytes delivered is refused.
    const int result = inflate(&stream, Z_FINISH);
    const bool complete = result == Z_STREAM_END && stream.total_out == uLong(claimed);
    // The inflate state has to be released before either return below.
    inflateEnd(&stream);
    if (!complete) {
        return std::nullopt;
    }
    return output;
}

// No timer drives this; it runs when a new round of requests starts and when a response arrives.
// An entry exactly RequestLifetimeMs old is still kept.
void RemoteLogExchange::forgetExpiredRequests()
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (auto it = m_outstanding.begin(); it != m_outstanding.end();) {
        if (now - it->askedAtMs > RequestLifetimeMs) {
            it = m_outstanding.erase(it);
        } else {
            ++it;
        }
    }
}
