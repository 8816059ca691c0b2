// The safety settings window and the age dialog, offscreen: what they show is the user's
// profile, what they save is recorded in it, and every confirmation matches the result.
#include "safety/ageverificationmanager.h"
#include "safety/contentpermissionmanager.h"
#include "safety/enhancedcontentmanager.h"
#include "safety/parentalcontrolmanager.h"
#include "ui/safety/ageverificationdialog.h"
#include "ui/safety/safetysettingswindow.h"
#include "ui/settings/safetypreferencespage.h"

#include "safetytestsupport.h"
#include "scriptedprompts.h"
#include "zirovatest.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTextEdit>

// Qt Test runs init() before and cleanup() after each slot, so a test starts with fresh managers
// and empty prompt records. A test drives a window or dialog as a user would, by setting widgets
// and calling or clicking its action. It then compares three things: the title of the last prompt,
// the profile the permission manager returns and what the widgets show afterwards. Questions are
// answered from a scripted list, so no test waits for a person.
class TestSafetySettingsWindow : public QObject
{
    Q_OBJECT

private:
    // Owns the managers. The windows and dialogs get plain pointers into it, so a window has to be
    // gone before this is reset. Local windows meet that by themselves, because cleanup() runs
    // after the test function has returned.
    std::unique_ptr<SafetyTest::SafetyManagers> m_safety;
    // One recorder serves all windows of a test, so last() is the newest prompt whichever window
    // raised it. Answers are given as a list in the order in which the questions come.
    ScriptedPrompts m_prompts;
    // The account taken as signed in. Windows read it through a callback at the moment they need
    // it, so a test switches account by assigning here and then asking the page to refresh.
    QString m_userId = QStringLiteral("me");

    // Without the facade the window gets a null pointer in its place and must still open.
    // showsTheProfile() uses that to check the "Not available" line of the status text.
    std::unique_ptr<SafetySettingsWindow> makeWindow(bool withFacade = true)
    {
        auto window = std::make_unique<SafetySettingsWindow>(&m_safety->permissions, &m_safety->ages, &m_safety->parental,
            withFacade ? &m_safety->facade : nullptr, nullptr, &m_prompts);
        // The source is set after construction, and tests read the widgets straight after
        // makeWindow() with no show() or refresh between. Setting it therefore has to be enough to
        // bring the account's profile onto the screen.
        window->setCurrentUserIdSource([this] { return m_userId; });
        return window;
    }

    // Searches all descendants, not just direct children, and returns the first button whose
    // caption matches exactly, or null. The caption in a test has to follow any change of the
    // button's text, mnemonic marks included.
    static QPushButton* button(QWidget* window, const QString& text)
    {
        for (QPushButton* candidate : window->findChildren<QPushButton*>()) {
            if (candidate->text() == text) {
                return candidate;
            }
        }
        return nullptr;
    }

private Q_SLOTS:
    // Clearing both lists matters as much as the new managers: an answer left over from one test
    // would be given to the first question of the next, and an old prompt could satisfy a check on
    // last().
    void init()
    {
        m_safety = std::make_unique<SafetyTest::SafetyManagers>();
        m_prompts.shown.clear();
        m_prompts.answers.clear();
        m_userId = QStringLiteral("me");
    }

    // This also runs when a check failed, since a failing QVERIFY or QCOMPARE just returns from
    // the test function.
    void cleanup()
    {
        m_safety.reset();
    }

