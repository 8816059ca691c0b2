/*
 * Rates and flags page text against word lists, asks the permission manager who may see it, and
 * stores content with a metadata comment at its end. The other managers are set from outside and
 * held through QPointer, which turns null when one is destroyed. Their reports, blocks, age checks
 * and supervision events come in through slots that log them and emit this class's own signals, so
 * listeners need to connect to one object.
 */
#include "safety/enhancedcontentmanager.h"

#include "safety/ageverificationmanager.h"
#include "safety/contentpermissionmanager.h"
#include "safety/contentratinganalyzer.h"
#include "safety/parentalcontrolmanager.h"
#include "safety/textwords.h"

#include "content/contentmanager.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QRegularExpression>

namespace {

struct WarningRow
{
    ContentWarning flag;
    QStringList words;
};

// Unlike the rating lists, the rows are independent and all of them are tested, so their order
// does not matter and one text can collect several flags.
const QList<WarningRow>& warningRows()
{
    static const QList<WarningRow> rows = {
        { Violence,
            { QStringLiteral("fight"), QStringLiteral("hit"), QStringLiteral("punch"), QStringLiteral("violence"),
                QStringLiteral("attack"), QStringLiteral("war"), QStringLiteral("battle") } },
        { StrongLanguage,
            { QStringLiteral("damn"), QStringLiteral("hell"), QStringLiteral("crap"), QStringLiteral("stupid"),
                QStringLiteral("idiot") } },
        { AlcoholAndSmoking,
            { QStringLiteral("alcohol"), QStringLiteral("beer"), QStringLiteral("wine"), QStringLiteral("drink"),
                QStringLiteral("smoking"), QStringLiteral("cigarette") } },
        { SuggestiveThemes,
            { QStringLiteral("kiss"), QStringLiteral("date"), QStringLiteral("romance"), QStringLiteral("love"),
                QStringLiteral("relationship") } },
    };
    return rows;
}

// "stupid" and "idiot" also stand in the StrongLanguage row, so either word yields both that
// warning and the harassment flag.
const QStringList& harassmentWords()
{
    static const QStringList words = { QStringLiteral("hate"), QStringLiteral("stupid"), QStringLiteral("idiot"),
        QStringLiteral("loser"), QStringLiteral("die"), QStringLiteral("kill") };
    return words;
}

// Writes the time's own clock fields without converting them and without a zone; metadataComment
// adds the suffix where one is needed.
QString localIsoSeconds(const QDateTime& time)
{
    return time.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
}

} // namespace

EnhancedContentManager::EnhancedContentManager(QObject* parent)
    : QObject(parent)
{ }

// Replaces all three managers at once; passing null for one detaches it. The old connections have
// to go before setupConnections runs, otherwise setting the same manager again would deliver each
// of its signals twice.
void EnhancedContentManager::setSafetyManagers(ContentPermissionManager* permissions,
    AgeVerificationManager* ageVerification, ParentalControlManager* parentalControl)
{
    for (QObject* old : { static_cast<QObject*>(m_permissions.data()), static_cast<QObject*>(m_ageVerification.data()),
             static_cast<QObject*>(m_parentalControl.data()) }) {
        // A manager that has been destroyed reads as null here, and Qt has already dropped its
        // connections.
        if (old) {
            disconnect(old, nullptr, this, nullptr);
        }
    }
    m_permissions = permissions;
    m_ageVerification = ageVerification;
    m_parentalControl = parentalControl;
    setupConnections();
}

