<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US" sourcelanguage="en_US">
<context>
    <name>AdminLedgerTab</name>
    <message numerus="yes">
        <source>Blockchain sync requested from block %1 via %n peer(s).</source>
        <translation>
            <numerusform>Blockchain sync requested from block %1 via %n peer.</numerusform>
            <numerusform>Blockchain sync requested from block %1 via %n peers.</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>AdminNetworkTab</name>
    <message numerus="yes">
        <source>Request logs from %n opted-in peer(s).</source>
        <translation>
            <numerusform>Request logs from %n opted-in peer.</numerusform>
            <numerusform>Request logs from %n opted-in peers.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Network announcement sent to %n connected peer(s).</source>
        <translation>
            <numerusform>Network announcement sent to %n connected peer.</numerusform>
            <numerusform>Network announcement sent to %n connected peers.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Announcement sent to %n peer(s) (%1 priority)</source>
        <translation>
            <numerusform>Announcement sent to %n peer (%1 priority)</numerusform>
            <numerusform>Announcement sent to %n peers (%1 priority)</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Requested log uploads from %n peer(s).</source>
        <translation>
            <numerusform>Requested log uploads from %n peer.</numerusform>
            <numerusform>Requested log uploads from %n peers.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Saved %n log file(s) from %1 to %2</source>
        <translation>
            <numerusform>Saved %n log file from %1 to %2</numerusform>
            <numerusform>Saved %n log files from %1 to %2</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>CachedPagesWindow</name>
    <message numerus="yes">
        <source>%n cached page(s)  —  %1 / %2 used</source>
        <translation>
            <numerusform>%n cached page  —  %1 / %2 used</numerusform>
            <numerusform>%n cached pages  —  %1 / %2 used</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>CommunityPagesWindow</name>
    <message numerus="yes">
        <source>Requesting latest edits from %n peer(s)...</source>
        <translation>
            <numerusform>Requesting latest edits from %n peer...</numerusform>
            <numerusform>Requesting latest edits from %n peers...</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>CommunityWindow</name>
    <message numerus="yes">
        <source>Downloading %n new page(s) from peer...</source>
        <translation>
            <numerusform>Downloading %n new page from peer...</numerusform>
            <numerusform>Downloading %n new pages from peer...</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Loaded %n communities</source>
        <translation>
            <numerusform>Loaded %n community</numerusform>
            <numerusform>Loaded %n communities</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Requested page list from %n peer(s)...</source>
        <translation>
            <numerusform>Requested page list from %n peer...</numerusform>
            <numerusform>Requested page list from %n peers...</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>DebugWindow</name>
    <message numerus="yes">
        <source>Debug Console - ZirovaNet (%n message(s))</source>
        <translation>
            <numerusform>Debug Console - ZirovaNet (%n message)</numerusform>
            <numerusform>Debug Console - ZirovaNet (%n messages)</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>DownloadStatusBar</name>
    <message numerus="yes">
        <source>Starting download of %n file(s)...</source>
        <translation>
            <numerusform>Starting download of %n file...</numerusform>
            <numerusform>Starting download of %n files...</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>EditUserDialog</name>
    <message numerus="yes">
        <source>Ready to save %n change(s)</source>
        <translation>
            <numerusform>Ready to save %n change</numerusform>
            <numerusform>Ready to save %n changes</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>PagesWindow</name>
    <message numerus="yes">
        <source>Imported %n page(s), %1 failed.</source>
        <translation>
            <numerusform>Imported %n page, %1 failed.</numerusform>
            <numerusform>Imported %n pages, %1 failed.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Successfully imported %n page(s).</source>
        <translation>
            <numerusform>Successfully imported %n page.</numerusform>
            <numerusform>Successfully imported %n pages.</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>RepresentativeManagerWindow</name>
    <message numerus="yes">
        <source>Representative changes unlock in about %n hour(s).</source>
        <translation>
            <numerusform>Representative changes unlock in about %n hour.</numerusform>
            <numerusform>Representative changes unlock in about %n hours.</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>StreamViewer</name>
    <message numerus="yes">
        <source>%n viewer(s)</source>
        <translation>
            <numerusform>%n viewer</numerusform>
            <numerusform>%n viewers</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>StreamingWindow</name>
    <message numerus="yes">
        <source>%n viewer(s)</source>
        <translation>
            <numerusform>%n viewer</numerusform>
            <numerusform>%n viewers</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>TileMainWindow</name>
    <message numerus="yes">
        <source>%n open vote(s) need your attention</source>
        <translation>
            <numerusform>%n open vote needs your attention</numerusform>
            <numerusform>%n open votes need your attention</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>UpdateDownloadWindow</name>
    <message numerus="yes">
        <source>Downloading %n file(s)...</source>
        <translation>
            <numerusform>Downloading %n file...</numerusform>
            <numerusform>Downloading %n files...</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>UserPreferencesPage</name>
    <message numerus="yes">
        <source>%1 / %2 MB (%n page(s))</source>
        <translation>
            <numerusform>%1 / %2 MB (%n page)</numerusform>
            <numerusform>%1 / %2 MB (%n pages)</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>UserSelectorDialog</name>
    <message numerus="yes">
        <source>%n user(s) selected</source>
        <translation>
            <numerusform>%n user selected</numerusform>
            <numerusform>%n users selected</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>VotingWindow</name>
    <message numerus="yes">
        <source>%n vote(s) waiting</source>
        <translation>
            <numerusform>%n vote waiting</numerusform>
            <numerusform>%n votes waiting</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n encrypted private ballot(s)</source>
        <translation>
            <numerusform>%n encrypted private ballot</numerusform>
            <numerusform>%n encrypted private ballots</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>You represent %n other voter(s). A public statement is required.</source>
        <translation>
            <numerusform>You represent %n other voter. A public statement is required.</numerusform>
            <numerusform>You represent %n other voters. A public statement is required.</numerusform>
        </translation>
    </message>
</context>
</TS>
