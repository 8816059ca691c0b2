/*
 * Builds the list of endpoints that peers can dial from listener texts and host addresses.
 * Announced endpoints are collected first; refresh() merges them with the daemon's candidates into
 * the raw list, expands that with the hosts and stores the result as published. The raw list keeps
 * wildcard listeners and stray words, so that shareable() can later expand it again with other
 * addresses. The static helpers hold the rules on hosts, schemes and ports, and signal a rejected
 * input with an empty string.
 */
#include "yggdrasillistenerendpoints.h"

#include <QDebug>
#include <QHostAddress>
#include <QUrl>

namespace {

void appendOnce(QStringList& list, const QString& text)
{
    if (!text.isEmpty() && !list.contains(text)) {
        list.append(text);
    }
}

// Keeps the first occurrence of an entry and the order of the rest, because refresh() compares
// whole lists and a changed order counts as a change.
QStringList withoutEmptiesAndRepeats(const QStringList& list)
{
    QStringList result;
    for (const QString& entry : list) {
        appendOnce(result, entry);
    }
    return result;
}

} // namespace

// Compares text, so the host must come without brackets. An empty host counts as unspecified as
// well.
bool YggdrasilListenerEndpoints::isUnspecifiedHost(const QString& host)
{
    const QString lower = host.toLower();
    return lower.isEmpty() || lower == QLatin1String("::") || lower == QLatin1String("0.0.0.0")
        || lower == QLatin1String("0") || lower == QLatin1String("::0") || lower == QLatin1String("0:0:0:0:0:0:0:0");
}

// A link-local address has meaning on one network link alone, so it is of no use to a remote peer.
bool YggdrasilListenerEndpoints::isLinkLocalHost(const QString& host)
{
    return host.startsWith(QLatin1String("fe80"), Qt::CaseInsensitive);
}

QString YggdrasilListenerEndpoints::formatEndpoint(const QString& scheme, const QString& host, int port)
{
    if (host.isEmpty() || port < 1 || port > 65535) {
        return {};
    }
    QUrl url;
    url.setScheme(scheme);
    url.setHost(host);
    url.setPort(port);
    if (!url.isValid()) {
        return {};
    }
    return url.toString(QUrl::FullyEncoded);
}

QString YggdrasilListenerEndpoints::canonicalizeListenerEndpoint(const QString& scheme, const QString& text)
{
    const QString lowerScheme = scheme.trimmed().toLower();
    if (lowerScheme != QLatin1String("tcp") && lowerScheme != QLatin1String("tls")) {
        return {};
    }
    QString value = text.trimmed();
    // One pair of quotes, as the daemon may print them.
    if (value.size() > 1 && value.front() == value.back()
        && (value.front() == QLatin1Char('"') || value.front() == QLatin1Char('\''))) {
        value = value.mid(1, value.size() - 2).trimmed();
    }
    if (value.isEmpty() || !value.contains(QLatin1Char(':'))) {
        return {};
    }
    return QStringLiteral("%1://%2").arg(lowerScheme, value);
}

QStringList YggdrasilListenerEndpoints::expandListenerEndpoints(const QStringList& listeners, const QStringList& hosts)
{
    QStringList candidates;
    for (const QString& entry : hosts) {
        QString host = entry.trimmed();
        if (host.isEmpty() || host.contains(QLatin1String("://"))) {
            continue;
        }
        if (host.size() > 2 && host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']'))) {
            host = host.mid(1, host.size() - 2);
        }
        // The zone names an interface of this machine and means nothing to a peer. It is cut
        // before the checks below, so that they see the bare address.
        const qsizetype zone = host.indexOf(QLatin1Char('%'));
        if (zone > 0) {
            host.truncate(zone);
        }
        if (host.isEmpty() || isUnspecifiedHost(host) || isLinkLocalHost(host)) {
            continue;
        }
        appendOnce(candidates, host);
    }

    QStringList result;
    for (const QString& listener : listeners) {
        const QUrl url(listener, QUrl::TolerantMode);
        if (!url.isValid()) {
            continue;
        }
        // Stray words from the daemon's answer, such as "up", parse as relative URLs without a
        // scheme and drop out here.
        const QString scheme = url.scheme().toLower();
        if (scheme != QLatin1String("tcp") && scheme != QLatin1String("tls")) {
            continue;
        }
        const int port = url.port(-1);
        if (port < 1 || port > 65535) {
            continue;
        }
        const QString host = url.host(QUrl::FullyDecoded);
        if (!host.isEmpty() && !host.contains(QLatin1Char('%')) && !isUnspecifiedHost(host) && !isLinkLocalHost(host)) {
            appendOnce(result, formatEndpoint(scheme, host, port));
        }
        for (const QString& candidate : std::as_const(candidates)) {
            appendOnce(result, formatEndpoint(scheme, candidate, port));
        }
    }
    return result;
}

