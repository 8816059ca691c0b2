#pragma once

class NodeDriver;

// The driver's commands for the windows that look into the network, opened under the offscreen
// platform on the node's real services, reporting what they show:
//   openPeersWindows {}                 the peers window and the debug console, with the node's
//                                       page messages, attachment stores and a follow manager on
//                                       its ledger
//   peersWindow      {}                 {"rows": [{"key", "text"}], "current", "details", "status",
//                                        "pages", "followText", "followEnabled", "viewPagesEnabled",
//                                        "viewPageEnabled", "dialogs": [{"key", "title"}]}
//   debugConsole     {}                 {"peers": [text], "heading", "statistics"}
//   peersSelect      {"peer"}           selects the row of a user id or row key
//   peersSelectPage  {"name"}           makes the page name the current item of the pages list
//   peersClick       {"button"}         clicks a button of the peers window by object name
//   peersTimeout     {"ms"}             how long the window waits for page lists and pages
//   follows          {"userId"}         {"following", "followers"} as the node's ledger says
//   stall            {"ms"}             the node hangs that long after replying
class WindowCommands
{
public:
    static void registerOn(NodeDriver& driver);
};
