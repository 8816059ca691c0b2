/*
 * Keeps one settings entry per contributor and falls back to a colour computed from the user id
 * when there is no usable entry. All readers and writers go through the same group and keyFor(),
 * so an entry that was set can be found and removed again.
 */
#include "ui/community/contributorcolormanager.h"

#include <QHash>
#include <QSettings>

namespace {

const QString s_group = QStringLiteral("ContributorColors");

} // namespace

QString ContributorColorManager::keyFor(const QString& userId)
{
    QString key = userId;
    key.replace(QLatin1Char('/'), QLatin1Char('_'));
    key.replace(QLatin1Char('\\'), QLatin1Char('_'));
    return key;
}

QColor ContributorColorManager::defaultColorForUser(const QString& userId)
{
    // The fixed seed 0 keeps the hash independent of Qt's per-process seed. The remainder is a hue
    // from 0 to 359: a hash of 1000 gives 280.
    const quint32 hash = quint32(qHash(userId, 0));
    return QColor::fromHsv(int(hash % 360), 110, 255);
}

QColor ContributorColorManager::colorForUser(const QString& userId)
{
    if (userId.isEmpty()) {
        return QColor();
    }
    QSettings settings;
    settings.beginGroup(s_group);
    const QString stored = settings.value(keyFor(userId)).toString();
    settings.endGroup();
    // A missing entry reads as an empty string, which gives an invalid colour and so the default.
    const QColor chosen = QColor::fromString(stored);
    return chosen.isValid() ? chosen : defaultColorForUser(userId);
}

void ContributorColorManager::setColorForUser(const QString& userId, const QColor& color)
{
    if (userId.isEmpty() || !color.isValid()) {
        return;
    }
    QSettings settings;
    settings.beginGroup(s_group);
    // HexArgb keeps the alpha value: opaque red is stored as "#ffff0000".
    settings.setValue(keyFor(userId), color.name(QColor::HexArgb));
    settings.endGroup();
}

bool ContributorColorManager::hasCustomColor(const QString& userId)
{
    if (userId.isEmpty()) {
        return false;
    }
    QSettings settings;
    settings.beginGroup(s_group);
    const bool stored = settings.contains(keyFor(userId));
    settings.endGroup();
    return stored;
}

void ContributorColorManager::resetColorForUser(const QString& userId)
{
    if (userId.isEmpty()) {
        return;
    }
    QSettings settings;
    settings.beginGroup(s_group);
    settings.remove(keyFor(userId));
    settings.endGroup();
}