bool YggdrasilListenerEndpoints::isPublishable(const QString& endpoint)
{
    const QUrl url(endpoint, QUrl::StrictMode);
    if (!url.isValid() || !url.userInfo().isEmpty() || !url.path().isEmpty() || url.hasQuery() || url.hasFragment()) {
        return false;
    }
    const QString scheme = url.scheme();
    const int port = url.port(-1);
    const QString host = url.host(QUrl::FullyDecoded);
    return (scheme == QLatin1String("tcp") || scheme == QLatin1String("tls")) && port >= 1 && port <= 65535
        && !host.isEmpty() && !isUnspecifiedHost(host) && !isLinkLocalHost(host) && !host.contains(QLatin1Char('%'));
}

bool YggdrasilListenerEndpoints::addAnnounced(const QString& endpoint)
{
    if (endpoint.isEmpty() || m_announced.contains(endpoint)) {
        return false;
    }
    m_announced.append(endpoint);
    return true;
}

// The raw list is rebuilt on each call: candidates of an earlier call are forgotten unless passed
// again, while announced endpoints stay until they are cleared. A change of the raw list alone is
// logged but returns false.
bool YggdrasilListenerEndpoints::refresh(const QStringList& candidates, const QStringList& hosts)
{
    QStringList raw = candidates;
    for (const QString& announced : std::as_const(m_announced)) {
        if (!raw.contains(announced)) {
            raw.append(announced);
        }
    }
    raw = withoutEmptiesAndRepeats(raw);
    const bool rawChanged = raw != m_raw;
    if (rawChanged) {
        m_raw = raw;
    }

    QStringList expanded = expandListenerEndpoints(raw, hosts);
    if (expanded.isEmpty()) {
        // Nothing to combine with (no concrete host yet): publish the concrete listeners as
        // they are. Words and wildcards from the daemon's answer are never published.
        for (const QString& entry : std::as_const(raw)) {
            if (isPublishable(entry)) {
                expanded.append(entry);
            }
        }
    }
    expanded = withoutEmptiesAndRepeats(expanded);
    if (expanded != m_published) {
        m_published = expanded;
        qInfo() << "[Yggdrasil][Overlay] Listener endpoints updated:" << m_published;
        return true;
    }
    if (rawChanged) {
        qInfo() << "[Yggdrasil][Overlay] Listener endpoints (raw) updated:" << m_raw;
    }
    return false;
}

QStringList YggdrasilListenerEndpoints::shareable(const QStringList& localAddresses) const
{
    // The raw list is preferred because its wildcard listeners can still be combined with the
    // given addresses.
    const QStringList& source = m_raw.isEmpty() ? m_published : m_raw;
    return withoutEmptiesAndRepeats(expandListenerEndpoints(source, localAddresses));
}

void YggdrasilListenerEndpoints::clear()
{
    m_raw.clear();
    m_published.clear();
    m_announced.clear();
}

// With the published list empty, the next refresh() that yields an endpoint reports a change
// again.
void YggdrasilListenerEndpoints::clearAllButRaw()
{
    m_published.clear();
    m_announced.clear();
}