    // Fills a profile through the manager first and opens the window afterwards, so each value
    // checked on screen has come out of the profile and not out of an earlier action in the
    // window.
    void showsTheProfile()
    {
        QVERIFY(m_safety->permissions.createUserProfile("me", "me"));
        // The age also decides the rating. A new profile starts at General and nothing below sets
        // a rating, so the "Teen" expected in the combo box comes from recording 15 here. The
        // method matters too: this one gives the label "(verified)", while an age the user states
        // gives "(Self-Reported)".
        QVERIFY(m_safety->permissions.verifyUserAge("me", 15, "parental-email"));
        // This is a copy. The edits below reach the manager through updateUserProfile() and not
        // before.
        UserSafetyProfile profile = m_safety->permissions.getUserProfile("me");
        // Warnings are combined as flags. Violence is set and StrongLanguage is not, so the two
        // box checks below catch a window that ticks all boxes or none.
        profile.blockedWarnings = Violence | AlcoholAndSmoking;
        profile.customBlockedKeywords = { "alpha", "beta" };
        profile.allowDirectMessages = false;
        QVERIFY(m_safety->permissions.updateUserProfile("me", profile));
        // Blocking comes after the update, because the copy written back there was taken while the
        // block list was still empty.
        QVERIFY(m_safety->permissions.blockUser("me", "troll", "x"));
        auto window = makeWindow();
        QCOMPARE(window->ratingComboBox()->currentText(), QString("Teen"));
        QVERIFY(window->violenceCheckBox()->isChecked());
        QVERIFY(!window->strongLanguageCheckBox()->isChecked());
        QCOMPARE(window->keywordsEdit()->toPlainText(), QString("alpha\nbeta"));
        QVERIFY(!window->directMessagesCheckBox()->isChecked());
        QCOMPARE(window->blockedUsersList()->count(), 1);
        QCOMPARE(window->ageLabel()->text(), QString("Age: 15 (verified)"));
        QCOMPARE(window->ageSpinBox()->value(), 15);
        QVERIFY(window->debugText()->toPlainText().startsWith("Safety Managers Status:\n\n"));
        QVERIFY(window->debugText()->toPlainText().contains("EnhancedContentManager: Initialized"));
        // The second window shares the managers and the user with the first, so the missing facade
        // is the one difference between the two status texts.
        auto bare = makeWindow(false);
        QVERIFY(bare->debugText()->toPlainText().contains("EnhancedContentManager: Not available"));
    }

    // What Save reports is what the profile now holds, box by box.
    void savesTheProfile()
    {
        QVERIFY(m_safety->permissions.createUserProfile("me", "me"));
        QVERIFY(m_safety->permissions.verifyUserAge("me", 40, ContentPermissionManager::SelfReportedMethod));
        auto window = makeWindow();
        // The entries follow the order of the rating values: 0 is General, 1 Teen, 2 Mature. Other
        // tests use the enum names directly as indexes, so reordering the box would save the wrong
        // rating.
        window->ratingComboBox()->setCurrentIndex(2);
        window->strongLanguageCheckBox()->setChecked(true);
        window->suggestiveCheckBox()->setChecked(true);
        // Four lines become two keywords: the blank line is dropped, " two " is trimmed, and "ONE"
        // counts as a repeat of "one" because case is ignored. The first spelling is the one kept.
        window->keywordsEdit()->setPlainText("one\n\n two \nONE");
        window->fileSharingCheckBox()->setChecked(false);
        window->saveSettings();
        QCOMPARE(m_prompts.last().title, QString("Settings Saved"));
        const UserSafetyProfile profile = m_safety->permissions.getUserProfile("me");
        QCOMPARE(profile.maxContentRating, Mature);
        // Compares the whole set of flags, so a warning added by a box that was left unticked
        // fails here as well.
        QCOMPARE(profile.blockedWarnings, ContentWarnings(StrongLanguage | SuggestiveThemes));
        QCOMPARE(profile.customBlockedKeywords, QStringList({ "one", "two" }));
        // The file sharing box is stored as allowContentSharing; the two names differ but are one
        // setting.
        QVERIFY(!profile.allowContentSharing);
        // Saving must not disturb the screen: if the window reloads afterwards, it has to come
        // back to the rating just stored.
        QCOMPARE(window->ratingComboBox()->currentIndex(), 2);
    }

