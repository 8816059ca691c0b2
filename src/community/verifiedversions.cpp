/*
 * Remembers, behind one mutex, which signature checks have passed; PageVersionCheck::verify asks
 * contains first and calls remember only after a successful check.
 */
#include "community/verifiedversions.h"

#include <QMutexLocker>

QString VerifiedVersions::versionOf(const QString& keyText, const QString& signedText, const QString& signatureText)
{
    return keyText + QLatin1Char('\n') + signedText + QLatin1Char('\n') + signatureText;
}

bool VerifiedVersions::contains(const QString& version) const
{
    QMutexLocker lock(&m_versionsMutex);
    return m_versions.contains(version);
}

void VerifiedVersions::remember(const QString& version)
{
    QMutexLocker lock(&m_versionsMutex);
    // A full set is emptied whole; forgetting only costs verifying again.
    if (m_versions.size() >= MaximumRemembered) {
        m_versions.clear();
    }
    m_versions.insert(version);
}
