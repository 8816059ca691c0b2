/*
 * Puts a node's content-safety managers together and lets a test set up a user and ask whether a
 * page may be shown. The managers live in one object owned by the driver, and the gate is given
 * the same three managers that the other commands change. The gate is also offered to other
 * command sets under a name. All commands act for the user who is logged in when they run.
 */
#include "safetycommands.h"

#include "network/networkmanager.h"
#include "nodedriver.h"
#include "safety/ageverificationmanager.h"
#include "safety/contentpermissionmanager.h"
#include "safety/enhancedcontentmanager.h"
#include "safety/parentalcontrolmanager.h"

namespace {

// The safety managers of one node, composed as the main window composes them.
class SafetyNode : public QObject
{
public:
    // The order follows the dependencies: the permissions are initialised first, the age manager
    // is handed them, the parental manager both, and the gate is tied to all three last. The
    // network manager must already exist, since its settings store is used here.
    explicit SafetyNode(NodeDriver& driver)
        : QObject(&driver)
        , m_network(driver.network())
    {
        m_permissions.initialize(m_network->secureSettings());
        m_ages.initialize(&m_permissions);
        m_parental.initialize(&m_permissions, &m_ages);
        m_parental.setSettingsStore(m_network->secureSettings());
        m_gate.setSafetyManagers(&m_permissions, &m_ages, &m_parental);
    }

    // Asked of the network manager at each call and not stored, so a later login is followed.
    QString userId() const { return m_network->getUserId(); }
    QString username() const { return m_network->getUsername(); }

    // Members are destroyed in reverse order, so the gate goes before the managers it was given
    // pointers to. Keep it declared last of the four.
    ContentPermissionManager m_permissions;
    AgeVerificationManager m_ages;
    ParentalControlManager m_parental;
    EnhancedContentManager m_gate;

private:
    NetworkManager* m_network;
};

QJsonObject failure(const QString& error)
{
    return QJsonObject { { "ok", false }, { "error", error } };
}

} // namespace

static const bool registered = NodeDriver::addCommandSet(&SafetyCommands::registerOn);

void SafetyCommands::registerOn(NodeDriver& driver)
{
    // Not deleted here: the driver is its parent, and the handlers below keep using the pointer.
    SafetyNode* node = new SafetyNode(driver);
    // The windows that show other users' pages ask this node's gate, as the application's do.
    driver.provide(QStringLiteral("contentSafety"), &node->m_gate);

    // The logged-in user's profile with the defaults of a new account.
    driver.registerCommand("createSafetyProfile", [node](const QJsonObject&) {
        if (!node->m_permissions.createUserProfile(node->userId(), node->username())) {
            return failure(QStringLiteral("no profile could be made for the logged-in user"));
        }
        return QJsonObject { { "userId", node->userId() } };
    });
    driver.registerCommand("stateAge", [node](const QJsonObject& command) {
        // The age is recorded as the user's own statement. A missing "age" is passed on as 0, and
        // an empty request id means that nothing was recorded.
        const QString requestId = node->m_ages.requestAgeVerification(
            node->userId(), command.value("age").toInt(), AgeVerificationManager::SelfReported, QString());
        if (requestId.isEmpty()) {
            return failure(QStringLiteral("the age was not recorded"));
        }
        return QJsonObject { { "requestId", requestId } };
    });
    driver.registerCommand("blockAuthor", [node](const QJsonObject& command) {
        // The logged-in user is the one who blocks; "userId" in the command names the author to be
        // blocked.
        if (!node->m_permissions.blockUser(node->userId(), command.value("userId").toString(), "test")) {
            return failure(QStringLiteral("the block was refused"));
        }
        return QJsonObject();
    });
    // Whether a received page may be shown to the logged-in user.
    driver.registerCommand("gatePage", [node](const QJsonObject& command) {
        const bool shown = node->m_gate.canUserAccessPage(
            node->userId(), command.value("content").toString(), command.value("authorId").toString());
        // A page that is held back is a result and not an error: the reply then has "shown" false
        // with "ok" true.
        return QJsonObject { { "shown", shown } };
    });
}