    // Tries the same kind of change twice, first with a wrong password and then with the right
    // one. "secret" is the password accepted for the parent and "guess" is not.
    void supervisedChildNeedsParentPassword()
    {
        QVERIFY(m_safety->permissions.createUserProfile("me", "me"));
        QVERIFY(m_safety->permissions.createUserProfile("mum", "mum"));
        // The child comes first and the supervising parent second. Both profiles are created
        // before the link is made.
        QVERIFY(m_safety->permissions.setSupervision("me", "mum"));
        auto window = makeWindow();
        window->ratingComboBox()->setCurrentIndex(3);
        m_prompts.answers = { "guess" };
        window->saveSettings();
        QCOMPARE(m_prompts.last().title, QString("Settings Not Saved"));
        QCOMPARE(m_safety->permissions.getUserProfile("me").maxContentRating, General);
        // A refused save puts the box back to the stored rating, so the window does not go on
        // showing a choice that is not in force.
        QCOMPARE(window->ratingComboBox()->currentIndex(), 0);
        // A different rating from the first attempt, so the "Teen" found at the end can only come
        // from the second save and not from a late effect of the refused one.
        window->ratingComboBox()->setCurrentIndex(1);
        // Assigning replaces the whole list, so an answer the first save did not use cannot be
        // taken for this password.
        m_prompts.answers = { "secret" };
        window->saveSettings();
        QCOMPARE(m_prompts.last().title, QString("Settings Saved"));
        QCOMPARE(m_safety->permissions.getUserProfile("me").maxContentRating, Teen);
    }

