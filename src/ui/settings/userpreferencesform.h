/*
 * Gives the page typed pointers to the widgets it reads and changes, so that it needs no lookup by
 * name. The fields are null until setupUi() has run and are not owned: the widgets are deleted
 * with the page given to it.
 */
#pragma once

// Pointers need only these declarations; code that calls into a widget must include its Qt header.
class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QVBoxLayout;
class QWidget;

// The widget tree of the User page: seven group boxes in one vertical layout, each widget
// under the object name the page and its tests look it up by.
class UserPreferencesForm
{
public:
    // Creates the widgets as descendants of page and fills in the fields below. Meant for one call
    // on a page without a layout.
    void setupUi(QWidget* page);

    // The page's outermost layout, holding the group boxes from top to bottom.
    QVBoxLayout* mainLayout = nullptr;

    QGroupBox* userInfoGroup = nullptr;
    QLabel* usernameLabel = nullptr;
    QLabel* displayNameLabel = nullptr;
    QPushButton* changeDisplayNameButton = nullptr;
    QPushButton* connectionInfoButton = nullptr;

    QGroupBox* workspaceModeGroup = nullptr;
    QRadioButton* autoSaveModeRadio = nullptr;
    QRadioButton* freshModeRadio = nullptr;
    QRadioButton* advancedModeRadio = nullptr;

    QGroupBox* shareGroup = nullptr;
    QPlainTextEdit* shareCodeTextEdit = nullptr;
    QPushButton* refreshShareCodeButton = nullptr;
    QPushButton* copyShareCodeButton = nullptr;
    QLineEdit* manualShareCodeInput = nullptr;
    QPushButton* connectShareCodeButton = nullptr;
    QLabel* shareStatusLabel = nullptr;

    QGroupBox* securityGroup = nullptr;
    QPushButton* generateKeysButton = nullptr;
    QPushButton* exportKeysButton = nullptr;
    QPushButton* importKeysButton = nullptr;

    QGroupBox* uiPreferencesGroup = nullptr;
    QSpinBox* refreshIntervalSpinBox = nullptr;

    QGroupBox* developerModeGroup = nullptr;
    QCheckBox* developerModeCheckBox = nullptr;
    QCheckBox* verboseLoggingCheckBox = nullptr;

    QGroupBox* updateGroup = nullptr;
    QLabel* currentVersionLabel = nullptr;
    QLabel* updateStatusLabel = nullptr;
    QLabel* refusedOfferLabel = nullptr; // hidden while no offer was refused
    QCheckBox* autoUpdateCheckBox = nullptr;
    QPushButton* checkUpdatesButton = nullptr;
    QPushButton* installUpdateButton = nullptr;
    QCheckBox* enableSeedingCheckBox = nullptr;
    QPushButton* shareUpdateFilesButton = nullptr;
};
