// Password-reset requests and tokens: two side tables of the ledger database, and the peer
// messages that mirror their changes between nodes.
//
// Anyone may ask for a reset, so a peer's request is recorded (never over one already held).
// Every other change - approving, denying, issuing a token, completing - decides who gets
// into an account, so it is taken from a peer only when a ledger administrator signed it.

#include "ledger/blockchainstorage.h"

#include "core/clock.h"
#include "core/cryptomanager.h"
#include "core/digitalsignature.h"
#include "ledger/adminsignedmessage.h"
#include "ledger/jsonfields.h"
#include "ledger/resettokenkey.h"
#include "network/ledgernetwork.h"

#include <QDateTime>
#include <QDebug>
#include <QJsonDocument>
#include <QMutexLocker>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariant>

#include <initializer_list>

namespace {

// Type names as they travel between nodes. onPasswordResetMessage picks its branch by exact match,
// so changing one of these texts cuts off peers that still send the old one. The token type is
// also compared with stored notices in passResetNoticesToPeer, so notices saved under an old text
// would no longer be passed on.
const QString s_requestType = QStringLiteral("password_reset_request");
const QString s_approvalType = QStringLiteral("password_reset_approval");
const QString s_denialType = QStringLiteral("password_reset_denial");
const QString s_tokenType = QStringLiteral("password_reset_token_generated");
const QString s_completedType = QStringLiteral("password_reset_completed");

// Ids, names and hashes are short; a longer one is not a reset record.
constexpr int s_maximumNameLength = 256;
// An administrator's note may say more, but not without limit.
constexpr int s_maximumNotesLength = 4096;
// Requests need no signature, so what peers can make this node hold is capped: beyond this
// many pending requests new ones wait until administrators have dealt with some.
constexpr int s_maximumPendingRequests = 5000;
// One person forgets one password: a few open requests per account are plenty.
constexpr int s_maximumPendingPerUser = 3;

// The states a request may be in before it moves to status: forward only, so a signed decision
// sent again, or an older one, cannot undo a later one.
QStringList earlierStatesOf(const QString& status)
{
    // A decision is made once: an approved request cannot later be denied, nor a denied one
    // approved, because neither status lists the other as an earlier state.
    if (status == QLatin1String("approved") || status == QLatin1String("denied")) {
        return { QStringLiteral("pending") };
    }
    if (status == QLatin1String("completed")) {
        // Completion may skip approval, since this node may learn that a password was reset
        // without having received the approval. A denied request is not in the list and stays
        // denied.
        return { QStringLiteral("pending"), QStringLiteral("approved") };
    }
    // An empty list means that no request may move to this status. That covers unknown words and
    // also "pending", so a request cannot be put back to pending by way of
    // updatePasswordResetRequestStatus.
    return {};
}

// The first of the member names present (senders and older nodes name some members
// differently). Absent gives an empty text; present but not text, or too long, fails.
bool readResetText(const QJsonObject& message, std::initializer_list<const char*> keys, QString* out,
    int maximumLength = s_maximumNameLength)
{
    // The first name present decides, even when its text is empty. With the keys admin_username
    // and generated_by, a message holding "" for the first and "ann" for the second gives the
    // empty text, and the second is not looked at.
    for (const char* key : keys) {
        const QString name = QString::fromLatin1(key);
        if (!message.contains(name)) {
            continue;
        }
        QString text;
        // The limit is inclusive and counts UTF-16 units: with the default of 256, a text of 256
        // passes and one of 257 fails. On failure the caller's variable is left as it was, so its
        // content must not be taken for something read from the message.
        if (!ZirovaBlockchain::JsonFields::readString(message, name, &text) || text.size() > maximumLength) {
            return false;
        }
        *out = text;
        return true;
    }
    // An absent member is not an error here. Callers that need a value must test for the empty
    // text themselves.
    out->clear();
    return true;
}

// A time in seconds: a whole number or a text of decimal digits; absent gives 0.
bool readResetTime(const QJsonObject& message, std::initializer_list<const char*> keys, qint64* out)
{
    for (const char* key : keys) {
        const QJsonValue value = message.value(QString::fromLatin1(key));
        // Only a missing member counts as absent. A JSON null is present, so it does not fall
        // through to the next name or to 0 but goes to readInteger below.
        if (value.isUndefined()) {
            continue;
        }
        if (value.isString()) {
            bool ok = false;
            const qint64 number = value.toString().toLongLong(&ok);
            // The empty text is not a number either, so "" makes the whole read fail instead of
            // counting as an absent time.
            if (!ok) {
                return false;
            }
            *out = number;
            return true;
        }
        return ZirovaBlockchain::JsonFields::readInteger(value, out);
    }
    *out = 0;
    return true;
}

// Unset texts are stored as SQL NULL rather than as "". The COALESCE calls in
// updatePasswordResetRequestStatus depend on this: a bound NULL keeps the column's old value,
// while an empty text would overwrite it.
QVariant nullWhenEmpty(const QString& text)
{
    return text.isEmpty() ? QVariant() : QVariant(text);
}

// Zero stands for "not set" in the structs and NULL for it in the tables. Reading back with
// toLongLong turns the NULL into 0 again, so the value survives the round trip.
QVariant timeOrNull(qint64 seconds)
{
    return seconds == 0 ? QVariant() : QVariant(seconds);
}

// The one source of the present time for stamps and expiry tests in these tables. It counts in
// seconds, as the message times do; the request quota further down takes milliseconds instead.
qint64 nowSeconds()
{
    return Clock::system().nowSecs();
}

// Builds the struct from the row the query stands on, so next() must have returned true first.
// Columns are found by name, which needs a SELECT that delivers them all, and NULL columns come
// out as empty text or 0.
BlockchainStorage::PasswordResetRequest requestFromRecord(const QSqlQuery& query)
{
    BlockchainStorage::PasswordResetRequest request;
    request.requestId = query.value(QStringLiteral("request_id")).toString();
    request.username = query.value(QStringLiteral("username")).toString();
    request.requestTimestamp = query.value(QStringLiteral("request_timestamp")).toLongLong();
    request.status = query.value(QStringLiteral("status")).toString();
    request.approvingAdmin = query.value(QStringLiteral("approving_admin")).toString();
    request.adminNotes = query.value(QStringLiteral("admin_notes")).toString();
    request.approvedTimestamp = query.value(QStringLiteral("approved_timestamp")).toLongLong();
    request.requestedFrom = query.value(QStringLiteral("requested_from")).toString();
    // Three states need more than a plain toInt(), which would turn NULL into 0 and so "not known"
    // into "no account". NULL becomes -1, and 0 and 1 stay what they are.
    const QVariant held = query.value(QStringLiteral("account_on_requesting_node"));
    request.accountOnRequestingNode = held.isNull() ? -1 : held.toInt();
    return request;
}

// Same conditions as requestFromRecord: a current row and a SELECT of all columns. The approval
// text must be among them, because completeResetWithProof takes the token's key from it.
BlockchainStorage::PasswordResetToken tokenFromRecord(const QSqlQuery& query)
{
    BlockchainStorage::PasswordResetToken token;
    token.tokenHash = query.value(QStringLiteral("token_hash")).toString();
    token.username = query.value(QStringLiteral("username")).toString();
    token.generatedBy = query.value(QStringLiteral("generated_by")).toString();
    token.createdTimestamp = query.value(QStringLiteral("created_timestamp")).toLongLong();
    token.expiryTimestamp = query.value(QStringLiteral("expiry_timestamp")).toLongLong();
    token.used = query.value(QStringLiteral("used")).toLongLong() != 0;
    token.usedTimestamp = query.value(QStringLiteral("used_timestamp")).toLongLong();
    token.requestId = query.value(QStringLiteral("request_id")).toString();
    token.approval = query.value(QStringLiteral("approval")).toString();
    return token;
}

// A completion sent by the user: it carries the token key's signature over the user and the
// token's hash, and the hash must be that of an active, unused token of the user it names. The
// token is then marked used here too, so it cannot be redeemed on this node either; a replay
// finds it used. The token itself never travels.
void completeResetWithProof(BlockchainStorage& store, const QString& peerId, const QJsonObject& message)
{
    QString username;
    QString hash;
    QString proof;
    const bool readable = readResetText(message, { "username" }, &username)
        && readResetText(message, { "token_hash" }, &hash) && readResetText(message, { "reset_proof" }, &proof);
    // The token is looked up only for a readable, non-empty hash. In the other cases the record
    // stays empty, and the checks below turn the message away before anything is changed.
    const BlockchainStorage::PasswordResetToken record
        = readable && !hash.isEmpty() ? store.getPasswordResetToken(hash) : BlockchainStorage::PasswordResetToken();
    // The key comes from the administrator's notice stored with the token, not from the completion
    // message. If the sender could supply the key, a proof made with any key pair would pass. A
    // token stored without a notice yields an empty key here.
    const QString resetKey
        = QJsonDocument::fromJson(record.approval.toUtf8()).object().value(QLatin1String("reset_key")).toString();
    QString refusal;
    // The order matters: an unreadable message is dropped first, then a wrong owner, and only then
    // is the signature checked. A sender therefore has to hold the token's key before the log line
    // distinguishes a used token from an expired one.
    if (!readable || hash.isEmpty() || proof.isEmpty()) {
        refusal = QStringLiteral("it carries no readable token hash and proof");
    } else if (record.tokenHash.isEmpty() || record.username != username) {
        refusal = QStringLiteral("its token is not a token of that user");
    } else if (!ResetTokenKey::verify(resetKey, BlockchainStorage::passwordResetCompletionText(username, hash), proof)) {
        refusal = QStringLiteral("its proof is not the token's");
    } else if (record.used) {
        // This stops a replay. The first valid completion sets the used mark, so the same message
        // sent again ends here although its proof still verifies.
        refusal = QStringLiteral("its token has been used already");
    } else if (record.expiryTimestamp < nowSeconds()) {
        // The expiry second itself still counts as valid: a token expiring at 1000 is accepted
        // when the time is 1000 and refused at 1001.
        refusal = QStringLiteral("its token has expired");
    }
    if (!refusal.isEmpty()) {
        qWarning() << "[BlockchainStorage] [PASSWORD_RESET] Refusing password_reset_completed from"
                   << peerId.left(64) << "-" << refusal;
        return;
    }
    // The token is closed before the request and independently of it. If the request is unknown
    // here or was denied, the status update below refuses, and the token stays used all the same.
    store.markTokenAsUsed(hash);
    // Only the request the token was issued for is closed, whatever the message names.
    if (!record.requestId.isEmpty()) {
        // The empty administrator and notes leave the earlier decision's name, notes and time in
        // the row.
        store.updatePasswordResetRequestStatus(
            record.requestId, QStringLiteral("completed"), QString(), QString());
    }
    qDebug() << "[BlockchainStorage] [PASSWORD_RESET] Marked token as used and request as completed";
}

} // namespace

