/*
 * Takes a tool from a request to a recorded installation: looks up its latest release, downloads
 * the matching package and its signature side by side, checks both, then unpacks and moves the
 * result into place. Control passes through signal handlers on the manager's thread, which find
 * their per-tool entry in m_states by reply or tool id. The signature check and the finished file
 * can come in either order, and whichever is second starts verification. Unpacking runs on a
 * worker thread with copied values, and its result is recorded back here. Outcomes are reported
 * through toolError and toolReady.
 */
#include "thirdpartytoolmanager.h"

#include "core/releasekeyconfig.h"
#include "overlay/debpackageextractor.h"
#include "overlay/toolpackagesignature.h"
#include "platform/disksync.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QPromise>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QSslSocket>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

namespace {

const char* const InstallTag = "[ThirdPartyTool][Manager]";

// Drops a reply without letting its remaining signals reach the manager.
void dropReply(QNetworkReply* reply)
{
    if (!reply) {
        return;
    }
    // Must come before abort(), which emits finished() at once and would otherwise run the
    // manager's handlers for a reply being dropped. Deletion is deferred because the caller may
    // itself be running inside one of this reply's signals.
    QObject::disconnect(reply, nullptr, nullptr, nullptr);
    reply->abort();
    reply->deleteLater();
}

} // namespace

bool ThirdPartyToolManager::isAllowedUrl(const QUrl& url)
{
    if (!url.isValid()) {
        return false;
    }
    if (url.scheme() == QLatin1String("https")) {
        return true;
    }
    if (url.scheme() != QLatin1String("http")) {
        return false;
    }
    const QString host = url.host();
    QHostAddress address;
    return host == QLatin1String("localhost") || (address.setAddress(host) && address.isLoopback());
}

// Compares dot-separated numbers from left to right and returns -1, 0 or 1. With "1.10.0" and
// "1.9.3" the first parts tie and 10 > 9 gives 1, where a text comparison would say the opposite.
// A part that is not a number, as in "1.2-rc", makes the result 0, so 0 means "equal or not
// comparable".
int ThirdPartyToolManager::compareVersions(const QString& left, const QString& right)
{
    const QStringList leftParts = left.split(QLatin1Char('.'));
    const QStringList rightParts = right.split(QLatin1Char('.'));
    QList<int> leftNumbers;
    QList<int> rightNumbers;
    for (const QString& part : leftParts) {
        bool ok = false;
        leftNumbers.append(part.toInt(&ok));
        if (!ok) {
            return 0;
        }
    }
    for (const QString& part : rightParts) {
        bool ok = false;
        rightNumbers.append(part.toInt(&ok));
        if (!ok) {
            return 0;
        }
    }
    for (qsizetype i = 0; i < qMax(leftNumbers.size(), rightNumbers.size()); ++i) {
        // value() yields 0 past the end of the shorter list, so "2.1" and "2.1.0" compare as
        // equal.
        const int a = leftNumbers.value(i);
        const int b = rightNumbers.value(i);
        if (a != b) {
            return a < b ? -1 : 1;
        }
    }
    return 0;
}

// Shared by the metadata, signature and package requests, so they carry the same user agent and
// time-out. GitHub's API turns away requests without a user agent, hence the "dev" fallback text
// when the application has no version set.
QNetworkRequest ThirdPartyToolManager::requestFor(const QUrl& url, bool acceptJson) const
{
    QNetworkRequest request(url);
    const QString version = QCoreApplication::applicationVersion();
    request.setHeader(QNetworkRequest::UserAgentHeader,
        QStringLiteral("ZirovaNet/%1 (Qt/%2)").arg(version.isEmpty() ? QStringLiteral("dev") : version, QString::fromLatin1(qVersion())));
    if (acceptJson) {
        request.setRawHeader("Accept", "application/vnd.github+json");
    }
    // Qt aborts the request when no bytes move for this long, and the finished() handler then sees
    // an error. startDownload switches this off for the package and uses its own timer.
    request.setTransferTimeout(m_transferTimeoutMs);
    return request;
}

