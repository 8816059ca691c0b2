/*
 * Shows how this node can be reached and exchanges share codes with peers by hand. The network
 * manager creates and consumes the codes; the page then decodes the same text again, only to
 * describe it and warn when it lists few ways to connect. Results of the share code actions end in
 * one status label, through showShareStatusMessage(). The code box is the only link between
 * refreshing and copying: copying takes whatever the box holds and never generates a code itself.
 */
#include "network/networkmanager.h"
#include "ui/accounts/accountprompts.h"
#include "ui/settings/sharecodesummary.h"
#include "ui/settings/userpreferencesform.h"
#include "ui/settings/userpreferencespage.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QStringList>

namespace {

// Uses the page's tr() because a free function has no translation context of its own. The switch
// has no default, so compilers can warn when a mode is added; a value outside the listed ones
// falls through to "Unknown".
QString connectivityModeText(NetworkManager::ConnectionMode mode)
{
    switch (mode) {
    case NetworkSettings::LocalOnly:
        return UserPreferencesPage::tr("Local Network Only");
    case NetworkSettings::InternetOnly:
        return UserPreferencesPage::tr("Internet Only");
    case NetworkSettings::P2POnly:
        return UserPreferencesPage::tr("P2P Only");
    case NetworkSettings::Hybrid:
        return UserPreferencesPage::tr("Hybrid (Internet + P2P)");
    }
    return UserPreferencesPage::tr("Unknown");
}

} // namespace

void UserPreferencesPage::showConnectionInfo()
{
    if (!m_networkManager) {
        return;
    }
    NetworkManager* network = m_networkManager;
    const QString publicIp = network->getPublicIP();
    // Each line is formatted on its own before it is appended. With one arg() chain over the whole
    // text, a username containing "%1" could swallow a later value.
    QString text = tr("Connection Information:\n\n");
    text += tr("Local Username: %1\n").arg(network->getUsername());
    // The mode the node really runs in, not a fixed text.
    text += tr("Connectivity Mode: %1\n").arg(connectivityModeText(network->connectionMode()));
    text += tr("Connected Peers: %1\n").arg(network->getConnectedPeerCount());
    text += tr("Peer ID: %1\n").arg(network->getUserId());
    text += tr("P2P Node Hash: %1\n").arg(network->getP2PNodeHash());
    text += tr("P2P Discovery Port: %1\n").arg(network->getP2PLocalPort());
    text += tr("Public IP: %1\n").arg(publicIp.isEmpty() ? tr("Unknown") : publicIp);
    m_prompts->information(this, tr("Connection Information"), text);
}

void UserPreferencesPage::showShareStatusMessage(const QString& text, bool success)
{
    QLabel* label = m_form->shareStatusLabel;
    // An empty text hides the label and leaves its old text and colour in place, as the next
    // message sets both again.
    if (text.isEmpty()) {
        label->hide();
        return;
    }
    label->setStyleSheet(QStringLiteral("color: %1;").arg(success ? QStringLiteral("#2d7d46") : QStringLiteral("#c0392b")));
    label->setText(text);
    label->show();
}

