/*
 * Moves safety choices between three places: the stored profile, a plain Choices value and the
 * widgets of a form. fromProfile and show carry them to the screen, while read and apply carry
 * them back. apply makes sure a profile exists, changes a copy of it and offers that copy to the
 * permission manager, asking for a parent's password only when a supervised account's first
 * attempt is turned down. The functions keep no state of their own, and followProfile connects a
 * window to the manager's signals so that it reloads after a change made elsewhere.
 */
#include "ui/safety/safetyprofilechange.h"

#include "network/networkmanager.h"
#include "safety/contentpermissionmanager.h"
#include "ui/accounts/accountprompts.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QObject>
#include <QSignalBlocker>

SafetyProfileChange::Choices SafetyProfileChange::fromProfile(const UserSafetyProfile& stored)
{
    // An empty user id marks a profile that does not exist, so a default-constructed one supplies
    // the values instead.
    const UserSafetyProfile profile = stored.userId.isEmpty() ? UserSafetyProfile() : stored;
    Choices choices;
    // The rating becomes a row number in show, so it is held within the four rows: a stored 5
    // becomes 3 and a stored -1 becomes 0.
    choices.maxRating = qBound(0, int(profile.maxContentRating), 3);
    choices.blockStrongLanguage = profile.blockedWarnings.testFlag(StrongLanguage);
    choices.blockViolence = profile.blockedWarnings.testFlag(Violence);
    choices.blockSuggestiveThemes = profile.blockedWarnings.testFlag(SuggestiveThemes);
    choices.keywords = profile.customBlockedKeywords;
    choices.parentalControls = profile.parentalControlsActive;
    choices.allowDirectMessages = profile.allowDirectMessages;
    choices.allowGroupChats = profile.allowGroupInvites;
    choices.allowFileSharing = profile.allowContentSharing;
    choices.parentEmail = profile.parentEmail;
    return choices;
}

SafetyProfileChange::Choices SafetyProfileChange::read(const Form& form, const QString& keywordText)
{
    Choices choices;
    // The row number is taken as the rating itself. With no row selected it is -1, which apply
    // later raises to 0.
    choices.maxRating = form.rating->currentIndex();
    choices.blockStrongLanguage = form.strongLanguage->isChecked();
    choices.blockViolence = form.violence->isChecked();
    choices.blockSuggestiveThemes = form.suggestiveThemes->isChecked();
    choices.keywords = keywordLines(keywordText);
    choices.parentalControls = form.parentalControls->isChecked();
    choices.allowDirectMessages = form.directMessages->isChecked();
    choices.allowGroupChats = form.groupChats->isChecked();
    choices.allowFileSharing = form.fileSharing->isChecked();
    choices.parentEmail = form.parentEmail->text();
    return choices;
}

void SafetyProfileChange::show(const Choices& choices, const Form& form)
{
    // Both blockers last until the function returns, so filling in a profile does not run the
    // handlers for a changed rating or a toggled parental box. The other widgets still send their
    // signals.
    const QSignalBlocker ratingBlocker(form.rating);
    const QSignalBlocker parentalBlocker(form.parentalControls);
    form.rating->setCurrentIndex(choices.maxRating);
    form.strongLanguage->setChecked(choices.blockStrongLanguage);
    form.violence->setChecked(choices.blockViolence);
    form.suggestiveThemes->setChecked(choices.blockSuggestiveThemes);
    form.parentalControls->setChecked(choices.parentalControls);
    form.directMessages->setChecked(choices.allowDirectMessages);
    form.groupChats->setChecked(choices.allowGroupChats);
    form.fileSharing->setChecked(choices.allowFileSharing);
    form.parentEmail->setText(choices.parentEmail);
}

// Order is kept and the first spelling wins: the lines "Spam", " spam ", an empty line and "ads"
// give "Spam" and "ads".
QStringList SafetyProfileChange::keywordLines(const QString& text)
{
    QStringList keywords;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        const QString keyword = line.trimmed();
        if (!keyword.isEmpty() && !keywords.contains(keyword, Qt::CaseInsensitive)) {
            keywords.append(keyword);
        }
    }
    return keywords;
}

bool SafetyProfileChange::ensureProfile(ContentPermissionManager* permissions, const QString& userId)
{
    if (!permissions || userId.isEmpty()) {
        return false;
    }
    if (!permissions->getUserProfile(userId).userId.isEmpty()) {
        return true;
    }
    NetworkManager* network = NetworkManager::instance();
    // The display name is the network user name when there is one, otherwise the user id. If
    // creation fails with that name, the next line tries once more with the id as the name.
    const QString name = network && !network->getUsername().isEmpty() ? network->getUsername() : userId;
    return permissions->createUserProfile(userId, name) || permissions->createUserProfile(userId, userId);
}

