/*
 * Takes a user from stating an age to having it recorded on the safety profile, and keeps the
 * requests, codes, failure counts and safe mode switches in hashes keyed by request or user. A
 * self-report goes straight to ContentPermissionManager::verifyUserAge and is stored as finished;
 * the other methods leave a pending request, and completeVerification makes the same call once the
 * code matches. logVerificationAttempt counts the outcomes, and canRequestVerification reads those
 * counts before a new request is opened. initialize must supply the permission manager first,
 * because no age can be recorded without it. A timer expires pending requests left uncompleted.
 */
#include "safety/ageverificationmanager.h"

#include "safety/agerules.h"
#include "safety/contentpermissionmanager.h"
#include "safety/safetyjson.h"

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUuid>

const QString AgeVerificationManager::VERIFICATION_REQUESTS_KEY = QStringLiteral("age_verification_requests");
const QString AgeVerificationManager::VERIFICATION_CODES_KEY = QStringLiteral("verification_codes");
const QString AgeVerificationManager::VERIFICATION_HISTORY_KEY = QStringLiteral("verification_history");
const QString AgeVerificationManager::SAFE_MODE_KEY = QStringLiteral("safe_mode_settings");

namespace {

// QTimer takes milliseconds, so 21600000 / 3600000 gives a cleanup every 6 hours. A request can
// stay marked Pending for that long after its expiry, which is why completeVerification checks the
// expiry time itself.
constexpr int s_cleanupInterval = 21600000;
constexpr int s_attemptLogSize = 10;
// The highest failure count that still lets a user ask again: 2 failures pass, and the third
// starts a block of s_blockSeconds, 86400 seconds or 24 hours.
constexpr int s_maximumFailedAttempts = 2;
constexpr qint64 s_blockSeconds = 86400;
constexpr qint64 s_rapidRetrySeconds = 9;
constexpr int s_hourlyAttemptLimit = 10;

// Gives the text that is stored on the profile for a method. The self-report case must return the
// permission manager's own constant, because verifyUserAge compares against it to decide that the
// age is stated and not verified; a different text there would mark the age as verified. An empty
// result marks an unknown number, and requestAgeVerification relies on that to refuse it, so a new
// method needs a case here before it can be used.
QString methodName(int method)
{
    switch (method) {
    case AgeVerificationManager::SelfReported:
        return ContentPermissionManager::SelfReportedMethod;
    case AgeVerificationManager::ParentalEmail:
        return QStringLiteral("parental-email");
    case AgeVerificationManager::ExternalVerification:
        return QStringLiteral("external-verification");
    default:
        return QString();
    }
}

} // namespace

// Method and status are written as the numbers of their enums, so renumbering an enum would change
// the meaning of objects written earlier. fromJson reads the same key names; a field added to one
// side has to be added to the other.
QJsonObject AgeVerificationManager::VerificationRequest::toJson() const
{
    QJsonObject json;
    json.insert(QStringLiteral("requestId"), requestId);
    json.insert(QStringLiteral("userId"), userId);
    json.insert(QStringLiteral("method"), method);
    json.insert(QStringLiteral("status"), status);
    json.insert(QStringLiteral("reportedAge"), reportedAge);
    json.insert(QStringLiteral("parentEmail"), parentEmail);
    json.insert(QStringLiteral("verificationCode"), verificationCode);
    json.insert(QStringLiteral("requestTime"), SafetyJson::dateTimeText(requestTime));
    json.insert(QStringLiteral("verificationTime"), SafetyJson::dateTimeText(verificationTime));
    json.insert(QStringLiteral("expiryTime"), SafetyJson::dateTimeText(expiryTime));
    json.insert(QStringLiteral("additionalInfo"), additionalInfo);
    json.insert(QStringLiteral("attemptCount"), attemptCount);
    return json;
}

