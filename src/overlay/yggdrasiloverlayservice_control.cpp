/*
 * Talks to the running daemon through its control tool, one process at a time. Commands wait in a
 * queue; when one ends, its callback gets the answer and the next command is started. Address
 * polling, peer enrolment and the bootstrap peers are built on this, and the latter two first ask
 * for the peer list and queue their add commands from inside that callback. What getSelf reports
 * is kept in m_addresses and m_listeners, and the listeners also serve to refuse this node's own
 * endpoints as peers.
 */
#include "yggdrasilcontrolreplies.h"
#include "yggdrasiloverlayservice.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QFileInfo>
#include <QJsonDocument>

namespace {

QString peerArgument(const QString& endpoint)
{
    // Debian's control tool takes its fields as name=value.
    return QStringLiteral("uri=") + endpoint;
}

} // namespace

// A true return means only that the enrolment was queued; its outcome comes later through
// peerEnrollmentFinished. A false return is final: the reason is in errorMessage and no signal
// follows.
bool YggdrasilOverlayService::addPeerEndpoint(const QString& endpoint, QString* errorMessage)
{
    // errorMessage may be null when the caller does not want the reason.
    const auto fail = [errorMessage](const QString& text) {
        if (errorMessage) {
            *errorMessage = text;
        }
        return false;
    };
    const QString trimmed = endpoint.trimmed();
    if (trimmed.isEmpty()) {
        return fail(tr("Peer endpoint was empty."));
    }
    if (!isRunning()) {
        return fail(tr("Yggdrasil daemon is not running."));
    }
    // An exact comparison of the trimmed text with the node's published listeners, which keeps the
    // node from being told to peer with itself.
    if (m_listeners.published().contains(trimmed)) {
        return fail(tr("Ignoring self-referential endpoint %1.").arg(trimmed));
    }
    // Endpoints come from other nodes' share codes: only a plain peering address goes to the
    // daemon, never a local socket or another kind of link.
    if (!YggdrasilListenerEndpoints::isPublishable(trimmed)) {
        return fail(tr("Peer endpoint %1 is not a tcp or tls address with a host and a port.").arg(trimmed));
    }
    enrolPeer(trimmed);
    return true;
}

// Works in two steps, first getPeers and then addPeer, so a peer the daemon already has is
// reported as a success without a second command. Each outcome handled here emits
// peerEnrollmentFinished once, with the endpoint to tell parallel enrolments apart.
void YggdrasilOverlayService::enrolPeer(const QString& endpoint)
{
    runCtlCommand({ QStringLiteral("-json"), QStringLiteral("getPeers") },
        [this, endpoint](bool ok, const QByteArray& output) {
            // A failed peer list counts as "no match", so the add is still tried and its own
            // answer decides.
            const YggdrasilControlReplies::PeerMatch match
                = ok ? YggdrasilControlReplies::findPeer(output, endpoint) : YggdrasilControlReplies::PeerMatch::None;
            if (match == YggdrasilControlReplies::PeerMatch::Configured) {
                qInfo().noquote() << "[Yggdrasil][Overlay] Peer endpoint already configured:" << endpoint;
                Q_EMIT peerEnrollmentFinished(endpoint, true, tr("Peer endpoint already configured."));
                return;
            }
            if (match == YggdrasilControlReplies::PeerMatch::Connected) {
                qInfo().noquote() << "[Yggdrasil][Overlay] Peer endpoint already connected:" << endpoint;
                Q_EMIT peerEnrollmentFinished(endpoint, true, tr("Peer endpoint already connected."));
                return;
            }
            // Queued behind commands that are already waiting, so others may run between the list
            // and the add. That is why the add's answer is checked for "already configured" again.
            runCtlCommand({ QStringLiteral("addPeer"), peerArgument(endpoint) },
                [this, endpoint](bool added, const QByteArray& answer) {
                    if (added) {
                        qInfo().noquote() << "[Yggdrasil][Overlay] Added manual peer endpoint" << endpoint;
                        Q_EMIT peerEnrollmentFinished(endpoint, true, tr("Peer endpoint added."));
                    } else if (YggdrasilControlReplies::saysAlreadyConfigured(answer)) {
                        qInfo().noquote() << "[Yggdrasil][Overlay] Peer endpoint already configured (add skipped):"
                                          << endpoint;
                        Q_EMIT peerEnrollmentFinished(endpoint, true, tr("Peer endpoint already configured."));
                    } else {
                        qWarning().noquote() << "[Yggdrasil][Overlay] Failed to add peer endpoint" << endpoint;
                        Q_EMIT peerEnrollmentFinished(
                            endpoint, false, tr("Failed to add peer endpoint %1 via yggdrasilctl.").arg(endpoint));
                    }
                });
        });
}

