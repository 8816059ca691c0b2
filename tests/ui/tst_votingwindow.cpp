// The voting window, its dialogs and the representatives window, offscreen, on a real
// governance node: badge texts, filters, vote notes, dialogs and the waiting hours.

#include "community/governancepolicy.h"
#include "governancetestnode.h"
#include "scriptedprompts.h"
#include "ui/governance/representativemanagerwindow.h"
#include "ui/governance/votingwindow.h"
#include "zirovatest.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QTimer>
#include <QTest>

using namespace ZirovaGovernance;

namespace {

// Clock offsets and the proposals' closing times count in seconds: a week is 7 * 86400 = 604800.
constexpr qint64 Day = 86400;

// Searches every level below `parent` and returns the first T whose text equals `text` in full, or
// null when none does. For a combo box the text is ignored and the first one found is returned.
template<typename T> T* child(QWidget* parent, const QString& text)
{
    for (T* widget : parent->findChildren<T*>()) {
        // QComboBox has no text(), so the comparison must be dropped at compile time; with a plain
        // `if` the template would not build for it.
        if constexpr (std::is_same_v<T, QComboBox>) {
            Q_UNUSED(text);
            return widget;
        } else if (widget->text() == text) {
            return widget;
        }
    }
    return nullptr;
}

// Matches the beginning only, for labels whose end varies with the user or the time. Hidden labels
// match as well, so a test that cares about visibility asks isVisibleTo() on the result.
QLabel* labelStartingWith(QWidget* parent, const QString& start)
{
    for (QLabel* label : parent->findChildren<QLabel*>()) {
        if (label->text().startsWith(start)) {
            return label;
        }
    }
    return nullptr;
}

// Tells the combo boxes of a window apart by the data of an entry rather than by position or
// caption: findData() gives -1 where no entry carries `data`. So "history" finds the filter and
// "community:garden" a combo box offering that community.
QComboBox* comboHolding(QWidget* parent, const QString& data)
{
    for (QComboBox* combo : parent->findChildren<QComboBox*>()) {
        if (combo->findData(data) >= 0) {
            return combo;
        }
    }
    return nullptr;
}

// Runs `act` on the next modal dialog once it is up, while the window's own call blocks.
void whenDialogOpens(const std::function<void(QDialog*)>& act)
{
    // Must be called before the call that blocks: the zero timer fires from the dialog's own event
    // loop. `act` is copied into the timer because this function has returned by then, while what
    // `act` captures by reference lives on in the test that is blocked.
    QTimer::singleShot(0, [act] {
        QDialog* dialog = nullptr;
        // Polls for up to 5 seconds, assigning anew at each attempt. On a timeout the macro
        // records the failure and leaves the lambda, so `act` never gets a null dialog.
        QTRY_VERIFY_WITH_TIMEOUT((dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())), 5000);
        act(dialog);
    });
}

// Exact match on the caption, among the buttons of this dialog only; null when it has no such
// button.
QPushButton* dialogButton(QDialog* dialog, const QString& text)
{
    for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
        if (button->text() == text) {
            return button;
        }
    }
    return nullptr;
}

// The proposer is whoever is signed in on the node, so callers sign in first. Gives the id of the
// first proposal listed, which is the new one as long as the node holds no other, or an empty
// string when creating or settling fails.
QString proposeAs(GovernanceTestNode& node, const QString& title)
{
    const auto outcome = node.run([&](GovernanceManager::Callback done) {
        node.governance().createProposal(Scope::Global, {}, title, "why", "Rules " + title, 1, 50, done);
    });
    return outcome.first && node.settle() ? node.governance().proposals().first().proposalId : QString();
}

} // namespace