AgeVerificationManager::VerificationRequest AgeVerificationManager::VerificationRequest::fromJson(
    const QJsonObject& json)
{
    using J = SafetyJson;
    VerificationRequest request;
    request.requestId = J::readString(json, QStringLiteral("requestId"));
    request.userId = J::readString(json, QStringLiteral("userId"));
    // The fallback of 0 stands for SelfReported here and for NotVerified in the status below, the
    // same values a newly built request starts with.
    request.method = J::readInt(json, QStringLiteral("method"), 0);
    request.status = J::readInt(json, QStringLiteral("status"), 0);
    request.reportedAge = J::readInt(json, QStringLiteral("reportedAge"), 0);
    request.parentEmail = J::readString(json, QStringLiteral("parentEmail"));
    request.verificationCode = J::readString(json, QStringLiteral("verificationCode"));
    request.requestTime = J::readDateTime(json, QStringLiteral("requestTime"));
    request.verificationTime = J::readDateTime(json, QStringLiteral("verificationTime"));
    request.expiryTime = J::readDateTime(json, QStringLiteral("expiryTime"));
    request.additionalInfo = J::readString(json, QStringLiteral("additionalInfo"));
    request.attemptCount = J::readInt(json, QStringLiteral("attemptCount"), 0);
    return request;
}

// The timer is a child of this object, so Qt deletes it together with the manager and no cleanup
// can fire afterwards. It starts at once, before initialize, which is harmless to order: the
// cleanup reads only the requests and codes held here.
AgeVerificationManager::AgeVerificationManager(QObject* parent)
    : QObject(parent)
    , m_cleanupTimer(new QTimer(this))
{
    m_cleanupTimer->setInterval(s_cleanupInterval);
    connect(m_cleanupTimer, &QTimer::timeout, this, &AgeVerificationManager::performCleanupTasks);
    m_cleanupTimer->start();
    qDebug().noquote() << "[AgeVerificationManager] Initialized";
}

void AgeVerificationManager::initialize(ContentPermissionManager* permissionManager)
{
    // A null pointer leaves an earlier permission manager in place. The member is a QPointer, so
    // it turns null by itself when that object is destroyed, and later requests are then refused
    // by the null checks.
    if (!permissionManager) {
        qWarning().noquote() << "[AgeVerificationManager] Cannot initialize with null permission manager";
        return;
    }
    m_permissionManager = permissionManager;
    qDebug().noquote() << "[AgeVerificationManager] Initialized with permission manager";
}

// Uses the strict default of AgeRules, as does getBlockedWarningsForAge; the two calculate
// functions below let the caller choose. Keep these as plain forwards, since a limit added here
// would make the answers differ from the ceiling that verifyUserAge stores.
ContentRating AgeVerificationManager::getMaxContentRatingForAge(int age)
{
    return AgeRules::maxRatingForAge(age);
}

ContentWarnings AgeVerificationManager::getBlockedWarningsForAge(int age)
{
    return AgeRules::blockedWarningsForAge(age);
}

ContentRating AgeVerificationManager::calculateMaxRatingForAge(int age, bool strict)
{
    return AgeRules::maxRatingForAge(age, strict);
}

ContentWarnings AgeVerificationManager::calculateBlockedWarningsForAge(int age, bool strict)
{
    return AgeRules::blockedWarningsForAge(age, strict);
}

bool AgeVerificationManager::isContentAppropriateForAge(int age, ContentRating rating, ContentWarnings warnings)
{
    return AgeRules::isContentAppropriateForAge(age, rating, warnings);
}

bool AgeVerificationManager::isValidAge(int age)
{
    return AgeRules::isValidAge(age);
}