// Connects whatever managers are present without looking for existing connections, so it must run
// once per change, after the old ones are cut.
void EnhancedContentManager::setupConnections()
{
    if (m_permissions) {
        connect(m_permissions, &ContentPermissionManager::contentReported, this,
            &EnhancedContentManager::onContentReported);
        connect(m_permissions, &ContentPermissionManager::userBlocked, this, &EnhancedContentManager::onUserBlocked);
    }
    if (m_ageVerification) {
        connect(m_ageVerification, &AgeVerificationManager::verificationCompleted, this,
            &EnhancedContentManager::onAgeVerificationCompleted);
        connect(m_ageVerification, &AgeVerificationManager::verificationRejected, this,
            &EnhancedContentManager::onAgeVerificationFailed);
    }
    if (m_parentalControl) {
        connect(m_parentalControl, &ParentalControlManager::approvalRequested, this,
            &EnhancedContentManager::onParentalApprovalRequired);
        connect(m_parentalControl, &ParentalControlManager::timeRestrictionViolation, this,
            &EnhancedContentManager::onTimeRestrictionEnforced);
    }
}

// Cuts the previous manager's connections first, so that setting the same one twice does not
// double the slots. Null leaves saving unavailable, and saveContentWithMetadata then returns
// false.
void EnhancedContentManager::setBaseContentManager(ContentManager* manager)
{
    if (m_contentManager) {
        disconnect(m_contentManager, nullptr, this, nullptr);
    }
    m_contentManager = manager;
    if (manager) {
        connect(manager, &ContentManager::contentSaved, this, &EnhancedContentManager::onBaseContentSaved);
        connect(manager, &ContentManager::contentLoaded, this, &EnhancedContentManager::onBaseContentLoaded);
    }
}

// Extracts the text and builds its word set once, then uses them for description, rating and
// warnings. No content id or creation time is set, since the result describes a page for a check
// rather than for storage.
ContentMetadata EnhancedContentManager::describePage(const QString& html, const QString& authorId) const
{
    ContentMetadata metadata;
    metadata.authorId = authorId;
    metadata.description = ContentRatingAnalyzer::plainText(html);
    const TextWords words(metadata.description);
    metadata.rating = ContentRatingAnalyzer::rateWords(words);
    metadata.warnings = detectWarnings(words);
    metadata.contentType = QStringLiteral("page");
    // Counts the UTF-8 bytes of the HTML with its markup, not the characters of the visible text.
    metadata.sizeBytes = html.toUtf8().size();
    return metadata;
}

bool EnhancedContentManager::canUserAccessPage(const QString& userId, const QString& html, const QString& authorId)
{
    const ContentMetadata metadata = describePage(html, authorId);
    // Decided before the manager is consulted, so visitors without a user id can see General pages
    // even when no permission manager is set, while a named user is then refused.
    if (userId.isEmpty()) {
        return metadata.rating == General;
    }
    return m_permissions && m_permissions->canUserAccessContent(userId, metadata);
}

// Judges by the rating alone: the metadata handed on has no author, text or warnings filled in.
// That is why saveUserContentSafe compares the warnings with the profile separately.
bool EnhancedContentManager::canUserAccessContent(const QString& userId, ContentRating rating)
{
    if (userId.isEmpty()) {
        return rating == General;
    }
    ContentMetadata metadata;
    metadata.rating = rating;
    return m_permissions && m_permissions->canUserAccessContent(userId, metadata);
}

ContentRating EnhancedContentManager::analyzeContentRating(const QString& html) const
{
    return ContentRatingAnalyzer::analyze(html);
}

ContentWarnings EnhancedContentManager::detectWarnings(const TextWords& words)
{
    ContentWarnings warnings;
    for (const WarningRow& row : warningRows()) {
        if (!words.firstFound(row.words).isEmpty()) {
            warnings |= row.flag;
        }
    }
    return warnings;
}

// Takes the string as given and removes no markup itself, so saveUserContentSafe extracts the
// plain text before calling.
ContentWarnings EnhancedContentManager::detectContentWarnings(const QString& content) const
{
    return detectWarnings(TextWords(content));
}

