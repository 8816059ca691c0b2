/*
 * Converts a report to and from a flat JSON object, using the same keys in both directions. Each
 * field is written and read by hand, so a new one must be added to both functions or it is lost on
 * a round trip.
 */
#include "safety/contentreport.h"

#include "safety/safetyjson.h"

QJsonObject ContentReport::toJson() const
{
    QJsonObject json;
    json.insert(QStringLiteral("reportId"), reportId);
    json.insert(QStringLiteral("contentId"), contentId);
    json.insert(QStringLiteral("reporterId"), reporterId);
    json.insert(QStringLiteral("reportedUserId"), reportedUserId);
    json.insert(QStringLiteral("reason"), reason);
    json.insert(QStringLiteral("details"), details);
    json.insert(QStringLiteral("reportTime"), SafetyJson::dateTimeText(reportTime));
    json.insert(QStringLiteral("resolved"), resolved);
    json.insert(QStringLiteral("resolution"), resolution);
    json.insert(QStringLiteral("moderatorId"), moderatorId);
    json.insert(QStringLiteral("resolutionTime"), SafetyJson::dateTimeText(resolutionTime));
    // Written as its number, so renumbering the enumerators would change the meaning of reports
    // already stored.
    json.insert(QStringLiteral("type"), int(type));
    return json;
}

ContentReport ContentReport::fromJson(const QJsonObject& json)
{
    using J = SafetyJson;
    ContentReport report;
    report.reportId = J::readString(json, QStringLiteral("reportId"));
    report.contentId = J::readString(json, QStringLiteral("contentId"));
    report.reporterId = J::readString(json, QStringLiteral("reporterId"));
    report.reportedUserId = J::readString(json, QStringLiteral("reportedUserId"));
    report.reason = J::readString(json, QStringLiteral("reason"));
    report.details = J::readString(json, QStringLiteral("details"));
    report.reportTime = J::readDateTime(json, QStringLiteral("reportTime"));
    report.resolved = J::readBool(json, QStringLiteral("resolved"), false);
    report.resolution = J::readString(json, QStringLiteral("resolution"));
    report.moderatorId = J::readString(json, QStringLiteral("moderatorId"));
    report.resolutionTime = J::readDateTime(json, QStringLiteral("resolutionTime"));
    // The fallback 0 means Inappropriate, whereas a newly constructed report starts as Other. The
    // number is cast as it is, so a value outside the enumerators is kept rather than replaced.
    report.type = ReportType(J::readInt(json, QStringLiteral("type"), 0));
    return report;
}