// The checks run from cheap and silent to those with effects: arguments, permission manager,
// failure block, and last the supervision check, which emits changeRefused when it says no.
// Refusals by these checks are not logged as attempts, so they do not add to the user's failure
// count.
QString AgeVerificationManager::requestAgeVerification(
    const QString& userId, int age, VerificationMethod method, const QString& additionalInfo)
{
    if (userId.isEmpty() || !isValidAge(age) || methodName(method).isEmpty()) {
        qWarning().noquote() << "[AgeVerificationManager] Refused an age verification request: no user, an age "
                                "outside 3 to 120, or an unknown method";
        return QString();
    }
    if (!m_permissionManager) {
        qWarning().noquote() << "[AgeVerificationManager] No permission manager: the age cannot be recorded";
        return QString();
    }
    if (!canRequestVerification(userId)) {
        qWarning().noquote() << "[AgeVerificationManager] Too many failed verification attempts for" << userId;
        return QString();
    }
    // A supervised child's age and ceiling are the parent's to set: no request is opened, so no
    // code completed later can raise them either.
    if (!m_permissionManager->ageMayBeRecorded(userId)) {
        return QString();
    }
    VerificationRequest request;
    request.requestId = generateRequestId();
    request.userId = userId;
    request.method = method;
    request.reportedAge = age;
    request.requestTime = QDateTime::currentDateTime();
    request.additionalInfo = additionalInfo;
    if (method == SelfReported) {
        // The age goes onto the profile before the request is stored, so a refusal leaves no
        // request behind, just a failed attempt in the log.
        if (!m_permissionManager->verifyUserAge(userId, age, methodName(method))) {
            logVerificationAttempt(userId, method, false);
            return QString();
        }
        // Stored as finished, with neither code nor expiry time. The cleanup looks at Pending
        // requests alone, so the missing expiry does not make this one expire.
        request.status = Verified;
        request.verificationTime = request.requestTime;
        storeVerificationRequest(request);
        logVerificationAttempt(userId, method, true);
        // The signals come after the request is stored and the attempt logged, so a directly
        // connected slot that asks for the status or the attempt log already sees the result.
        Q_EMIT verificationRequested(request.requestId, userId, method);
        Q_EMIT verificationCompleted(userId, age, method);
        return request.requestId;
    }
    request.status = Pending;
    // The expiry counts from the request time, not from the moment a code is delivered: a request
    // made at 10:00 can be completed until just before 10:00 the next day, as measured in elapsed
    // seconds.
    request.expiryTime = request.requestTime.addSecs(CodeValiditySeconds);
    request.verificationCode = generateVerificationCode();
    storeVerificationRequest(request);
    Q_EMIT verificationRequested(request.requestId, userId, method);
    return request.requestId;
}

// The profile outranks the requests: once an age is on record there, the answer is Verified even
// if a later request is pending or was rejected. Without such a profile, or without a permission
// manager, the status of the user's newest request counts, and NotVerified is the answer when
// there is none.
int AgeVerificationManager::getVerificationStatus(const QString& userId) const
{
    if (m_permissionManager) {
        const UserSafetyProfile profile = m_permissionManager->getUserProfile(userId);
        // A verified age, or an age the user has stated, completes the age step.
        if (profile.ageVerified || (profile.userAge >= 0 && !profile.verificationMethod.isEmpty())) {
            return Verified;
        }
    }
    const VerificationRequest* newest = nullptr;
    for (auto it = m_requests.cbegin(); it != m_requests.cend(); ++it) {
        // A request without a valid time cannot be ranked by age, so it is passed over.
        if (it->userId != userId || !it->requestTime.isValid()) {
            continue;
        }
        if (!newest || it->requestTime > newest->requestTime) {
            newest = &it.value();
        }
    }
    return newest ? newest->status : NotVerified;
}

// After the third failure the user waits until 24 hours have passed since the last attempt. The
// count is not cleared when the wait ends, so one more failure then starts another full day; a
// logged success is what sets it back to 0.
bool AgeVerificationManager::canRequestVerification(const QString& userId) const
{
    if (m_failedAttempts.value(userId) <= s_maximumFailedAttempts) {
        return true;
    }
    const QDateTime last = m_lastAttempt.value(userId);
    return !last.isValid() || last.addSecs(s_blockSeconds) <= QDateTime::currentDateTime();
}

int AgeVerificationManager::getVerificationAttempts(const QString& userId) const
{
    return m_failedAttempts.value(userId);
}

QDateTime AgeVerificationManager::getLastVerificationAttempt(const QString& userId) const
{
    return m_lastAttempt.value(userId);
}

QStringList AgeVerificationManager::getAttemptLog(const QString& userId) const
{
    return m_attemptLog.value(userId);
}

// Reads the traces left by logVerificationAttempt and changes nothing. Either sign is enough: an
// attempt very shortly after the last one, or too many within an hour.
bool AgeVerificationManager::detectSuspiciousActivity(const QString& userId, VerificationMethod method) const
{
    Q_UNUSED(method)
    const QDateTime now = QDateTime::currentDateTime();
    const QDateTime last = m_lastAttempt.value(userId);
    // secsTo counts whole seconds, so a gap of 9 seconds still counts as rapid and one of 10 does
    // not.
    if (last.isValid() && last.secsTo(now) <= s_rapidRetrySeconds) {
        qDebug().noquote() << "[AgeVerificationManager] Rapid retry detected - only" << last.secsTo(now)
                           << "seconds since last attempt";
        return true;
    }
    int inLastHour = 0;
    // The stored times are trimmed only when a new attempt is logged, so they may be older than an
    // hour by now and each one has to be compared again.
    for (const QDateTime& time : m_recentAttempts.value(userId)) {
        if (time > now.addSecs(-3600)) {
            ++inLastHour;
        }
    }
    // Ten attempts within the hour are accepted; the eleventh makes this true.
    if (inLastHour > s_hourlyAttemptLimit) {
        qDebug().noquote() << "[AgeVerificationManager] Too many verification attempts detected:" << inLastHour
                           << "in the last hour";
        return true;
    }
    return false;
}

