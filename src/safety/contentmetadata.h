#pragma once

#include "safety/contentrating.h"

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QStringList>

// One piece of content as the access checks see it: who wrote it, its rating and warnings, its
// tags and text, and who may see it when it is private.
class ContentMetadata
{
public:
    QString contentId;
    QString authorId;
    ContentRating rating = General;
    ContentWarnings warnings;
    QStringList tags;
    QDateTime created;
    QString contentType;
    qint64 sizeBytes = 0;
    QString description;
    bool isPrivate = false;
    QStringList sharedWithUsers;

    QJsonObject toJson() const;
    static ContentMetadata fromJson(const QJsonObject& json);
};