// Each test builds its own node under its own name, so no proposal or ballot carries over from one
// to the next. After a sign-in or a change the node is settled before the widgets are read.
class TestVotingWindow : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // One window stays open while the users change and a vote is cast, so every label checked here
    // has to be updated in place. The badge belongs to the signed-in user, which is why alice
    // returns before it is read again.
    void badgeListAndVoteNotesFollowTheState()
    {
        GovernanceTestNode node("window");
        QVERIFY(node.isReady());
        QVERIFY(node.registerUsers({ "alice" }));
        QVERIFY(node.signIn("alice") && node.settle());
        // No identities are passed: the ballot below goes straight to the governance manager, not
        // through the window's review dialog.
        VotingWindow window(&node.governance(), nullptr);
        QVERIFY(labelStartingWith(&window, "0 votes waiting"));
        // The window is never shown, so isVisible() would be false for all its children.
        // isVisibleTo() tells whether the label would appear if the window did.
        QVERIFY(labelStartingWith(&window, "Select a proposal to review it.")->isVisibleTo(&window));

        QVERIFY(node.signIn("founder") && node.settle());
        const QString id = proposeAs(node, "Open one");
        QVERIFY(!id.isEmpty());
        QVERIFY(node.signIn("alice") && node.settle());
        // The singular is part of the check: "1 votes waiting" would not match this start.
        QVERIFY(labelStartingWith(&window, "1 vote waiting"));
        auto* list = window.findChild<QListWidget*>();
        QCOMPARE(list->count(), 1);
        QVERIFY(list->item(0)->text().startsWith("Open one\nZirova Project  |  "));
        // The test selects no row; the window has to pick the only proposal itself for the ballot
        // notes to appear.
        QVERIFY(labelStartingWith(&window, "A ballot without a public statement is encrypted."));
        QVERIFY(labelStartingWith(&window, "0 encrypted private ballots"));

        // The empty statement makes this a private ballot, which the encrypted count below goes up
        // by.
        const auto outcome = node.run([&](GovernanceManager::Callback done) {
            node.governance().castVote(id, VoteChoice::Yay, QString(), done);
        });
        QVERIFY(outcome.first);
        QVERIFY(node.settle());
        QVERIFY(labelStartingWith(&window, "Your ballot is recorded and cannot be changed."));
        QVERIFY(labelStartingWith(&window, "1 encrypted private ballot"));
        QVERIFY(labelStartingWith(&window, "0 votes waiting"));
        QVERIFY(!child<QPushButton>(&window, "Review Vote")->isEnabled());

        // History holds nothing yet; the rules tab shows the founding rules.
        comboHolding(&window, "history")->setCurrentIndex(1);
        // An open proposal does not belong to the history, so the list empties, the selection goes
        // with it and the placeholder text returns.
        QCOMPARE(list->count(), 0);
        QVERIFY(labelStartingWith(&window, "Select a proposal")->isVisibleTo(&window));
        auto* rules = window.findChild<QPlainTextEdit*>("rulesView");
        QCOMPARE(rules->toPlainText(), Policy::initialGlobalRules());
    }

    // Makes a closed proposal without waiting for one: it is created with the clock two days back,
    // and has passed its closing time once the clock is set right again.
    void closedProposalAwaitsItsAuthor()
    {
        GovernanceTestNode node("closed");
        QVERIFY(node.isReady());
        QVERIFY(node.registerUsers({ "alice" }));
        node.setClockOffset(-2 * Day);
        QVERIFY(node.signIn("founder") && node.settle());
        QVERIFY(!proposeAs(node, "Old").isEmpty());
        node.setClockOffset(0);
        QVERIFY(node.settle());
        ScriptedPrompts prompts;
        VotingWindow window(&node.governance(), &node.identities());
        window.setPrompts(&prompts);
        auto* list = window.findChild<QListWidget*>();
        // The filter starts on open proposals, where this one no longer counts; it turns up only
        // under the history.
        QCOMPARE(list->count(), 0);
        comboHolding(&window, "history")->setCurrentIndex(1);
        QCOMPARE(list->count(), 1);
        QVERIFY(list->item(0)->text().endsWith("Awaiting finalization"));
        QVERIFY(labelStartingWith(&window, "Voting is closed."));
        // Fetched once and used across three sign-ins: the window shows and hides this same button
        // as the user changes.
        auto* finalize = child<QPushButton>(&window, "Finalize Result");
        QVERIFY(finalize->isVisibleTo(&window));

        // Another user reads the same proposal without the button.
        QVERIFY(node.signIn("alice") && node.settle());
        QVERIFY(!finalize->isVisibleTo(&window));
        // The author finalizes; a refusal from the manager is shown as it is.
        QVERIFY(node.signIn("founder") && node.settle());
        QVERIFY(finalize->isVisibleTo(&window));
        finalize->click();
        // Finalizing ends later, either with a result or with a prompt. Waiting for both lets a
        // refusal end the wait at once, and the next check then tells which of the two it was. The
        // list item keeps the proposal id under Qt::UserRole.
        QTRY_VERIFY(node.governance().resultForProposal(list->item(0)->data(Qt::UserRole).toString()).finalizedAt > 0
            || !prompts.shown.isEmpty());
        QVERIFY(prompts.shown.isEmpty());
        QVERIFY(node.settle());
        QCOMPARE(list->count(), 1);
        QVERIFY(list->item(0)->text().endsWith("Did not pass"));
        // Nobody voted, and 0 Yay to 0 Nay does not reach the 50% threshold.
        QVERIFY(labelStartingWith(&window, "50% threshold | closes ")->text().endsWith(" | Did not pass | Yay 0 / Nay 0"));
    }

    // First a user without the right, who gets a prompt and no form, then the founder, who sends
    // the form once with a blank title and once complete.
    void newProposalNeedsARightAndACompleteForm()
    {
        GovernanceTestNode node("new-proposal");
        QVERIFY(node.isReady());
        QVERIFY(node.registerUsers({ "alice" }));
        QVERIFY(node.signIn("alice") && node.settle());
        ScriptedPrompts prompts;
        VotingWindow window(&node.governance(), &node.identities());
        window.setPrompts(&prompts);
        // Nothing is queued to answer a dialog here: the call has to end in a prompt, as an open
        // dialog would keep it waiting.
        window.showCreateProposalDialog();
        QCOMPARE(prompts.last().title, QStringLiteral("Proposal Permissions"));
        QCOMPARE(prompts.last().text, QStringLiteral("You must be a ZirovaNet Admin or community moderator to propose rules."));

        QVERIFY(node.signIn("founder") && node.settle());
        // A failed check inside the lambda leaves only the lambda, and the test would run on. The
        // flag shows that the handler got as far as the final click.
        bool checked = false;
        whenDialogOpens([&](QDialog* dialog) {
            QCOMPARE(dialog->windowTitle(), QStringLiteral("New Rules Proposal"));
            auto* scope = dialog->findChild<QComboBox*>();
            QCOMPARE(scope->count(), 1);
            QCOMPARE(scope->itemText(0), QStringLiteral("Zirova Project"));
            const QList<QPlainTextEdit*> editors = dialog->findChildren<QPlainTextEdit*>();
            // Rationale, current rules, proposed rules: a proposal starts as the rules in force.
            QCOMPARE(editors.at(2)->toPlainText(), Policy::initialGlobalRules());
            auto* title = dialog->findChild<QLineEdit*>();
            QCOMPARE(title->maxLength(), 120);
            // Spaces alone count as no title: the prompt appears and the form stays open, so the
            // same dialog can be completed below.
            title->setText("   ");
            dialogButton(dialog, "Create Proposal")->click();
            QCOMPARE(prompts.last().title, QStringLiteral("Incomplete Proposal"));
            QVERIFY(dialog->isVisible());
            title->setText("From the window");
            editors.at(2)->setPlainText("Be kind.");
            checked = true;
            dialogButton(dialog, "Create Proposal")->click();
        });
        window.showCreateProposalDialog();
        QVERIFY(checked);
        // The dialog has closed before the proposal is stored, so the node is settled again at
        // each attempt until it is listed.
        QTRY_VERIFY_WITH_TIMEOUT(node.settle() && node.governance().proposals().size() == 1, 10000);
        QCOMPARE(node.governance().proposals().first().proposedRules, QStringLiteral("Be kind."));
        // The handler leaves the voting period alone, so these seven days are what the form offers
        // by default.
        QCOMPARE(node.governance().proposals().first().closesAt - node.governance().proposals().first().createdAt,
            7 * Day);
    }

    // Three attempts on one proposal: without a choice, with a choice but cancelled, and cast with
    // a statement. Only the last may leave a ballot on the node.
    void reviewShowsWhatWillBeCast()
    {
        GovernanceTestNode node("review");
        QVERIFY(node.isReady());
        QVERIFY(node.registerUsers({ "alice" }));
        QVERIFY(node.signIn("founder") && node.settle());
        const QString id = proposeAs(node, "Review me");
        QVERIFY(node.signIn("alice") && node.settle());
        ScriptedPrompts prompts;
        VotingWindow window(&node.governance(), &node.identities());
        window.setPrompts(&prompts);
        // With neither choice marked, a prompt takes the place of the review dialog, so no handler
        // is queued.
        window.reviewVote();
        QCOMPARE(prompts.last().title, QStringLiteral("Choose a Vote"));

        child<QRadioButton>(&window, "Nay")->setChecked(true);
        child<QCheckBox>(&window, "Publish my vote with a statement")->setChecked(true);
        // A blank statement with the box ticked is still a private ballot; cancelling sends nothing.
        QString summary;
        // The summary is copied while the dialog is up and compared after the call returns, when
        // its label may be gone.
        whenDialogOpens([&](QDialog* dialog) {
            summary = dialog->findChild<QLabel*>("voteSummary")->text();
            dialogButton(dialog, "Cancel")->click();
        });
        window.reviewVote();
        // The weight is 1 because nobody has delegated to alice: she votes for herself alone.
        QVERIFY(summary.contains("Vote: <b>Nay</b>") && summary.contains("Weight: <b>1</b>")
            && summary.contains("Visibility: <b>Private</b>"));
        QVERIFY(node.governance().ballotsForProposal(id).isEmpty());
        QVERIFY(child<QPushButton>(&window, "Review Vote")->isEnabled());

        // The outer spaces are there to be trimmed: the stored statement is compared below without
        // them.
        window.findChild<QPlainTextEdit*>("statementEditor")->setPlainText("  Not this way  ");
        whenDialogOpens([&](QDialog* dialog) {
            summary = dialog->findChild<QLabel*>("voteSummary")->text();
            dialogButton(dialog, "Cast Final Vote")->click();
        });
        window.reviewVote();
        QVERIFY(summary.contains("Visibility: <b>Public</b>"));
        // Checked before waiting for the ballot: the button is already off while the vote is on
        // its way, so a second one cannot be started.
        QVERIFY(!child<QPushButton>(&window, "Review Vote")->isEnabled());
        QTRY_VERIFY(node.settle() && !node.governance().ballotsForProposal(id).isEmpty());
        const QList<Ballot> ballots = node.governance().ballotsForProposal(id);
        QCOMPARE(ballots.size(), 1);
        QCOMPARE(ballots.first().statement, QStringLiteral("Not this way"));
        QCOMPARE(ballots.first().choice, VoteChoice::Nay);
        auto* table = window.findChild<QTableWidget*>();
        QCOMPARE(table->rowCount(), 1);
        // A public ballot shows its choice in the table, in capitals.
        QCOMPARE(table->item(0, 1)->text(), QStringLiteral("NAY"));
        QVERIFY(labelStartingWith(&window, "Your ballot is recorded and cannot be changed. You voted NAY."));
    }

    // A private ballot's choice is encrypted to the election key: the voter still sees what they
    // chose when the window opens again, as after a restart.
    void ownPrivateChoiceShowsWhenTheWindowOpensAgain()
    {
        GovernanceTestNode node("again");
        QVERIFY(node.isReady());
        QVERIFY(node.registerUsers({ "alice", "bob" }));
        QVERIFY(node.signIn("founder") && node.settle());
        const QString id = proposeAs(node, "Private one");
        QVERIFY(node.signIn("alice") && node.settle());
        {
            // The inner block destroys this window before the next is built, so nothing it held in
            // memory can reach the reopened one. The prompts are declared first in order to
            // outlive the window that uses them.
            ScriptedPrompts prompts;
            VotingWindow window(&node.governance(), &node.identities());
            window.setPrompts(&prompts);
            child<QRadioButton>(&window, "Yay")->setChecked(true);
            whenDialogOpens([](QDialog* dialog) { dialogButton(dialog, "Cast Final Vote")->click(); });
            window.reviewVote();
            QTRY_VERIFY(node.settle() && node.governance().hasCurrentUserVoted(id));
        }
        // The ballot on the node reveals no choice, so the YAY shown below has to come from
        // somewhere else.
        QCOMPARE(node.governance().ballotsForProposal(id).first().choice, VoteChoice::None);
        VotingWindow reopened(&node.governance(), &node.identities());
        // Tried repeatedly, as the choice need not be there as soon as the window is built.
        QTRY_VERIFY(labelStartingWith(&reopened, "Your ballot is recorded and cannot be changed. You voted YAY."));
        // Another voter on this computer sees no choice of alice's.
        QVERIFY(node.signIn("bob") && node.settle());
        QVERIFY(!labelStartingWith(&reopened, "Your ballot is recorded"));
    }

    // Builds a community by storing its transactions directly, then looks at it as two people:
    // carol, who may propose for it, and dave, who joined too late to vote.
    void moderatorProposesForTheirCommunity()
    {
        GovernanceTestNode node("community-window");
        QVERIFY(node.isReady());
        QVERIFY(node.registerUsers({ "carol" }));
        const QString carol = GovernanceTestNode::userId("carol");
        // Sends as the signed-in user, so the order of sign-ins decides who founds, appoints or
        // joins. True when the node accepted the transaction. Type 10 carries the community's
        // details here, type 11 a user's role in it.
        const auto submit = [&node](int type, const QString& to, const QJsonObject& data) {
            ZirovaBlockchain::Transaction transaction;
            transaction.transactionType = static_cast<ZirovaBlockchain::TransactionType>(type);
            transaction.fromUserId = node.governance().currentUserId();
            transaction.toUserId = to;
            transaction.data = data;
            transaction.timestamp = QDateTime::currentDateTimeUtc();
            return node.run([&](GovernanceManager::Callback done) {
                node.governance().storeTransaction(transaction, "community", done);
            }).first;
        };
        QVERIFY(node.signIn("founder") && node.settle());
        QVERIFY(submit(10, "garden",
            { { "communityId", "garden" }, { "creatorUserId", GovernanceTestNode::userId("founder") },
                { "name", "Garden" }, { "description", "" } }));
        // Stored while the founder, who created the garden, is still signed in; role 2 is what
        // lets carol propose below.
        QVERIFY(submit(11, carol, { { "communityId", "garden" }, { "userId", carol }, { "role", 2 } }));
        QVERIFY(node.signIn("carol") && node.settle());

        ScriptedPrompts prompts;
        VotingWindow window(&node.governance(), &node.identities());
        window.setPrompts(&prompts);
        // Set after the window was built, so the scope combo box has to be refilled at once for
        // the next check to hold.
        window.setCommunitySource([&node](const QString& userId) { return node.governance().memberCommunities(userId); });
        QVERIFY(comboHolding(&window, "community:garden"));
        QStringList offered;
        // Reads the data of the scopes on offer and cancels, so this dialog leaves no proposal
        // behind.
        whenDialogOpens([&](QDialog* dialog) {
            auto* scope = dialog->findChild<QComboBox*>();
            for (int index = 0; index < scope->count(); ++index) {
                offered.append(scope->itemData(index).toString());
            }
            dialogButton(dialog, "Cancel")->click();
        });
        window.showCreateProposalDialog();
        // carol moderates the garden but administers nothing.
        QCOMPARE(offered, QStringList({ "community:garden" }));

        // dave joins after carol's proposal: he sees it, and may not vote on it.
        const auto proposed = node.run([&](GovernanceManager::Callback done) {
            // carol is still signed in and so is the author. This has to come before dave's
            // membership, as the time of joining is what rules him out.
            node.governance().createProposal(Scope::Community, "garden", "Paths", "why", "Keep to the paths", 1, 50, done);
        });
        QVERIFY(proposed.first && node.settle());
        QVERIFY(node.registerUsers({ "dave" }));
        const QString dave = GovernanceTestNode::userId("dave");
        QVERIFY(node.signIn("dave") && node.settle());
        // dave is both sender and subject: he joins by himself, with role 1.
        QVERIFY(submit(11, dave, { { "communityId", "garden" }, { "userId", dave }, { "role", 1 } }));
        QVERIFY(node.settle());
        auto* list = window.findChild<QListWidget*>();
        QTRY_COMPARE(list->count(), 1);
        list->setCurrentRow(0);
        // And is told why.
        QVERIFY(labelStartingWith(&window,
            "You are not eligible in this voting scope. Only those who were members of this community when it was "
            "proposed vote on it, and you joined later."));
    }

    // The wait is rounded up to whole hours, so a single second left still reads as 1 and never as
    // 0: 3600 seconds give 1, 3601 give 2. The rest walks through a cancelled, a refused and an
    // accepted choice.
    void representativesWindowCountsTheWaitInWholeHours()
    {
        QCOMPARE(RepresentativeManagerWindow::hoursLeft(1), 1);
        QCOMPARE(RepresentativeManagerWindow::hoursLeft(3600), 1);
        QCOMPARE(RepresentativeManagerWindow::hoursLeft(3601), 2);
        QCOMPARE(RepresentativeManagerWindow::hoursLeft(5400), 2);
        QCOMPARE(RepresentativeManagerWindow::hoursLeft(86400), 24);

        GovernanceTestNode node("representatives");
        QVERIFY(node.isReady());
        QVERIFY(node.registerUsers({ "alice", "bob" }));
        QVERIFY(node.signIn("alice") && node.settle());
        ScriptedPrompts prompts;
        RepresentativeManagerWindow window(&node.governance(), &node.identities());
        window.setPrompts(&prompts);
        QVERIFY(labelStartingWith(&window, "You are voting directly in this scope."));
        QVERIFY(labelStartingWith(&window, "Representative selection can be changed now."));
        auto* choose = child<QPushButton>(&window, "Choose Representative");
        auto* direct = child<QPushButton>(&window, "Vote Directly");
        // alice has no representative to give up, so only choosing one is possible.
        QVERIFY(choose->isEnabled() && !direct->isEnabled());
        QCOMPARE(direct->toolTip(), QStringLiteral("You already vote directly in this scope."));
        QCOMPARE(window.findChild<QListWidget*>()->item(0)->text(),
            QStringLiteral("No one currently delegates to you in this scope."));

        // An empty id means that the picker was cancelled: nothing changes and no prompt appears.
        window.setRepresentativePicker([](QWidget*) { return QString(); });
        window.chooseRepresentative();
        QVERIFY(choose->isEnabled() && prompts.shown.isEmpty());

        // Choosing oneself is refused by way of a prompt, which arrives later and is therefore
        // waited for.
        window.setRepresentativePicker([&](QWidget*) { return GovernanceTestNode::userId("alice"); });
        window.chooseRepresentative();
        QTRY_COMPARE(prompts.shown.size(), 1);
        QCOMPARE(prompts.last().title, QStringLiteral("Representative Not Changed"));
        QCOMPARE(prompts.last().text, QStringLiteral("Choose another eligible person as your representative"));

        window.setRepresentativePicker([&](QWidget*) { return GovernanceTestNode::userId("bob"); });
        window.chooseRepresentative();
        QTRY_VERIFY(node.governance().hasCurrentUserDelegation(Scope::Global, {}));
        QVERIFY(labelStartingWith(&window, "Current representative: bob"));
        // The seconds that have passed since the choice do not show: 86390 left is still rounded
        // up to 24 hours.
        QVERIFY(labelStartingWith(&window, "Representative changes unlock in about 24 hours."));
        QVERIFY(!choose->isEnabled() && !direct->isEnabled());
        // Disabled during the wait, it looks disabled and says why.
        QCOMPARE(direct->toolTip(), QStringLiteral("Representative changes unlock in about 24 hours."));
        // The same button is drawn in both states with nothing else changed, so a difference
        // between the images comes from its enabled state alone. It is switched on by hand for the
        // second image and off again afterwards.
        const QImage disabledLook = direct->grab().toImage();
        direct->setEnabled(true);
        const QImage enabledLook = direct->grab().toImage();
        direct->setEnabled(false);
        QVERIFY(disabledLook != enabledLook);
    }
};

ZIROVA_TEST_GUI_MAIN(TestVotingWindow)
#include "tst_votingwindow.moc"