// Updates all four per-user traces together: last attempt, failure count, readable log and recent
// times. The block in canRequestVerification depends on the first two, so an outcome that should
// count has to pass through here.
void AgeVerificationManager::logVerificationAttempt(const QString& userId, VerificationMethod method, bool success)
{
    const QDateTime now = QDateTime::currentDateTime();
    m_lastAttempt.insert(userId, now);
    if (success) {
        m_failedAttempts.insert(userId, 0);
    } else {
        // operator[] starts an unknown user at 0, so the first failure gives 1.
        m_failedAttempts[userId] += 1;
    }
    QStringList& log = m_attemptLog[userId];
    // An entry has the form time:method:result, for example 2030-01-05T10:00:00:1:FAILED for
    // ParentalEmail. The ISO time contains colons itself, so code that splits an entry has to take
    // the last two fields from the right.
    log.append(QStringLiteral("%1:%2:%3")
                   .arg(now.toString(Qt::ISODate))
                   .arg(int(method))
                   .arg(success ? QStringLiteral("SUCCESS") : QStringLiteral("FAILED")));
    while (log.size() > s_attemptLogSize) {
        log.removeFirst();
    }
    QList<QDateTime>& recent = m_recentAttempts[userId];
    recent.append(now);
    // Times are appended in order, so the oldest is at the front and trimming can stop at the
    // first one younger than an hour. The entry just added is newer than the limit and stays.
    while (!recent.isEmpty() && recent.first() <= now.addSecs(-3600)) {
        recent.removeFirst();
    }
}

// Stores or replaces a request under its id and lists that id once per user, however often it is
// stored. The code is also copied to m_codes, where completeVerification looks first; a request
// without a code adds no entry there.
void AgeVerificationManager::storeVerificationRequest(const VerificationRequest& request)
{
    m_requests.insert(request.requestId, request);
    QStringList& ids = m_userRequests[request.userId];
    if (!ids.contains(request.requestId)) {
        ids.append(request.requestId);
    }
    if (!request.verificationCode.isEmpty()) {
        m_codes.insert(request.requestId, request.verificationCode);
    }
}

void AgeVerificationManager::updateVerificationRequest(const QString& requestId, const VerificationRequest& request)
{
    m_requests.insert(requestId, request);
}

// The pointer leads into the hash itself, so changes through it are stored at once. Inserting into
// m_requests can move the entries, so do not keep the pointer across a call that may store a
// request, including one that emits signals.
AgeVerificationManager::VerificationRequest* AgeVerificationManager::findVerificationRequest(const QString& requestId)
{
    auto it = m_requests.find(requestId);
    return it == m_requests.end() ? nullptr : &it.value();
}

bool AgeVerificationManager::rejectVerification(const QString& requestId, const QString& reason)
{
    VerificationRequest* request = findVerificationRequest(requestId);
    if (!request) {
        return false;
    }
    // Leaving Pending is what closes the request: completeVerification then refuses even the right
    // code. The reason replaces any additionalInfo the request was opened with.
    request->status = Rejected;
    request->additionalInfo = reason;
    Q_EMIT verificationRejected(requestId, reason);
    qDebug().noquote() << "[AgeVerificationManager] Verification rejected:" << requestId << "reason:" << reason;
    return true;
}

// Fails when the permission manager is gone or refuses, for example because the account has come
// under a parent's supervision since the request was opened.
bool AgeVerificationManager::applyVerifiedAge(const VerificationRequest& request)
{
    return m_permissionManager
        && m_permissionManager->verifyUserAge(request.userId, request.reportedAge, methodName(request.method));
}