void UserPreferencesPage::refreshShareCode()
{
    if (!m_networkManager) {
        return;
    }
    QPlainTextEdit* codeBox = m_form->shareCodeTextEdit;
    QString error;
    const QString code = m_networkManager->generateP2PShareCode(&error);
    // An empty code means failure. The old code is removed along with its tooltip, so
    // copyShareCodeToClipboard() finds an empty box and refuses instead of handing out an outdated
    // code. The manager's own error text is preferred when there is one.
    if (code.isEmpty()) {
        codeBox->clear();
        codeBox->setToolTip(QString());
        showShareStatusMessage(error.isEmpty() ? tr("Couldn't generate a share code right now.") : error, false);
        return;
    }
    codeBox->setPlainText(code);
    const ShareCodeMetrics metrics
        = ShareCodeSummary::computeShareCodeMetrics(ShareCodeSummary::decodeShareCodeDescriptor(code));
    const QString summary = ShareCodeSummary::buildShareCodeSummary(metrics);
    QStringList warnings;
    // The two warnings are independent. One overlay provider with no endpoints and no direct
    // address gives both; a single direct address removes the second. Neither holds the code back:
    // it is already in the box and can be copied.
    if (metrics.overlayProviderCount > 0 && metrics.overlayEndpointCount == 0) {
        warnings.append(tr("Overlay provider is running, but no listener endpoints were advertised. Update your "
                           "overlay configuration so peers can reach you."));
    }
    if (metrics.directAddressCount == 0) {
        warnings.append(tr("No direct LAN or public IP addresses were included in this code."));
    }
    QString toolTip = summary;
    if (!warnings.isEmpty()) {
        if (!toolTip.isEmpty()) {
            toolTip += QLatin1Char('\n');
        }
        toolTip += warnings.join(QLatin1Char('\n'));
    }
    codeBox->setToolTip(toolTip);
    QString status = tr("Share code refreshed.");
    if (!summary.isEmpty()) {
        status += QLatin1Char(' ') + summary;
    }
    if (!warnings.isEmpty()) {
        status += QLatin1Char(' ') + warnings.join(QLatin1Char(' '));
    }
    // The plain hint appears only when there is nothing more specific to say. A summary or a
    // warning takes its place.
    if (summary.isEmpty() && warnings.isEmpty()) {
        status += QLatin1Char(' ') + tr("Send it securely to your peer.");
    }
    showShareStatusMessage(status.trimmed(), true);
}

void UserPreferencesPage::copyShareCodeToClipboard()
{
    // Trimmed first, so a box holding only blanks or line breaks counts as empty and the clipboard
    // keeps its content.
    const QString code = m_form->shareCodeTextEdit->toPlainText().trimmed();
    if (code.isEmpty()) {
        showShareStatusMessage(tr("Generate a share code before copying."), false);
        return;
    }
    QGuiApplication::clipboard()->setText(code, QClipboard::Clipboard);
    showShareStatusMessage(tr("Share code copied to the clipboard."), true);
}

void UserPreferencesPage::connectToShareCode()
{
    if (!m_networkManager) {
        return;
    }
    QLineEdit* input = m_form->manualShareCodeInput;
    // A copy of the text, which is still needed for the summary and must not depend on the input
    // field, cleared at the end.
    const QString code = input->text();
    QString error;
    if (!m_networkManager->connectUsingShareCode(code, &error)) {
        showShareStatusMessage(error.isEmpty() ? tr("Could not connect using that code.") : error, false);
        // The rejected code stays in the field, focused and selected, so the user can correct it
        // or paste over it at once.
        input->setFocus();
        input->selectAll();
        return;
    }
    const ShareCodeMetrics metrics
        = ShareCodeSummary::computeShareCodeMetrics(ShareCodeSummary::decodeShareCodeDescriptor(code));
    const QString summary = ShareCodeSummary::buildShareCodeSummary(metrics);
    // Success means the request was accepted, not that a connection exists. The remarks added
    // below describe the peer's code and do not turn the message into an error.
    QString message = tr("Connection request sent. We'll connect once the peer is reachable.");
    if (!summary.isEmpty()) {
        message += QLatin1Char(' ') + summary;
    }
    if (metrics.overlayProviderCount > 0 && metrics.overlayEndpointCount == 0) {
        message += QLatin1Char(' ') + tr("Overlay provider is running on the peer, but no listener endpoints were advertised.");
    }
    if (metrics.directAddressCount == 0) {
        message += QLatin1Char(' ') + tr("The code did not list any direct LAN or public IP addresses.");
    }
    showShareStatusMessage(message.trimmed(), true);
    // The field is emptied and settingsChanged() emitted only on this path; a refused code
    // announces nothing.
    input->clear();
    input->setToolTip(QString());
    Q_EMIT settingsChanged();
}
