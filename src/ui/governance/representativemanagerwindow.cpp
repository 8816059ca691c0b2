/*
 * Lets the current user pick, for one voting scope at a time, a person who votes for them, or take
 * that vote back, and lists the people who delegate to them. The scope box drives the window: its
 * key is split into scope and community id for each call to the governance manager. refresh
 * redraws the rest from the manager's answers, and populateScopes rebuilds the box, so the window
 * keeps no copy of the delegation itself. Changes go out as requests with a callback, and the
 * manager's state signal also leads back to refresh.
 */
#include "ui/governance/representativemanagerwindow.h"

#include "community/governancemanager.h"
#include "identity/globalidentitymanager.h"
#include "ui/accounts/accountprompts.h"
#include "ui/community/userselectordialog.h"
#include "ui/governance/persondisplay.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

using namespace ZirovaGovernance;

RepresentativeManagerWindow::RepresentativeManagerWindow(
    GovernanceManager* governanceManager, GlobalIdentityManager* identityManager, QWidget* parent)
    : QDialog(parent)
    , m_governance(governanceManager)
    , m_identities(identityManager)
    , m_prompts(&AccountPrompts::standard())
{
    setWindowTitle(tr("Representatives"));
    setMinimumSize(560, 520);
    // Closing merely hides the window, so its owner can show the same object again.
    setAttribute(Qt::WA_DeleteOnClose, false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(22, 20, 22, 20);
    layout->setSpacing(14);
    auto* heading = new QLabel(tr("Voting Representatives"), this);
    heading->setStyleSheet(QStringLiteral("font-size: 22px; font-weight: 700; color: #1f2933;"));
    layout->addWidget(heading);
    auto* scopeRow = new QHBoxLayout;
    auto* scopeLabel = new QLabel(tr("Voting scope"), this);
    m_scope = new QComboBox(this);
    scopeLabel->setBuddy(m_scope);
    scopeRow->addWidget(scopeLabel);
    scopeRow->addWidget(m_scope, 1);
    layout->addLayout(scopeRow);

    auto* selection = new QGroupBox(tr("Your Selection"), this);
    auto* selectionLayout = new QVBoxLayout(selection);
    m_representative = new QLabel(selection);
    m_representative->setWordWrap(true);
    m_representative->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_cooldown = new QLabel(selection);
    m_cooldown->setStyleSheet(QStringLiteral("color: #5f6b76;"));
    auto* buttons = new QHBoxLayout;
    m_choose = new QPushButton(tr("Choose Representative"), selection);
    m_choose->setDefault(true);
    m_choose->setStyleSheet(QStringLiteral(
        "QPushButton { background: #176b5b; color: white; border: 0; padding: 8px 14px; border-radius: 4px; }"
        "QPushButton:hover { background: #115448; }QPushButton:disabled { background: #aeb8b4; }"));
    m_direct = new QPushButton(tr("Vote Directly"), selection);
    m_direct->setStyleSheet(QStringLiteral("QPushButton { background: #ffffff; color: #374151; border: 1px solid "
                                           "#b8c1c9; padding: 8px 14px; border-radius: 4px; }QPushButton:hover { "
                                           "background: #f2f5f4; }QPushButton:disabled { background: #eef1f3; "
                                           "color: #9aa5b1; border-color: #d5dbe0; }"));
    buttons->addWidget(m_choose);
    buttons->addWidget(m_direct);
    buttons->addStretch();
    selectionLayout->addWidget(m_representative);
    selectionLayout->addWidget(m_cooldown);
    selectionLayout->addLayout(buttons);
    layout->addWidget(selection);

    auto* represented = new QGroupBox(tr("People You Represent"), this);
    auto* representedLayout = new QVBoxLayout(represented);
    m_delegators = new QListWidget(represented);
    m_delegators->setAlternatingRowColors(true);
    m_delegators->setSelectionMode(QAbstractItemView::NoSelection);
    representedLayout->addWidget(m_delegators);
    // The stretch factor lets the list take the spare height when the window grows.
    layout->addWidget(represented, 1);
    auto* close = new QDialogButtonBox(QDialogButtonBox::Close, this);
    layout->addWidget(close);

    // Choosing another scope redraws the window. populateScopes blocks this signal while it
    // rebuilds the box, so it has to be followed by an explicit refresh.
    connect(m_scope, &QComboBox::currentIndexChanged, this, &RepresentativeManagerWindow::refresh);
    connect(m_choose, &QPushButton::clicked, this, &RepresentativeManagerWindow::chooseRepresentative);
    connect(m_direct, &QPushButton::clicked, this, &RepresentativeManagerWindow::clearRepresentative);
    connect(close, &QDialogButtonBox::accepted, this, &QWidget::hide);
    // A Close button has the reject role, so this is the connection it triggers.
    connect(close, &QDialogButtonBox::rejected, this, &QWidget::hide);
    if (m_governance) {
        // Memberships are part of the governance state: the scopes are offered anew when the
        // communities the user belongs to changed, and otherwise left as selected.
        connect(m_governance, &GovernanceManager::stateChanged, this, [this] {
            if (offeredCommunities() != m_offered) {
                populateScopes();
            }
            refresh();
        });
    }
    if (m_identities) {
        connect(m_identities, &GlobalIdentityManager::identityChanged, this, [this] {
            // Another identity may belong to other communities, so the box is rebuilt without
            // comparing, which puts the selection back on the global scope.
            populateScopes();
            refresh();
        });
    }
    populateScopes();
    refresh();
}

// Can be called after construction: the constructor has no source yet and offers the global scope
// alone, and this call adds the communities at once.
void RepresentativeManagerWindow::setCommunitySource(GovernanceScopes::CommunitySource source)
{
    m_communities = std::move(source);
    populateScopes();
    refresh();
}

void RepresentativeManagerWindow::setPrompts(AccountPrompts* prompts)
{
    // Null brings back the standard prompts, so m_prompts can be used without a check. The window
    // does not delete the object it is given.
    m_prompts = prompts ? prompts : &AccountPrompts::standard();
}

// The picker replaces the built-in dialog. It receives this window and returns a user id, or an
// empty string to leave things as they are; an empty picker restores the dialog.
void RepresentativeManagerWindow::setRepresentativePicker(Picker picker)
{
    m_picker = std::move(picker);
}

void RepresentativeManagerWindow::populateScopes()
{
    // Clearing the box and adding its first entry both change the current index. Without the
    // blocker refresh would run in the middle of the rebuild; the blocker lasts until the function
    // returns.
    const QSignalBlocker block(m_scope);
    m_scope->clear();
    m_scope->addItem(tr(GovernanceScopes::GlobalName), QString::fromLatin1(GovernanceScopes::GlobalKey));
    // Remembered so that the state handler can tell whether the list has changed. If it has not,
    // the box is left alone and the user's choice of scope survives.
    m_offered = offeredCommunities();
    for (const auto& [name, communityId] : std::as_const(m_offered)) {
        // The prefix is 10 characters long, the number communityOf cuts off: id "abc" becomes
        // "community:abc" and comes back as "abc". Changing one side means changing the other.
        m_scope->addItem(name, QStringLiteral("community:") + communityId);
    }
    m_scope->setCurrentIndex(0);
}

QList<QPair<QString, QString>> RepresentativeManagerWindow::offeredCommunities() const
{
    // Communities are looked up by user id, so without an identity manager there is nobody to ask
    // about, and the box keeps just its global entry.
    if (!m_communities || !m_identities) {
        return {};
    }
    return m_communities(m_identities->getCurrentIdentity().userId);
}

QString RepresentativeManagerWindow::displayName(const QString& userId) const
{
    return personDisplayName(m_identities, userId);
}

void RepresentativeManagerWindow::refresh()
{
    // Without a manager the labels and buttons keep what they had.
    if (!m_governance || m_scope->currentIndex() < 0) {
        return;
    }
    const QString key = m_scope->currentData().toString();
    const Scope scope = GovernanceScopes::scopeOf(key);
    const QString communityId = GovernanceScopes::communityOf(key);
    const bool delegated = m_governance->hasCurrentUserDelegation(scope, communityId);
    const QString representative = m_governance->selectedRepresentative(scope, communityId);
    // A delegation can exist while its representative is unknown, so the flag and the name are
    // asked separately. An empty name alone must not be read as voting directly.
    if (delegated && !representative.isEmpty()) {
        m_representative->setText(tr("Current representative: %1").arg(displayName(representative)));
    } else if (delegated) {
        m_representative->setText(tr("Representative selected (unlock your identity to view the name)"));
    } else {
        m_representative->setText(tr("You are voting directly in this scope."));
    }
    // Zero or less means that the choice is open. A positive rest locks both buttons and is shown
    // in hours.
    const qint64 cooldown = m_governance->delegationCooldownRemaining(scope, communityId);
    m_cooldown->setText(cooldown <= 0
            ? tr("Representative selection can be changed now.")
            : tr("Representative changes unlock in about %n hour(s).", nullptr, hoursLeft(cooldown)));
    m_choose->setEnabled(cooldown <= 0);
    // Taking the vote back needs a delegation to end, so this button has one condition more than
    // the other.
    m_direct->setEnabled(cooldown <= 0 && delegated);
    // A button that cannot be pressed says why.
    m_direct->setToolTip(cooldown > 0 ? m_cooldown->text()
            : delegated              ? tr("Take your vote back from your representative in this scope.")
                                     : tr("You already vote directly in this scope."));
    // The list is rebuilt in full, since another scope may have quite different delegators.
    m_delegators->clear();
    const QStringList delegators = m_governance->currentUserDelegators(scope, communityId);
    for (const QString& userId : delegators) {
        auto* item = new QListWidgetItem(displayName(userId), m_delegators);
        // Display names need not be unique, so the tooltip shows the id that tells two people
        // apart.
        item->setToolTip(userId);
    }
    if (delegators.isEmpty()) {
        auto* item = new QListWidgetItem(tr("No one currently delegates to you in this scope."), m_delegators);
        // Without flags the placeholder is greyed out and cannot be mistaken for a person.
        item->setFlags(Qt::NoItemFlags);
    }
}

// Blocks in a modal dialog until the user decides. Cancelling and accepting with nobody selected
// both give an empty string, which the caller treats as no change.
QString RepresentativeManagerWindow::pickWithSelector(QWidget* parent) const
{
    UserSelectorDialog selector(m_identities, UserSelectorDialog::SingleUser, parent);
    selector.setDialogInfo(
        tr("Choose a Representative"), tr("Select the person who will carry your vote in this scope."));
    if (selector.exec() != QDialog::Accepted) {
        return QString();
    }
    const QStringList chosen = selector.getSelectedUserIds();
    return chosen.isEmpty() ? QString() : chosen.first();
}

void RepresentativeManagerWindow::chooseRepresentative()
{
    const QString chosen = m_picker ? m_picker(this) : pickWithSelector(this);
    if (chosen.isEmpty() || !m_governance) {
        return;
    }
    const QString key = m_scope->currentData().toString();
    // Keeps a second click from sending another request while this one is pending.
    m_choose->setEnabled(false);
    // The callback may arrive after the window is gone. The QPointer turns null when that happens,
    // and the callback then touches nothing.
    QPointer<RepresentativeManagerWindow> self(this);
    m_governance->setRepresentative(GovernanceScopes::scopeOf(key), GovernanceScopes::communityOf(key), chosen,
        [self](bool ok, const QString& error) {
            if (!self) {
                return;
            }
            // On success refresh sets the button again from the waiting time. On failure no
            // refresh runs here, so this line is what lets the user try again.
            self->m_choose->setEnabled(true);
            if (ok) {
                self->refresh();
            } else {
                self->m_prompts->warning(self, tr("Representative Not Changed"), error);
            }
        });
}

// Works like chooseRepresentative but needs no person, so it starts the request at once for the
// scope shown in the box.
void RepresentativeManagerWindow::clearRepresentative()
{
    if (!m_governance) {
        return;
    }
    const QString key = m_scope->currentData().toString();
    m_direct->setEnabled(false);
    QPointer<RepresentativeManagerWindow> self(this);
    m_governance->clearRepresentative(
        GovernanceScopes::scopeOf(key), GovernanceScopes::communityOf(key), [self](bool ok, const QString& error) {
            if (!self) {
                return;
            }
            // After a success refresh disables the button again if the delegation has ended or a
            // wait has begun; after a failure it stays enabled for another attempt.
            self->m_direct->setEnabled(true);
            if (ok) {
                self->refresh();
            } else {
                self->m_prompts->warning(self, tr("Representative Not Cleared"), error);
            }
        });
}