// The exact text that the token key signs. Whoever makes the proof and completeResetWithProof must
// build it identically, so a change here invalidates proofs made with the old form. User "ann" and
// hash "ab12" give "password_reset_completed|ann|ab12".
QString BlockchainStorage::passwordResetCompletionText(const QString& username, const QString& tokenHash)
{
    // The two-argument form of arg() fills both places in one pass, so a user name containing "%2"
    // stays as it is. Two chained calls would put the hash into such a name.
    return QStringLiteral("password_reset_completed|%1|%2").arg(username, tokenHash);
}

// ---- the tables ----

bool BlockchainStorage::storePasswordResetRequest(const PasswordResetRequest& request)
{
    // This path replaces a row that has the same id, including its status and decision. Requests
    // from peers must not come through here; receivePasswordResetRequest calls the write below
    // without replacing.
    if (writePasswordResetRequest(request, true) != ResetRequestWrite::Stored) {
        return false;
    }
    // The write has released the database mutex by the time it returns, so a directly connected
    // slot does not run with the mutex held.
    Q_EMIT passwordResetRequested(request.requestId, request.username);
    return true;
}

// Shared by the local and the peer path. It emits nothing itself; each caller sends its own signal
// once the result is known, which is why a new row, an existing one and a failure are reported
// separately.
BlockchainStorage::ResetRequestWrite BlockchainStorage::writePasswordResetRequest(
    const PasswordResetRequest& request, bool replaceExisting)
{
    QMutexLocker locker(&m_databaseMutex);
    QSqlQuery insert(database());
    // Only the conflict word is put into the SQL text, and it is one of two fixed words. The
    // request's own values are bound, so nothing in them can alter the statement.
    insert.prepare(
        QStringLiteral("INSERT OR %1 INTO password_reset_requests (request_id, username, "
                       "request_timestamp, status, approving_admin, admin_notes, approved_timestamp, "
                       "requested_from, account_on_requesting_node) "
                       "VALUES (:request_id, :username, :request_timestamp, :status, "
                       ":approving_admin, :admin_notes, :approved_timestamp, :requested_from, :held)")
            .arg(replaceExisting ? QStringLiteral("REPLACE") : QStringLiteral("IGNORE")));
    insert.bindValue(QStringLiteral(":request_id"), request.requestId);
    insert.bindValue(QStringLiteral(":username"), request.username);
    insert.bindValue(QStringLiteral(":request_timestamp"), request.requestTimestamp);
    insert.bindValue(QStringLiteral(":status"), request.status);
    insert.bindValue(QStringLiteral(":approving_admin"), nullWhenEmpty(request.approvingAdmin));
    insert.bindValue(QStringLiteral(":admin_notes"), nullWhenEmpty(request.adminNotes));
    insert.bindValue(QStringLiteral(":approved_timestamp"), timeOrNull(request.approvedTimestamp));
    insert.bindValue(QStringLiteral(":requested_from"), nullWhenEmpty(request.requestedFrom));
    // The counterpart of requestFromRecord: a negative value (not known) becomes NULL, 0 stays 0
    // and anything above becomes 1.
    insert.bindValue(QStringLiteral(":held"),
        request.accountOnRequestingNode < 0 ? QVariant() : QVariant(request.accountOnRequestingNode > 0 ? 1 : 0));
    if (!insert.exec()) {
        qWarning() << "[BlockchainStorage] Failed to store password reset request:"
                   << insert.lastError().text();
        return ResetRequestWrite::Failed;
    }
    // OR IGNORE reports success when it skips a row, so the count of affected rows is the only
    // sign that the request was there before. With OR REPLACE the row is written and the count is
    // not zero.
    if (insert.numRowsAffected() == 0) {
        return ResetRequestWrite::AlreadyHeld;
    }
    qDebug() << "[BlockchainStorage] Stored password reset request" << loggable(request.requestId);
    return ResetRequestWrite::Stored;
}