    // The preferences' safety page shows and changes the signed-in account's own profile: the
    // next account finds its own settings, and a supervised child's protected settings change
    // only with the parent's password.
    void preferencesPageKeepsEachAccountsOwn()
    {
        // No profile is created for "me" beforehand, so the first save must also work for an
        // account that has none yet. The page gets the same managers and prompts as the window
        // does elsewhere.
        SafetyPreferencesPage page(&m_safety->permissions, &m_safety->ages, &m_safety->parental, &m_safety->facade,
            nullptr, &m_prompts);
        page.setCurrentUserIdSource([this] { return m_userId; });
        page.ratingBox()->setCurrentIndex(2);
        page.strongLanguageBox()->setChecked(true);
        page.keywordsEdit()->setPlainText("spoiler\n\n  gore  ");
        // "me" has no supervisor, so switching the controls on asks for no password. No answer is
        // scripted, and the save is still expected to succeed.
        page.parentalControlsBox()->setChecked(true);
        page.guardianEmailEdit()->setText(" parent@example.org ");
        page.saveSettings();
        QCOMPARE(m_prompts.last().title, QString("Settings Saved"));
        // Blocking is stored by the button itself, with no saveSettings() after it. The name is
        // trimmed, so "  troll " is stored as "troll".
        page.blockInput()->setText("  troll ");
        button(&page, "Block User")->click();
        QCOMPARE(m_prompts.last().title, QString("User Blocked"));
        const UserSafetyProfile mine = m_safety->permissions.getUserProfile("me");
        QCOMPARE(mine.maxContentRating, Mature);
        QCOMPARE(mine.blockedWarnings, ContentWarnings(StrongLanguage));
        QCOMPARE(mine.customBlockedKeywords, QStringList({ "spoiler", "gore" }));
        QVERIFY(mine.parentalControlsActive);
        QCOMPARE(mine.parentEmail, QString("parent@example.org"));
        QCOMPARE(mine.blockedUsers, QStringList { "troll" });

        // Another account on the same node starts from its own (new) profile.
        m_userId = QStringLiteral("other");
        // Assigning the id tells the page nothing. The refresh makes it ask the source again and
        // reload its fields.
        page.refreshPage();
        // These checks look for leftovers. Each of these fields held a value for "me" a moment
        // ago, so one that is not reset for the new account would show, and on the next save
        // store, another user's setting.
        QCOMPARE(page.ratingBox()->currentIndex(), 0);
        QVERIFY(!page.strongLanguageBox()->isChecked());
        QVERIFY(page.keywordsEdit()->toPlainText().isEmpty());
        QVERIFY(!page.parentalControlsBox()->isChecked());
        QVERIFY(page.guardianEmailEdit()->text().isEmpty());
        QCOMPARE(page.blockedUsersList()->count(), 0);
        // And back: the first account's settings are still its own.
        m_userId = QStringLiteral("me");
        page.refreshPage();
        QCOMPARE(page.ratingBox()->currentIndex(), 2);
        QCOMPARE(page.blockedUsersList()->count(), 1);

        // A supervised child cannot switch parental controls off alone.
        QVERIFY(m_safety->permissions.createUserProfile("kid", "kid"));
        QVERIFY(m_safety->permissions.createUserProfile("mum", "mum"));
        // Linking a parent also turns the child's parental controls on: the box is expected to be
        // ticked below although no line here sets it.
        QVERIFY(m_safety->permissions.setSupervision("kid", "mum"));
        m_userId = QStringLiteral("kid");
        page.refreshPage();
        QVERIFY(page.parentalControlsBox()->isChecked());
        page.parentalControlsBox()->setChecked(false);
        m_prompts.answers = { "guess" };
        page.saveSettings();
        QCOMPARE(m_prompts.last().title, QString("Settings Not Saved"));
        // The refusal is shown to a person, so its text has to be a finished sentence.
        QVERIFY(m_prompts.last().text.endsWith(QLatin1Char('.')));
        QVERIFY(m_safety->permissions.getUserProfile("kid").parentalControlsActive);
        // The box jumps back to the stored state after the refusal. That is why the next line has
        // to untick it again before the second attempt; without it the save would have nothing to
        // change.
        QVERIFY(page.parentalControlsBox()->isChecked());
        page.parentalControlsBox()->setChecked(false);
        m_prompts.answers = { "secret" };
        page.saveSettings();
        QCOMPARE(m_prompts.last().title, QString("Settings Saved"));
        QVERIFY(!m_safety->permissions.getUserProfile("kid").parentalControlsActive);

        // Nobody signed in: nothing is stored, and the page says why.
        m_userId.clear();
        // With no account there is no profile to load or to write, and the page must get through
        // both calls without one.
        page.refreshPage();
        page.saveSettings();
        QCOMPARE(m_prompts.last().title, QString("Settings Not Saved"));
    }

