#pragma once

#include <QColor>
#include <QObject>
#include <QString>

// The highlight colour of each contributor of community pages, chosen on this device: a stored
// choice (settings group "ContributorColors"), else a light colour derived from the user id,
// the same on every run.
class ContributorColorManager : public QObject
{
    Q_OBJECT

public:
    static ContributorColorManager& instance();

    // A valid colour for every non-empty id; invalid for the unknown author.
    QColor colorForUser(const QString& userId) const;
    void setColorForUser(const QString& userId, const QColor& color);

Q_SIGNALS:
    void colorsChanged();
};