// An unknown id and a failed query both give a default request, so callers recognise "nothing
// found" by its empty requestId.
BlockchainStorage::PasswordResetRequest BlockchainStorage::getPasswordResetRequest(const QString& requestId)
{
    QMutexLocker locker(&m_databaseMutex);
    QSqlQuery query(database());
    query.prepare(QStringLiteral("SELECT * FROM password_reset_requests WHERE request_id = :request_id"));
    query.bindValue(QStringLiteral(":request_id"), requestId);
    if (!query.exec() || !query.next()) {
        return {};
    }
    return requestFromRecord(query);
}

// Moves a request forward and announces it. The allowed earlier states stand in the UPDATE's own
// WHERE clause, so the test and the change are one statement and no other writer can slip in
// between. False means that nothing changed and no signal was sent.
bool BlockchainStorage::updatePasswordResetRequestStatus(
    const QString& requestId, const QString& status, const QString& adminUsername, const QString& notes)
{
    // Declared outside the locked block because the signals need the name after the mutex has been
    // released.
    QString username;
    {
        QMutexLocker locker(&m_databaseMutex);
        QSqlQuery update(database());
        const QStringList earlier = earlierStatesOf(status);
        // Must come before the statement is bound: first() and last() below may not be called on
        // an empty list.
        if (earlier.isEmpty()) {
            qWarning() << "[BlockchainStorage] Refusing unknown password reset status" << loggable(status);
            return false;
        }
        // A step that names no administrator (the user's completion) keeps who decided, why
        // and when.
        update.prepare(
            QStringLiteral("UPDATE password_reset_requests SET status = :status, approving_admin = "
                           "COALESCE(:admin, approving_admin), admin_notes = COALESCE(:notes, admin_notes), "
                           "approved_timestamp = COALESCE(:timestamp, approved_timestamp) "
                           "WHERE request_id = :request_id AND status IN (:first, :second)"));
        update.bindValue(QStringLiteral(":status"), status);
        update.bindValue(QStringLiteral(":admin"), nullWhenEmpty(adminUsername));
        update.bindValue(QStringLiteral(":notes"), nullWhenEmpty(notes));
        // The time belongs to the decision, not to the latest change. It is set for approvals and
        // denials alike, both of which name an administrator, and kept when a completion passes an
        // empty name.
        update.bindValue(QStringLiteral(":timestamp"),
            adminUsername.isEmpty() ? QVariant() : QVariant(nowSeconds()));
        update.bindValue(QStringLiteral(":request_id"), requestId);
        // The statement has two places for earlier states. A list of one fills both with the same
        // word: approving binds "pending" twice, while completing binds "pending" and "approved".
        update.bindValue(QStringLiteral(":first"), earlier.first());
        update.bindValue(QStringLiteral(":second"), earlier.last());
        if (!update.exec()) {
            qWarning() << "[BlockchainStorage] Failed to update password reset request status:"
                       << update.lastError().text();
            return false;
        }
        // No affected row means that the id is unknown or the request is in a state that may not
        // lead to the new one. Sending the same approval twice ends here the second time, so its
        // signal is not repeated.
        if (update.numRowsAffected() != 1) {
            qWarning() << "[BlockchainStorage] Password reset request" << loggable(requestId)
                       << "cannot become" << status << "- it is unknown or already past that step";
            return false;
        }
        // Callers pass only the id, but the signals also carry the user name. Should this read
        // fail, the status has changed already, so the signal is still sent, with an empty name.
        QSqlQuery read(database());
        read.prepare(
            QStringLiteral("SELECT username FROM password_reset_requests WHERE request_id = :request_id"));
        read.bindValue(QStringLiteral(":request_id"), requestId);
        if (read.exec() && read.next()) {
            username = read.value(0).toString();
        }
    }
    qDebug() << "[BlockchainStorage] Password reset request" << loggable(requestId) << "is now" << status;
    // Reached only after a real change of state and outside the lock, so slots connected directly
    // do not run with the mutex held.
    if (status == QLatin1String("approved")) {
        Q_EMIT passwordResetApproved(requestId, username, adminUsername);
    } else if (status == QLatin1String("denied")) {
        Q_EMIT passwordResetDenied(requestId, username, adminUsername);
    } else if (status == QLatin1String("completed")) {
        Q_EMIT passwordResetCompleted(username);
    }
    return true;
}

