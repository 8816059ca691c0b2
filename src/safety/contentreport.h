#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QString>

// One report filed against content or a user, open until a moderator resolves it.
class ContentReport
{
public:
    // Every report this system files is of kind Other; the other kinds are read and kept as
    // stored.
    enum ReportType : int {
        Inappropriate = 0,
        Harassment = 1,
        Spam = 2,
        Violence = 3,
        HateSpeech = 4,
        Impersonation = 5,
        Other = 6,
    };

    QString reportId;
    QString contentId;
    QString reporterId;
    QString reportedUserId;
    QString reason;
    QString details;
    QDateTime reportTime;
    bool resolved = false;
    QString resolution;
    QString moderatorId;
    QDateTime resolutionTime;
    ReportType type = Other;

    QJsonObject toJson() const;
    static ContentReport fromJson(const QJsonObject& json);
};