    // The safety settings window and the preferences' safety page show one profile: what either
    // saves (a parent's "Teen" included) the other shows at once; a choice left unsaved by Close
    // is gone when the window is opened again; both say who supervises the account.
    void bothWindowsShowTheOneProfile()
    {
        QVERIFY(m_safety->permissions.createUserProfile("me", "me"));
        QVERIFY(m_safety->permissions.createUserProfile("mum", "mum"));
        QVERIFY(m_safety->permissions.setSupervision("me", "mum"));
        // The window and the page are not connected to each other. They share the managers and the
        // prompts, so one can follow the other solely through the stored profile.
        auto window = makeWindow();
        SafetyPreferencesPage page(&m_safety->permissions, &m_safety->ages, &m_safety->parental, &m_safety->facade,
            nullptr, &m_prompts);
        page.setCurrentUserIdSource([this] { return m_userId; });
        window->show();
        page.show();
        // Reads both boxes anew at each call, window first and page second. The test never calls
        // refreshPage(), so each pair it compares also shows that the views followed the profile
        // by themselves.
        const auto shown = [&] {
            return QStringList { window->ratingComboBox()->currentText(), page.ratingBox()->currentText() };
        };
        QCOMPARE(shown(), QStringList({ "General", "General" }));
        // The window's text is checked for the parent's name alone, and the page's text is then
        // compared with the window's. Rewording the label needs no change here as long as both
        // stay identical.
        QVERIFY2(window->supervisionLabel()->text().contains("supervised by mum"), qPrintable(window->supervisionLabel()->text()));
        QCOMPARE(page.supervisionLabel()->text(), window->supervisionLabel()->text());

        // The parent saves "Teen" on the page.
        page.ratingBox()->setCurrentIndex(Teen);
        m_prompts.answers = { "secret" };
        page.saveSettings();
        QCOMPARE(m_prompts.last().title, QString("Settings Saved"));
        QCOMPARE(shown(), QStringList({ "Teen", "Teen" }));

        // "Mature" chosen in the window, which is closed without saving and opened again.
        window->ratingComboBox()->setCurrentIndex(Mature);
        window->close();
        window->show();
        QCOMPARE(shown(), QStringList({ "Teen", "Teen" }));

        // The parent saves in the window; the page follows.
        window->ratingComboBox()->setCurrentIndex(Mature);
        // The password is scripted anew for this save; the one given on the page belonged to that
        // save.
        m_prompts.answers = { "secret" };
        window->saveSettings();
        QCOMPARE(m_safety->permissions.getUserProfile("me").maxContentRating, Mature);
        QCOMPARE(shown(), QStringList({ "Mature", "Mature" }));

        // Supervision ended elsewhere: both say so.
        QVERIFY(m_safety->permissions.clearSupervision("me", "mum"));
        QCOMPARE(window->supervisionLabel()->text(), QString("This account is not supervised by a parent."));
        QCOMPARE(page.supervisionLabel()->text(), window->supervisionLabel()->text());
    }

    // Runs through the refusals and successes of blocking in one sequence. Each step builds on the
    // list the step before left, so the order matters.
    void blockingChangesTheProfile()
    {
        QVERIFY(m_safety->permissions.createUserProfile("me", "me"));
        auto window = makeWindow();
        // Blanks alone count as no name: the user is told that a name is required and nothing is
        // stored.
        window->blockUserEdit()->setText("   ");
        window->onUserBlocked();
        QCOMPARE(m_prompts.last().title, QString("Username Required"));
        window->blockUserEdit()->setText(" troll ");
        window->onUserBlocked();
        // The same name again, this time without blanks. It is still reported as blocked, but the
        // list keeps one entry, because " troll " had already been trimmed to "troll".
        window->blockUserEdit()->setText("troll");
        window->onUserBlocked();
        QCOMPARE(m_prompts.last().title, QString("User Blocked"));
        QCOMPARE(m_safety->permissions.getBlockedUsers("me"), QStringList { "troll" });
        QCOMPARE(window->blockedUsersList()->count(), 1);
        // An account cannot block itself. The list is still expected to hold just "troll" when the
        // next steps use it.
        window->blockUserEdit()->setText("me");
        window->onUserBlocked();
        QCOMPARE(m_prompts.last().title, QString("User Not Blocked"));
        // No row is current yet, so this must end in a message and remove nothing. It relies on
        // the list not selecting a row by itself when it is filled.
        window->onUserUnblocked();
        QCOMPARE(m_prompts.last().title, QString("No Selection"));
        window->blockedUsersList()->setCurrentRow(0);
        window->onUserUnblocked();
        QCOMPARE(m_prompts.last().title, QString("User Unblocked"));
        QVERIFY(m_safety->permissions.getBlockedUsers("me").isEmpty());
        QCOMPARE(window->blockedUsersList()->count(), 0);
    }