// Stores a token row and announces it. The table holds the token's hash and not the token, so a
// token that is lost cannot be recovered from here.
bool BlockchainStorage::storePasswordResetToken(const PasswordResetToken& token)
{
    {
        QMutexLocker locker(&m_databaseMutex);
        QSqlQuery insert(database());
        // A plain INSERT, unlike the one for requests: a row that conflicts with an existing one
        // makes the call fail. Replacing it could turn a used token back into an unused one.
        insert.prepare(
            QStringLiteral("INSERT INTO password_reset_tokens (token_hash, username, generated_by, "
                           "created_timestamp, expiry_timestamp, used, used_timestamp, request_id, approval) "
                           "VALUES (:token_hash, :username, :generated_by, :created_timestamp, "
                           ":expiry_timestamp, :used, :used_timestamp, :request_id, :approval)"));
        insert.bindValue(QStringLiteral(":token_hash"), token.tokenHash);
        insert.bindValue(QStringLiteral(":username"), token.username);
        insert.bindValue(QStringLiteral(":generated_by"), token.generatedBy);
        insert.bindValue(QStringLiteral(":created_timestamp"), token.createdTimestamp);
        insert.bindValue(QStringLiteral(":expiry_timestamp"), token.expiryTimestamp);
        // Written as 0 or 1 because the queries for open tokens compare the column with 0.
        insert.bindValue(QStringLiteral(":used"), token.used ? 1 : 0);
        insert.bindValue(QStringLiteral(":used_timestamp"), timeOrNull(token.usedTimestamp));
        insert.bindValue(QStringLiteral(":request_id"), nullWhenEmpty(token.requestId));
        // Tokens without a signed notice get NULL here, and passResetNoticesToPeer leaves such
        // rows out.
        insert.bindValue(QStringLiteral(":approval"), nullWhenEmpty(token.approval));
        if (!insert.exec()) {
            qWarning() << "[BlockchainStorage] Failed to store password reset token:"
                       << insert.lastError().text();
            return false;
        }
    }
    qDebug() << "[BlockchainStorage] Stored password reset token for user" << loggable(token.username);
    Q_EMIT passwordResetTokenGenerated(token.username, token.generatedBy);
    return true;
}

// Finds used and expired tokens too, so the caller must check both; completeResetWithProof needs
// this to give the right reason for a refusal. An empty tokenHash in the result means not found or
// a failed query.
BlockchainStorage::PasswordResetToken BlockchainStorage::getPasswordResetToken(const QString& tokenHash)
{
    QMutexLocker locker(&m_databaseMutex);
    QSqlQuery query(database());
    query.prepare(QStringLiteral("SELECT * FROM password_reset_tokens WHERE token_hash = :token_hash"));
    query.bindValue(QStringLiteral(":token_hash"), tokenHash);
    if (!query.exec() || !query.next()) {
        return {};
    }
    return tokenFromRecord(query);
}

// True means that the statement ran, not that a row was found: a hash this node does not hold
// changes nothing and still gives true. The row is kept, so that a later attempt finds the token
// used rather than unknown.
bool BlockchainStorage::markTokenAsUsed(const QString& tokenHash)
{
    QMutexLocker locker(&m_databaseMutex);
    QSqlQuery update(database());
    update.prepare(QStringLiteral("UPDATE password_reset_tokens SET used = 1, used_timestamp = :timestamp "
                                  "WHERE token_hash = :token_hash"));
    update.bindValue(QStringLiteral(":timestamp"), nowSeconds());
    update.bindValue(QStringLiteral(":token_hash"), tokenHash);
    if (!update.exec()) {
        qWarning() << "[BlockchainStorage] Failed to mark token as used:" << update.lastError().text();
        return false;
    }
    qDebug() << "[BlockchainStorage] Marked password reset token as used";
    return true;
}

// Returns the user's requests in all states, newest first. A failed query gives the same empty
// list as a user without requests.
QList<BlockchainStorage::PasswordResetRequest> BlockchainStorage::getPasswordResetRequestsForUser(
    const QString& username)
{
    QList<PasswordResetRequest> requests;
    QMutexLocker locker(&m_databaseMutex);
    QSqlQuery query(database());
    query.prepare(QStringLiteral("SELECT * FROM password_reset_requests WHERE username = :username "
                                 "ORDER BY request_timestamp DESC"));
    query.bindValue(QStringLiteral(":username"), username);
    if (query.exec()) {
        while (query.next()) {
            requests.append(requestFromRecord(query));
        }
    }
    return requests;
}

