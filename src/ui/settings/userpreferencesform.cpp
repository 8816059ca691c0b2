/*
 * Builds the widgets of the User page in code and stores pointers to those the page works with.
 * Small helpers create a translated, named widget or layout, and setupUi() calls them box by box,
 * so the order of the calls is the order on screen. Only starting values are set here; connecting
 * signals and loading stored settings is left to UserPreferencesPage, which does both after
 * setupUi(). The widgets belong to the page through Qt's parent relation, not to the form.
 */
#include "ui/settings/userpreferencesform.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpacerItem>
#include <QSpinBox>
#include <QTextDocument>
#include <QVBoxLayout>

namespace {

// Translates in the context "UserPreferencesPage", the one that tr() uses inside the page class,
// so both share one set of translations. QCoreApplication::translate() reads the source as UTF-8,
// which the long dashes in the radio button texts need, and returns it unchanged when no
// translation is found.
QString preferencesText(const char* text)
{
    return QCoreApplication::translate("UserPreferencesPage", text);
}

// Hands the widget back with its own type, so that creating, naming and storing it fit in one
// expression. The name must be Latin-1; it is what findChild() matches.
template<typename Widget> Widget* named(Widget* widget, const char* name)
{
    widget->setObjectName(QLatin1String(name));
    return widget;
}

// Appends the box at the end of mainLayout, so a new box appears where its call stands in
// setupUi(). The ampersand is doubled after translation, which covers translated titles too:
// "Security & Encryption" is passed on as "Security && Encryption".
QGroupBox* group(QWidget* page, QVBoxLayout* mainLayout, const char* name, const char* title)
{
    // Titles are plain text: an ampersand is doubled so it shows instead of marking a shortcut.
    const QString shown = preferencesText(title).replace(QLatin1Char('&'), QStringLiteral("&&"));
    auto* box = named(new QGroupBox(shown, page), name);
    mainLayout->addWidget(box);
    return box;
}

// Passing the box to the constructor installs the layout on it. A widget can have only one layout,
// so call this once per box, and not at all for a box that gets a different kind.
QVBoxLayout* columnOf(QGroupBox* box, const char* name)
{
    auto* layout = new QVBoxLayout(box);
    layout->setObjectName(QLatin1String(name));
    return layout;
}

// The caller still has to add the button to a layout. With a null toolTip no tooltip is set.
QPushButton* button(QWidget* parent, const char* name, const char* text, const char* toolTip = nullptr)
{
    auto* widget = named(new QPushButton(preferencesText(text), parent), name);
    if (toolTip) {
        widget->setToolTip(preferencesText(toolTip));
    }
    return widget;
}

// Wrapping is off unless asked for; long help texts need it, or their full line would set the
// minimum width of the page.
QLabel* label(QWidget* parent, const char* name, const char* text, bool wrap = false)
{
    auto* widget = named(new QLabel(preferencesText(text), parent), name);
    widget->setWordWrap(wrap);
    return widget;
}

} // namespace