    // Starts without a profile, so stating an age has to work for an account the manager has not
    // seen yet.
    void statedAgeAndEmail()
    {
        auto window = makeWindow();
        window->ageSpinBox()->setValue(30);
        window->checkUserAge();
        QCOMPARE(m_prompts.last().title, QString("Age Recorded"));
        QCOMPARE(m_safety->permissions.getUserProfile("me").userAge, 30);
        // An age the user states is recorded but not counted as verified, and the label has to
        // show the difference.
        QVERIFY(!m_safety->permissions.getUserProfile("me").ageVerified);
        QCOMPARE(window->ageLabel()->text(), QString("Age: 30 (Self-Reported)"));
        // No e-mail goes out, and the request says so before it leads to the link.
        window->setLocalAccountLookup([](const QString&) { return QString(); });
        window->verificationEmailEdit()->setText("p@example.org");
        // Cancelling ends the request with no further message, so last() is still the question
        // itself and its text can be checked below.
        m_prompts.answers = { QString() }; // cancelled
        window->onAgeVerificationRequested();
        QCOMPARE(m_prompts.last().title, QString("Link to a Parent's Account"));
        QVERIFY(m_prompts.last().text.contains("no message was sent to p@example.org"));
        // Ignores case, so a differently capitalised claim that mail was sent would be caught too.
        QVERIFY(!m_prompts.last().text.contains("verification email sent", Qt::CaseInsensitive));
    }

    // The supervision request links the account to the parent's account on this computer with
    // the parent's password; from then on the child's age and protected settings need it, also
    // after a restart.
    void supervisionRequestLinksTheParent()
    {
        SafetyTest::SettingsFixture settings;
        // Replaces the managers init() made with ones that work on the fixture's store; the link
        // could not be looked for after a restart otherwise. The window is made later, so that it
        // points at these.
        m_safety = std::make_unique<SafetyTest::SafetyManagers>(settings.store());
        // The parental manager is handed the store by a call of its own. The same step is repeated
        // after the restart.
        m_safety->parental.setSettingsStore(settings.store());
        QVERIFY(m_safety->permissions.createUserProfile("me", "me"));
        QVERIFY(m_safety->permissions.createUserProfile("mum", "mum"));
        auto window = makeWindow();
        // Turns the typed name into an account id. "mum" is the one account it knows, and any
        // other name gives an empty result.
        window->setLocalAccountLookup([](const QString& name) { return name == "mum" ? QString("mum") : QString(); });

        // One answer is enough: an unknown name ends the request before a password is asked for.
        m_prompts.answers = { "nobody" };
        window->onAgeVerificationRequested();
        QCOMPARE(m_prompts.last().title, QString("No Such Account"));
        // The answers are used in order, first the parent's name and then the password. The name
        // is right here, so the refusal is due to the password, and no link may be left behind.
        m_prompts.answers = { "mum", "wrong" };
        window->onAgeVerificationRequested();
        QCOMPARE(m_prompts.last().title, QString("Not Linked"));
        QVERIFY(m_safety->permissions.getUserProfile("me").parentSupervisorId.isEmpty());

        m_prompts.answers = { "mum", "secret" };
        window->onAgeVerificationRequested();
        QCOMPARE(m_prompts.last().title, QString("Account Linked"));
        // The link can be read in two places, the parental manager and the child's profile, and
        // both have to agree.
        QCOMPARE(m_safety->parental.getParentForChild("me"), QString("mum"));
        QCOMPARE(m_safety->permissions.getUserProfile("me").parentSupervisorId, QString("mum"));

        // The child can no longer state an age of its own.
        window->ageSpinBox()->setValue(18);
        window->checkUserAge();
        QCOMPARE(m_prompts.last().title, QString("Age Not Recorded"));
        // Checks just that the stated age was not stored. Which age the profile holds instead is
        // of no concern here.
        QVERIFY(m_safety->permissions.getUserProfile("me").userAge != 18);

        // The link is kept in the child's profile across a restart.
        window.reset();
        m_safety.reset();
        SecureSettingsManager* reopened = settings.reopen();
        m_safety = std::make_unique<SafetyTest::SafetyManagers>(reopened);
        m_safety->parental.setSettingsStore(reopened);
        QCOMPARE(m_safety->permissions.getUserProfile("me").parentSupervisorId, QString("mum"));
        QCOMPARE(m_safety->parental.getParentForChild("me"), QString("mum"));
    }