// Newest first and without a LIMIT. For requests from peers the length is held down by the cap in
// receivePasswordResetRequest.
QList<BlockchainStorage::PasswordResetRequest> BlockchainStorage::getPendingPasswordResetRequests()
{
    QList<PasswordResetRequest> requests;
    QMutexLocker locker(&m_databaseMutex);
    QSqlQuery query(database());
    if (query.exec(QStringLiteral("SELECT * FROM password_reset_requests WHERE status = 'pending' "
                                  "ORDER BY request_timestamp DESC"))) {
        while (query.next()) {
            requests.append(requestFromRecord(query));
        }
    }
    return requests;
}

QList<BlockchainStorage::PasswordResetRequest> BlockchainStorage::getRecentPasswordResetRequests(int limit)
{
    QList<PasswordResetRequest> requests;
    QMutexLocker locker(&m_databaseMutex);
    QSqlQuery query(database());
    query.prepare(QStringLiteral("SELECT * FROM password_reset_requests ORDER BY request_timestamp DESC LIMIT ?"));
    // SQLite reads a negative LIMIT as no limit at all, so a caller's -1 would return the whole
    // table. Raised to 0 it returns no rows.
    query.addBindValue(qMax(0, limit));
    if (!query.exec()) {
        qWarning() << "[BlockchainStorage] Failed to read password reset requests:" << query.lastError().text();
        return requests;
    }
    while (query.next()) {
        requests.append(requestFromRecord(query));
    }
    return requests;
}

// Gives the most recently created token that is unused and not expired, or an empty one. The
// comparison is strict: a token expiring at 1000 is no longer found when the time is 1000.
BlockchainStorage::PasswordResetToken BlockchainStorage::getActiveTokenForUser(const QString& username)
{
    QMutexLocker locker(&m_databaseMutex);
    QSqlQuery query(database());
    query.prepare(QStringLiteral("SELECT * FROM password_reset_tokens\n"
                                 "    WHERE username = :username AND used = 0 AND expiry_timestamp > :now\n"
                                 "    ORDER BY created_timestamp DESC LIMIT 1"));
    query.bindValue(QStringLiteral(":username"), username);
    query.bindValue(QStringLiteral(":now"), nowSeconds());
    if (!query.exec() || !query.next()) {
        return {};
    }
    return tokenFromRecord(query);
}

// Unlike getActiveTokenForUser this is a history: used and expired tokens are included, newest
// first, as long as expireOldTokens has not deleted them.
QList<BlockchainStorage::PasswordResetToken> BlockchainStorage::getPasswordResetTokensForUser(
    const QString& username, int limit)
{
    QList<PasswordResetToken> tokens;
    QMutexLocker locker(&m_databaseMutex);
    QSqlQuery query(database());
    query.prepare(QStringLiteral("SELECT * FROM password_reset_tokens WHERE username = :username "
                                 "ORDER BY created_timestamp DESC LIMIT :limit"));
    query.bindValue(QStringLiteral(":username"), username);
    // As for the recent requests, a negative limit must not reach SQLite, where it would lift the
    // limit.
    query.bindValue(QStringLiteral(":limit"), qMax(0, limit));
    if (!query.exec()) {
        qWarning() << "[BlockchainStorage] Failed to read password reset tokens:" << query.lastError().text();
        return tokens;
    }
    while (query.next()) {
        tokens.append(tokenFromRecord(query));
    }
    return tokens;
}

// Lists open tokens of all users. The approval column is not selected, so the approval field of
// these tokens stays empty; use getPasswordResetToken where the signed notice is needed.
QList<BlockchainStorage::PasswordResetToken> BlockchainStorage::getActivePasswordResetTokens()
{
    QList<PasswordResetToken> tokens;
    QMutexLocker locker(&m_databaseMutex);
    QSqlQuery query(database());
    query.prepare(QStringLiteral("SELECT token_hash, username, generated_by, created_timestamp, "
                                 "expiry_timestamp, used, request_id, used_timestamp FROM "
                                 "password_reset_tokens WHERE used = 0 AND expiry_timestamp > :now "
                                 "ORDER BY created_timestamp DESC"));
    query.bindValue(QStringLiteral(":now"), nowSeconds());
    if (!query.exec()) {
        qWarning() << "[BlockchainStorage] Failed to get active tokens:" << query.lastError().text();
        return tokens;
    }
    while (query.next()) {
        PasswordResetToken token;
        // These values are read by position, so the numbers must follow the SELECT above. Note
        // that request_id (6) comes before used_timestamp (7), the reverse of the order in the
        // INSERT.
        token.tokenHash = query.value(0).toString();
        token.username = query.value(1).toString();
        token.generatedBy = query.value(2).toString();
        token.createdTimestamp = query.value(3).toLongLong();
        token.expiryTimestamp = query.value(4).toLongLong();
        token.used = query.value(5).toLongLong() != 0;
        token.requestId = query.value(6).toString();
        token.usedTimestamp = query.value(7).toLongLong();
        tokens.append(token);
    }
    return tokens;
}

// Deletes the user's unused tokens, after which their hashes are unknown here and a completion
// naming one is refused. Used tokens stay as a record. Having nothing to delete also counts as
// success.
bool BlockchainStorage::revokeTokensForUser(const QString& username)
{
    QMutexLocker locker(&m_databaseMutex);
    QSqlQuery remove(database());
    remove.prepare(
        QStringLiteral("DELETE FROM password_reset_tokens WHERE username = :username AND used = 0"));
    remove.bindValue(QStringLiteral(":username"), username);
    if (!remove.exec()) {
        qWarning() << "[BlockchainStorage] Failed to revoke tokens for user:" << remove.lastError().text();
        return false;
    }
    if (remove.numRowsAffected() > 0) {
        qDebug() << "[BlockchainStorage] Revoked" << remove.numRowsAffected() << "password reset tokens of"
                 << loggable(username);
    }
    return true;
}

