#pragma once

#include <QString>
#include <QStringList>

// The endpoints at which this node's Yggdrasil daemon accepts peerings, as peers can dial
// them: what the daemon reports or announces (raw), and the published list in which every
// listener on a wildcard address is combined with the node's concrete addresses. Only "tcp"
// and "tls" URLs with a concrete host and a port from 1 to 65535 are ever published.
class YggdrasilListenerEndpoints
{
public:
    static bool isUnspecifiedHost(const QString& host);
    static bool isLinkLocalHost(const QString& host);
    // "scheme://host:port" (IPv6 hosts in brackets); empty when no endpoint can be made.
    static QString formatEndpoint(const QString& scheme, const QString& host, int port);
    // "tcp" or "tls" plus the announced "host:port"; empty when rejected.
    static QString canonicalizeListenerEndpoint(const QString& scheme, const QString& text);
    static QStringList expandListenerEndpoints(const QStringList& listeners, const QStringList& hosts);
    // A "tcp" or "tls" URL with a concrete, non-link-local host and a port of 1..65535.
    static bool isPublishable(const QString& endpoint);

    QStringList raw() const { return m_raw; }
    QStringList published() const { return m_published; }
    QStringList announced() const { return m_announced; }

    // Records an endpoint announced in the daemon's output; false when it was known already.
    bool addAnnounced(const QString& endpoint);
    // Merges the daemon's candidates with the announced endpoints and publishes them expanded
    // with the given hosts. True when the published list changed.
    bool refresh(const QStringList& candidates, const QStringList& hosts);
    QStringList shareable(const QStringList& localAddresses) const;

    void clear();
    // After the daemon exited: the raw list stays for sharing until the next start.
    void clearAllButRaw();

private:
    QStringList m_raw;
    QStringList m_published;
    QStringList m_announced;
};
