/*
 * Gathers the pointers to one main window's widgets and layouts in a plain struct, so that code
 * holding the form can reach a control directly instead of searching for it by object name. Every
 * pointer starts as null and must not be used until it has been filled in. Both functions work on
 * a QMainWindow that the caller passes.
 */
#pragma once

// Only pointers are stored, so these declarations are enough here; code that calls a widget's
// functions has to include its Qt header itself.
class QCheckBox;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QListWidget;
class QMainWindow;
class QPushButton;
class QSpinBox;
class QSplitter;
class QTextEdit;
class QVBoxLayout;
class QWidget;

// The fixed widgets of the peers window, by the object names tests and style sheets use.
struct PeersWindowForm
{
    void setupUi(QMainWindow* window);
    void retranslateUi(QMainWindow* window);

    // The struct deletes none of these, and a member does not turn null when its widget is
    // destroyed.
    QWidget* centralwidget = nullptr;
    QVBoxLayout* mainLayout = nullptr;
    QHBoxLayout* headerLayout = nullptr;
    QLabel* headerLabel = nullptr;
    QWidget* settingsContainer = nullptr;
    QHBoxLayout* settingsContainerLayout = nullptr;
    QSplitter* splitter = nullptr;
    QWidget* leftPanel = nullptr;
    QVBoxLayout* leftLayout = nullptr;
    QVBoxLayout* peerListLayout = nullptr;
    QHBoxLayout* peerButtonLayout = nullptr;
    QPushButton* refreshButton = nullptr;
    QPushButton* followButton = nullptr;
    QPushButton* viewPagesButton = nullptr;
    QWidget* rightPanel = nullptr;
    QVBoxLayout* rightLayout = nullptr;
    QGroupBox* peerDetailsGroup = nullptr;
    QTextEdit* peerDetailsText = nullptr;
    QGroupBox* networkStatusGroup = nullptr;
    QTextEdit* networkStatusText = nullptr;
    QGroupBox* discoverySettingsGroup = nullptr;
    QCheckBox* autoDiscoveryCheckBox = nullptr;
    QCheckBox* relayHostingCheckBox = nullptr;
    QLabel* discoveryIntervalLabel = nullptr;
    QSpinBox* discoveryIntervalSpinBox = nullptr;
    QPushButton* scanForPeersButton = nullptr;
    QPushButton* clearSavedPeersButton = nullptr;
    QGroupBox* peerPagesGroup = nullptr;
    QListWidget* peerPagesListWidget = nullptr;
    QPushButton* viewSelectedPageButton = nullptr;
    QHBoxLayout* bottomLayout = nullptr;
    QPushButton* closeButton = nullptr;
};