// Deletes by expiry time alone, so used tokens go as well once their time has passed. The strict
// comparison spares a token in its expiry second, when completeResetWithProof would still accept
// it.
bool BlockchainStorage::expireOldTokens()
{
    QMutexLocker locker(&m_databaseMutex);
    QSqlQuery remove(database());
    remove.prepare(QStringLiteral("DELETE FROM password_reset_tokens WHERE expiry_timestamp < :now"));
    remove.bindValue(QStringLiteral(":now"), nowSeconds());
    if (!remove.exec()) {
        qWarning() << "[BlockchainStorage] Failed to expire old tokens:" << remove.lastError().text();
        return false;
    }
    if (remove.numRowsAffected() > 0) {
        qDebug() << "[BlockchainStorage] Expired" << remove.numRowsAffected() << "password reset tokens";
    }
    return true;
}

// ---- the peer messages ----

void BlockchainStorage::onPasswordResetMessage(
    const QString& peerId, const QString& type, const QJsonObject& message)
{
    // Requests branch off before the signature check, which they could not pass. What limits them
    // instead is in receivePasswordResetRequest.
    if (type == s_requestType) {
        qDebug() << "[BlockchainStorage] [PASSWORD_RESET] Processing password_reset_request from network";
        receivePasswordResetRequest(peerId, message);
        return;
    }
    qDebug().noquote() << "[BlockchainStorage] [PASSWORD_RESET] Processing" << type;

    // The user who reset a password announces it, and may no longer hold a key to sign with:
    // the token key's signature is the proof. A completion that shows the token itself (an
    // older form) is refused: the token would be in every peer's hands.
    if (type == s_completedType && message.contains(QStringLiteral("token"))) {
        qWarning() << "[BlockchainStorage] [PASSWORD_RESET] Refusing password_reset_completed from"
                   << loggable(peerId) << "- it shows the reset token itself";
        return;
    }
    // Must come after the refusal above, so that a message carrying both a proof and the bare
    // token is still turned away. A completion without a proof goes on and needs an
    // administrator's signature like the other types.
    if (type == s_completedType && message.contains(QStringLiteral("reset_proof"))) {
        completeResetWithProof(*this, peerId, message);
        return;
    }

    QString refusal;
    // An empty name is the sign of refusal, and the reason is then in the second argument. From
    // here on the verified name is used and not the one written in the message.
    const QString adminName = verifiedResetAdministrator(message, &refusal);
    if (adminName.isEmpty()) {
        qWarning() << "[BlockchainStorage] [PASSWORD_RESET] Refusing" << type << "from" << loggable(peerId)
                   << "-" << refusal;
        return;
    }

    // The router's member names first, then the ones the console and login dialog write.
    QString requestId;
    QString namedAdmin;
    QString notes;
    QString tokenHash;
    QString username;
    qint64 createdAt = 0;
    qint64 expiresAt = 0;
    // Absent members pass as empty text or 0, because each type carries only some of them. The
    // branches below must therefore check the members they depend on. The chain stops at the first
    // bad member, and the message is then dropped as a whole.
    const bool readable = readResetText(message, { "request_id" }, &requestId)
        && readResetText(message,
            { "admin_username", "approving_admin", "denying_admin", "generated_by_admin", "generated_by" },
            &namedAdmin)
        && readResetText(message, { "denial_reason", "reason" }, &notes, s_maximumNotesLength)
        && readResetText(message, { "token_hash" }, &tokenHash)
        && readResetText(message, { "username" }, &username)
        && readResetTime(message, { "created_at", "timestamp" }, &createdAt)
        && readResetTime(message, { "expires_at" }, &expiresAt);
    if (!readable) {
        qWarning() << "[BlockchainStorage] [PASSWORD_RESET] Refusing" << type << "from" << loggable(peerId)
                   << "- a member has the wrong type or is too long";
        return;
    }
    // The record names who made the change; that must be the one who signed it.
    if (!namedAdmin.isEmpty() && namedAdmin != adminName) {
        // A message that names no administrator is accepted, since the signature already tells who
        // it was. One that names somebody else would put a false name next to the decision.
        qWarning() << "[BlockchainStorage] [PASSWORD_RESET] Refusing" << type << "from" << loggable(peerId)
                   << "- it names administrator" << loggable(namedAdmin) << "but is signed by"
                   << loggable(adminName);
        return;
    }

    if (type == s_approvalType || type == s_denialType) {
        if (requestId.isEmpty()) {
            qWarning() << "[BlockchainStorage] [PASSWORD_RESET] Refusing" << type << "without a request id";
            return;
        }
        const bool approval = type == s_approvalType;
        const QString status = approval ? QStringLiteral("approved") : QStringLiteral("denied");
        // Notes are passed on only with a denial. For an approval the empty text becomes NULL and
        // leaves notes already in the row alone. A repeated or late decision is refused inside
        // this call.
        if (updatePasswordResetRequestStatus(requestId, status, adminName, approval ? QString() : notes)) {
            qDebug() << "[BlockchainStorage] [PASSWORD_RESET] Updated request" << loggable(requestId) << "to"
                     << status << "by" << loggable(adminName);
        }
    } else if (type == s_tokenType) {
        // Without the hash there is nothing a user could later present: such a record would
        // only block the next one under the same empty key.
        if (tokenHash.isEmpty() || username.isEmpty()) {
            qWarning()
                << "[BlockchainStorage] [PASSWORD_RESET] Refusing a token without token hash or user name";
            return;
        }
        // The token's key must come from a slow derivation under a salt of its own, and the
        // hash from that key: anything quicker would let every peer test guesses at the token.
        QString resetKey;
        QString resetSalt;
        // Recomputing the hash from the key ties the two together: a notice cannot pair one
        // token's hash with another key. This matters later, because completeResetWithProof finds
        // the record by the hash and then checks the proof with this key.
        if (!readResetText(message, { "reset_key" }, &resetKey) || !readResetText(message, { "reset_salt" }, &resetSalt)
            || resetKey.isEmpty() || resetSalt.isEmpty() || ResetTokenKey::tokenHashOf(resetKey) != tokenHash) {
            qWarning() << "[BlockchainStorage] [PASSWORD_RESET] Refusing a token of" << loggable(username)
                       << "- it is not named by a salted token key (an older form that lets its token be tested "
                          "offline)";
            return;
        }
        // Notices are passed on to nodes that join later: one held already is no news.
        if (!getPasswordResetToken(tokenHash).tokenHash.isEmpty()) {
            qDebug() << "[BlockchainStorage] [PASSWORD_RESET] Token notice already held for" << loggable(username);
            return;
        }
        // The row is unused from the start, as the notice has no say in that. Its creator is the
        // verified signer, whatever name the message gives.
        PasswordResetToken token;
        token.tokenHash = tokenHash;
        token.username = username;
        token.generatedBy = adminName;
        token.createdTimestamp = createdAt;
        // A notice without expires_at gives 0, a time long past, so the token is not treated as
        // open by the queries and a completion for it is refused as expired.
        token.expiryTimestamp = expiresAt;
        token.requestId = requestId;
        // The whole message is kept with its signature. completeResetWithProof takes reset_key
        // from it, and passResetNoticesToPeer sends it on, so the next node can check the
        // administrator's signature for itself instead of relying on this one.
        token.approval = QString::fromUtf8(ZirovaBlockchain::JsonFields::compact(message));
        if (storePasswordResetToken(token)) {
            qDebug() << "[BlockchainStorage] [PASSWORD_RESET] Stored token for user:" << loggable(username);
        }
    } else if (type == s_completedType) {
        // An administrator's completion may name the token, the request or both, and each part
        // given is carried out on its own. Naming neither would change nothing, so it is refused.
        if (tokenHash.isEmpty() && requestId.isEmpty()) {
            qWarning()
                << "[BlockchainStorage] [PASSWORD_RESET] Refusing a completion naming no token or request";
            return;
        }
        if (!tokenHash.isEmpty()) {
            markTokenAsUsed(tokenHash);
        }
        if (!requestId.isEmpty()) {
            // The empty name keeps the administrator who approved the request in the row, rather
            // than putting the signer of this completion there.
            updatePasswordResetRequestStatus(requestId, QStringLiteral("completed"), QString(), QString());
        }
        qDebug() << "[BlockchainStorage] [PASSWORD_RESET] Marked token as used and request as completed";
    }
}