// Returns the names of the concerns found, in a fixed order, or an empty list. The checks are
// independent of each other, and the flags are returned without blocking anything.
QStringList EnhancedContentManager::performContentModeration(const QString& content) const
{
    static const QRegularExpression capital(QStringLiteral("[A-Z]"));
    // One character followed by at least four copies of itself: "aaaaa" matches and "aaaa" does
    // not. Spaces count too, but the dot does not match a newline, so runs of blank lines are
    // ignored.
    static const QRegularExpression repeated(QStringLiteral("(.)\\1{4,}"));
    static const QRegularExpression link(
        QStringLiteral("https?://[^\\s]+"), QRegularExpression::CaseInsensitiveOption);
    QStringList flags;
    // Both limits are strict: 1000 characters are not examined, and a text of 1200 needs at least
    // 601 capitals. The share is taken of the whole length, spaces and digits included, while just
    // A to Z count as capitals.
    if (content.size() > 1000) {
        qsizetype capitals = 0;
        for (QRegularExpressionMatchIterator it = capital.globalMatch(content); it.hasNext(); it.next()) {
            ++capitals;
        }
        if (double(capitals) > double(content.size()) * 0.5) {
            flags << QStringLiteral("EXCESSIVE_CAPS");
        }
    }
    if (repeated.match(content).hasMatch()) {
        flags << QStringLiteral("REPEATED_CHARACTERS");
    }
    if (link.match(content).hasMatch()) {
        flags << QStringLiteral("CONTAINS_LINKS");
    }
    if (!TextWords(content).firstFound(harassmentWords()).isEmpty()) {
        flags << QStringLiteral("POTENTIAL_HARASSMENT");
    }
    return flags;
}

// Keeps the first 16 hex digits, or 64 bits, of the SHA-256 hash. The time has whole seconds, so
// the same content and author give the same id within one second and a different one later.
// Callers must therefore generate it once and keep the result.
QString EnhancedContentManager::generateContentId(const QString& content, const QString& authorId) const
{
    const QString text = content + authorId + localIsoSeconds(QDateTime::currentDateTime());
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex().left(16));
}

// Builds a fresh metadata record with id, author, time, rating and warnings. Despite its name it
// neither saves nor rejects, and the flags of performContentModeration are not part of it.
ContentMetadata EnhancedContentManager::moderateContent(const QString& content, const QString& authorId)
{
    ContentMetadata metadata;
    metadata.contentId = generateContentId(content, authorId);
    metadata.authorId = authorId;
    metadata.created = QDateTime::currentDateTime();
    metadata.rating = analyzeContentRating(content);
    metadata.warnings = detectContentWarnings(content);
    qDebug().noquote() << "Content moderated:" << metadata.contentId << "Rating:" << int(metadata.rating)
                       << "Warnings:" << int(metadata.warnings);
    return metadata;
}

// The rating and warnings come from the arguments, not from the metadata's own fields, so the
// comment records what the caller decided. An invalid creation time is written as an empty string.
QString EnhancedContentManager::metadataComment(
    const ContentMetadata& metadata, const QString& userId, ContentRating rating, ContentWarnings warnings)
{
    QString created;
    if (metadata.created.isValid()) {
        created = localIsoSeconds(metadata.created);
        switch (metadata.created.timeSpec()) {
        case Qt::UTC:
            created += QLatin1Char('Z');
            break;
        case Qt::OffsetFromUTC:
        case Qt::TimeZone: {
            // The sign is written separately, so the parts are computed from the absolute offset:
            // -12600 seconds gives 210 minutes and the suffix "-03:30".
            const int offset = metadata.created.offsetFromUtc();
            const int minutes = qAbs(offset) / 60;
            created += QStringLiteral("%1%2:%3")
                           .arg(offset < 0 ? QLatin1Char('-') : QLatin1Char('+'))
                           .arg(minutes / 60, 2, 10, QLatin1Char('0'))
                           .arg(minutes % 60, 2, 10, QLatin1Char('0'));
            break;
        }
        // Local time gets no suffix, which tells it apart from UTC and from times with an offset.
        case Qt::LocalTime:
            break;
        }
    }
    QJsonObject object;
    object.insert(QStringLiteral("contentId"), metadata.contentId);
    object.insert(QStringLiteral("createdAt"), created);
    object.insert(QStringLiteral("rating"), int(rating));
    object.insert(QStringLiteral("userId"), userId);
    object.insert(QStringLiteral("warnings"), int(warnings));
    return QStringLiteral("\n<!-- SAFETY_METADATA: ")
        + QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)) + QStringLiteral(" -->");
}