// Call this once per page, before any field is used: it installs the page's layout, and a widget
// accepts only one. The pointers stay valid only as long as the page and its children live.
void UserPreferencesForm::setupUi(QWidget* page)
{
    // A name the caller has already given to the page is kept.
    if (page->objectName().isEmpty()) {
        page->setObjectName(QStringLiteral("UserPreferencesPage"));
    }
    page->resize(600, 500);
    mainLayout = new QVBoxLayout(page);
    mainLayout->setObjectName(QStringLiteral("mainLayout"));
    mainLayout->setSpacing(12);
    // No outer margin of its own, so the boxes reach the edges of the page.
    mainLayout->setContentsMargins(0, 0, 0, 0);

    userInfoGroup = group(page, mainLayout, "userInfoGroup", "User Information");
    QVBoxLayout* userInfo = columnOf(userInfoGroup, "userInfoLayout");
    // The "Loading..." texts stand only until the page fills in the real values, here in
    // updateUsernameDisplay().
    usernameLabel = label(userInfoGroup, "usernameLabel", "Username: Loading...");
    usernameLabel->setStyleSheet(QStringLiteral("font-weight: bold;"));
    userInfo->addWidget(usernameLabel);
    displayNameLabel = label(userInfoGroup, "displayNameLabel", "Display Name: Loading...");
    userInfo->addWidget(displayNameLabel);
    changeDisplayNameButton = button(userInfoGroup, "changeDisplayNameButton", "Change Display Name");
    userInfo->addWidget(changeDisplayNameButton);
    connectionInfoButton = button(userInfoGroup, "connectionInfoButton", "View Connection Details");
    userInfo->addWidget(connectionInfoButton);

    workspaceModeGroup = group(page, mainLayout, "workspaceModeGroup", "Workspace Mode");
    QVBoxLayout* workspace = columnOf(workspaceModeGroup, "workspaceModeLayout");
    workspace->addWidget(label(workspaceModeGroup, "workspaceModeHelpLabel",
        "Choose how your open windows are managed between logins:"));
    // The three radio buttons exclude one another because they share workspaceModeGroup as parent;
    // a button with another parent would drop out of that choice.
    autoSaveModeRadio = named(new QRadioButton(
        preferencesText("Simple — automatically save and restore open windows (recommended)"), workspaceModeGroup),
        "autoSaveModeRadio");
    // Matches the "auto" that loadSettings() assumes when no mode is stored. No page slot hears
    // this change, as the signals are connected later.
    autoSaveModeRadio->setChecked(true);
    workspace->addWidget(autoSaveModeRadio);
    freshModeRadio = named(
        new QRadioButton(preferencesText("Simple — always start fresh from the main screen"), workspaceModeGroup),
        "freshModeRadio");
    workspace->addWidget(freshModeRadio);
    advancedModeRadio = named(
        new QRadioButton(preferencesText("Advanced — manage multiple named workspace layouts"), workspaceModeGroup),
        "advancedModeRadio");
    workspace->addWidget(advancedModeRadio);

    shareGroup = group(page, mainLayout, "shareGroup", "Manual Peer Sharing");
    QVBoxLayout* share = columnOf(shareGroup, "shareLayout");
    share->addWidget(label(
        shareGroup, "shareHelpLabel", "Share this code with trusted peers to let them join your network:", true));
    shareCodeTextEdit = named(new QPlainTextEdit(shareGroup), "shareCodeTextEdit");
    shareCodeTextEdit->setReadOnly(true);
    // The user cannot edit this field, so no undo history is kept for codes set by the program.
    shareCodeTextEdit->document()->setUndoRedoEnabled(false);
    shareCodeTextEdit->setMinimumHeight(80);
    shareCodeTextEdit->setMaximumHeight(140);
    // A fixed vertical policy takes the height from the size hint, held between the 80 and 140 set
    // above, while the width follows the page.
    shareCodeTextEdit->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    share->addWidget(shareCodeTextEdit);
    auto* shareButtons = new QHBoxLayout();
    shareButtons->setObjectName(QStringLiteral("shareButtonLayout"));
    refreshShareCodeButton = button(shareGroup, "refreshShareCodeButton", "Refresh Code");
    shareButtons->addWidget(refreshShareCodeButton);
    copyShareCodeButton = button(shareGroup, "copyShareCodeButton", "Copy Code");
    shareButtons->addWidget(copyShareCodeButton);
    // The expanding spacer takes the remaining width and keeps both buttons at the left.
    shareButtons->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    share->addLayout(shareButtons);
    share->addWidget(label(shareGroup, "manualConnectLabel", "Paste a code you've received to connect:", true));
    auto* manualConnect = new QHBoxLayout();
    manualConnect->setObjectName(QStringLiteral("manualConnectLayout"));
    manualShareCodeInput = named(new QLineEdit(shareGroup), "manualShareCodeInput");
    manualShareCodeInput->setPlaceholderText(preferencesText("Paste connection code here"));
    manualConnect->addWidget(manualShareCodeInput);
    connectShareCodeButton = button(shareGroup, "connectShareCodeButton", "Connect");
    connectShareCodeButton->setMinimumWidth(100);
    manualConnect->addWidget(connectShareCodeButton);
    share->addLayout(manualConnect);
    // Starts without a message; the page also hides the label at the end of its construction.
    shareStatusLabel = label(shareGroup, "shareStatusLabel", "", true);
    shareStatusLabel->setStyleSheet(QStringLiteral("color: #2d7d46;"));
    share->addWidget(shareStatusLabel);

    securityGroup = group(page, mainLayout, "securityGroup", "Security & Encryption");
    QVBoxLayout* security = columnOf(securityGroup, "securityLayout");
    // The tooltip says the same as the boxes these buttons open.
    generateKeysButton = button(securityGroup, "generateKeysButton", "Generate Encryption Keys", "Coming in Phase 2");
    exportKeysButton = button(securityGroup, "exportKeysButton", "Export Keys", "Coming in Phase 2");
    importKeysButton = button(securityGroup, "importKeysButton", "Import Keys", "Coming in Phase 2");
    for (QPushButton* keyButton : { generateKeysButton, exportKeysButton, importKeysButton }) {
        keyButton->setEnabled(false);
        security->addWidget(keyButton);
    }

    uiPreferencesGroup = group(page, mainLayout, "uiPreferencesGroup", "UI Preferences");
    // This box sets its label and spin box side by side, so it gets a horizontal layout instead of
    // one from columnOf().
    auto* uiPreferences = new QHBoxLayout(uiPreferencesGroup);
    uiPreferences->setObjectName(QStringLiteral("uiPreferencesLayout"));
    uiPreferences->addWidget(label(uiPreferencesGroup, "refreshLabel", "Peers Window Refresh (seconds):"));
    refreshIntervalSpinBox = named(new QSpinBox(uiPreferencesGroup), "refreshIntervalSpinBox");
    // The range must be set before a value is loaded, since setValue() clamps to the range in
    // force: 2 becomes 5 and 500 becomes 300. With the QSpinBox default maximum of 99, a stored
    // 120 would be cut to 99.
    refreshIntervalSpinBox->setRange(5, 300);
    refreshIntervalSpinBox->setValue(15);
    // The suffix is display only: the box shows "15 sec" while value() returns 15.
    refreshIntervalSpinBox->setSuffix(preferencesText(" sec"));
    refreshIntervalSpinBox->setToolTip(preferencesText("How often the peers window refreshes the peer list (5-300 seconds)"));
    refreshIntervalSpinBox->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    uiPreferences->addWidget(refreshIntervalSpinBox);
    uiPreferences->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));

    developerModeGroup = group(page, mainLayout, "developerModeGroup", "Developer/Tester Mode");
    QVBoxLayout* developer = columnOf(developerModeGroup, "developerModeLayout");
    // Both check boxes start cleared, which matches the false that loadSettings() uses when
    // nothing is stored.
    developerModeCheckBox = named(new QCheckBox(preferencesText("Enable Developer/Tester Mode"), developerModeGroup),
        "developerModeCheckBox");
    developerModeCheckBox->setToolTip(
        preferencesText("Enable pre-release features and debug symbol sharing. Warning: May have unstable code or data loss."));
    developer->addWidget(developerModeCheckBox);
    verboseLoggingCheckBox
        = named(new QCheckBox(preferencesText("Enable Verbose Logging"), developerModeGroup), "verboseLoggingCheckBox");
    verboseLoggingCheckBox->setToolTip(preferencesText("Enable detailed network discovery and update logs for "
                                          "troubleshooting. Can be remotely enabled by admins for support."));
    developer->addWidget(verboseLoggingCheckBox);
    // Help labels like this one have no field in the form; they are reachable through their object
    // names only.
    QLabel* developerHelp = label(developerModeGroup, "developerModeHelpLabel",
        "Developer/Tester Mode enables pre-release features and shares debug symbols for testing. Your "
        "data may be erased due to untested code. Only enable if you're willing to help test new features.",
        true);
    developerHelp->setStyleSheet(QStringLiteral("color: #e67e22; font-size: 10pt;"));
    developer->addWidget(developerHelp);

    updateGroup = group(page, mainLayout, "updateGroup", "Automatic Updates (P2P)");
    QVBoxLayout* update = columnOf(updateGroup, "updateLayout");
    currentVersionLabel = label(updateGroup, "currentVersionLabel", "Current Version: Loading...");
    currentVersionLabel->setStyleSheet(QStringLiteral("font-weight: bold;"));
    update->addWidget(currentVersionLabel);
    updateStatusLabel = label(updateGroup, "updateStatusLabel", "Status: Ready");
    update->addWidget(updateStatusLabel);
    refusedOfferLabel = label(updateGroup, "refusedOfferLabel", "", true);
    refusedOfferLabel->setStyleSheet(QStringLiteral("color: #c0392b;"));
    // An explicit hide() outlasts the showing of the page, and a hidden widget takes no room in
    // the layout. Whoever sets a text must also show the label.
    refusedOfferLabel->hide();
    update->addWidget(refusedOfferLabel);
    autoUpdateCheckBox = named(
        new QCheckBox(preferencesText("Automatically check for, download, and install updates"), updateGroup), "autoUpdateCheckBox");
    autoUpdateCheckBox->setToolTip(
        preferencesText("When enabled, ZirovaNet checks for updates on launch and roughly every minute, then downloads and "
           "installs updates and restarts automatically with no interaction required."));
    update->addWidget(autoUpdateCheckBox);
    auto* updateButtons = new QHBoxLayout();
    updateButtons->setObjectName(QStringLiteral("updateButtonsLayout"));
    checkUpdatesButton = button(updateGroup, "checkUpdatesButton", "Check for Updates",
        "Check if newer versions are available from connected peers");
    updateButtons->addWidget(checkUpdatesButton);
    // Left visible here; the page hides it right after setupUi().
    installUpdateButton = button(
        updateGroup, "installUpdateButton", "Install Update", "Download and install the available update");
    // The QPushButton selector limits the colours to the button, so that its tooltip does not
    // inherit them.
    installUpdateButton->setStyleSheet(
        QStringLiteral("QPushButton { background-color: #1e8449; color: white; font-weight: bold; }"));
    updateButtons->addWidget(installUpdateButton);
    update->addLayout(updateButtons);
    enableSeedingCheckBox = named(
        new QCheckBox(preferencesText("Share my version with peers (Help distribute updates)"), updateGroup), "enableSeedingCheckBox");
    enableSeedingCheckBox->setToolTip(
        preferencesText("Enable this to share your application files with peers who have older versions"));
    update->addWidget(enableSeedingCheckBox);
    shareUpdateFilesButton = button(updateGroup, "shareUpdateFilesButton", "View Shared Files...",
        "View which files are being shared for P2P updates");
    // Starts disabled, and nothing in the form enables it again.
    shareUpdateFilesButton->setEnabled(false);
    update->addWidget(shareUpdateFilesButton);
    QLabel* updateHelp = label(updateGroup, "updateHelpLabel",
        "ZirovaNet uses peer-to-peer distribution to share updates. When update seeding is enabled, your "
        "computer helps distribute the latest version to other users.",
        true);
    updateHelp->setStyleSheet(QStringLiteral("color: #595959; font-size: 10pt;"));
    update->addWidget(updateHelp);

    // Takes up the spare height, so that the boxes stay together at the top. It must remain the
    // last item, or a box added later would sit at the bottom.
    mainLayout->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
}