// Brings a peer up to date with open tokens whose notices were sent before it joined. The receiver
// handles them like new ones in onPasswordResetMessage, where a notice it already holds is
// dropped.
void BlockchainStorage::passResetNoticesToPeer(const QString& peerId)
{
    // A few open tokens at a time is what administrators issue in a day.
    constexpr int s_maximumNoticesPassed = 200;
    // Each peer id is served once, and remembering the ids is what makes that work. The size limit
    // keeps the set from growing without end as ids come and go; once 10000 are held, further
    // peers get no notices from here.
    if (!m_networkManager || peerId.isEmpty() || m_resetNoticesPassedTo.contains(peerId)
        || m_resetNoticesPassedTo.size() >= 10000) {
        return;
    }
    // Noted before the read, so a repeated call for this peer returns at once, also when the query
    // below fails.
    m_resetNoticesPassedTo.insert(peerId);
    // Notices are gathered under the lock and sent after it is released, so the database is not
    // blocked while messages go out.
    QList<QJsonObject> notices;
    {
        QMutexLocker locker(&m_databaseMutex);
        QSqlQuery query(database());
        // Newest first, so the limit drops the oldest: of 250 open tokens the 200 created last are
        // sent. Rows without a notice are left out, as there is no signature to pass on.
        query.prepare(QStringLiteral("SELECT approval FROM password_reset_tokens WHERE used = 0 AND expiry_timestamp > :now "
                                     "AND approval IS NOT NULL AND approval != '' ORDER BY created_timestamp DESC LIMIT :limit"));
        query.bindValue(QStringLiteral(":now"), nowSeconds());
        query.bindValue(QStringLiteral(":limit"), s_maximumNoticesPassed);
        if (!query.exec()) {
            qWarning() << "[BlockchainStorage] [PASSWORD_RESET] Failed to read open token notices:" << query.lastError().text();
            return;
        }
        while (query.next()) {
            const QJsonObject notice = QJsonDocument::fromJson(query.value(0).toString().toUtf8()).object();
            // Text that does not parse gives an empty object without a type and is skipped here,
            // as is stored JSON of another type.
            if (notice.value(QLatin1String("type")).toString() == s_tokenType) {
                notices.append(notice);
            }
        }
    }
    for (const QJsonObject& notice : std::as_const(notices)) {
        m_networkManager->sendMessageToPeer(peerId, notice);
    }
    if (!notices.isEmpty()) {
        qDebug() << "[BlockchainStorage] [PASSWORD_RESET] Passed on" << notices.size() << "open token notice(s) to"
                 << loggable(peerId);
    }
}