QString SafetyProfileChange::supervisionText(ContentPermissionManager* permissions, const QString& userId)
{
    const QString parent = permissions && !userId.isEmpty() ? permissions->supervisorName(userId) : QString();
    if (parent.isEmpty()) {
        return tr("This account is not supervised by a parent.");
    }
    return tr("This account is supervised by %1. Its content rating, parental controls and stated age change only "
              "with %1's password.")
        .arg(parent);
}

void SafetyProfileChange::followProfile(ContentPermissionManager* permissions, QObject* context,
    const std::function<QString()>& currentUser, const std::function<void()>& reload,
    const std::function<void()>& reloadBlocked)
{
    if (!permissions) {
        return;
    }
    // currentUser is asked when the signal arrives, not when the connection is made, so the filter
    // still fits after another user signs in. Changes to other users' profiles are ignored.
    const auto reloadFor = [currentUser, reload](const QString& userId) {
        if (!userId.isEmpty() && userId == currentUser()) {
            reload();
        }
    };
    // Creation is followed as well as updates, because a window may be showing defaults for a user
    // whose profile is made later.
    QObject::connect(permissions, &ContentPermissionManager::userProfileUpdated, context, reloadFor);
    QObject::connect(permissions, &ContentPermissionManager::userProfileCreated, context, reloadFor);
    const auto blockedListOf = [currentUser, reloadBlocked](const QString& blockerUserId) {
        if (blockerUserId == currentUser()) {
            reloadBlocked();
        }
    };
    QObject::connect(permissions, &ContentPermissionManager::userBlocked, context, blockedListOf);
    QObject::connect(permissions, &ContentPermissionManager::userUnblocked, context, blockedListOf);
}

SafetyProfileChange::Outcome SafetyProfileChange::apply(ContentPermissionManager* permissions,
    AccountPrompts* prompts, QWidget* parent, const QString& userId, const Choices& choices, QString* refusal)
{
    // The caller must pass a valid refusal pointer; it is cleared first so that text from an
    // earlier attempt cannot remain.
    refusal->clear();
    if (!ensureProfile(permissions, userId)) {
        *refusal = tr("The safety settings could not be saved because no user is logged in or the safety service "
                      "is not available.");
        return Outcome::Refused;
    }
    const UserSafetyProfile stored = permissions->getUserProfile(userId);
    // Starting from the stored profile keeps every field the form does not show, such as the
    // user's age.
    UserSafetyProfile wanted = stored;
    wanted.maxContentRating = ContentRating(qBound(0, choices.maxRating, 3));
    // Only the three warnings with a check box are cleared and set again. If the profile blocks
    // Violence and a fourth warning and the user unticks Violence, the fourth stays blocked.
    ContentWarnings warnings
        = stored.blockedWarnings & ~ContentWarnings(StrongLanguage | Violence | SuggestiveThemes);
    warnings.setFlag(StrongLanguage, choices.blockStrongLanguage);
    warnings.setFlag(Violence, choices.blockViolence);
    warnings.setFlag(SuggestiveThemes, choices.blockSuggestiveThemes);
    wanted.blockedWarnings = warnings;
    wanted.customBlockedKeywords = choices.keywords;
    wanted.parentalControlsActive = choices.parentalControls;
    wanted.allowDirectMessages = choices.allowDirectMessages;
    wanted.allowGroupInvites = choices.allowGroupChats;
    wanted.allowContentSharing = choices.allowFileSharing;
    wanted.parentEmail = choices.parentEmail.trimmed();
    if (!wanted.isValid()) {
        *refusal = tr("Parental controls need a parent's e-mail address or a linked parent account.");
        return Outcome::Refused;
    }

    // The handler writes to a local variable by reference, so the connection must be removed
    // before this function returns; no return may be added between here and the disconnect.
    QString managerRefusal;
    const QMetaObject::Connection refused = QObject::connect(permissions,
        &ContentPermissionManager::changeRefused,
        [&managerRefusal](const QString&, const QString& message) { managerRefusal = message; });
    bool updated = permissions->updateUserProfile(userId, wanted);
    // The password is asked for only after a plain update has failed, so a supervised child can
    // make changes the manager accepts without a parent present.
    if (!updated && stored.isSupervisedChild()) {
        bool accepted = false;
        const QString password = prompts->text(parent, tr("Parent's Password"),
            tr("These settings are supervised. Enter the password of the parent account to change them:"),
            QLineEdit::Password, &accepted);
        if (accepted) {
            // The first refusal is dropped before the second attempt, so the message belongs to
            // the attempt with the password. If the prompt is cancelled, the first refusal is kept
            // and shown.
            managerRefusal.clear();
            updated = permissions->updateSupervisedProfile(stored.parentSupervisorId, password, userId, wanted);
        }
    }
    QObject::disconnect(refused);
    if (!updated) {
        *refusal = managerRefusal.isEmpty() ? tr("The safety settings were not changed.") : managerRefusal;
        return Outcome::Refused;
    }
    // The manager has already accepted the profile here, so a failed write is reported as Pending
    // and not as Refused.
    return permissions->saveUserProfiles() ? Outcome::Saved : Outcome::Pending;
}