// Never waits for the tool. done receives standard output alone on success, the combined output
// when the tool reports a failure, and an empty array when the tool did not start or ran out of
// time.
void YggdrasilOverlayService::runCtlCommand(
    const QStringList& arguments, std::function<void(bool ok, const QByteArray& output)> done)
{
    m_ctlQueue.enqueue({ arguments, std::move(done) });
    runNextCtlCommand();
}

// Can be called at any time: it does nothing while a command runs or when the queue is empty.
// Running one by one keeps the answers in the order of the requests and holds the number of tool
// processes at one.
void YggdrasilOverlayService::runNextCtlCommand()
{
    if (m_ctlRunning.isActive() || m_ctlQueue.isEmpty()) {
        return;
    }
    const ControlCommand command = m_ctlQueue.dequeue();
    QStringList fullArguments;
    if (!m_adminEndpoint.isEmpty()) {
        fullArguments << QStringLiteral("-endpoint") << m_adminEndpoint;
    }
    fullArguments << command.arguments;
    const QString program = m_ctlBinaryPath;
    m_ctlRunning = TimedProcess::run(program, fullArguments, ControlTimeoutMs, this,
        [this, program, fullArguments, done = command.done](const TimedProcess::Result& result) {
            // Tested before the general failure, because a tool that did not start or was cut off
            // has no complete answer to pass on.
            if (!result.started || result.timedOut) {
                qWarning().noquote() << "[Yggdrasil][Overlay] yggdrasilctl command timed out" << program
                                     << fullArguments.join(QLatin1Char(' ')) << result.errorText;
                done(false, QByteArray());
            } else if (!result.succeeded()) {
                qWarning().noquote() << "[Yggdrasil][Overlay] yggdrasilctl command failed" << program
                                     << fullArguments.join(QLatin1Char(' ')) << "exitStatus"
                                     << (result.normalExit ? 0 : 1) << "exitCode" << result.exitCode;
                if (!result.standardOutput.isEmpty()) {
                    qWarning().noquote() << "[Yggdrasil][Overlay] yggdrasilctl stdout:"
                                         << QString::fromUtf8(result.standardOutput).trimmed();
                }
                if (!result.standardError.isEmpty()) {
                    qWarning().noquote() << "[Yggdrasil][Overlay] yggdrasilctl stderr:"
                                         << QString::fromUtf8(result.standardError).trimmed();
                }
                done(false, result.combinedOutput());
            } else {
                // JSON answers are read from standard output alone.
                done(true, result.standardOutput);
            }
            // Comes after done so that commands queued by the callback are seen as well. Without
            // this call, waiting commands would stay in the queue until somebody queued another
            // one.
            runNextCtlCommand();
        },
        TimedProcess::DefaultOutputCap, m_niceness);
}

void YggdrasilOverlayService::queryAddresses()
{
    if (m_queryInFlight) {
        // The last poll's answer is still on its way; polls do not pile up behind a slow tool.
        return;
    }
    // Set before the command is queued, so the time it spends waiting behind other commands counts
    // as in flight too.
    m_queryInFlight = true;
    runCtlCommand({ QStringLiteral("-json"), QStringLiteral("getSelf") }, [this](bool ok, const QByteArray& output) {
        // Cleared before the early returns below; if a failed query left it set, later polls would
        // all return at once and the addresses would no longer be updated.
        m_queryInFlight = false;
        if (!ok) {
            qWarning().noquote() << "[Yggdrasil][Overlay] Failed to query getSelf via" << m_ctlBinaryPath << "at"
                                 << m_adminEndpoint;
            // The last known addresses and listeners are kept, so a single failed query does not
            // make the node look unreachable.
            return;
        }
        if (output.isEmpty()) {
            qWarning().noquote() << "[Yggdrasil][Overlay] getSelf returned empty payload";
            return;
        }
        takeSelfAnswer(output);
        Q_EMIT statusRefreshed();
    });
}

