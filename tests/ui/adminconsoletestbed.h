#pragma once

#include "accounttestmachine.h"
#include "identity/permissionmanager.h"
#include "ledger/blockchainasynccommandhandler.h"
#include "loopbacknode.h"
#include "scriptedadminprompts.h"
#include "ui/admin/zirovanetadminwindow.h"

#include <QString>

#include <memory>

// One node for the console tests, composed as the main window composes it: a ledger with the
// founder and two registered users (carol and dave), the identity and permission managers,
// the command queue and a real network manager on loopback, signed in as the founder.
class AdminConsoleTestBed
{
public:
    static const QString Carol;
    static const QString Dave;
    static QString founder();

    // Whether the node could be made (false leaves the bed unusable).
    bool start(LoopbackNode* network);
    void stop();

    // Opens the console with the node's services; boxes are answered by prompts.
    ZirovaNetAdminWindow& openConsole();

    std::unique_ptr<AccountTestMachine> machine;
    std::unique_ptr<PermissionManager> permissions;
    std::unique_ptr<BlockchainAsyncCommandHandler> queue;
    std::unique_ptr<ZirovaNetAdminWindow> console;
    LoopbackNode* network = nullptr;
    ScriptedAdminPrompts prompts;
};