    void parentalToggleAndReset()
    {
        auto window = makeWindow();
        QVERIFY(window->directMessagesCheckBox()->isEnabled());
        // Ticking first makes the next line a real change. A check box emits toggled only when its
        // state changes, so clearing a box that is already clear would run no handler and disable
        // nothing.
        window->parentalControlsCheckBox()->setChecked(true);
        window->parentalControlsCheckBox()->setChecked(false);
        QVERIFY(!window->directMessagesCheckBox()->isEnabled());
        QVERIFY(!window->contactEmailEdit()->isEnabled());
        // An unsaved choice that differs from the default. Answering "no" has to leave it at 2,
        // and answering "yes" has to take it to 0, so the two outcomes cannot be confused.
        window->ratingComboBox()->setCurrentIndex(2);
        m_prompts.answers = { "no" };
        window->resetToDefaults();
        QCOMPARE(window->ratingComboBox()->currentIndex(), 2);
        m_prompts.answers = { "yes" };
        window->resetToDefaults();
        QCOMPARE(window->ratingComboBox()->currentIndex(), 0);
    }

    // The window comes back at the size it had when it was last closed.
    void restoresItsGeometry()
    {
        {
            // The window dies at the end of this block without a call to close(), so its size has
            // to be stored by then, not just when a user closes it.
            auto window = makeWindow();
            window->show();
            window->resize(700, 560);
            QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        }
        auto again = makeWindow();
        // Compared before show(), so the stored size has to be applied while the window is being
        // made.
        QCOMPARE(again->size(), QSize(700, 560));
    }