// Addresses are taken before listeners, because the listener refresh is worked out with the new
// address list. An answer that is not a JSON object changes nothing.
void YggdrasilOverlayService::takeSelfAnswer(const QByteArray& payload)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(payload, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        qWarning().noquote() << "[Yggdrasil][Overlay] Unable to parse getSelf payload" << error.errorString();
        qWarning().noquote() << "[Yggdrasil][Overlay] Raw payload:" << QString::fromUtf8(payload);
        return;
    }
    const QJsonObject self = document.object();
    // Written out again from the parsed object, so differences in white space do not change the
    // digest below.
    const QByteArray compact = QJsonDocument(self).toJson(QJsonDocument::Compact);
    const QStringList addresses = YggdrasilControlReplies::selfAddresses(self);
    // Observers are told only of a change, not at each poll. The comparison includes the order, so
    // the same addresses in another order count as a change.
    if (addresses != m_addresses) {
        m_addresses = addresses;
        notifyAddressesChanged(m_addresses);
    }
    const QStringList candidates = YggdrasilControlReplies::listenerCandidates(self);
    // A change in the listeners forgets the remembered digest, so a later answer without listeners
    // is logged again even if its text was seen before.
    if (m_listeners.refresh(candidates, m_addresses)) {
        m_lastEmptySelfPayloadHash.clear();
    }
    if (candidates.isEmpty() && m_listeners.published().isEmpty()) {
        const QByteArray digest = QCryptographicHash::hash(compact, QCryptographicHash::Sha1);
        // The same answer without listeners is logged once in a row. At the default interval of 10
        // seconds it would otherwise fill the log up to 360 times an hour.
        if (digest != m_lastEmptySelfPayloadHash) {
            m_lastEmptySelfPayloadHash = digest;
            qInfo().noquote() << "[Yggdrasil][Overlay] getSelf returned no listener endpoints (payload length"
                              << payload.size() << ")";
            qInfo().noquote() << "[Yggdrasil][Overlay] getSelf payload:" << QString::fromUtf8(compact);
        }
    }
}

void YggdrasilOverlayService::ensureBootstrapPeers()
{
    // A call made before the daemon runs returns without using up the attempt, so a later one can
    // still do the work.
    if (!m_autoBootstrapPeers || m_bootstrapAttempted || !isRunning()) {
        return;
    }
    // Marked before the answer arrives, so a second call meanwhile does not queue the peers twice.
    m_bootstrapAttempted = true;
    runCtlCommand({ QStringLiteral("-json"), QStringLiteral("getPeers") }, [this](bool ok, const QByteArray& output) {
        // Only a readable list with entries skips the bootstrap; when the query fails, the peers
        // are added anyway.
        if (ok && YggdrasilControlReplies::peerListHasEntries(output)) {
            qInfo().noquote() << "[Yggdrasil][Overlay] Existing peers detected; skipping bootstrap.";
            return;
        }
        qInfo().noquote() << "[Yggdrasil][Overlay] No active peers detected; adding default bootstrap peers.";
        for (const QString& peer : std::as_const(m_bootstrapPeers)) {
            if (peer.isEmpty()) {
                continue;
            }
            // Each peer is a command of its own, so one failure leaves the others unaffected:
            // three peers mean three tool runs, one after another. The callback holds its own copy
            // of the peer, because applyConfiguration may replace the list before the answer
            // comes.
            runCtlCommand({ QStringLiteral("addPeer"), peerArgument(peer) }, [peer](bool added, const QByteArray& answer) {
                if (added) {
                    qInfo().noquote() << "[Yggdrasil][Overlay] Bootstrap peer added:" << peer;
                } else if (YggdrasilControlReplies::saysAlreadyConfigured(answer)) {
                    qInfo().noquote() << "[Yggdrasil][Overlay] Bootstrap peer already configured:" << peer;
                } else {
                    qWarning().noquote() << "[Yggdrasil][Overlay] Failed to add bootstrap peer" << peer;
                }
            });
        }
    });
}
