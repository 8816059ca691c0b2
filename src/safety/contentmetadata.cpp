/*
 * Turns the access data of one piece of content into a JSON object and back. Both functions must
 * use the same key names, or a field is lost on the way. Texts, lists and dates go through
 * SafetyJson, so their stored form is decided there.
 */
#include "safety/contentmetadata.h"

#include "safety/safetyjson.h"

QJsonObject ContentMetadata::toJson() const
{
    QJsonObject json;
    json.insert(QStringLiteral("contentId"), contentId);
    json.insert(QStringLiteral("authorId"), authorId);
    // Rating and warnings are written as plain integers and cast back in fromJson, so renumbering
    // either enum would change the meaning of objects written earlier.
    json.insert(QStringLiteral("rating"), int(rating));
    json.insert(QStringLiteral("warnings"), int(warnings));
    json.insert(QStringLiteral("tags"), SafetyJson::stringArray(tags));
    json.insert(QStringLiteral("created"), SafetyJson::dateTimeText(created));
    json.insert(QStringLiteral("contentType"), contentType);
    json.insert(QStringLiteral("sizeBytes"), sizeBytes);
    json.insert(QStringLiteral("description"), description);
    json.insert(QStringLiteral("isPrivate"), isPrivate);
    json.insert(QStringLiteral("sharedWithUsers"), SafetyJson::stringArray(sharedWithUsers));
    return json;
}

ContentMetadata ContentMetadata::fromJson(const QJsonObject& json)
{
    using J = SafetyJson;
    ContentMetadata metadata;
    metadata.contentId = J::readString(json, QStringLiteral("contentId"));
    metadata.authorId = J::readString(json, QStringLiteral("authorId"));
    // 0 is handed over as the fallback for a rating or warnings that cannot be read; content
    // without isPrivate falls back to not private.
    metadata.rating = ContentRating(J::readInt(json, QStringLiteral("rating"), 0));
    metadata.warnings = ContentWarnings(J::readInt(json, QStringLiteral("warnings"), 0));
    metadata.tags = J::readStringList(json, QStringLiteral("tags"));
    metadata.created = J::readDateTime(json, QStringLiteral("created"));
    metadata.contentType = J::readString(json, QStringLiteral("contentType"));
    metadata.sizeBytes = J::readInt64(json, QStringLiteral("sizeBytes"));
    metadata.description = J::readString(json, QStringLiteral("description"));
    metadata.isPrivate = J::readBool(json, QStringLiteral("isPrivate"), false);
    metadata.sharedWithUsers = J::readStringList(json, QStringLiteral("sharedWithUsers"));
    return metadata;
}