bool AgeVerificationManager::completeVerification(const QString& requestId, const QString& code)
{
    VerificationRequest* request = findVerificationRequest(requestId);
    if (!request) {
        qWarning().noquote() << "[AgeVerificationManager] Verification request not found:" << requestId;
        return false;
    }
    // Finished, rejected and expired requests stop here before the code is looked at, so such
    // calls count neither against the request nor against the user.
    if (request->status != Pending || !request->expiryTime.isValid()
        || request->expiryTime <= QDateTime::currentDateTime()) {
        return false;
    }
    // The code in m_codes wins over the one in the request, so a code set by storeVerificationCode
    // takes effect without touching the request. The request's own copy serves when m_codes has no
    // entry.
    const QString expected = m_codes.value(requestId, request->verificationCode);
    // The empty test must stay: two empty texts compare as equal, so a request without a code
    // could otherwise be completed with an empty answer.
    if (expected.isEmpty() || !isValidVerificationCode(expected, code)) {
        // A wrong code counts twice, on the request and on the user. Wrong codes 1 to 4 leave the
        // request pending and the fifth rejects it, while the user's own count already blocks new
        // requests from the third failure on.
        ++request->attemptCount;
        logVerificationAttempt(request->userId, VerificationMethod(request->method), false);
        if (request->attemptCount >= MaximumCodeAttempts) {
            rejectVerification(requestId, QStringLiteral("Too many wrong codes"));
        }
        return false;
    }
    // Recording the age emits signals, and a slot may store another request and move the hash
    // entries. Hence the work goes on with a copy, and the request is looked up again afterwards
    // instead of using the old pointer.
    const VerificationRequest accepted = *request;
    // When the age cannot be recorded the request stays Pending and no attempt is counted, so the
    // same code can be tried again before it expires.
    if (!applyVerifiedAge(accepted)) {
        return false;
    }
    request = findVerificationRequest(requestId);
    request->status = Verified;
    request->verificationTime = QDateTime::currentDateTime();
    logVerificationAttempt(accepted.userId, VerificationMethod(accepted.method), true);
    Q_EMIT verificationCompleted(accepted.userId, accepted.reportedAge, accepted.method);
    return true;
}

void AgeVerificationManager::storeVerificationCode(const QString& requestId, const QString& code)
{
    m_codes.insert(requestId, code);
}

bool AgeVerificationManager::isValidVerificationCode(const QString& first, const QString& second)
{
    return first.compare(second, Qt::CaseInsensitive) == 0;
}

// Six characters from an alphabet of 36 give 36^6, about 2.18 billion, possible codes.
QString AgeVerificationManager::generateVerificationCode()
{
    return generateSecureCode(6);
}

// Draws each character separately from the system's random source; bounded(36) yields 0 to 35,
// which covers the alphabet exactly. A length of 0 or less gives an empty code, which
// completeVerification does not accept.
QString AgeVerificationManager::generateSecureCode(int length)
{
    static const QString alphabet = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
    QString code;
    for (int i = 0; i < length; ++i) {
        code.append(alphabet.at(int(QRandomGenerator::system()->bounded(quint32(alphabet.size())))));
    }
    return code;
}

QString AgeVerificationManager::generateRequestId()
{
    // The first 8 characters of a UUID are the hex digits before its first dash, so an id is the
    // prefix followed by 8 hex digits.
    return QStringLiteral("age_verify_") + QUuid::createUuid().toString(QUuid::WithoutBraces).left(8);
}

bool AgeVerificationManager::validateEmailAddress(const QString& text)
{
    static const QRegularExpression pattern(QStringLiteral("[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\\.[a-zA-Z]{2,}"));
    return pattern.match(text).hasMatch();
}

// A user without an entry counts as having safe mode on. Switching it on for such a user therefore
// stores the entry but emits nothing, while switching it off emits safeModeToggled. The result
// tells that the setting is stored, not that it changed.
bool AgeVerificationManager::enableSafeMode(const QString& userId, bool enabled)
{
    if (userId.isEmpty()) {
        return false;
    }
    const bool previous = m_safeMode.value(userId, true);
    m_safeMode.insert(userId, enabled);
    m_safeModeChanged.insert(userId, QDateTime::currentDateTime());
    if (previous != enabled) {
        Q_EMIT safeModeToggled(userId, enabled);
        qDebug().noquote() << "[AgeVerificationManager] Safe mode" << (enabled ? "enabled" : "disabled")
                           << "for user:" << userId;
    }
    return true;
}

bool AgeVerificationManager::isSafeModeEnabled(const QString& userId) const
{
    return m_safeMode.value(userId, true);
}

