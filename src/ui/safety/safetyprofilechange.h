#pragma once

#include "safety/usersafetyprofile.h"

#include <QCoreApplication>
#include <QString>
#include <QStringList>

#include <functional>

class AccountPrompts;
class ContentPermissionManager;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QObject;
class QWidget;

// The filters and parental controls a user sets for their own account, as the safety settings
// window and the preferences' safety page both show them, and the one way they reach the
// account's safety profile. The profile belongs to the account, so the next user of the node
// finds their own; a supervised child's protected settings change only with the linked
// parent's password, which is asked for here.
class SafetyProfileChange
{
    Q_DECLARE_TR_FUNCTIONS(SafetyProfileChange)

public:
    struct Choices
    {
        int maxRating = 0; // ContentRating, 0 (General) to 3 (Adults Only)
        bool blockStrongLanguage = false;
        bool blockViolence = false;
        bool blockSuggestiveThemes = false;
        QStringList keywords;
        bool parentalControls = false;
        bool allowDirectMessages = false;
        bool allowGroupChats = false;
        bool allowFileSharing = false;
        QString parentEmail;
    };

    // The widgets that show the choices (the keywords' text box is of a different kind in
    // each window, so its text is passed apart).
    struct Form
    {
        QComboBox* rating = nullptr; // rows in ContentRating order
        QCheckBox* strongLanguage = nullptr;
        QCheckBox* violence = nullptr;
        QCheckBox* suggestiveThemes = nullptr;
        QCheckBox* parentalControls = nullptr;
        QCheckBox* directMessages = nullptr;
        QCheckBox* groupChats = nullptr;
        QCheckBox* fileSharing = nullptr;
        QLineEdit* parentEmail = nullptr;
    };

    enum class Outcome {
        Saved,
        Pending, // applies now, written once the encrypted settings can be
        Refused,
    };

    // What the profile holds; a profile not made yet shows the defaults of a new one.
    static Choices fromProfile(const UserSafetyProfile& profile);
    static Choices read(const Form& form, const QString& keywordText);
    // Puts the choices (all but the keywords) into the form without firing its toggles.
    static void show(const Choices& choices, const Form& form);
    // One keyword a line: trimmed, without blank lines or repeats.
    static QStringList keywordLines(const QString& text);
    // The user's profile, made when the user has none yet; false without a user or manager.
    static bool ensureProfile(ContentPermissionManager* permissions, const QString& userId);
    // Whether a parent supervises the account, and who, as both windows say it.
    static QString supervisionText(ContentPermissionManager* permissions, const QString& userId);
    // Keeps a window showing the profile: reload runs whenever the profile of the user that
    // currentUser names changes, wherever the change was made, and reloadBlocked when that
    // user's blocked list does, for as long as context lives.
    static void followProfile(ContentPermissionManager* permissions, QObject* context,
        const std::function<QString()>& currentUser, const std::function<void()>& reload,
        const std::function<void()>& reloadBlocked);
    // Applies the choices to the user's profile. A supervised profile that refuses them asks
    // for the parent's password; refusal then holds the complete sentence that says why.
    static Outcome apply(ContentPermissionManager* permissions, AccountPrompts* prompts, QWidget* parent,
        const QString& userId, const Choices& choices, QString* refusal);
};
