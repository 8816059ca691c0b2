#pragma once

class NodeDriver;

// The driver's commands for the page store and the page messages: the node keeps its pages,
// its cache of other users' pages and its attachment store in its own data folder, answers
// peers' page requests the way the main window wires it, and reports every page list and page
// that reaches it as events:
//   {"event": "pageList", "source", "communityId", "names"}
//   {"event": "pageContent", "peerId", "pageName", "pageId", "content", "communityId",
//    "visibility", "rehosted", "ownerId"}
//
//   savePage            {"pageId", "name", "content", "visibility", "allowedUsers"}
//   saveCommunityPage   {"communityId", "pageId", "name", "content"}
//   joinCommunity       {"communityId", "userId"}   the user becomes a member as this node knows it
//   requestPageList     {"peer", "communityId" (optional)}
//   requestPageContent  {"peer", "pageName"} or {"peer", "communityId", "pageId"}
//   requestPageListVia  {"via", "owner"}
//   requestPageContentVia {"via", "owner", "pageId", "pageName"}
//   keepReceivedPages   {}   files every received page of a user in the content cache
//   cachedPages         {}   {"pages": [{"pageId", "ownerId", "title"}]}
class ContentCommands
{
public:
    static void registerOn(NodeDriver& driver);
};
