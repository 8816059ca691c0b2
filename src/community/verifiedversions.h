#pragma once

#include <QMutex>
#include <QSet>
#include <QString>

// Page versions whose signature has verified, each named by the editor's key, the signed text
// and the signature together: the same version from another peer, or fetched again, is not
// verified again, while the same signature over another text or name is. Bounded; safe to use
// from any thread.
class VerifiedVersions
{
public:
    static constexpr int MaximumRemembered = 4096;

    static QString versionOf(const QString& keyText, const QString& signedText, const QString& signatureText);

    bool contains(const QString& version) const;
    void remember(const QString& version);

private:
    mutable QMutex m_versionsMutex; // guards m_versions
    QSet<QString> m_versions;
};