    // Goes through the ways the dialog can end: submitted, skipped, Escape, closed by code, failed
    // and closed by its button. A new dialog is made for each, since outcome and result belong to
    // the object.
    void ageDialogOutcomes()
    {
        AgeVerificationDialog dialog(&m_safety->ages, "me", nullptr, &m_prompts);
        QVERIFY(!dialog.submitButton()->isEnabled());
        // Ticking the box is enough to enable the button, so the age the dialog starts with must
        // already be one it takes.
        dialog.confirmAgeCheckBox()->setChecked(true);
        QVERIFY(dialog.submitButton()->isEnabled());
        // An age the dialog does not take says why the button stays grey.
        auto* hint = dialog.findChild<QLabel*>(QStringLiteral("ageHintLabel"));
        QVERIFY(hint);
        // isHidden() is used and not isVisible(), because this dialog is never shown: a child of
        // an unshown window is not visible whatever its own state, while isHidden() tells whether
        // the label itself was hidden.
        QVERIFY(hint->isHidden());
        // 12 and 13 are the two sides of the limit. The box stays ticked throughout, so the age
        // alone switches the button and the hint.
        dialog.ageSpinBox()->setValue(12);
        QVERIFY(!dialog.submitButton()->isEnabled());
        QVERIFY(!hint->isHidden());
        QVERIFY(hint->text().contains(QStringLiteral("under 13")));
        QVERIFY(hint->text().endsWith(QLatin1Char('.')));
        dialog.ageSpinBox()->setValue(13);
        QVERIFY(dialog.submitButton()->isEnabled());
        QVERIFY(hint->isHidden());
        // No age is recorded yet. The same call is repeated after the submission, where it has to
        // answer no.
        QVERIFY(AgeVerificationDialog::isVerificationRequired(&m_safety->ages, "me"));
        QSignalSpy completed(&dialog, &AgeVerificationDialog::verificationCompleted);
        dialog.ageSpinBox()->setValue(21);
        dialog.submitButton()->click();
        QCOMPARE(completed.count(), 1);
        // result() is Qt's own dialog code and getResult() the outcome of the age question. They
        // are set separately and can disagree, as the close button shows further down.
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(dialog.getResult(), int(AgeVerificationDialog::AgeAccepted));
        QCOMPARE(dialog.getVerifiedAge(), 21);
        QCOMPARE(m_safety->permissions.getUserProfile("me").userAge, 21);
        QVERIFY(!AgeVerificationDialog::isVerificationRequired(&m_safety->ages, "me"));
        // Without a manager nothing can show that an age was recorded, so the answer is that
        // verification is required.
        QVERIFY(AgeVerificationDialog::isVerificationRequired(nullptr, "me"));

        AgeVerificationDialog skipped(&m_safety->ages, "other", nullptr, &m_prompts);
        QSignalSpy skip(&skipped, &AgeVerificationDialog::verificationSkipped);
        skipped.skipButton()->click();
        QCOMPARE(skip.count(), 1);
        QCOMPARE(skipped.getResult(), int(AgeVerificationDialog::Skipped));
        // Skipping reports age 0 and leaves no trace: not even a profile is created for the
        // account.
        QCOMPARE(skipped.getVerifiedAge(), 0);
        QVERIFY(!m_safety->permissions.userExists("other"));
        QVERIFY(skipped.dismissedByUser());
        // Escape is the user's; a close by the application (shutting down) is not.
        AgeVerificationDialog escaped(&m_safety->ages, "other", nullptr, &m_prompts);
        // Shown first so that the check for invisibility after Escape means something; a dialog
        // that was never shown would pass it anyway.
        escaped.show();
        QTest::keyClick(&escaped, Qt::Key_Escape);
        QVERIFY(!escaped.isVisible());
        QVERIFY(escaped.dismissedByUser());
        AgeVerificationDialog closedByCode(&m_safety->ages, "other", nullptr, &m_prompts);
        closedByCode.show();
        QVERIFY(closedByCode.close());
        QVERIFY(!closedByCode.dismissedByUser());

        // Without a manager the dialog can still be opened and submitted. That must end in a
        // reported failure, with the outcome left at 0, the value that stands for none.
        AgeVerificationDialog orphan(nullptr, "me", nullptr, &m_prompts);
        QSignalSpy failed(&orphan, &AgeVerificationDialog::verificationFailed);
        orphan.confirmAgeCheckBox()->setChecked(true);
        orphan.submitButton()->click();
        QCOMPARE(failed.count(), 1);
        QCOMPARE(m_prompts.last().title, QString("Error"));
        QCOMPARE(orphan.getResult(), 0);

        // A refused request leaves the dialog open with its failure shown.
        AgeVerificationDialog refused(&m_safety->ages, "", nullptr, &m_prompts);
        QSignalSpy refusedFailed(&refused, &AgeVerificationDialog::verificationFailed);
        refused.confirmAgeCheckBox()->setChecked(true);
        refused.submitButton()->click();
        QCOMPARE(refusedFailed.count(), 1);
        QCOMPARE(m_prompts.last().title, QString("Verification Failed"));
        QCOMPARE(refused.getResult(), 0);

        AgeVerificationDialog closed(&m_safety->ages, "x", nullptr, &m_prompts);
        QSignalSpy anyCompleted(&closed, &AgeVerificationDialog::verificationCompleted);
        closed.closeButton()->click();
        // The close button ends with Accepted although no age was given. A caller that looks at
        // result() alone would take this for a success; getResult(), still 0, tells them apart.
        QCOMPARE(closed.result(), int(QDialog::Accepted));
        QCOMPARE(closed.getResult(), 0);
        QVERIFY(closed.dismissedByUser());
        QCOMPARE(anyCompleted.count(), 0);
    }
};

// Supplies the program's main(). The moc file included below holds the meta-object code for the
// class above, which is needed here because a Q_OBJECT class is defined in a source file and not
// in a header.
ZIROVA_TEST_GUI_MAIN(TestSafetySettingsWindow)
#include "tst_safetysettingswindow.moc"