void ThirdPartyToolManager::ensureToolInstalled(const QString& toolId)
{
    // Checked before m_states[toolId], which would create an entry for an id that has no
    // definition.
    if (!m_definitions.contains(toolId)) {
        Q_EMIT toolError(toolId, tr("Unknown third-party tool: %1").arg(toolId));
        return;
    }
    ToolRuntimeState& state = m_states[toolId];
    const ToolDefinition definition = m_definitions.value(toolId);
    if (useSystemPackage(toolId, state, definition)) {
        return;
    }
    // Three cases: a release already looked up is used again without a new request, no lookup yet
    // starts one, and a lookup still running is left alone because handleMetadataFinished
    // continues from there.
    if (state.metadataReady) {
        continueEnsure(toolId, state, definition);
    } else if (!state.metadataPending) {
        fetchLatestMetadata(toolId, state, definition);
    }
}

void ThirdPartyToolManager::fetchLatestMetadata(
    const QString& toolId, ToolRuntimeState& state, const ToolDefinition& definition)
{
    const QUrl url(definition.metadataUrl);
    if (!isAllowedUrl(url)) {
        Q_EMIT toolError(toolId,
            tr("Refusing to look up %1 at %2: only https addresses, or http on this machine, are used.")
                .arg(definition.displayName, definition.metadataUrl));
        return;
    }
    // Without a TLS library an https request could only end in an obscure network error, so this
    // is caught first with advice the user can act on. Both flags are cleared so that a later call
    // starts the lookup again.
    if (url.scheme() == QLatin1String("https") && !QSslSocket::supportsSsl()) {
        state.metadataPending = false;
        state.metadataReady = false;
        const QString runtime = QSslSocket::sslLibraryVersionString();
        Q_EMIT toolError(toolId,
            tr("TLS support is unavailable for %1. Install the OpenSSL 3 runtime (the libssl3 package) and retry. "
               "(runtime=%2)")
                .arg(definition.displayName, runtime.isEmpty() ? QStringLiteral("unloaded") : runtime));
        return;
    }
    // Set before the request goes out, so a second ensureToolInstalled call during the lookup does
    // not send another one.
    state.metadataPending = true;
    Q_EMIT toolStatusChanged(toolId, tr("Checking latest release for %1...").arg(definition.displayName));
    QNetworkReply* reply = m_networkManager->get(requestFor(url, true));
    state.metadataReply = reply;
    connect(reply, &QNetworkReply::downloadProgress, this, [reply](qint64 received, qint64 total) {
        // total is -1 when the server announces no length, so the received count has to be checked
        // as well. abort() leads to finished() with an error, which handleMetadataFinished reports
        // as a failed query.
        if (received > MetadataCap || total > MetadataCap) {
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::finished, this, &ThirdPartyToolManager::handleMetadataFinished);
}

// Finds the owner of a reply by comparing pointers, in the metadata or the download slot. An empty
// result means that no tool holds this reply any more, for instance because the attempt was
// abandoned, and callers then ignore it.
QString ThirdPartyToolManager::toolIdForReply(QNetworkReply* reply, bool metadata) const
{
    for (auto it = m_states.constBegin(); it != m_states.constEnd(); ++it) {
        if ((metadata ? it->metadataReply : it->downloadReply) == reply) {
            return it.key();
        }
    }
    return {};
}

void ThirdPartyToolManager::handleMetadataFinished()
{
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    if (!reply) {
        return;
    }
    const QString toolId = toolIdForReply(reply, true);
    reply->deleteLater();
    if (toolId.isEmpty()) {
        return;
    }
    ToolRuntimeState& state = m_states[toolId];
    const ToolDefinition definition = m_definitions.value(toolId);
    // The slot and the pending flag are cleared before the first early return, so a failed or
    // malformed answer does not block the next lookup. The reply itself stays readable below,
    // since deleteLater() acts only once control is back in the event loop.
    state.metadataReply = nullptr;
    state.metadataPending = false;
    if (reply->error() != QNetworkReply::NoError) {
        Q_EMIT toolError(
            toolId, tr("Failed to query %1 release information: %2").arg(definition.displayName, reply->errorString()));
        return;
    }
    const QByteArray body = reply->readAll();
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        Q_EMIT toolError(toolId, tr("Invalid release metadata for %1: %2").arg(definition.displayName, error.errorString()));
        return;
    }
    const QJsonObject release = document.object();
    QString version = release.value(QStringLiteral("tag_name")).toString();
    // Strips one leading letter, so the tag "v1.2.3" becomes "1.2.3". compareVersions needs this:
    // with the letter left on, the first part would not be a number and the result would be 0.
    if (version.startsWith(QLatin1Char('v')) || version.startsWith(QLatin1Char('V'))) {
        version.remove(0, 1);
    }
    state.latestVersion = version;
    state.releaseAssets = release.value(QStringLiteral("assets")).toArray();
    state.metadataReady = true;
    Q_EMIT toolStatusChanged(toolId, tr("Latest %1 release: %2").arg(definition.displayName, version));
    continueEnsure(toolId, state, definition);
}

// Decides between reporting ready, refusing and downloading. The checks run from cheap to costly
// and none of them touches the network, so a refusal here leaves the existing installation and the
// recorded state as they were.
void ThirdPartyToolManager::continueEnsure(
    const QString& toolId, ToolRuntimeState& state, const ToolDefinition& definition)
{
    if (!state.metadataReady) {
        return;
    }
    if (state.latestVersion.isEmpty()) {
        Q_EMIT toolError(toolId, tr("Unable to determine latest release for %1").arg(definition.displayName));
        return;
    }
    const QString platform = currentPlatformKey();
    if (!definition.assets.contains(platform)) {
        Q_EMIT toolError(toolId,
            tr("No automated installer is available for %1 on this platform (%2)").arg(definition.displayName, platform));
        return;
    }
    const AssetCriteria criteria = definition.assets.value(platform);
    QJsonObject chosen;
    // The first asset in the release's own order whose name matches wins, so a pattern that fits
    // several assets makes the choice depend on that order.
    for (const QJsonValue& value : std::as_const(state.releaseAssets)) {
        const QJsonObject asset = value.toObject();
        if (criteria.assetPattern.match(asset.value(QStringLiteral("name")).toString()).hasMatch()) {
            chosen = asset;
            break;
        }
    }
    if (chosen.isEmpty()) {
        Q_EMIT toolError(toolId, tr("No compatible asset found for %1").arg(definition.displayName));
        return;
    }
    const QString downloadUrl = chosen.value(QStringLiteral("browser_download_url")).toString();
    const QString assetName = chosen.value(QStringLiteral("name")).toString();
    if (downloadUrl.isEmpty() || assetName.isEmpty()) {
        Q_EMIT toolError(toolId, tr("Incomplete metadata for %1 release asset").arg(definition.displayName));
        return;
    }

    // A matching version number is not enough: each wanted binary must have a recorded path that
    // still exists and ends as the definition asks. If one was deleted, the code falls through and
    // installs the same version again; the version check below lets that pass, as equal versions
    // compare as 0.
    if (state.installedVersion == state.latestVersion && !state.binaries.isEmpty()) {
        bool present = true;
        for (auto it = criteria.binaries.constBegin(); it != criteria.binaries.constEnd(); ++it) {
            const QString path = state.binaries.value(it.key());
            present = present && !path.isEmpty() && QFileInfo::exists(path)
                && path.endsWith(it.value(), Qt::CaseInsensitive);
        }
        if (present) {
            Q_EMIT toolReady(toolId);
            return;
        }
    }
    // Blocks a step backwards: with 1.4.0 installed and 1.3.9 offered the comparison gives -1 and
    // nothing is downloaded. A system package has no version number to compare here, so it is left
    // out, and versions that cannot be compared give 0 and pass.
    if (!state.installedVersion.isEmpty() && state.installedVersion != SystemVersion
        && compareVersions(state.latestVersion, state.installedVersion) < 0) {
        Q_EMIT toolError(toolId,
            tr("Refusing to install %1 %2: it is older than the installed version %3.")
                .arg(definition.displayName, state.latestVersion, state.installedVersion));
        return;
    }
    QString signatureUrl;
    // The signature belongs to one exact asset: its name is the asset's full name plus the suffix,
    // compared literally and with case.
    const QString signatureName = assetName + QLatin1String(ToolPackageSignature::FileSuffix);
    for (const QJsonValue& value : std::as_const(state.releaseAssets)) {
        const QJsonObject asset = value.toObject();
        if (asset.value(QStringLiteral("name")).toString() == signatureName) {
            signatureUrl = asset.value(QStringLiteral("browser_download_url")).toString();
        }
    }
    if (signatureUrl.isEmpty()) {
        Q_EMIT toolError(toolId,
            tr("The %1 release offers no signature for %2, so it is not installed.").arg(definition.displayName, assetName));
        return;
    }
    // One attempt per tool at a time, as attempts share the file path, the byte count and the
    // selected asset. All four are needed because they end at different moments: the sink outlives
    // the reply until the writer is done, and unpacking begins after the sink has been released.
    if (state.downloadReply || state.signatureReply || state.downloadSink || state.unpacking) {
        Q_EMIT toolStatusChanged(toolId, tr("Download already in progress for %1").arg(definition.displayName));
        return;
    }
    state.selectedAsset = criteria;
    state.assetName = assetName;
    fetchSignature(toolId, assetName, downloadUrl, signatureUrl);
}

void ThirdPartyToolManager::fetchSignature(
    const QString& toolId, const QString& assetName, const QString& downloadUrl, const QString& signatureUrl)
{
    ToolRuntimeState& state = m_states[toolId];
    const QString displayName = m_definitions.value(toolId).displayName;
    // Both addresses are checked before either request starts, so a refused package address does
    // not leave a signature request running.
    if (!isAllowedUrl(QUrl(signatureUrl)) || !isAllowedUrl(QUrl(downloadUrl))) {
        Q_EMIT toolError(toolId,
            tr("Refusing to download %1 from %2: only https addresses, or http on this machine, are used.")
                .arg(displayName, downloadUrl));
        return;
    }
    // Only the hash of the whole file is trusted, and nothing of the package is read before
    // it matches the signed value; so the package may as well download while the signature
    // is fetched and checked.
    state.failureReported = false;
    state.signatureVerified = false;
    state.expectedSha256.clear();
    state.expectedSize = -1;
    QNetworkReply* reply = m_networkManager->get(requestFor(QUrl(signatureUrl), false));
    state.signatureReply = reply;
    connect(reply, &QNetworkReply::downloadProgress, this, [reply](qint64 received, qint64 total) {
        if (received > SignatureCap || total > SignatureCap) {
            reply->abort();
        }
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, toolId, assetName] {
        reply->deleteLater();
        ToolRuntimeState& current = m_states[toolId];
        // The entry is looked up again by id rather than captured by reference, and the pointer
        // comparison drops a reply that belongs to an earlier attempt.
        if (current.signatureReply != reply) {
            return;
        }
        current.signatureReply = nullptr;
        if (reply->error() != QNetworkReply::NoError) {
            failDownload(toolId, current, reply->errorString());
            return;
        }
        checkSignature(toolId, assetName, reply->readAll());
    });
    // Called after signatureReply is stored, so if the download file cannot be created,
    // abandonDownload also finds and cancels the signature request.
    startDownload(toolId, state, state.selectedAsset, assetName, downloadUrl);
}

void ThirdPartyToolManager::checkSignature(const QString& toolId, const QString& assetName, const QByteArray& statement)
{
    ToolRuntimeState& state = m_states[toolId];
    const QString displayName = m_definitions.value(toolId).displayName;
    ToolPackageSignature facts;
    QString reason;
    const bool valid = ToolPackageSignature::verify(statement, ReleaseKeyConfig::publicKeyPem(), &facts, &reason);
    // A correct signature shows who signed, not what was asked for. The tool, file name and
    // version in it must match this request too, otherwise a properly signed package of another
    // version would be accepted under this one's number.
    if (valid && (facts.toolId != toolId || facts.file != assetName || facts.version != state.latestVersion)) {
        reason = tr("it was made for %1 %2 (%3)").arg(facts.toolId, facts.version, facts.file);
    } else if (valid && facts.size > PackageCap) {
        reason = tr("the package is larger than %1 bytes").arg(PackageCap);
    }
    if (!valid || !reason.isEmpty()) {
        abandonDownload(state);
        Q_EMIT toolError(toolId,
            tr("The signature of %1 %2 is not valid: %3. Nothing was installed.").arg(displayName, state.latestVersion, reason));
        return;
    }
    // The expected values are stored before signatureVerified is set, since readDownload and
    // verifyDownload rely on them once the flag is true.
    state.expectedSha256 = facts.sha256;
    state.expectedSize = facts.size;
    state.signatureVerified = true;
    // Until now the download was held only to PackageCap, so it may already be over the signed
    // size. If instead the file is complete, its kept outcome is verified now; if it is still
    // arriving, the callback in handleDownloadFinished does so later.
    if (state.bytesReceived > state.expectedSize) {
        failDownload(toolId, state, tr("the server sent more than the signed size of %1 bytes").arg(state.expectedSize));
    } else if (state.downloadComplete) {
        verifyDownload(toolId, state.downloadOutcome);
    }
}

void ThirdPartyToolManager::startDownload(const QString& toolId, ToolRuntimeState& state,
    const AssetCriteria& criteria, const QString& assetName, const QString& downloadUrl)
{
    const QString displayName = m_definitions.value(toolId).displayName;
    const QDir cache(QDir(m_toolsRoot).filePath(QStringLiteral("cache")));
    cache.mkpath(QStringLiteral("."));
    // The name comes from the release document: only its last part is used as a file name.
    state.downloadPath = cache.filePath(QFileInfo(assetName).fileName());
    // Both helpers may be dropped from inside their own signals, hence deleteLater.
    QSharedPointer<PackageDownloadSink> sink(new PackageDownloadSink, &QObject::deleteLater);
    if (!sink->open(state.downloadPath, nullptr)) {
        // Copied first because abandonDownload clears downloadPath, and the message still needs
        // it.
        const QString path = state.downloadPath;
        abandonDownload(state);
        Q_EMIT toolError(toolId, tr("Unable to create download file: %1").arg(path));
        return;
    }
    state.downloadSink = sink;
    state.bytesReceived = 0;
    state.downloadComplete = false;
    state.selectedAsset = criteria;
    state.assetName = assetName;
    connect(sink.get(), &PackageDownloadSink::writeFailed, this, [this, toolId](const QString& error) {
        ToolRuntimeState& current = m_states[toolId];
        failDownload(toolId, current, tr("the file %1 could not be written (%2)").arg(current.downloadPath, error));
    });
    // Resumes a download that readDownload paused. The reply may have finished or been dropped in
    // the meantime, hence the check.
    connect(sink.get(), &PackageDownloadSink::drained, this, [this, toolId] {
        ToolRuntimeState& current = m_states[toolId];
        if (current.downloadReply) {
            readDownload(toolId, current, false);
        }
    });
    Q_EMIT toolStatusChanged(toolId, tr("Downloading %1 from %2...").arg(displayName, downloadUrl));
    // The package download keeps its own watch for silence: Qt's transfer time-out re-arms a
    // timer through a queued call for every chunk, which costs more than the rest of the
    // download's work on the GUI thread.
    QNetworkRequest request = requestFor(QUrl(downloadUrl), false);
    request.setTransferTimeout(0);
    QNetworkReply* reply = m_networkManager->get(request);
    // Small pieces keep writing and hashing close behind the network, so little of that
    // work is left once the last byte has arrived. Half a megabyte halves that rest against a
    // whole one, and the download itself runs faster with it too, most of all on two cores.
    reply->setReadBufferSize(ReadPieceBytes);
    state.downloadReply = reply;
    state.sinceProgress.start();
    QSharedPointer<QTimer> watchdog(new QTimer, &QObject::deleteLater);
    // Checks once a second, or more often for shorter limits. With a limit of 30000 ms the failure
    // comes between 30 and about 31 seconds after the last progress; with 200 ms the timer itself
    // runs every 200 ms.
    watchdog->setInterval(qMin(1000, m_transferTimeoutMs));
    connect(watchdog.get(), &QTimer::timeout, this, [this, toolId] {
        ToolRuntimeState& current = m_states[toolId];
        if (current.downloadReply && current.sinceProgress.elapsed() > m_transferTimeoutMs) {
            failDownload(toolId, current,
                tr("no data arrived for %1 seconds").arg(QString::number(m_transferTimeoutMs / 1000.0)));
        }
    });
    watchdog->start();
    state.downloadWatchdog = watchdog;
    connect(reply, &QNetworkReply::readyRead, this, &ThirdPartyToolManager::handleDownloadReadyRead);
    connect(reply, &QNetworkReply::finished, this, &ThirdPartyToolManager::handleDownloadFinished);
    connect(reply, &QNetworkReply::downloadProgress, this, [this, toolId](qint64 received, qint64 total) {
        Q_EMIT toolDownloadProgress(toolId, received, total);
    });
}

void ThirdPartyToolManager::handleDownloadReadyRead()
{
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    const QString toolId = toolIdForReply(reply, false);
    if (ToolRuntimeState* state = stateFor(toolId)) {
        readDownload(toolId, *state, false);
    }
}

// Moves what the reply holds to the sink, within the size limit. It is called for new data, after
// the writer has drained, and once more at the end with finalRead set, which skips the pause for a
// slow disk.
void ThirdPartyToolManager::readDownload(const QString& toolId, ToolRuntimeState& state, bool finalRead)
{
    QNetworkReply* reply = state.downloadReply;
    if (!reply || !state.downloadSink || state.failureReported) {
        return;
    }
    // Restarted before the disk check, so an attempt that pauses for the writer still counts as
    // progress and the watchdog does not take a slow disk for a silent server.
    state.sinceProgress.start();
    if (!finalRead && state.downloadSink->pendingBytes() >= PackageDownloadSink::HighWaterBytes) {
        // The disk is behind: the reply holds the rest (up to its read buffer, then the
        // connection waits) until the writer has caught up.
        state.downloadSink->notifyWhenDrained();
        return;
    }
    const QByteArray data = reply->readAll();
    // The signed size applies as soon as it is known, the general cap before that. With a signed
    // size of 1000 and 900 bytes received, a piece of 100 is accepted and one of 101 fails. A file
    // that is too short passes here and is caught in verifyDownload.
    if (state.bytesReceived + data.size() > (state.signatureVerified ? state.expectedSize : PackageCap)) {
        failDownload(toolId, state,
            state.signatureVerified ? tr("the server sent more than the signed size of %1 bytes").arg(state.expectedSize)
                                    : tr("the package is larger than %1 bytes").arg(PackageCap));
        return;
    }
    state.bytesReceived += data.size();
    state.downloadSink->append(data);
}

// Reports an attempt's failure once. Dropping one part can make others fail as well; the flag set
// in abandonDownload silences those, so the user sees the first cause.
void ThirdPartyToolManager::failDownload(const QString& toolId, ToolRuntimeState& state, const QString& error)
{
    if (state.failureReported) {
        return;
    }
    abandonDownload(state);
    Q_EMIT toolError(toolId, tr("Download failed for %1: %2").arg(m_definitions.value(toolId).displayName, error));
}

void ThirdPartyToolManager::abandonDownload(ToolRuntimeState& state)
{
    // Set before anything is torn down, so that callbacks still on their way for this attempt
    // return early.
    state.failureReported = true;
    for (QPointer<QNetworkReply>* pending : { &state.downloadReply, &state.signatureReply }) {
        // The slot is emptied before the reply is aborted, so a lookup by reply no longer finds
        // this tool. QPointer turns null if the reply is already gone, which dropReply accepts.
        QPointer<QNetworkReply> reply = *pending;
        *pending = nullptr;
        dropReply(reply);
    }
    discardDownload(state);
}

// Each part is checked before it is released, so this may be called at whatever stage the attempt
// has reached, and twice in a row. Releasing the sink also lets continueEnsure start a new
// attempt.
void ThirdPartyToolManager::discardDownload(ToolRuntimeState& state)
{
    // The writer stops before the file goes, so nothing writes into a deleted name.
    if (state.downloadSink) {
        state.downloadSink->stop();
        state.downloadSink.reset();
    }
    if (state.downloadWatchdog) {
        state.downloadWatchdog->stop();
        state.downloadWatchdog.reset();
    }
    if (!state.downloadPath.isEmpty()) {
        QFile::remove(state.downloadPath);
        state.downloadPath.clear();
    }
    state.bytesReceived = 0;
    state.downloadComplete = false;
}

void ThirdPartyToolManager::handleDownloadFinished()
{
    auto* reply = qobject_cast<QNetworkReply*>(sender());
    if (!reply) {
        return;
    }
    const QString toolId = toolIdForReply(reply, false);
    ToolRuntimeState* state = stateFor(toolId);
    if (!state) {
        reply->deleteLater();
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        // The reply is not deleted here because failDownload drops it through abandonDownload, as
        // it is still in the downloadReply slot.
        failDownload(toolId, *state, reply->errorString());
        return;
    }
    // The rest is bounded by the reply's read buffer, so it is handed over whatever the writer holds.
    readDownload(toolId, *state, true);
    // The final read may have gone over the size limit, in which case downloadSink has been
    // released and must not be used below.
    if (state->failureReported) {
        return;
    }
    state->downloadReply = nullptr;
    // The network part is over. Stopping the watch here keeps the time the writer needs for its
    // last pieces from being counted as silence.
    state->downloadWatchdog.reset();
    reply->deleteLater();
    state->downloadSink->finish([this, toolId](const PackageDownloadSink::Outcome& outcome) {
        ToolRuntimeState& current = m_states[toolId];
        if (current.failureReported) {
            return;
        }
        if (!current.signatureVerified) {
            // The signature check picks the package up when it is done.
            current.downloadComplete = true;
            current.downloadOutcome = outcome;
            return;
        }
        verifyDownload(toolId, outcome);
    });
}

void ThirdPartyToolManager::verifyDownload(const QString& toolId, const PackageDownloadSink::Outcome& outcome)
{
    ToolRuntimeState& state = m_states[toolId];
    if (state.failureReported) {
        return;
    }
    const QString displayName = m_definitions.value(toolId).displayName;
    // A write error is told apart from a wrong hash, so that a full disk is not reported as a
    // package that fails its signature.
    if (!outcome.error.isEmpty()) {
        failDownload(toolId, state, tr("the file %1 could not be written (%2)").arg(state.downloadPath, outcome.error));
        return;
    }
    // Size and hash must both equal the signed values. This comes before installDownloadedArchive,
    // so an unverified package never reaches the extractor.
    if (!outcome.ok || outcome.bytes != state.expectedSize || outcome.sha256 != state.expectedSha256) {
        discardDownload(state);
        Q_EMIT toolError(toolId,
            tr("The downloaded package of %1 does not match its signed SHA-256; it was deleted and nothing was "
               "installed.")
                .arg(displayName));
        return;
    }
    state.downloadSink.reset();
    Q_EMIT toolStatusChanged(toolId, tr("Download complete for %1; installing...").arg(displayName));
    installDownloadedArchive(toolId, state);
}

void ThirdPartyToolManager::installDownloadedArchive(const QString& toolId, ToolRuntimeState& state)
{
    const QString packagePath = state.downloadPath;
    // From here the package file belongs to the installation step. With the path cleared, a later
    // discardDownload cannot delete the file while the worker is reading it.
    state.downloadPath.clear();
    if (state.selectedAsset.archiveType != QLatin1String("deb")) {
        QFile::remove(packagePath);
        Q_EMIT toolError(toolId, tr("Archive type %1 is not supported yet").arg(state.selectedAsset.archiveType));
        return;
    }
    const QString version = state.latestVersion;
    // Each version gets its own folder below the tool's: version 1.2.0 of a tool goes to <tools
    // root>/<tool id>/1.2.0, so unpacking a new version does not disturb the folder of an older
    // one.
    const QString target = QDir(QDir(m_toolsRoot).filePath(toolId)).filePath(version);
    state.unpacking = true;
    // Shared between the state and the worker, so the flag stays alive for the worker even after
    // the state has let go of it.
    auto cancelled = std::make_shared<std::atomic_bool>(false);
    state.unpackCancel = cancelled;
    // Everything up to the installation's name on the disk is file work, done on a worker
    // thread in one go; the package is deleted there while the installation is recorded here.
    auto* watcher = new QFutureWatcher<PlacedInstall>(this);
    // Connected before setFuture, so a quick result is not missed. It listens for the result
    // rather than for the end of the task, because the worker still deletes the package after
    // handing the result over.
    connect(watcher, &QFutureWatcherBase::resultReadyAt, this, [this, watcher, toolId, target, version](int index) {
        watcher->deleteLater();
        const PlacedInstall placed = watcher->resultAt(index);
        if (placed.status != DebPackageExtractor::Status::Cancelled) {
            finishInstall(toolId, target, version, placed);
        }
    });
    // The worker gets copies of all it needs and does not touch m_states, which belongs to the
    // manager's thread.
    watcher->setFuture(QtConcurrent::run(
        [packagePath, target, wanted = state.selectedAsset.binaries,
            displayName = m_definitions.value(toolId).displayName, cancelled,
            sync = m_treeSync](QPromise<PlacedInstall>& promise) {
            promise.addResult(placeInstallation(packagePath, target, wanted, displayName, cancelled.get(), sync));
            QFile::remove(packagePath);
        }));
}

// Runs on the worker thread and reports through its return value instead of signals. The order
// matters: unpack, flush the contents to disk, check the binaries, and only then replace the
// target, so that a bad package is refused before the existing folder is removed.
ThirdPartyToolManager::PlacedInstall ThirdPartyToolManager::placeInstallation(const QString& packagePath,
    const QString& target, const QHash<QString, QString>& wanted, const QString& displayName,
    const std::atomic_bool* cancelled, const TreeSync& sync)
{
    using Status = DebPackageExtractor::Status;
    // Unpacked beside the installation, which stays usable until the new one is complete.
    const QString staging = target + QStringLiteral(".unpacking");
    PlacedInstall placed;
    const auto refuse = [&placed, &staging](const QString& error) {
        removePathRecursively(staging);
        placed.status = Status::Failed;
        placed.error = error;
        return placed;
    };
    DebPackageExtractor::Result unpacked;
    // Clears what an interrupted or cancelled run left behind; otherwise old files could mix with
    // the new ones and end up in the installation.
    if (!QDir(staging).removeRecursively() || !QDir().mkpath(staging)) {
        unpacked.error = tr("The folder %1 could not be prepared.").arg(staging);
    } else {
        unpacked = DebPackageExtractor::extract(packagePath, staging, cancelled);
    }
    // The contents are flushed before the rename. In the other order, a power cut could leave the
    // final name pointing at files whose data never reached the disk.
    if (unpacked.status == Status::Unpacked && !sync(staging, &unpacked.error)) {
        unpacked.status = Status::Failed;
    }
    // The flag is read again because it may have been set after extraction ended, during the
    // flush. A cancelled run carries no error text, and the watcher's handler does not pass it on
    // to finishInstall.
    if (unpacked.status == Status::Cancelled || (cancelled && *cancelled)) {
        placed.status = Status::Cancelled;
        return placed;
    }
    if (unpacked.status != Status::Unpacked) {
        return refuse(tr("Unpacking %1 failed. %2 Nothing was installed.").arg(displayName, unpacked.error));
    }
    QString missing;
    if (!locateBinaries(wanted, staging, &placed.binaries, &missing)) {
        return refuse(tr("Installed package for %1 is missing %2").arg(displayName, missing));
    }
    for (const QString& path : std::as_const(placed.binaries)) {
        if (!QFileInfo(path).isExecutable()) {
            return refuse(tr("Installed package for %1 is missing %2").arg(displayName, QFileInfo(path).fileName()));
        }
    }
    // The target has to go first, since QDir::rename does not replace an existing folder. Staging
    // lies in the same parent folder, so the move is a change of name and copies no files.
    if (!removePathRecursively(target) || !QDir().rename(staging, target)) {
        return refuse(tr("Unable to clean previous installation at %1").arg(target));
    }
    for (auto it = placed.binaries.begin(); it != placed.binaries.end(); ++it) {
        // The binaries were located under the staging name, so the prefix is swapped. With staging
        // "/t/foo/1.2.unpacking" (20 characters), "/t/foo/1.2.unpacking/bin/x" keeps "/bin/x" and
        // becomes "/t/foo/1.2/bin/x".
        it.value() = target + it.value().mid(staging.size());
    }
    // The folder's contents already reached the disk; its new name must too, before the state
    // file names it.
    QString syncError;
    if (!DiskSync::syncFolder(QFileInfo(target).absolutePath(), &syncError)) {
        removePathRecursively(target);
        placed.error = tr("The installation at %1 could not be completed: %2")
                           .arg(target, syncError.isEmpty() ? tr("The disk did not confirm the write.") : syncError);
        return placed;
    }
    placed.status = Status::Unpacked;
    return placed;
}

// Back on the manager's thread, this is where an installation becomes the current one. On failure
// the recorded root, binaries and version stay unchanged, and clearing unpacking lets the next
// request try again.
void ThirdPartyToolManager::finishInstall(
    const QString& toolId, const QString& targetRoot, const QString& version, const PlacedInstall& placed)
{
    ToolRuntimeState& state = m_states[toolId];
    state.unpackCancel.reset();
    state.unpacking = false;
    if (placed.status != DebPackageExtractor::Status::Unpacked) {
        Q_EMIT toolError(toolId, placed.error);
        return;
    }
    // Root, binaries and version change together, before saveAllState writes them. The next
    // ensureToolInstalled call can then take the "already present" path in continueEnsure.
    state.installRoot = targetRoot;
    state.binaries = placed.binaries;
    state.installedVersion = version;
    state.assetName.clear();
    state.selectedAsset = AssetCriteria();
    saveAllState();
    qInfo().noquote() << InstallTag << "Installed" << toolId << version << "into" << targetRoot;
    Q_EMIT toolStatusChanged(toolId, tr("Installed %1 %2").arg(m_definitions.value(toolId).displayName, version));
    // Emitted last, so that a receiver which asks for the tool right away finds the new paths in
    // place.
    Q_EMIT toolReady(toolId);
}