// Files a peer's unsigned request as pending. It passes the checks in order: readable, room in the
// table, room for the user, and the peer's own quota. Only then is it written, and a refusal at
// any step leaves the table unchanged.
void BlockchainStorage::receivePasswordResetRequest(const QString& peerId, const QJsonObject& message)
{
    PasswordResetRequest request;
    const bool readable = readResetText(message, { "request_id" }, &request.requestId)
        && readResetText(message, { "username" }, &request.username)
        && readResetTime(message, { "timestamp" }, &request.requestTimestamp);
    if (!readable || request.requestId.isEmpty() || request.username.isEmpty()) {
        qWarning() << "[BlockchainStorage] [PASSWORD_RESET] Failed to store request:"
                   << loggable(request.requestId) << "- malformed request from" << loggable(peerId);
        return;
    }
    // The status is set here and not read from the message, so a peer cannot file a request that
    // is already approved.
    request.status = QStringLiteral("pending");
    // Who sent it, as this node knows the sender, and what the sender says of itself: no
    // proof, but what an administrator weighs before approving.
    request.requestedFrom = peerId.left(s_maximumNameLength);
    const QJsonValue held = message.value(QStringLiteral("account_on_device"));
    // Only a real JSON boolean counts as an answer. A missing member, or one such as "true" in
    // quotes, gives -1 for not known, which keeps it apart from a plain no.
    request.accountOnRequestingNode = held.isBool() ? (held.toBool() ? 1 : 0) : -1;
    qDebug() << "[BlockchainStorage] [PASSWORD_RESET] Request details:"
             << "ID:" << loggable(request.requestId) << "User:" << loggable(request.username)
             << "Timestamp:" << request.requestTimestamp;

    {
        QMutexLocker locker(&m_databaseMutex);
        QSqlQuery count(database());
        // One pass gives both counts. In SQLite a comparison yields 1 or 0, so the sum counts this
        // user's rows; with 7 pending requests of which 2 are for the user, the result is 7 and 2.
        // COALESCE is there because SUM over no rows is NULL.
        count.prepare(QStringLiteral("SELECT COUNT(*), COALESCE(SUM(username = :username), 0) "
                                     "FROM password_reset_requests WHERE status = :status"));
        count.bindValue(QStringLiteral(":username"), request.username);
        count.bindValue(QStringLiteral(":status"), request.status);
        // With 4999 pending requests one more is let in; at 5000 it is refused. If the count
        // cannot be read, the request is turned away too, so a database error does not lift the
        // cap.
        if (!count.exec() || !count.next() || count.value(0).toLongLong() >= s_maximumPendingRequests) {
            qWarning() << "[BlockchainStorage] [PASSWORD_RESET] Failed to store request:"
                       << loggable(request.requestId) << "- too many pending requests";
            return;
        }
        // A user with two pending requests may get a third, and the next is dropped. Approved,
        // denied and completed requests do not count, so a decision on one makes room again.
        if (count.value(1).toLongLong() >= s_maximumPendingPerUser) {
            qWarning() << "[BlockchainStorage] [PASSWORD_RESET] Not storing request" << loggable(request.requestId)
                       << "- user" << loggable(request.username) << "already has"
                       << s_maximumPendingPerUser << "pending requests";
            return;
        }
    }
    // Checked after the request was found readable and new to the account's limit, so only
    // requests that would take a slot count against the peer.
    if (!m_resetRequestQuota.admit(peerId, QDateTime::currentMSecsSinceEpoch())) {
        qWarning() << "[BlockchainStorage] [PASSWORD_RESET] Not storing request" << loggable(request.requestId)
                   << "- peer" << loggable(peerId) << "has filed its share of requests for this hour";
        return;
    }

    // A peer adds requests; it never replaces one, so a request an administrator has dealt
    // with cannot be put back to pending from outside.
    switch (writePasswordResetRequest(request, false)) {
    case ResetRequestWrite::Stored:
        qDebug() << "[BlockchainStorage] [PASSWORD_RESET] Successfully stored request:"
                 << loggable(request.requestId) << "for user:" << loggable(request.username);
        // A different signal from the one storePasswordResetRequest sends, so listeners can tell a
        // request that came from a peer from one stored locally.
        Q_EMIT passwordResetRequestReceived(request.requestId, request.username);
        break;
    // The same request may arrive more than once. The row keeps its present state, and no signal
    // is sent, so nobody is notified twice.
    case ResetRequestWrite::AlreadyHeld:
        qDebug() << "[BlockchainStorage] [PASSWORD_RESET] Request already held:"
                 << loggable(request.requestId);
        break;
    case ResetRequestWrite::Failed:
        qWarning() << "[BlockchainStorage] [PASSWORD_RESET] Failed to store request:"
                   << loggable(request.requestId);
        break;
    }
}

// Finds out which administrator signed a message. It returns a name that is never empty on
// success, so an empty result always means refusal, with the reason written to refusal. That
// argument must not be null.
QString BlockchainStorage::verifiedResetAdministrator(const QJsonObject& message, QString* refusal)
{
    QString adminId;
    QString signatureText;
    // Both members are needed: the id tells whose key to use, the signature is what gets checked.
    // The id's length is limited before it is used for a lookup.
    if (!ZirovaBlockchain::JsonFields::readString(message, QStringLiteral("adminId"), &adminId)
        || !ZirovaBlockchain::JsonFields::readString(message, QStringLiteral("signature"), &signatureText)
        || adminId.isEmpty() || signatureText.isEmpty() || adminId.size() > s_maximumNameLength) {
        *refusal = QStringLiteral("it carries no administrator signature");
        return {};
    }
    if (!m_cryptoManager) {
        *refusal = QStringLiteral("no crypto manager to check signatures");
        return {};
    }
    // The public key is taken from the identity held in the ledger. A key carried in the message
    // would prove only that the sender owns some key.
    const GlobalIdentity admin = getIdentity(adminId);
    if (admin.userId.isEmpty() || admin.publicKey.isEmpty()) {
        *refusal = QStringLiteral("the signer is not a known identity");
        return {};
    }

    // The signature shows that the message comes from this identity, and the check after it shows
    // that the identity may decide on resets. Neither is enough alone: the first would let any
    // known user approve, the second anyone who writes down an administrator's id.
    if (!AdminSignedMessage::verify(message, *m_cryptoManager, QString::fromUtf8(admin.publicKey))) {
        *refusal = QStringLiteral("the signature does not verify with the signer's ledger key");
        return {};
    }
    if (!isLedgerAdministrator(adminId)) {
        *refusal = QStringLiteral("the signer is not a ledger administrator");
        return {};
    }
    // The id stands in when the identity has no user name, which keeps the result from being empty
    // and mistaken for a refusal. The caller compares this value with the administrator named in
    // the message, so a message must give the user name where the ledger has one, not the id.
    return admin.username.isEmpty() ? adminId : admin.username;
}
