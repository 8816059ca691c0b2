#include "ui/community/contributorcolormanager.h"

#include <QCryptographicHash>
#include <QSettings>

ContributorColorManager& ContributorColorManager::instance()
{
    static ContributorColorManager manager;
    return manager;
}

QColor ContributorColorManager::colorForUser(const QString& userId) const
{
    if (userId.isEmpty()) {
        return QColor();
    }
    QSettings settings;
    const QColor stored(settings.value(QStringLiteral("ContributorColors/") + userId).toString());
    if (stored.isValid()) {
        return stored;
    }
    const QByteArray digest = QCryptographicHash::hash(userId.toUtf8(), QCryptographicHash::Sha256);
    const int hue = ((quint8(digest.at(0)) << 8) | quint8(digest.at(1))) % 360;
    return QColor::fromHsl(hue, 160, 215);
}

void ContributorColorManager::setColorForUser(const QString& userId, const QColor& color)
{
    if (userId.isEmpty() || !color.isValid()) {
        return;
    }
    QSettings settings;
    settings.setValue(QStringLiteral("ContributorColors/") + userId, color.name());
    Q_EMIT colorsChanged();
}