bool AgeVerificationManager::reportSafetyEmergency(
    const QString& userId, const QString& emergencyType, const QString& details)
{
    if (userId.isEmpty() || emergencyType.isEmpty()) {
        return false;
    }
    QString message = QStringLiteral("Emergency reported by %1: %2").arg(userId, emergencyType);
    if (!details.isEmpty()) {
        message += QStringLiteral(" - Details: %1").arg(details);
    }
    qWarning().noquote() << "[AgeVerificationManager] SAFETY EMERGENCY:" << message;
    // Emitted before safe mode is switched on, so a directly connected slot still sees the user's
    // earlier setting. If safe mode was already on, no safeModeToggled follows.
    Q_EMIT emergencyReported(userId, emergencyType);
    enableSafeMode(userId, true);
    return true;
}

void AgeVerificationManager::onVerificationCodeGenerated(const QString& requestId, const QString& code)
{
    qDebug().noquote() << "Verification code generated for request:" << requestId;
    // Both copies of the code change together: completeVerification reads m_codes first, while
    // onEmailVerificationResponse searches by the code in the request.
    if (VerificationRequest* request = findVerificationRequest(requestId)) {
        request->verificationCode = code;
        m_codes.insert(requestId, code);
    }
    Q_EMIT verificationCodeSent(requestId, QStringLiteral("Generated internally"));
}

void AgeVerificationManager::onEmailVerificationSent(const QString& requestId, bool success)
{
    qDebug().noquote() << "Email verification sent for request:" << requestId << "Success:" << success;
    const VerificationRequest* request = findVerificationRequest(requestId);
    if (!request) {
        return;
    }
    if (success) {
        Q_EMIT verificationCodeSent(requestId, request->parentEmail);
    } else {
        Q_EMIT verificationRejected(requestId, QStringLiteral("Email sending failed"));
    }
}

void AgeVerificationManager::onEmailVerificationResponse(const QString& code, bool verified)
{
    // The code itself is never written to the log.
    qDebug().noquote() << "Email verification response received. Verified:" << verified;
    // An empty answer would equal the code of a pending request that was stored without one.
    if (code.isEmpty()) {
        return;
    }
    for (auto it = m_requests.begin(); it != m_requests.end(); ++it) {
        if (it->status != Pending || it->verificationCode != code) {
            continue;
        }
        // The id is copied and the loop left right after the call, because both calls can emit
        // signals, and a slot that stores a request could make the iterator invalid.
        const QString requestId = it.key();
        if (verified) {
            completeVerification(requestId, code);
        } else {
            rejectVerification(requestId, QStringLiteral("Email verification failed"));
        }
        return;
    }
}

void AgeVerificationManager::performCleanupTasks()
{
    cleanupExpiredRequests();
    updateVerificationStatistics();
}

// Works in two passes: the first marks the requests, the second removes their codes and emits.
// Emitting inside the first loop would let a slot add to m_requests while it is being walked. The
// requests stay in the hash as Expired, so getVerificationStatus can still report them.
void AgeVerificationManager::cleanupExpiredRequests()
{
    const QDateTime now = QDateTime::currentDateTime();
    QStringList expired;
    for (auto it = m_requests.begin(); it != m_requests.end(); ++it) {
        if (it->status == Pending && (!it->expiryTime.isValid() || it->expiryTime < now)) {
            it->status = Expired;
            expired.append(it.key());
        }
    }
    for (const QString& id : std::as_const(expired)) {
        m_codes.remove(id);
        Q_EMIT verificationExpired(id);
    }
    if (!expired.isEmpty()) {
        qDebug().noquote() << "[AgeVerificationManager] Cleaned up" << expired.size() << "expired verification requests";
    }
}

void AgeVerificationManager::updateVerificationStatistics()
{
    int verified = 0;
    int rejected = 0;
    int pending = 0;
    for (const VerificationRequest& request : std::as_const(m_requests)) {
        // Each comparison adds 0 or 1. Expired requests have no counter of their own, so the three
        // numbers can add up to less than the total.
        verified += request.status == Verified;
        rejected += request.status == Rejected;
        pending += request.status == Pending;
    }
    qDebug().noquote() << "Verification statistics - Total:" << m_requests.size() << "Verified:" << verified
                       << "Rejected:" << rejected << "Pending:" << pending;
}