// Returns true once the content manager has reported success for this very id. The safety
// decisions are not repeated here; saveUserContentSafe makes them before calling.
bool EnhancedContentManager::saveContentWithMetadata(const QString& userId, const QString& content,
    const ContentMetadata& metadata, ContentRating rating, ContentWarnings warnings)
{
    if (!m_contentManager) {
        qWarning().noquote() << "No base content manager set";
        return false;
    }
    ContentMetadata stored = metadata;
    if (stored.contentId.isEmpty()) {
        // Never let an empty id name the file: it would land in the page store's root.
        stored.contentId = generateContentId(content, userId);
    }
    bool succeeded = false;
    // The outcome comes back as a signal, so a temporary connection catches it during the call.
    // The lambda refers to local variables and must be disconnected before they go out of scope.
    // If no signal with this id arrives by then, succeeded stays false and the save counts as
    // failed.
    const QMetaObject::Connection outcome = connect(m_contentManager, &ContentManager::contentSaved, this,
        [&succeeded, &stored](const QString& owner, bool success) {
            if (owner == stored.contentId) {
                succeeded = success;
            }
        });
    // The content id goes where the content manager expects the owner, which is why the lambda
    // compares the owner with it.
    m_contentManager->saveUserContent(
        stored.contentId, content + metadataComment(stored, userId, rating, warnings), QStringLiteral("plaintext"));
    disconnect(outcome);
    if (!succeeded) {
        qWarning().noquote() << "Content could not be saved with ID:" << stored.contentId;
        return false;
    }
    Q_EMIT contentSavedSafely(userId, stored.contentId, rating);
    qDebug().noquote() << "Content saved safely with ID:" << stored.contentId;
    return true;
}

// Returns an empty string when no permission manager is set. contentReported is not emitted here;
// it follows from onContentReported when the manager announces the report.
QString EnhancedContentManager::reportContent(const QString& contentId, const QString& reporterId, const QString& reason)
{
    if (!m_permissions) {
        return QString();
    }
    return m_permissions->reportContent(contentId, reporterId, QString(), ContentReport::Other, reason, QString());
}

// Blocks in the name of "system" rather than of a person. The returned reference is put together
// here from the local time and the user id, and an empty one means that nothing was blocked.
QString EnhancedContentManager::blockUser(const QString& userId, const QString& reason)
{
    if (!m_permissions || !m_permissions->blockUser(QStringLiteral("system"), userId, reason)) {
        return QString();
    }
    return localIsoSeconds(QDateTime::currentDateTime()) + QStringLiteral("_block_") + userId;
}

void EnhancedContentManager::onBaseContentLoaded(const QString& userId, const QString& content)
{
    Q_UNUSED(content)
    qDebug().noquote() << "Base content loaded for user:" << userId;
}

// For saves made by saveContentWithMetadata the logged value is a content id, because that is what
// was passed as the owner.
void EnhancedContentManager::onBaseContentSaved(const QString& userId, bool success)
{
    Q_UNUSED(success)
    qDebug().noquote() << "Base content saved for user:" << userId;
}

void EnhancedContentManager::onContentReported(const QString& reportId, const QString& contentId, const QString& reporterId)
{
    qDebug().noquote() << "Content reported:" << contentId << "Report ID:" << reportId << "Reporter:" << reporterId;
    Q_EMIT contentReported(reportId, contentId, reporterId);
}

// Swaps the order: the incoming signal names the blocker first, the outgoing one the blocked user.
// Its reason is built from the blocker's id, not taken from the text given to blockUser.
void EnhancedContentManager::onUserBlocked(const QString& blockerUserId, const QString& blockedUserId)
{
    qDebug().noquote() << "User blocked:" << blockedUserId << "by:" << blockerUserId;
    Q_EMIT userBlocked(blockedUserId, QStringLiteral("Blocked by %1").arg(blockerUserId));
}
