#include "core/clock.h"
#include "core/releasekeyconfig.h"
#include "journeynode.h"
#include "networklab.h"
#include "pulseserver.h"
#include "programrun.h"
#include "testclip.h"
#include "zirovatest.h"

#include <QColor>
#include <QCryptographicHash>
#include <QDataStream>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLibraryInfo>
#include <QRandomGenerator>
#include <QRect>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <functional>
#include <memory>

#include <signal.h>
#include <unistd.h>

// A step of the journey: on failure the journey stops here (see markBroken).
#define STEP(passed, message)                                                                                  \
    do {                                                                                                       \
        const bool stepPassed = (passed);                                                                      \
        if (!stepPassed) {                                                                                     \
            markBroken();                                                                                      \
        }                                                                                                      \
        QVERIFY2(stepPassed, qPrintable(message));                                                             \
    } while (false)

// A small group's day on three real nodes, each the shipped executable in a network namespace
// of its own on one bridge, with its own X server, home and XDG folders, driven through its
// windows. Every step is checked on the other nodes and in the nodes' own SQLite files, and a
// picture of every window is kept in build/test-artefacts/journey-<part>. The steps build on
// each other: once one fails, the rest are skipped.
//
// The day is walked in parts ("ZIROVA_JOURNEY_PART"), each by a run of its own with nodes,
// homes, network lab and X servers of its own, so that the parts run side by side. Each part
// founds its group afresh (the founder signs in, two users register) and then walks its steps.
class TestJourney : public QObject
{
    Q_OBJECT

private:
    static constexpr int Window = 60000;     // a window the user waits for
    static constexpr int Network = 120000;   // something that must reach another node
    static constexpr int BlockIntervalMs = 2000;
    static constexpr int Poll = 250;         // how often a waiting step looks again
    static constexpr int FilmMegabytes = 64; // the film whose download B's restart interrupts
    static constexpr char UpdateLog[] = "[UpdateManager]"; // the update manager's log lines

    QTemporaryDir m_root;
    std::unique_ptr<NetworkLab> m_lab;
    std::unique_ptr<JourneyNode> m_a;
    std::unique_ptr<JourneyNode> m_b;
    std::unique_ptr<JourneyNode> m_c;
    std::unique_ptr<JourneyNode> m_d; // a fresh machine, started late
    QString m_founderSettings;
    PulseServer m_pulse; // the broadcaster's microphone: a sine tone
    bool m_withSound = false;
    QString m_program;
    QString m_founderName = QStringLiteral("founder");
    QString m_founderPassphrase = QStringLiteral("a passphrase for the founding key");
    QString m_founderId;
    bool m_broken = false;
    QString m_artefacts;
    QString m_part;
    QString m_bProgram;                    // what B runs: its own installation where it updates
    QString m_cUser = QStringLiteral("cyd"); // who is signed in on C
    qint64 m_clockOffsetSeconds = 0;       // how far the group's clocks have been moved on
    bool m_pagesWritten = false;
    QHash<QString, QRect> m_mainWindowPlaces; // where each node's main window was at its last shut-down

    // The steps of each part, by test function; a part's run skips the others.
    static const QMap<QString, QStringList>& parts()
    {
        static const QStringList founding { "founderSignsInOnA", "usersRegisterOnBAndC" };
        static const QMap<QString, QStringList> steps {
            { "media",
                founding
                    + QStringList { "pageWrittenOnAIsReadOnB", "videoOnAPagePlaysOnB", "founderStreamsToB",
                        "bQuitsWhileAFilmDownloads", "everyNodeRestartsSignedIn", "videoWithoutMediaPluginsOnB",
                        "filmDownloadGoesOnAfterTheRestart", "ledgersAgreeAtTheEnd" } },
            { "governance",
                founding
                    + QStringList { "bFollowsA", "crewFormsACommunity", "rulesPutToTheVote", "everyNodeRestartsSignedIn",
                        "voteClosesEverywhere", "killedNodesComeBack", "bUpdatesFromA", "ledgersAgreeAtTheEnd" } },
            { "accounts",
                founding
                    + QStringList { "founderSignsOutAndIn", "administratorsUserActivatesOnAFreshNode",
                        "beaForgetsHerPassword", "beaRenamesHerself", "beaResetsAgainOnC", "beaOnTwoNodesAtOnce",
                        "cydsResetLapsesBeforeABlockTakesIt", "noLedgerHoldsAPrivateKey", "ledgersAgreeAtTheEnd" } },
        };
        return steps;
    }

    bool inPart(const QString& step) const { return parts().value(m_part).contains(step); }

    // The three nodes of the group; every ledger check compares these.
    QList<JourneyNode*> nodes() const { return { m_a.get(), m_b.get(), m_c.get() }; }
    QList<JourneyNode*> allNodes() const
    {
        QList<JourneyNode*> all = nodes();
        if (m_d) {
            all << m_d.get();
        }
        return all;
    }

    // A node in a namespace of its own, set up as the README founds a network.
    bool addNode(std::unique_ptr<JourneyNode>* node, const char* name, QString* error)
    {
        *node = std::make_unique<JourneyNode>(QString::fromLatin1(name), m_root.filePath(QString::fromLatin1(name)),
            m_program, QStringLiteral(ZIROVA_AUTOMATION_PLUGINS));
        QString host;
        QString address;
        if (!m_lab->addHost(&host, &address)) {
            *error = m_lab->error();
            return false;
        }
        (*node)->placeIn(host);
        QDir().mkpath(QFileInfo(configFile(**node)).absolutePath());
        const QSettings founderSettings(m_founderSettings, QSettings::IniFormat);
        QSettings settings(configFile(**node), QSettings::IniFormat);
        for (const QString& key : founderSettings.allKeys()) {
            settings.setValue(key, founderSettings.value(key));
        }
        // A small group that wants its changes in blocks within seconds, not minutes.
        settings.setValue(QStringLiteral("ledger/blockIntervalMs"), BlockIntervalMs);
        // Releases are signed with the test's release key, which every node trusts.
        settings.setValue(QLatin1String(ReleaseKeyConfig::PublicKeyPemKey),
            ZirovaTest::fixtureText(QStringLiteral("keys/frank_public.pem")).trimmed());
        if (m_clockOffsetSeconds != 0) {
            // A machine joining late keeps the group's time.
            (*node)->setEnvironmentValue(QString::fromLatin1(Clock::OffsetVariable), QString::number(m_clockOffsetSeconds));
        }
        return true;
    }

    // The main window's place as the node saved it at its last shut-down (the client rectangle
    // of QWidget::saveGeometry's bytes), or an empty rectangle.
    static QRect savedMainWindowPlace(const JourneyNode& node)
    {
        const QByteArray saved = QSettings(configFile(node), QSettings::IniFormat)
                                     .value(QStringLiteral("mainWindow/geometry"))
                                     .toByteArray();
        QDataStream stream(saved);
        stream.setVersion(QDataStream::Qt_4_0);
        quint32 magic = 0;
        quint16 major = 0;
        quint16 minor = 0;
        QRect frame;
        QRect normal;
        qint32 screen = 0;
        quint8 maximized = 0;
        quint8 fullScreen = 0;
        qint32 screenWidth = 0;
        QRect client;
        stream >> magic >> major >> minor >> frame >> normal >> screen >> maximized >> fullScreen
            >> screenWidth >> client;
        return stream.status() == QDataStream::Ok && major >= 3 ? client : QRect();
    }

    static QString configFile(const JourneyNode& node)
    {
        return node.root() + QStringLiteral("/config/ZirovaNet/ZirovaNet.conf");
    }

    static QString ledgerFolder(const JourneyNode& node)
    {
        return node.root() + QStringLiteral("/data/ZirovaNet/ZirovaNet/data");
    }

    // A step that fails leaves the rest nothing to build on: pictures of every window show
    // where it stopped.
    void markBroken()
    {
        m_broken = true;
        for (JourneyNode* node : allNodes()) {
            if (node && node->isRunning()) {
                node->screenshots(m_artefacts, QStringLiteral("failed"));
            }
            if (node) {
                node->saveOutput(QStringLiteral("%1/%2.log").arg(m_artefacts, node->name()));
            }
        }
    }

    // The node's answer to one read, or an empty object.
    static QJsonObject read(JourneyNode& node, const QString& window, const QString& object)
    {
        const QJsonObject answer = node.call({ { "cmd", "read" }, { "window", window }, { "object", object } });
        return answer.value(QStringLiteral("ok")).toBool() ? answer : QJsonObject();
    }

    static QStringList items(JourneyNode& node, QJsonObject target)
    {
        target.insert(QStringLiteral("cmd"), QStringLiteral("read"));
        QStringList list;
        const QJsonObject answer = node.call(target);
        for (const QJsonValue& item : answer.value(QStringLiteral("items")).toArray()) {
            list << item.toString();
        }
        return list;
    }

    // After each sign-in the node says whether it puts the age question. An account is asked
    // at most once on a node: the user skips it there, and later sign-ins are not asked again.
    // Each call takes the answer to the next sign-in of the node's current run.
    static bool skipAgeVerification(JourneyNode& node, QString* error)
    {
        static const QByteArray decision = "[TileMainWindow] Age question ";
        static const QByteArray notOffered = "[TileMainWindow] Age question not offered";
        static const QByteArray shown = "Main window shown for user: ";
        static QHash<QString, qsizetype> handled; // per node run: where its last answer ends
        static QSet<QString> asked;               // node root and username
        const QString run = node.root() + QLatin1Char('#') + QString::number(node.starts());
        QByteArray output;
        qsizetype at = -1;
        const auto nextDecision = [&] {
            output = node.output();
            at = output.indexOf(decision, handled.value(run));
            return at >= 0;
        };
        if (!QTest::qWaitFor(nextDecision, Window)) {
            *error = node.name() + QStringLiteral(": no word on the age question after signing in");
            return false;
        }
        handled.insert(run, at + decision.size());
        if (output.sliced(at).startsWith(notOffered)) {
            return true;
        }
        const qsizetype userAt = output.lastIndexOf(shown, at) + shown.size();
        const QString username = QString::fromUtf8(output.mid(userAt, output.indexOf('\n', userAt) - userAt)).trimmed();
        if (asked.contains(node.root() + QLatin1Char('|') + username)) {
            *error = node.name() + QStringLiteral(": the age question came again for ") + username;
            return false;
        }
        asked.insert(node.root() + QLatin1Char('|') + username);
        if (!node.waitForWindow(QStringLiteral("Age Verification"), Window)) {
            *error = node.name() + QStringLiteral(": the age verification dialog never came");
            return false;
        }
        return node.act({ { "cmd", "key" }, { "window", "Age Verification" }, { "keys", "Escape" } }, error)
            && node.waitForNoWindow(QStringLiteral("Age Verification"), Window);
    }

    // The login dialog, reached from the first-start dialog or shown by itself.
    static bool signIn(JourneyNode& node, const QString& username, const QString& password, bool remember, QString* error)
    {
        const QString dialog = QStringLiteral("UserLoginDialog");
        if (!node.waitForWindow(dialog, 5000)) {
            // A fresh node asks for a new account first; the user has one already.
            if (!node.waitForWindow(QStringLiteral("UserRegistrationDialog"), Window)
                || !node.act({ { "cmd", "click" }, { "window", "UserRegistrationDialog" }, { "object", "signInButton" } },
                    error)) {
                return error->isEmpty() ? (*error = node.name() + QStringLiteral(": no way to sign in"), false) : false;
            }
            if (!node.waitForWindow(dialog, Window)) {
                *error = node.name() + QStringLiteral(": the sign-in dialog never came");
                return false;
            }
        }
        if (!node.act({ { "cmd", "type" }, { "window", dialog }, { "object", "usernameEdit" }, { "text", username },
                          { "clear", true } }, error)
            || !node.act({ { "cmd", "type" }, { "window", dialog }, { "object", "passwordEdit" }, { "text", password },
                             { "clear", true } }, error)) {
            return false;
        }
        if (read(node, dialog, QStringLiteral("rememberMeCheck")).value(QStringLiteral("checked")).toBool() != remember
            && !node.act({ { "cmd", "click" }, { "window", dialog }, { "object", "rememberMeCheck" } }, error)) {
            return false;
        }
        return node.act({ { "cmd", "key" }, { "window", dialog }, { "object", "passwordEdit" }, { "keys", "Return" } }, error);
    }

    // The main window is up for the user, with nothing in front of it.
    static bool reachDashboard(JourneyNode& node, const QString& username, QString* error)
    {
        if (!node.waitForOutput(QStringLiteral("Main window shown for user: %1").arg(username), 240000)) {
            *error = QStringLiteral("%1: the main window never came for %2; %3")
                         .arg(node.name(), username,
                             node.isRunning() ? QStringLiteral("its last log line: ") + node.lastLineWith("] [")
                                              : QStringLiteral("the program ended"));
            return false;
        }
        return skipAgeVerification(node, error);
    }

    // Looks again until the condition holds; false once the time is up.
    static bool waitUntil(const std::function<bool()>& condition, int milliseconds)
    {
        const QDeadlineTimer deadline(milliseconds);
        while (!condition()) {
            if (deadline.hasExpired()) {
                return false;
            }
            QTest::qWait(Poll);
        }
        return true;
    }

    // The rows of one of the node's ledger queries.
    static QStringList ledger(const JourneyNode& node, const QString& sql)
    {
        return node.query(QStringLiteral("blockchain.db"), sql);
    }

    static QString pageFile(const JourneyNode& node, const QString& name)
    {
        return ZirovaTest::findPageFile(node.root(), name);
    }

    // The query for a follower's transactions about another user that a block carries: no row
    // while none has reached the node's ledger in a block.
    static QString followInABlock(const QString& follower, const QString& followed)
    {
        return QStringLiteral("SELECT id || ':' || block_hash FROM transactions WHERE user_id = '%1' AND target_user_id = "
                              "'%2' AND block_hash IS NOT NULL AND block_hash != ''")
            .arg(follower, followed);
    }

    static QString userIdOf(const JourneyNode& node, const QString& username)
    {
        return ledger(node, QStringLiteral("SELECT user_id FROM identities WHERE username = '%1'").arg(username)).value(0);
    }

    // Waits until the query gives the same rows on every running node, and at least one row.
    bool sameOnAllNodes(const QString& sql, int milliseconds, QString* error)
    {
        const QDeadlineTimer deadline(milliseconds);
        QStringList rows[3];
        while (!deadline.hasExpired()) {
            for (int i = 0; i < 3; ++i) {
                rows[i] = ledger(*nodes().at(i), sql);
            }
            if (!rows[0].isEmpty() && rows[0] == rows[1] && rows[1] == rows[2]) {
                return true;
            }
            QTest::qWait(Poll);
        }
        *error = QStringLiteral("The nodes disagree on %1:\nA %2\nB %3\nC %4")
                     .arg(sql, rows[0].join(QLatin1Char(',')), rows[1].join(QLatin1Char(',')),
                         rows[2].join(QLatin1Char(',')));
        return false;
    }


    // Polls the list until an item holds the text.
    static bool waitForItem(JourneyNode& node, const QJsonObject& target, const QString& text, int milliseconds, QString* error)
    {
        return waitForItems(node, target, text, 1, milliseconds, error);
    }

    // Waits until at least `count` items of the list hold the text.
    static bool waitForItems(JourneyNode& node, const QJsonObject& target, const QString& text, int count,
        int milliseconds, QString* error)
    {
        const QDeadlineTimer deadline(milliseconds);
        QStringList seen;
        while (!deadline.hasExpired()) {
            seen = items(node, target);
            const auto holding = std::count_if(seen.cbegin(), seen.cend(),
                [&text](const QString& item) { return item.contains(text, Qt::CaseInsensitive); });
            if (holding >= count) {
                return true;
            }
            QTest::qWait(Poll);
        }
        *error = QStringLiteral("%1: %2 never listed \"%3\" %4 times; it lists: %5")
                     .arg(node.name(),
                         QString::fromUtf8(QJsonDocument(target).toJson(QJsonDocument::Compact)), text)
                     .arg(count)
                     .arg(seen.join(QStringLiteral(" / ")));
        return false;
    }

    // Selects the first item that holds one of the texts (a person shown by name or by id).
    static bool selectAny(JourneyNode& node, QJsonObject target, const QStringList& texts, QString* error)
    {
        target.insert(QStringLiteral("cmd"), QStringLiteral("select"));
        for (const QString& text : texts) {
            target.insert(QStringLiteral("item"), text);
            if (node.call(target).value(QStringLiteral("ok")).toBool()) {
                return true;
            }
        }
        *error = QStringLiteral("%1: %2 holds none of %3")
                     .arg(node.name(), QString::fromUtf8(QJsonDocument(target).toJson(QJsonDocument::Compact)),
                         texts.join(QStringLiteral(", ")));
        return false;
    }

    // Ticks or clears a check box, whatever it showed before.
    static bool setChecked(JourneyNode& node, const QString& window, const QString& object, bool checked, QString* error)
    {
        return read(node, window, object).value(QStringLiteral("checked")).toBool() == checked
            || node.act({ { "cmd", "click" }, { "window", window }, { "object", object } }, error);
    }

    // Polls a widget until its text holds the wanted text.
    static bool waitForText(JourneyNode& node, const QJsonObject& target, const QString& text, int milliseconds,
        QString* error)
    {
        return waitForRead(node, target, QStringLiteral("text"), text, milliseconds, error);
    }

    // Until the member of what reading the target answers (its "text", its "html") contains text.
    static bool waitForRead(JourneyNode& node, const QJsonObject& target, const QString& member, const QString& text,
        int milliseconds, QString* error)
    {
        QJsonObject request = target;
        request.insert(QStringLiteral("cmd"), QStringLiteral("read"));
        const QDeadlineTimer deadline(milliseconds);
        QString seen;
        while (!deadline.hasExpired()) {
            seen = node.call(request).value(member).toString();
            if (seen.contains(text)) {
                return true;
            }
            QTest::qWait(Poll);
        }
        *error = QStringLiteral("%1: %2 never showed \"%3\"; it shows \"%4\"")
                     .arg(node.name(), QString::fromUtf8(QJsonDocument(target).toJson(QJsonDocument::Compact)), text,
                         seen.right(300));
        return false;
    }

    // The community page file below the node's root that holds the text, or empty.
    static QString communityPageHolding(const JourneyNode& node, const QByteArray& text)
    {
        QDirIterator files(node.root(), { QStringLiteral("community_page_*.json") }, QDir::Files,
            QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QString path = files.next();
            if (ZirovaTest::readFileBytes(path).contains(text)) {
                return path;
            }
        }
        return QString();
    }

    static bool waitForEnabled(JourneyNode& node, QJsonObject target, int milliseconds, QString* error)
    {
        target.insert(QStringLiteral("cmd"), QStringLiteral("read"));
        const QDeadlineTimer deadline(milliseconds);
        while (!deadline.hasExpired()) {
            if (node.call(target).value(QStringLiteral("enabled")).toBool()) {
                return true;
            }
            QTest::qWait(Poll);
        }
        *error = QStringLiteral("%1: %2 stays disabled")
                     .arg(node.name(), QString::fromUtf8(QJsonDocument(target).toJson(QJsonDocument::Compact)));
        return false;
    }

    static bool openTile(JourneyNode& node, const QString& tile, const QString& window, QString* error)
    {
        if (!node.act({ { "cmd", "click" }, { "window", "TileMainWindow" }, { "label", tile } }, error)) {
            return false;
        }
        if (!node.waitForWindow(window, Window)) {
            *error = QStringLiteral("%1: the tile %2 opened no window %3").arg(node.name(), tile, window);
            return false;
        }
        return true;
    }


    // The viewer opens the peers window, chooses the owner and sees the page in the owner's list.
    static bool peerListsPage(JourneyNode& viewer, const QString& owner, const QString& page, QString* error)
    {
        if (!viewer.waitForWindow(QStringLiteral("PeersWindow"), 1000)
            && !openTile(viewer, QStringLiteral("Peers"), QStringLiteral("PeersWindow"), error)) {
            return false;
        }
        const QJsonObject peers { { "window", "PeersWindow" }, { "class", "PeerListWidget" } };
        QJsonObject select = peers;
        select.insert(QStringLiteral("cmd"), QStringLiteral("select"));
        select.insert(QStringLiteral("item"), owner);
        if (!waitForItem(viewer, peers, owner, Network, error) || !viewer.act(select, error)) {
            return false;
        }
        // Choosing the peer asks for its pages, but choosing the peer already chosen asks for
        // nothing, and a list asked for before the owner's page was on its disk lacks it: while
        // the page is not listed, "Load Peer Pages" asks again every few seconds, as a user would.
        const QJsonObject peerPages { { "window", "PeersWindow" }, { "object", "peerPagesListWidget" } };
        QElapsedTimer waited;
        waited.start();
        while (!waitForItem(viewer, peerPages, page, 3000, error)) {
            if (waited.elapsed() > Network
                || !waitForEnabled(
                    viewer, { { "window", "PeersWindow" }, { "object", "viewPagesButton" } }, Network, error)
                || !viewer.act(
                    { { "cmd", "click" }, { "window", "PeersWindow" }, { "object", "viewPagesButton" } },
                    error)) {
                return false;
            }
        }
        return true;
    }

    // The viewer opens the owner's page from the peers window: its window comes up.
    static bool openPeerPage(JourneyNode& viewer, const QString& owner, const QString& page, QString* error)
    {
        if (!peerListsPage(viewer, owner, page, error)
            || !viewer.act({ { "cmd", "select" }, { "window", "PeersWindow" }, { "object", "peerPagesListWidget" },
                               { "item", page } },
                error)
            || !viewer.act({ { "cmd", "click" }, { "window", "PeersWindow" }, { "object", "viewSelectedPageButton" } },
                error)) {
            return false;
        }
        if (!viewer.waitForWindow(QStringLiteral("Page: ") + page, Network)) {
            *error = viewer.name() + QStringLiteral(": the page ") + page + QStringLiteral(" never opened");
            return false;
        }
        return true;
    }

    // A new, empty page in the open pages window, chosen in its list.
    static bool newPage(JourneyNode& node, const QString& name, QString* error)
    {
        if (!node.act({ { "cmd", "click" }, { "window", "PagesWindow" }, { "object", "newPageButton" } }, error)) {
            return false;
        }
        if (!node.waitForWindow(QStringLiteral("New Page"), Window)) {
            *error = node.name() + QStringLiteral(": no New Page dialog");
            return false;
        }
        return node.act({ { "cmd", "type" }, { "window", "New Page" }, { "class", "QLineEdit" }, { "text", name } }, error)
            && node.act({ { "cmd", "key" }, { "window", "New Page" }, { "class", "QLineEdit" }, { "keys", "Return" } }, error)
            && waitForItem(node, { { "window", "PagesWindow" }, { "object", "pageList" } }, name, Window, error);
    }

    // The note of a page's unfinished downloads below the node's root, or empty.
    static QString unfinishedDownloadNote(const JourneyNode& node)
    {
        QDirIterator notes(node.root(), { QStringLiteral("..unfinished.json") }, QDir::Files | QDir::Hidden,
            QDirIterator::Subdirectories);
        return notes.hasNext() ? notes.next() : QString();
    }

    // A new page in the open pages window with the text and the video, saved: its file holds
    // the video's reference.
    static bool pageWithVideo(JourneyNode& node, const QString& name, const QString& text, const QString& video,
        QString* error)
    {
        const auto failed = [&](const QString& why) {
            *error = node.name() + QStringLiteral(": ") + why;
            return false;
        };
        if (!newPage(node, name, error)
            || !node.act({ { "cmd", "type" }, { "window", "PagesWindow" }, { "class", "QTextEdit" }, { "text", text } }, error)
            || !node.act({ { "cmd", "trigger" }, { "window", "PagesWindow" }, { "action", "Insert Video" } }, error)) {
            return false;
        }
        if (!node.waitForWindow(QStringLiteral("QFileDialog"), Window)) {
            return failed(QStringLiteral("no file dialog for the video"));
        }
        if (!node.act({ { "cmd", "type" }, { "window", "QFileDialog" }, { "object", "fileNameEdit" }, { "text", video } },
                error)
            || !node.act({ { "cmd", "key" }, { "window", "QFileDialog" }, { "object", "fileNameEdit" }, { "keys", "Return" } },
                error)) {
            return false;
        }
        if (!node.waitForNoWindow(QStringLiteral("QFileDialog"), Network)) {
            return failed(QStringLiteral("the file dialog stays"));
        }
        if (!node.act({ { "cmd", "click" }, { "window", "PagesWindow" }, { "object", "savePageButton" } }, error)) {
            return false;
        }
        const QDeadlineTimer deadline(20000);
        while (!deadline.hasExpired()) {
            if (ZirovaTest::readFileBytes(pageFile(node, name)).contains("zirova-video://")) {
                return true;
            }
            QTest::qWait(300);
        }
        return failed(QStringLiteral("the saved page %1 holds no video").arg(name));
    }

    // Waits for a sign-in asked for once the node had written `since` bytes: true once the
    // user's main window is up, false as soon as the sign-in dialog says why not (or the time is
    // up).
    static bool signedInOrRefused(JourneyNode& node, const QString& username, qsizetype since, int milliseconds)
    {
        const QByteArray shown = QStringLiteral("Main window shown for user: %1").arg(username).toUtf8();
        const QDeadlineTimer deadline(milliseconds);
        while (!deadline.hasExpired()) {
            if (node.output().indexOf(shown, since) >= 0) {
                return true;
            }
            if (!textIn(node, QStringLiteral("UserLoginDialog"), QStringLiteral("errorLabel")).isEmpty()) {
                return node.output().indexOf(shown, since) >= 0;
            }
            QTest::qWait(Poll);
        }
        return false;
    }

    // The node's user chooses a person in the peers window (opened when it is not), by a text of
    // the row (a name, or the user id its tool tip holds), once the person is listed.
    static bool choosePeer(JourneyNode& node, const QString& person, QString* error)
    {
        if (!isShown(node, QStringLiteral("PeersWindow"))
            && !openTile(node, QStringLiteral("Peers"), QStringLiteral("PeersWindow"), error)) {
            return false;
        }
        const QDeadlineTimer listed(Network);
        while (!listed.hasExpired()) {
            if (node.call({ { "cmd", "select" }, { "window", "PeersWindow" }, { "class", "PeerListWidget" }, { "item", person } })
                    .value(QStringLiteral("ok"))
                    .toBool()) {
                return true;
            }
            QTest::qWait(Poll);
        }
        *error = QStringLiteral("%1: the peers list never shows %2").arg(node.name(), person);
        return false;
    }

    // Clicks the button (a refresh, a sync) again and again until what it should bring is there:
    // `arrived` looks for it, waiting a little itself.
    static bool clickUntil(JourneyNode& node, QJsonObject button, const std::function<bool()>& arrived)
    {
        button.insert(QStringLiteral("cmd"), QStringLiteral("click"));
        const QDeadlineTimer deadline(Network);
        while (!deadline.hasExpired()) {
            node.call(button);
            if (arrived()) {
                return true;
            }
        }
        return false;
    }

    // The title of the first of the windows to come up, or nothing when none has in time.
    static QString firstShown(JourneyNode& node, const QStringList& windows, int milliseconds)
    {
        const QDeadlineTimer deadline(milliseconds);
        while (!deadline.hasExpired()) {
            for (const QString& window : windows) {
                if (isShown(node, window)) {
                    return window;
                }
            }
            QTest::qWait(Poll);
        }
        return QString();
    }

    static bool isShown(JourneyNode& node, const QString& window)
    {
        return node.call({ { "cmd", "read" }, { "window", window } }).value(QStringLiteral("ok")).toBool();
    }

    // The founder opens the administration console on A, giving the founding key's passphrase
    // when it is asked for (unless the key is open already).
    bool openAdminConsole(QString* error)
    {
        JourneyNode& a = *m_a;
        const QString console = QStringLiteral("ZirovaNet Admin Console");
        const QString access = QStringLiteral("Administrative Access");
        if (isShown(a, console)) {
            return true;
        }
        if (!a.act({ { "cmd", "click" }, { "window", "TileMainWindow" }, { "object", "zirovanetAdminButton" } }, error)) {
            return false;
        }
        const QDeadlineTimer deadline(Window);
        while (!deadline.hasExpired()) {
            if (isShown(a, console)) {
                return true;
            }
            if (isShown(a, access)
                && (!a.act({ { "cmd", "type" }, { "window", access }, { "class", "QLineEdit" }, { "text", m_founderPassphrase },
                                { "clear", true } },
                        error)
                    || !a.act({ { "cmd", "key" }, { "window", access }, { "class", "QLineEdit" }, { "keys", "Return" } }, error)
                    || !a.waitForNoWindow(access, Window))) {
                return error->isEmpty() ? (*error = QStringLiteral("A: the passphrase dialog stays"), false) : false;
            }
            QTest::qWait(Poll);
        }
        *error = QStringLiteral("A: no administration console");
        return false;
    }

    // Copies an installation's program and starter ledger into another folder.
    static bool copyInstallation(const QString& from, const QString& to)
    {
        const QString program = to + QStringLiteral("/ZirovaNet");
        return QDir().mkpath(to) && QFile::copy(from + QStringLiteral("/ZirovaNet"), program)
            && QFile::setPermissions(program, QFile::permissions(from + QStringLiteral("/ZirovaNet")))
            && QFile::copy(from + QStringLiteral("/starter_blockchain.db"), to + QStringLiteral("/starter_blockchain.db"));
    }

    static QByteArray sha256Of(const QString& path)
    {
        QFile file(path);
        QCryptographicHash hash(QCryptographicHash::Sha256);
        return file.open(QIODevice::ReadOnly) && hash.addData(&file) ? hash.result().toHex() : QByteArray();
    }

    // The node's user signs out, confirming when asked; the sign-in dialog comes up.
    static bool signOut(JourneyNode& node, QString* error)
    {
        if (!node.act({ { "cmd", "click" }, { "window", "TileMainWindow" }, { "object", "logoutButton" } }, error)) {
            return false;
        }
        if (node.waitForWindow(QStringLiteral("QMessageBox"), 5000)
            && !node.act({ { "cmd", "key" }, { "window", "QMessageBox" }, { "keys", "Return" } }, error)) {
            return false;
        }
        if (!node.waitForWindow(QStringLiteral("UserLoginDialog"), Window)) {
            *error = node.name() + QStringLiteral(": no sign-in dialog after Logout");
            return false;
        }
        return true;
    }

    // The user types the token and a new password (twice) into the reset's dialogs.
    static bool enterTokenAndPassword(JourneyNode& node, const QString& token, const QString& password, QString* error)
    {
        for (const auto& [title, text] : { std::pair { "Enter Reset Token", token }, std::pair { "New Password", password },
                 std::pair { "Confirm Password", password } }) {
            const QString window = QString::fromLatin1(title);
            if (!node.waitForWindow(window, Window)) {
                *error = node.name() + QStringLiteral(": no dialog \"%1\"").arg(window);
                return false;
            }
            if (!node.act({ { "cmd", "type" }, { "window", window }, { "class", "QLineEdit" }, { "text", text } }, error)
                || !node.act({ { "cmd", "key" }, { "window", window }, { "class", "QLineEdit" }, { "keys", "Return" } }, error)) {
                return false;
            }
            if (!node.waitForNoWindow(window, Window)) {
                *error = node.name() + QStringLiteral(": the dialog \"%1\" stays").arg(window);
                return false;
            }
        }
        return true;
    }

    // The reset (or, with `success` "Account Activated", the activation) ends in success, with
    // nothing else asked (no warning of a lost key: the approval gives the account a new one);
    // the box is closed.
    bool resetSucceeds(JourneyNode& node, const QString& shot, QString* error,
        const QString& success = QStringLiteral("Password Reset Successful"))
    {
        const QString answered
            = firstShown(node, { success, "Password Reset Failed", "Signing Key Will Be Lost" }, Network);
        node.screenshots(m_artefacts, shot);
        if (answered != success) {
            *error = node.name() + QStringLiteral(": the reset ended with \"%1\": %2")
                                       .arg(answered, textIn(node, answered, QStringLiteral("qt_msgbox_label")));
            return false;
        }
        return node.act({ { "cmd", "key" }, { "window", answered }, { "keys", "Return" } }, error);
    }

    // The signed-in user changes the display name in Settings, which signs the change.
    static bool changeDisplayName(JourneyNode& node, const QString& name, QString* error)
    {
        const QString box = QStringLiteral("Change Display Name");
        if (!openTile(node, QStringLiteral("Settings"), QStringLiteral("UserSettingsWindow"), error)
            || !waitForEnabled(node, { { "window", "UserSettingsWindow" }, { "object", "changeDisplayNameButton" } }, Window, error)
            || !node.act({ { "cmd", "click" }, { "window", "UserSettingsWindow" }, { "object", "changeDisplayNameButton" } }, error)) {
            return false;
        }
        if (!node.waitForWindow(box, Window)) {
            *error = node.name() + QStringLiteral(": no dialog for the new name");
            return false;
        }
        if (!node.act({ { "cmd", "type" }, { "window", box }, { "class", "QLineEdit" }, { "text", name }, { "clear", true } }, error)
            || !node.act({ { "cmd", "key" }, { "window", box }, { "class", "QLineEdit" }, { "keys", "Return" } }, error)) {
            return false;
        }
        if (!node.waitForWindow(QStringLiteral("Display Name Changed"), Window)) {
            *error = node.name() + QStringLiteral(": the name change is not confirmed: ") + QString::fromUtf8(node.output().right(2000));
            return false;
        }
        QString ignored;
        node.act({ { "cmd", "key" }, { "window", "Display Name Changed" }, { "keys", "Return" } }, &ignored);
        return true;
    }

    // The overlay daemons running for the node: processes started on a configuration file in
    // its folder. The control tool (yggdrasilctl) names the folder too, in the daemon's socket
    // path, and on a loaded machine a status poll may be running at any moment: it is no daemon.
    static int overlayDaemonsOf(const JourneyNode& node)
    {
        const ProgramRun counted = ProgramRun::run(QStringLiteral("pgrep"),
            { "-c", "-f", QStringLiteral("yggdrasil -useconffile ") + node.root() + QLatin1Char('/') },
            QProcessEnvironment::systemEnvironment(), {}, 10000);
        return counted.standardOutput.trimmed().toInt();
    }

    // The text the node shows in a widget.
    static QString textIn(JourneyNode& node, const QString& window, const QString& object)
    {
        return read(node, window, object).value(QStringLiteral("text")).toString();
    }

    // A copy of the program that finds every Qt plugin but the media back ends: a qt.conf beside
    // it names a plugin folder that links to all of Qt's plugin folders except "multimedia".
    QString programWithoutMediaPlugins(QString* error)
    {
        const QString bin = m_root.filePath(QStringLiteral("bin-without-media"));
        const QString plugins = m_root.filePath(QStringLiteral("plugins-without-media"));
        const QString program = bin + QStringLiteral("/ZirovaNet");
        if (QFileInfo::exists(program)) {
            return program;
        }
        QDir().mkpath(bin);
        QDir().mkpath(plugins);
        const QDir qtPlugins(QLibraryInfo::path(QLibraryInfo::PluginsPath));
        for (const QString& folder : qtPlugins.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            if (folder != QLatin1String("multimedia")
                && !QFile::link(qtPlugins.filePath(folder), plugins + QLatin1Char('/') + folder)) {
                *error = QStringLiteral("Cannot link the plugin folder ") + folder;
                return QString();
            }
        }
        QFile conf(bin + QStringLiteral("/qt.conf"));
        if (!conf.open(QIODevice::WriteOnly) || conf.write("[Paths]\nPlugins = " + plugins.toUtf8() + "\n") <= 0) {
            *error = QStringLiteral("Cannot write ") + conf.fileName();
            return QString();
        }
        conf.close();
        const QString starter = QFileInfo(m_program).absolutePath() + QStringLiteral("/starter_blockchain.db");
        if (!QFile::copy(m_program, program) || !QFile::setPermissions(program, QFile::permissions(m_program))
            || (QFileInfo::exists(starter) && !QFile::copy(starter, bin + QStringLiteral("/starter_blockchain.db")))) {
            *error = QStringLiteral("Cannot copy the program to ") + bin;
            return QString();
        }
        return program;
    }

    // Polls the player's time until it has moved off the start ("0:00 / …").
    static bool waitForPlayback(JourneyNode& node, const QString& window, int milliseconds, QString* error)
    {
        const QDeadlineTimer deadline(milliseconds);
        QString seen;
        while (!deadline.hasExpired()) {
            seen = textIn(node, window, QStringLiteral("videoTimeLabel"));
            if (!seen.isEmpty() && !seen.startsWith(QLatin1String("0:00 /"))) {
                return true;
            }
            QTest::qWait(300);
        }
        *error = QStringLiteral("%1: the video in %2 never played; its time shows \"%3\"\n%4")
                     .arg(node.name(), window, seen, QString::fromUtf8(node.output().right(3000)));
        return false;
    }

    // Every node's blocks, as number|hash, once all agree and nothing is left without a block.
    bool ledgersSettle(int milliseconds, QString* error)
    {
        const QDeadlineTimer deadline(milliseconds);
        QStringList pending[3];
        while (!deadline.hasExpired()) {
            bool empty = true;
            for (int i = 0; i < 3; ++i) {
                pending[i] = ledger(*nodes().at(i), QStringLiteral("SELECT id FROM transactions WHERE block_hash IS NULL "
                                                                   "OR block_hash = ''"));
                empty = empty && pending[i].isEmpty();
            }
            if (empty) {
                break;
            }
            QTest::qWait(Poll);
        }
        if (!pending[0].isEmpty() || !pending[1].isEmpty() || !pending[2].isEmpty()) {
            *error = QStringLiteral("Transactions stay without a block: A %1, B %2, C %3")
                         .arg(pending[0].size())
                         .arg(pending[1].size())
                         .arg(pending[2].size());
            return false;
        }
        return sameOnAllNodes(QStringLiteral("SELECT number || ':' || hash FROM blocks ORDER BY number"),
            std::max<qint64>(deadline.remainingTime(), 10000), error);
    }

    // From the sign-in dialog, the user asks an administrator for a password reset.
    static bool askForReset(JourneyNode& node, const QString& username, QString* error)
    {
        const QString login = QStringLiteral("UserLoginDialog");
        if (!node.act({ { "cmd", "type" }, { "window", login }, { "object", "usernameEdit" }, { "text", username },
                          { "clear", true } },
                error)
            || !node.act({ { "cmd", "click" }, { "window", login }, { "object", "forgotPasswordButton" } }, error)) {
            return false;
        }
        if (!node.waitForWindow(QStringLiteral("Password Reset Options"), Window)) {
            *error = node.name() + QStringLiteral(": no choice of how to reset");
            return false;
        }
        if (!node.act({ { "cmd", "click" }, { "window", "Password Reset Options" }, { "caption", "Request Admin Approval" } },
                error)) {
            return false;
        }
        if (!node.waitForWindow(QStringLiteral("Request Submitted"), Window)) {
            *error = node.name() + QStringLiteral(": the request was not submitted: ") + QString::fromUtf8(node.output().right(2000));
            return false;
        }
        return node.act({ { "cmd", "key" }, { "window", "Request Submitted" }, { "keys", "Return" } }, error);
    }

    // The founder finds the pending reset request in the console on A, chooses it and presses
    // the button (approve or deny) until the console asks about it in the dialog.
    bool founderActsOnResetRequest(const QString& button, const QString& dialog, QString* error)
    {
        JourneyNode& a = *m_a;
        const QString console = QStringLiteral("ZirovaNet Admin Console");
        if (!openAdminConsole(error)
            || !a.act({ { "cmd", "select" }, { "window", console }, { "class", "QTabWidget" }, { "item", "Password Resets" } },
                error)) {
            return false;
        }
        const QJsonObject requests { { "window", console }, { "object", "passwordResetTable" } };
        const bool listed = clickUntil(a, { { "window", console }, { "object", "refreshPasswordResetsButton" } }, [&] {
            QString ignored;
            return waitForItem(a, requests, QStringLiteral("pending"), 2000, &ignored);
        });
        if (!listed) {
            *error = QStringLiteral("A: the reset request never reached the console");
            return false;
        }
        // The table is filled anew whenever a request arrives or the list is refreshed, which
        // drops the row chosen: the founder chooses it again until the dialog asks.
        const QDeadlineTimer chosen(Network);
        bool asked = false;
        while (!asked && !chosen.hasExpired()) {
            QString ignored;
            asked = a.act({ { "cmd", "select" }, { "window", console }, { "object", "passwordResetTable" },
                              { "item", "pending" } },
                        error)
                && waitForEnabled(a, { { "window", console }, { "object", button } }, 2000, &ignored)
                && a.act({ { "cmd", "click" }, { "window", console }, { "object", button } }, error)
                && a.waitForWindow(dialog, 2000);
        }
        if (!asked) {
            *error = QStringLiteral("A: %1 is not asked: %2").arg(dialog, *error);
        }
        return asked;
    }

    // The founder approves the pending reset request in the console on A; *token is the token
    // the console shows.
    bool founderApprovesReset(QString* token, QString* error)
    {
        JourneyNode& a = *m_a;
        if (!founderActsOnResetRequest(QStringLiteral("approveResetRequestButton"),
                QStringLiteral("Approve Password Reset"), error)) {
            return false;
        }
        if (!a.act({ { "cmd", "click" }, { "window", "Approve Password Reset" }, { "caption", "Yes" } }, error)) {
            return false;
        }
        const QString tokenBox = QStringLiteral("Password Reset Token Generated");
        if (!a.waitForWindow(tokenBox, Window)) {
            *error = QStringLiteral("A: no token was shown: ") + QString::fromUtf8(a.output().right(2000));
            return false;
        }
        *token = QRegularExpression(QStringLiteral("RESET(-[A-Z0-9]+)+"))
                     .match(textIn(a, tokenBox, QStringLiteral("qt_msgbox_informativelabel")))
                     .captured(0);
        a.screenshots(m_artefacts, QStringLiteral("reset-token"));
        if (token->isEmpty()) {
            *error = QStringLiteral("A: the token box shows no token");
            return false;
        }
        return a.act({ { "cmd", "click" }, { "window", tokenBox }, { "caption", "OK" } }, error);
    }

    // The founder finds the pending reset request in the console on A and denies it with the
    // reason. The console's peers table shows where each peer of the LAN is.
    bool founderDeniesReset(const QString& reason, QString* error)
    {
        JourneyNode& a = *m_a;
        const QString console = QStringLiteral("ZirovaNet Admin Console");
        if (!openAdminConsole(error)
            || !a.act({ { "cmd", "select" }, { "window", console }, { "class", "QTabWidget" },
                          { "item", "Network Overview" } },
                error)) {
            return false;
        }
        // Every peer is on the lab's LAN, reached at its address there.
        QStringList rows;
        const QDeadlineTimer refreshed(Network);
        bool placed = false;
        while (!placed && !refreshed.hasExpired()) {
            QString ignored;
            a.act({ { "cmd", "trigger" }, { "window", console }, { "action", "Refresh All" } }, &ignored);
            QTest::qWait(Poll);
            rows = items(a, { { "window", console }, { "object", "peersTable" } });
            placed = !rows.isEmpty() && std::all_of(rows.cbegin(), rows.cend(), [](const QString& row) {
                return row.section(QLatin1Char('\t'), 2, 2).startsWith(QLatin1String("10.77."));
            });
        }
        if (!placed) {
            *error = QStringLiteral("A: the console does not show where its peers are on the LAN: ")
                + rows.join(QStringLiteral(" / "));
            return false;
        }
        const QString dialog = QStringLiteral("Deny Password Reset");
        if (!founderActsOnResetRequest(QStringLiteral("denyResetRequestButton"), dialog, error)) {
            return false;
        }
        if (!a.act({ { "cmd", "type" }, { "window", dialog }, { "class", "QPlainTextEdit" },
                       { "text", reason } },
                error)
            || !a.act({ { "cmd", "click" }, { "window", dialog }, { "caption", "OK" } }, error)) {
            return false;
        }
        if (!a.waitForWindow(QStringLiteral("Success"), Window)) {
            *error = QStringLiteral("A: the denial is not confirmed: ")
                + QString::fromUtf8(a.output().right(2000));
            return false;
        }
        return a.act({ { "cmd", "key" }, { "window", "Success" }, { "keys", "Return" } }, error);
    }

    // Once the founder's approval has reached the node, the user enters the token and a new
    // password in the sign-in dialog's reset; the reset succeeds. Where the account signs on
    // another computer (`movesSigning`), the reset says first that it ends signing there, and the
    // user goes on; elsewhere it asks nothing of the kind.
    bool resetWithToken(JourneyNode& node, const QString& username, const QString& token, const QString& newPassword,
        bool movesSigning, QString* error)
    {
        const QString approvalHere = QStringLiteral("SELECT token_hash FROM password_reset_tokens WHERE username = '%1' "
                                                    "AND used = 0 AND approval LIKE '%reset_key%'")
                                         .arg(username);
        const QString stillPending = QStringLiteral("SELECT request_id FROM password_reset_requests WHERE username = '%1' "
                                                    "AND status = 'pending'")
                                         .arg(username);
        const auto approvedHere = [&] { return !ledger(node, approvalHere).isEmpty() && ledger(node, stillPending).isEmpty(); };
        const QDeadlineTimer approval(Network);
        while (!approvedHere() && !approval.hasExpired()) {
            QTest::qWait(Poll);
        }
        if (!approvedHere()) {
            *error = node.name() + QStringLiteral(": the founder's approval never arrived");
            return false;
        }
        if (!node.act({ { "cmd", "click" }, { "window", "UserLoginDialog" }, { "object", "forgotPasswordButton" } }, error)) {
            return false;
        }
        if (!node.waitForWindow(QStringLiteral("Password Reset Options"), Window)) {
            *error = node.name() + QStringLiteral(": no choice of how to reset once the approval is here");
            return false;
        }
        if (!node.act({ { "cmd", "click" }, { "window", "Password Reset Options" }, { "caption", "Enter Reset Token" } }, error)) {
            return false;
        }
        const QString moves = QStringLiteral("Signing Moves to This Computer");
        const QString first = firstShown(node, { moves, "Enter Reset Token" }, Window);
        if ((first == moves) != movesSigning) {
            *error = node.name() + QStringLiteral(": the reset of %1 began with \"%2\"").arg(username, first);
            return false;
        }
        if (movesSigning) {
            const QString told = textIn(node, moves, QStringLiteral("qt_msgbox_label"));
            node.screenshots(m_artefacts, QStringLiteral("signing-moves-") + node.name());
            if (!told.contains(QLatin1String("can no longer sign"))) {
                *error = node.name() + QStringLiteral(": the reset's warning says: ") + told;
                return false;
            }
            if (!node.act({ { "cmd", "click" }, { "window", moves }, { "caption", "Yes" } }, error)) {
                return false;
            }
        }
        return enterTokenAndPassword(node, token, newPassword, error)
            && resetSucceeds(node, QStringLiteral("password-reset-") + node.name(), error);
    }

    // The node's ledger reaches the blocks A holds now.
    bool nodeKeepsUp(JourneyNode& node, QString* error)
    {
        const int height = ledger(*m_a, QStringLiteral("SELECT MAX(number) FROM blocks")).value(0).toInt();
        const QDeadlineTimer deadline(Network);
        while (!deadline.hasExpired()) {
            if (ledger(node, QStringLiteral("SELECT MAX(number) FROM blocks")).value(0).toInt() >= height) {
                return true;
            }
            QTest::qWait(Poll);
        }
        *error = QStringLiteral("%1: the ledger stays behind A's block %2").arg(node.name()).arg(height);
        return false;
    }

    // No node has banned or dropped another for who it claims to be.
    bool nobodyBanned(QString* error)
    {
        for (JourneyNode* node : allNodes()) {
            const QByteArray output = node->isRunning() ? node->output() : QByteArray();
            for (const QByteArray& sign : { QByteArray("[NetworkManager] Banning"), QByteArray("Dropping a mesh link") }) {
                if (const qsizetype at = output.indexOf(sign); at >= 0) {
                    *error = node->name() + QStringLiteral(": ") + QString::fromUtf8(output.mid(at, 300));
                    return false;
                }
            }
        }
        return true;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QString reason;
        if (!NetworkLab::isAvailable(&reason)) {
            QSKIP(qPrintable(reason));
        }
        if (!XvfbServer::isInstalled()) {
            QSKIP("Needs Xvfb (package xvfb)");
        }
        QVERIFY(m_root.isValid());
        m_part = qEnvironmentVariable("ZIROVA_JOURNEY_PART");
        QVERIFY2(parts().contains(m_part),
            qPrintable(QStringLiteral("ZIROVA_JOURNEY_PART must name the part of the journey to walk: %1")
                           .arg(parts().keys().join(QStringLiteral(", ")))));
        m_journeyStartMs = QDateTime::currentMSecsSinceEpoch();
        m_artefacts = QStringLiteral(ZIROVA_BINARY_DIR) + QStringLiteral("/test-artefacts/journey-") + m_part;
        QDir(m_artefacts).removeRecursively();
        QDir().mkpath(m_artefacts);

        // The network is founded as the README says: the founder tool makes the key, its
        // keystore and the settings that name the founder; the starter ledger lies beside the
        // executable, so the test runs a copy of it in a folder of its own.
        const QString founding = m_root.filePath(QStringLiteral("founder"));
        const ProgramRun founded = ProgramRun::run(QStringLiteral(ZIROVA_FOUNDER_TOOL),
            { "--out", founding, "--username", m_founderName, "--display-name", "The Founder" },
            QProcessEnvironment::systemEnvironment(), m_founderPassphrase.toUtf8() + '\n', 120000);
        QVERIFY2(founded.exitCode == 0, qPrintable(founded.standardError));
        m_founderId = QRegularExpression(QStringLiteral("Founder user id: (\\S+)")).match(founded.standardOutput).captured(1);
        QVERIFY(!m_founderId.isEmpty());

        const QString bin = m_root.filePath(QStringLiteral("bin"));
        QDir().mkpath(bin);
        m_program = bin + QStringLiteral("/ZirovaNet");
        QVERIFY(QFile::copy(QStringLiteral(ZIROVA_APP_BINARY), m_program));
        QVERIFY(QFile::setPermissions(m_program, QFile::permissions(QStringLiteral(ZIROVA_APP_BINARY))));

        m_lab = std::make_unique<NetworkLab>();
        QVERIFY2(m_lab->isReady(), qPrintable(m_lab->error()));
        m_founderSettings = founding + QStringLiteral("/founder.ini");
        for (auto [node, name] : { std::pair { &m_a, "A" }, std::pair { &m_b, "B" }, std::pair { &m_c, "C" } }) {
            QString error;
            QVERIFY2(addNode(node, name, &error), qPrintable(error));
        }
        // The founder streams with a webcam (the synthetic camera) and a microphone (a sine tone
        // from a sound server of the test's own, where PulseAudio is installed).
        QSettings(m_a->root() + QStringLiteral("/config/ZirovaNet/UserSettings.conf"), QSettings::IniFormat)
            .setValue(QStringLiteral("streaming/synthetic_camera"), QStringLiteral("true"));
        QString noSound;
        m_withSound = inPart(QStringLiteral("founderStreamsToB")) && PulseServer::isInstalled() && m_pulse.start(&noSound);
        if (m_withSound) {
            m_a->setEnvironmentValue(QStringLiteral("PULSE_SERVER"), m_pulse.serverAddress());
        } else if (inPart(QStringLiteral("founderStreamsToB"))) {
            qInfo().noquote() << "[Journey] The stream goes without sound:" << noSound;
        }
        // The founder's keystore lives in the ledger folder of the founder's machine only.
        QDir().mkpath(ledgerFolder(*m_a));
        QVERIFY(QFile::copy(founding + QStringLiteral("/founder_keystore.json"),
            ledgerFolder(*m_a) + QStringLiteral("/founder_keystore.json")));

        QProcessEnvironment starter = ZirovaTest::isolatedEnvironment(m_a->root());
        const ProgramRun written = ProgramRun::run(m_program,
            { "--generate-starter-db", bin + QStringLiteral("/starter_blockchain.db") }, starter, {}, 120000);
        QVERIFY2(written.exitCode == 0, qPrintable(written.standardOutput + written.standardError));
        // Where B installs an update, it runs from an installation of its own.
        m_bProgram = m_program;
        if (inPart(QStringLiteral("bUpdatesFromA"))) {
            const QString installation = m_root.filePath(QStringLiteral("installation-B"));
            QVERIFY(copyInstallation(bin, installation));
            m_bProgram = installation + QStringLiteral("/ZirovaNet");
        }
        m_b->setProgram(m_bProgram);

        // Asking the program for help starts nothing: it answers and leaves no data behind.
        const ProgramRun help = ProgramRun::run(QStringLiteral("ip"), { "netns", "exec", m_a->placement(), m_program, "--help" },
            ZirovaTest::isolatedEnvironment(m_root.filePath(QStringLiteral("help"))), {}, 30000);
        QVERIFY2(help.exitCode == 0 && help.standardOutput.contains(QStringLiteral("--help")),
            qPrintable(help.standardOutput + help.standardError));
        QVERIFY(!QFileInfo::exists(m_root.filePath(QStringLiteral("help/data/ZirovaNet"))));
    }

    void cleanupTestCase()
    {
        for (JourneyNode* node : allNodes()) {
            if (node && node->isRunning()) {
                node->screenshots(m_artefacts, QStringLiteral("end"));
                QString ignored;
                node->signalAndWait(SIGTERM, 30000, &ignored);
            }
            if (node) {
                node->saveOutput(QStringLiteral("%1/%2.log").arg(m_artefacts, node->name()));
            }
        }
    }

    void init()
    {
        if (!inPart(QString::fromLatin1(QTest::currentTestFunction()))) {
            QSKIP("Walked by another part of the journey");
        }
        if (m_broken) {
            QSKIP("An earlier step failed");
        }
    }

    void founderSignsInOnA()
    {
        QString error;
        STEP(m_a->start(&error), error);
        STEP(signIn(*m_a, m_founderName, m_founderPassphrase, true, &error), error);
        STEP(reachDashboard(*m_a, m_founderName, &error), error);
        STEP(m_a->waitForNoWindow(QStringLiteral("UserLoginDialog"), 10000),
            QStringLiteral("A: the sign-in dialog stays on the screen after signing in"));
        // Help, About: the release notes of this version.
        STEP(m_a->act({ { "cmd", "trigger" }, { "window", "TileMainWindow" }, { "action", "About ZirovaNet" } }, &error), error);
        STEP(m_a->waitForWindow(QStringLiteral("About ZirovaNet"), Window), QStringLiteral("A: no About dialog"));
        const QString notes = textIn(*m_a, QStringLiteral("About ZirovaNet"), QStringLiteral("releaseNotesView"));
        STEP(!notes.trimmed().isEmpty(), QStringLiteral("A: the About dialog shows no release notes"));
        m_a->screenshots(m_artefacts, QStringLiteral("about"));
        STEP(m_a->act({ { "cmd", "key" }, { "window", "About ZirovaNet" }, { "keys", "Escape" } }, &error), error);
        // Settings, Safety: the full safety settings window opens from there.
        STEP(openTile(*m_a, QStringLiteral("Settings"), QStringLiteral("UserSettingsWindow"), &error), error);
        STEP(m_a->act({ { "cmd", "select" }, { "window", "UserSettingsWindow" }, { "class", "QListWidget" }, { "item", "Safety" } },
                 &error)
                && waitForEnabled(*m_a, { { "window", "UserSettingsWindow" }, { "object", "openSafetySettingsButton" } }, Window,
                    &error)
                && m_a->act({ { "cmd", "click" }, { "window", "UserSettingsWindow" }, { "object", "openSafetySettingsButton" } },
                    &error),
            error);
        STEP(m_a->waitForWindow(QStringLiteral("SafetySettingsWindow"), Window), QStringLiteral("A: no safety settings window"));
        m_a->screenshots(m_artefacts, QStringLiteral("safety"));
        for (const char* window : { "SafetySettingsWindow", "UserSettingsWindow" }) {
            STEP(m_a->act({ { "cmd", "key" }, { "window", window }, { "keys", "Escape" } }, &error), error);
        }
        m_a->screenshots(m_artefacts, QStringLiteral("signed-in"));
    }

    void usersRegisterOnBAndC()
    {
        QString error;
        // Closing the first-start dialog is a cancel: the node ends instead of running unseen.
        STEP(m_c->start(&error), error);
        STEP(m_c->waitForWindow(QStringLiteral("UserRegistrationDialog"), Window), QStringLiteral("C: no registration dialog"));
        STEP(m_c->act({ { "cmd", "key" }, { "window", "UserRegistrationDialog" }, { "keys", "Escape" } }, &error), error);
        STEP(m_c->waitForExit(Window), QStringLiteral("C: the node stays running after its only window was closed"));

        for (auto [node, name] : { std::pair { m_b.get(), "bea" }, std::pair { m_c.get(), "cyd" } }) {
            STEP(node->start(&error), error);
            STEP(node->registerAccount(QString::fromLatin1(name), QStringLiteral("correct-horse-9"), &error), error);
        }
        for (auto [node, name] : { std::pair { m_b.get(), "bea" }, std::pair { m_c.get(), "cyd" } }) {
            STEP(reachDashboard(*node, QString::fromLatin1(name), &error), error);
            node->screenshots(m_artefacts, QStringLiteral("registered"));
        }
        // Every node learns both new identities from the ledger.
        STEP(sameOnAllNodes(QStringLiteral("SELECT username FROM identities WHERE username IN ('bea', 'cyd') "
                                                   "ORDER BY username"),
                         Network, &error),
            error);
    }

    // A page with formatting and a picture, written on A, read on B.
    void pageWrittenOnAIsReadOnB()
    {
        QString error;
        JourneyNode& a = *m_a;
        const QString picture = m_root.filePath(QStringLiteral("harbour.png"));
        QImage image(64, 48, QImage::Format_RGB32);
        image.fill(QColor(0x20, 0x80, 0xc0));
        QVERIFY(image.save(picture));

        STEP(openTile(a, QStringLiteral("Pages Manager"), QStringLiteral("PagesWindow"), &error), error);
        STEP(newPage(a, QStringLiteral("Harbour notes"), &error), error);
        const QJsonObject editor { { "window", "PagesWindow" }, { "class", "QTextEdit" } };
        auto on = [](QJsonObject request, const QJsonObject& more) {
            for (auto it = more.begin(); it != more.end(); ++it) {
                request.insert(it.key(), it.value());
            }
            return request;
        };
        STEP(a.act(on(editor, { { "cmd", "key" }, { "keys", "Ctrl+End" } }), &error)
                && a.act(on(editor, { { "cmd", "type" }, { "text", "Fresh fish at dawn. " } }), &error)
                && a.act({ { "cmd", "trigger" }, { "window", "PagesWindow" }, { "action", "Bold" } }, &error)
                && a.act(on(editor, { { "cmd", "type" }, { "text", "Boats leave at six." } }), &error)
                && a.act({ { "cmd", "trigger" }, { "window", "PagesWindow" }, { "action", "Bold" } }, &error)
                && a.act({ { "cmd", "trigger" }, { "window", "PagesWindow" }, { "action", "Insert Image" } }, &error),
            error);
        STEP(a.waitForWindow(QStringLiteral("QFileDialog"), Window), QStringLiteral("A: no file dialog"));
        STEP(a.act({ { "cmd", "type" }, { "window", "QFileDialog" }, { "object", "fileNameEdit" }, { "text", picture } },
                         &error)
                && a.act({ { "cmd", "key" }, { "window", "QFileDialog" }, { "object", "fileNameEdit" }, { "keys", "Return" } },
                    &error),
            error);
        // The size dialog offers the picture's own size.
        STEP(a.waitForWindow(QStringLiteral("ImageSizeDialog"), Window), QStringLiteral("A: no image size dialog"));
        STEP(a.act({ { "cmd", "key" }, { "window", "ImageSizeDialog" }, { "keys", "Return" } }, &error), error);
        STEP(a.waitForNoWindow(QStringLiteral("ImageSizeDialog"), Window), QStringLiteral("A: the size dialog stays"));
        STEP(a.act({ { "cmd", "click" }, { "window", "PagesWindow" }, { "object", "savePageButton" } }, &error), error);
        a.screenshots(m_artefacts, QStringLiteral("page-written"));

        // The page file holds the bold text and the picture.
        QString file;
        QTRY_VERIFY_WITH_TIMEOUT(!(file = pageFile(a, QStringLiteral("Harbour notes"))).isEmpty(), 20000);
        m_pagesWritten = true;
        QTRY_VERIFY_WITH_TIMEOUT(ZirovaTest::readFileBytes(file).contains("Boats leave at six."), 20000);
        const QByteArray saved = ZirovaTest::readFileBytes(file);
        QVERIFY2(saved.contains("font-weight") && saved.contains("<img"), saved.left(3000).constData());

        // B finds A among its peers and opens the page.
        JourneyNode& b = *m_b;
        STEP(openPeerPage(b, m_founderName, QStringLiteral("Harbour notes"), &error), error);
        // The page's window comes up before its text is shown, and shows it again when the
        // picture has arrived (the text is laid out anew around it), whenever that is.
        const QJsonObject browser { { "window", "Page: Harbour notes" }, { "class", "QTextBrowser" } };
        STEP(waitForText(b, browser, QStringLiteral("Boats leave at six."), Window, &error), error);
        STEP(waitForRead(b, browser, QStringLiteral("html"), QStringLiteral("font-weight"), Window, &error), error);
        b.screenshots(m_artefacts, QStringLiteral("page-read"));
    }

    // A puts a short video on a page; B fetches it and plays it.
    void videoOnAPagePlaysOnB()
    {
        QString error;
        JourneyNode& a = *m_a;
        JourneyNode& b = *m_b;
        const QString clip = TestClip::make(m_root.filePath(QStringLiteral("tide.mp4")), 3, false, &error);
        STEP(!clip.isEmpty(), error);
        STEP(pageWithVideo(a, QStringLiteral("Tide film"), QStringLiteral("High tide. "), clip, &error), error);

        const QString window = QStringLiteral("Page: Tide film");
        STEP(openPeerPage(b, m_founderName, QStringLiteral("Tide film"), &error), error);
        STEP(waitForText(b, { { "window", window }, { "object", "videoTimeLabel" } }, QStringLiteral("/ 0:03"), Network,
                 &error),
            error);
        STEP(b.act({ { "cmd", "click" }, { "window", window }, { "object", "videoPlayPauseButton" } }, &error), error);
        STEP(waitForPlayback(b, window, Window, &error), error);
        b.screenshots(m_artefacts, QStringLiteral("video-played"));
        STEP(b.isRunning(), QStringLiteral("B: the node ended while playing the video"));
        STEP(b.act({ { "cmd", "key" }, { "window", window }, { "keys", "Escape" } }, &error), error);
    }

    // B follows A from the peers window; every ledger records it.
    void bFollowsA()
    {
        QString error;
        JourneyNode& b = *m_b;
        // The nodes share one LAN: the details say so, not how A sees its own end.
        STEP(choosePeer(b, m_founderId, &error)
                && waitForText(b, { { "window", "PeersWindow" }, { "object", "peerDetailsText" } },
                    QStringLiteral("Connection: LAN\n"), Window, &error)
                && waitForEnabled(b, { { "window", "PeersWindow" }, { "object", "followButton" } }, Window, &error)
                && b.act({ { "cmd", "click" }, { "window", "PeersWindow" }, { "object", "followButton" } }, &error),
            error);
        STEP(sameOnAllNodes(followInABlock(userIdOf(b, QStringLiteral("bea")), m_founderId), Network, &error), error);
    }

    // A founds a community that asks for approval; B asks to join, A lets B in and makes B a
    // moderator, and both write on one community page.
    void crewFormsACommunity()
    {
        QString error;
        JourneyNode& a = *m_a;
        JourneyNode& b = *m_b;
        const QString window = QStringLiteral("CommunityWindow");
        const QString dialog = QStringLiteral("EditCommunityDialog");
        STEP(openTile(a, QStringLiteral("Communities"), window, &error), error);
        STEP(a.act({ { "cmd", "click" }, { "window", window }, { "object", "createCommunityButton" } }, &error), error);
        STEP(a.waitForWindow(dialog, Window), QStringLiteral("A: no dialog to create a community"));
        STEP(a.act({ { "cmd", "type" }, { "window", dialog }, { "object", "nameEdit" }, { "text", "Harbour Crew" } }, &error)
                && a.act({ { "cmd", "type" }, { "window", dialog }, { "object", "descriptionEdit" },
                             { "text", "People who work the harbour." } },
                    &error)
                && setChecked(a, dialog, QStringLiteral("requireApprovalCheck"), true, &error)
                && a.act({ { "cmd", "click" }, { "window", dialog }, { "object", "saveButton" } }, &error),
            error);
        const QJsonObject communities { { "window", window }, { "object", "communityList" } };
        STEP(waitForItem(a, communities, QStringLiteral("Harbour Crew"), Window, &error), error);
        STEP(sameOnAllNodes(QStringLiteral("SELECT community_id FROM communities WHERE name = 'Harbour Crew'"), Network, &error),
            error);

        // B asks to join.
        STEP(openTile(b, QStringLiteral("Communities"), window, &error), error);
        STEP(waitForItem(b, communities, QStringLiteral("Harbour Crew"), Network, &error)
                && b.act({ { "cmd", "select" }, { "window", window }, { "object", "communityList" }, { "item", "Harbour Crew" } },
                    &error)
                && waitForEnabled(b, { { "window", window }, { "object", "joinCommunityButton" } }, Window, &error)
                && b.act({ { "cmd", "click" }, { "window", window }, { "object", "joinCommunityButton" } }, &error),
            error);
        b.screenshots(m_artefacts, QStringLiteral("join-asked"));

        // A sees the request and approves it.
        const QString bea = userIdOf(b, QStringLiteral("bea"));
        const QStringList beaShown { QStringLiteral("BEA"), bea };
        STEP(a.act({ { "cmd", "select" }, { "window", window }, { "object", "communityList" }, { "item", "Harbour Crew" } },
                 &error),
            error);
        const QJsonObject pending { { "window", window }, { "object", "pendingTable" } };
        bool requestShown = false;
        for (const QString& shown : beaShown) {
            QString ignored;
            requestShown = requestShown || waitForItem(a, pending, shown, requestShown ? 0 : Network / 2, &ignored);
        }
        STEP(requestShown, QStringLiteral("A: B's request never reached the pending requests"));
        STEP(selectAny(a, pending, beaShown, &error)
                && waitForEnabled(a, { { "window", window }, { "object", "approveButton" } }, Window, &error)
                && a.act({ { "cmd", "click" }, { "window", window }, { "object", "approveButton" } }, &error),
            error);
        const QString memberRole = QStringLiteral(
            "SELECT m.role FROM community_memberships m JOIN communities c ON c.community_id = m.community_id "
            "WHERE c.name = 'Harbour Crew' AND m.user_id = '%1' AND m.status = 'Approved' AND m.role = '%2'");
        STEP(sameOnAllNodes(memberRole.arg(bea, QStringLiteral("Member")), Network, &error), error);

        // A makes B a moderator: the member stays chosen while the list reloads.
        const QJsonObject members { { "window", window }, { "object", "membersTable" } };
        STEP(waitForItem(a, members, QStringLiteral("BEA"), Network, &error) && selectAny(a, members, beaShown, &error)
                && waitForEnabled(a, { { "window", window }, { "object", "promoteButton" } }, Window, &error)
                && a.act({ { "cmd", "click" }, { "window", window }, { "object", "promoteButton" } }, &error),
            error);
        STEP(a.waitForWindow(QStringLiteral("Promote to Moderator"), Window), QStringLiteral("A: promoting is not confirmed"));
        STEP(a.act({ { "cmd", "click" }, { "window", "Promote to Moderator" }, { "caption", "Yes" } }, &error), error);
        STEP(sameOnAllNodes(memberRole.arg(bea, QStringLiteral("Moderator")), Network, &error), error);
        a.screenshots(m_artefacts, QStringLiteral("community"));

        // A writes the first community page.
        STEP(a.act({ { "cmd", "click" }, { "window", window }, { "object", "createPageButton" } }, &error), error);
        STEP(a.waitForWindow(QStringLiteral("Create Community Page"), Window), QStringLiteral("A: no page name asked"));
        STEP(a.act({ { "cmd", "type" }, { "window", "Create Community Page" }, { "class", "QLineEdit" }, { "text", "Tide tables" } },
                 &error)
                && a.act({ { "cmd", "key" }, { "window", "Create Community Page" }, { "class", "QLineEdit" }, { "keys", "Return" } },
                    &error),
            error);
        const QString pages = QStringLiteral("CommunityPagesWindow");
        const QJsonObject pageEditor { { "window", pages }, { "class", "CheckboxTextEdit" } };
        auto openPage = [&](JourneyNode& node) {
            const QJsonObject list { { "window", window }, { "object", "pageList" } };
            return waitForItem(node, list, QStringLiteral("Tide tables"), Window, &error)
                && node.act({ { "cmd", "select" }, { "window", window }, { "object", "pageList" }, { "item", "Tide tables" } },
                    &error)
                && waitForEnabled(node, { { "window", window }, { "object", "editPageButton" } }, Window, &error)
                && node.act({ { "cmd", "click" }, { "window", window }, { "object", "editPageButton" } }, &error)
                && (node.waitForWindow(pages, Window)
                    || (error = node.name() + QStringLiteral(": the community page never opened"), false));
        };
        auto write = [&](JourneyNode& node, const QString& text) {
            QJsonObject end = pageEditor;
            end.insert(QStringLiteral("cmd"), QStringLiteral("key"));
            end.insert(QStringLiteral("keys"), QStringLiteral("Ctrl+End"));
            QJsonObject typed = pageEditor;
            typed.insert(QStringLiteral("cmd"), QStringLiteral("type"));
            typed.insert(QStringLiteral("text"), text);
            return node.act(end, &error) && node.act(typed, &error)
                && waitForEnabled(node, { { "window", pages }, { "object", "saveButton" } }, Window, &error)
                && node.act({ { "cmd", "click" }, { "window", pages }, { "object", "saveButton" } }, &error);
        };
        STEP(openPage(a) && write(a, QStringLiteral("High water 06:10.")), error);

        // B, a moderator now, fetches the page from its peers and adds a line.
        const bool listed = clickUntil(b, { { "window", window }, { "object", "syncPagesButton" } }, [&] {
            QString ignored;
            return waitForItem(b, { { "window", window }, { "object", "pageList" } }, QStringLiteral("Tide tables"), 5000,
                &ignored);
        });
        STEP(listed, QStringLiteral("B: the community page never came from A"));
        STEP(openPage(b) && waitForText(b, pageEditor, QStringLiteral("High water 06:10."), Window, &error)
                && write(b, QStringLiteral(" Low water 12:25.")),
            error);
        b.screenshots(m_artefacts, QStringLiteral("community-page"));

        // A takes B's edit in.
        const bool seen = clickUntil(a, { { "window", pages }, { "object", "resyncButton" } }, [&] {
            QString ignored;
            return waitForText(a, pageEditor, QStringLiteral("Low water 12:25."), 5000, &ignored);
        });
        STEP(seen, QStringLiteral("A: B's edit of the community page never arrived"));
        for (JourneyNode* node : { &a, &b }) {
            const QString file = communityPageHolding(*node, "Low water 12:25.");
            QVERIFY2(!file.isEmpty() && ZirovaTest::readFileBytes(file).contains("High water 06:10."),
                qPrintable(node->name() + QStringLiteral(": no community page file holds both edits")));
        }
    }

    // A puts new rules to the vote and votes in public; B and C vote in private.
    void rulesPutToTheVote()
    {
        QString error;
        JourneyNode& a = *m_a;
        const QString window = QStringLiteral("VotingWindow");
        const QString dialog = QStringLiteral("New Rules Proposal");
        STEP(openTile(a, QStringLiteral("Votes"), window, &error), error);
        STEP(a.act({ { "cmd", "click" }, { "window", window }, { "object", "newProposalButton" } }, &error), error);
        STEP(a.waitForWindow(dialog, Window), QStringLiteral("A: no dialog for a new proposal"));
        STEP(a.act({ { "cmd", "type" }, { "window", dialog }, { "object", "titleEdit" }, { "text", "Quiet hours at the harbour" } },
                 &error)
                && a.act({ { "cmd", "type" }, { "window", dialog }, { "object", "rationaleEdit" },
                             { "text", "Engines off between ten and six." } },
                    &error)
                && a.act({ { "cmd", "type" }, { "window", dialog }, { "object", "periodSpin" }, { "text", "1" }, { "clear", true } },
                    &error)
                && a.act({ { "cmd", "key" }, { "window", dialog }, { "object", "proposedRulesEdit" }, { "keys", "Ctrl+End" } }, &error)
                && a.act({ { "cmd", "key" }, { "window", dialog }, { "object", "proposedRulesEdit" }, { "keys", "Return" } }, &error)
                && a.act({ { "cmd", "type" }, { "window", dialog }, { "object", "proposedRulesEdit" },
                             { "text", "No engines between ten at night and six in the morning." } },
                    &error)
                && a.act({ { "cmd", "click" }, { "window", dialog }, { "caption", "Create Proposal" } }, &error),
            error);
        const QJsonObject proposals { { "window", window }, { "object", "proposalList" } };
        auto vote = [&](JourneyNode& node, const char* choice, const QString& statement) {
            return waitForItem(node, proposals, QStringLiteral("Quiet hours"), Network, &error)
                && node.act({ { "cmd", "select" }, { "window", window }, { "object", "proposalList" }, { "item", "Quiet hours" } },
                    &error)
                && waitForEnabled(node, { { "window", window }, { "object", "reviewVoteButton" } }, Window, &error)
                && node.act({ { "cmd", "click" }, { "window", window }, { "object", QString::fromLatin1(choice) } }, &error)
                && setChecked(node, window, QStringLiteral("publishCheck"), !statement.isEmpty(), &error)
                && (statement.isEmpty()
                    || node.act({ { "cmd", "type" }, { "window", window }, { "object", "statementEditor" }, { "text", statement } },
                        &error))
                && node.act({ { "cmd", "click" }, { "window", window }, { "object", "reviewVoteButton" } }, &error)
                && (node.waitForWindow(QStringLiteral("Confirm Final Vote"), Window)
                    || (error = node.name() + QStringLiteral(": the vote is not confirmed"), false))
                && node.act({ { "cmd", "click" }, { "window", "Confirm Final Vote" }, { "caption", "Cast Final Vote" } }, &error)
                && waitForText(node, { { "window", window }, { "object", "voteNote" } }, QStringLiteral("ballot is recorded"),
                    Network, &error);
        };
        STEP(vote(a, "yayButton", QStringLiteral("Sleep matters to everyone on the quay.")), error);
        STEP(openTile(*m_b, QStringLiteral("Votes"), window, &error) && vote(*m_b, "nayButton", QString()), error);
        STEP(openTile(*m_c, QStringLiteral("Votes"), window, &error) && vote(*m_c, "yayButton", QString()), error);
        // Every node shows the public ballot with its reasoning and counts the two secret ones.
        for (JourneyNode* node : nodes()) {
            STEP(waitForItem(*node, { { "window", window }, { "object", "ballotsTable" } },
                     QStringLiteral("Sleep matters to everyone on the quay."), Network, &error)
                    && waitForText(*node, { { "window", window }, { "object", "privateBallotCount" } },
                        QStringLiteral("2 encrypted private ballots"), Network, &error),
                error);
        }
        STEP(sameOnAllNodes(QStringLiteral("SELECT COUNT(*) FROM transactions WHERE type = 24 AND block_hash IS NOT NULL "
                                           "AND block_hash != '' HAVING COUNT(*) = 3"),
                 Network, &error),
            error);
        a.screenshots(m_artefacts, QStringLiteral("voted"));
    }

    // A goes live sharing its screen; B finds the stream on A's row in its peer list and
    // watches it.
    void founderStreamsToB()
    {
        QString error;
        JourneyNode& a = *m_a;
        JourneyNode& b = *m_b;
        const QString hub = QStringLiteral("StreamingWindow");
        const QString wizard = QStringLiteral("StreamSetupWizard");
        STEP(openTile(a, QStringLiteral("Streaming Center"), hub, &error), error);
        STEP(a.act({ { "cmd", "click" }, { "window", hub }, { "object", "configureStreamButton" } }, &error), error);
        STEP(a.waitForWindow(wizard, Window), QStringLiteral("A: no stream set-up"));
        STEP(a.act({ { "cmd", "type" }, { "window", wizard }, { "object", "streamTitleEdit" }, { "text", "Harbour live" },
                       { "clear", true } },
                 &error)
                && setChecked(a, wizard, QStringLiteral("screenShareCheck"), true, &error)
                && setChecked(a, wizard, QStringLiteral("webcamCheck"), true, &error)
                && setChecked(a, wizard, QStringLiteral("microphoneCheck"), m_withSound, &error)
                && setChecked(a, wizard, QStringLiteral("chatCheck"), true, &error)
                && a.act({ { "cmd", "click" }, { "window", wizard }, { "object", "startStreamButton" } }, &error),
            error);
        STEP(waitForEnabled(a, { { "window", hub }, { "object", "goLiveButton" } }, Window, &error)
                && a.act({ { "cmd", "click" }, { "window", hub }, { "object", "goLiveButton" } }, &error)
                && waitForEnabled(a, { { "window", hub }, { "object", "endStreamButton" } }, Window, &error),
            error);

        // B: the founder's row in the peers window offers "Watch Stream" once the stream is known.
        if (!b.waitForWindow(QStringLiteral("PeersWindow"), 1000)) {
            STEP(openTile(b, QStringLiteral("Peers"), QStringLiteral("PeersWindow"), &error), error);
        }
        const QDeadlineTimer offered(Network);
        bool watching = false;
        while (!watching && !offered.hasExpired()) {
            b.call({ { "cmd", "contextMenu" }, { "window", "PeersWindow" }, { "class", "PeerListWidget" }, { "item", m_founderId } });
            QTest::qWait(300);
            watching = b.call({ { "cmd", "trigger" }, { "window", "PeersWindow" }, { "action", "Watch Stream" } })
                           .value(QStringLiteral("ok"))
                           .toBool();
            if (b.waitForWindow(QStringLiteral("QMenu"), 500)) {
                b.call({ { "cmd", "key" }, { "window", "QMenu" }, { "keys", "Escape" } });
            }
            if (!watching) {
                QTest::qWait(2000);
            }
        }
        STEP(watching, QStringLiteral("B: the founder's row never offered Watch Stream"));
        STEP(b.waitForWindow(hub, Window), QStringLiteral("B: Watch Stream opened no streaming window"));
        const QDeadlineTimer framed(Network);
        int width = 0;
        while (width == 0 && !framed.hasExpired()) {
            width = read(b, hub, QStringLiteral("videoFrame")).value(QStringLiteral("pictureWidth")).toInt();
            QTest::qWait(Poll);
        }
        b.screenshots(m_artefacts, QStringLiteral("watching"));
        STEP(width > 0, QStringLiteral("B: no picture of A's screen ever showed"));
        STEP(waitForText(a, { { "window", hub }, { "object", "viewersLabel" } }, QStringLiteral("1 viewer"), Network, &error),
            error);
        QVERIFY2(!m_withSound || a.output().contains("Audio capture started"), "A: the microphone never started");
        STEP(b.act({ { "cmd", "click" }, { "window", hub }, { "object", "leaveStreamButton" } }, &error)
                && a.act({ { "cmd", "click" }, { "window", hub }, { "object", "endStreamButton" } }, &error),
            error);
    }

    // A writes a page with a long film; B opens it and quits while the film is coming.
    void bQuitsWhileAFilmDownloads()
    {
        QString error;
        JourneyNode& a = *m_a;
        JourneyNode& b = *m_b;
        // Far more than arrives between B seeing the download start and B quitting, and within
        // what B's page cache keeps.
        const QString film = m_root.filePath(QStringLiteral("long-film.mp4"));
        {
            QFile file(film);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QRandomGenerator random(7);
            QByteArray block(1 << 20, Qt::Uninitialized);
            for (int megabyte = 0; megabyte < FilmMegabytes; ++megabyte) {
                random.fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
                QVERIFY(file.write(block) == block.size());
            }
        }
        STEP(openTile(a, QStringLiteral("Pages Manager"), QStringLiteral("PagesWindow"), &error)
                && pageWithVideo(a, QStringLiteral("Long film"), QStringLiteral("The whole tide. "), film, &error),
            error);

        STEP(openPeerPage(b, m_founderName, QStringLiteral("Long film"), &error), error);
        QElapsedTimer waited;
        waited.start();
        while (unfinishedDownloadNote(b).isEmpty() && waited.elapsed() < Network) {
            QTest::qWait(50);
        }
        STEP(!unfinishedDownloadNote(b).isEmpty(), QStringLiteral("B: the film's download never started"));
        STEP(b.signalAndWait(SIGTERM, 60000, &error), error);
        STEP(!unfinishedDownloadNote(b).isEmpty(), QStringLiteral("B: the film arrived before B quit"));
    }

    // Every node restarts with its remembered sign-in and misses nothing; while they are down
    // two days pass, which closes the vote.
    void everyNodeRestartsSignedIn()
    {
        QString error;
        m_clockOffsetSeconds = 2 * 24 * 3600;
        for (JourneyNode* node : nodes()) {
            const bool communitiesOpen
                = node->call({ { "cmd", "read" }, { "window", "CommunityWindow" } }).value(QStringLiteral("ok")).toBool();
            if (communitiesOpen) {
                // Its X server has no tray: closing the main window, then the other windows
                // and last the Communities window, which only hides itself, ends the node.
                STEP(node->act({ { "cmd", "invoke" }, { "window", "TileMainWindow" }, { "method", "close" } }, &error)
                        && node->waitForNoWindow(QStringLiteral("TileMainWindow"), Window),
                    error);
                const QJsonArray open = node->call({ { "cmd", "windows" } }).value(QStringLiteral("windows")).toArray();
                for (const QJsonValue& window : open) {
                    const QString kind = window.toObject().value(QStringLiteral("class")).toString();
                    if (kind != QLatin1String("CommunityWindow")) {
                        STEP(node->act({ { "cmd", "invoke" }, { "window", kind }, { "method", "close" } }, &error), error);
                    }
                }
                STEP(node->waitForWindow(QStringLiteral("CommunityWindow"), Window) && node->isRunning(),
                    node->name() + QStringLiteral(": ended while the Communities window was open"));
                STEP(node->act({ { "cmd", "invoke" }, { "window", "CommunityWindow" }, { "method", "close" } }, &error),
                    error);
                STEP(node->waitForExit(60000),
                    node->name() + QStringLiteral(": still running with no window after its last window was closed"));
            } else {
                STEP(node->signalAndWait(SIGTERM, 60000, &error), error);
            }
            // Either way the normal shut-down ran: the main window kept its place.
            STEP(QSettings(configFile(*node), QSettings::IniFormat).contains(QStringLiteral("mainWindow/geometry")),
                node->name() + QStringLiteral(": SIGTERM ended the node without its shut-down"));
            m_mainWindowPlaces.insert(node->name(), savedMainWindowPlace(*node));
            node->setEnvironmentValue(QString::fromLatin1(Clock::OffsetVariable), QString::number(m_clockOffsetSeconds));
        }
        if (inPart(QStringLiteral("videoWithoutMediaPluginsOnB"))) {
            // B comes back on a machine whose Qt has no media back end plugins.
            const QString withoutMedia = programWithoutMediaPlugins(&error);
            STEP(!withoutMedia.isEmpty(), error);
            m_b->setProgram(withoutMedia);
        }
        const QList<std::pair<JourneyNode*, QString>> users { { m_a.get(), m_founderName }, { m_b.get(), "bea" },
            { m_c.get(), m_cUser } };
        QElapsedTimer started;
        started.start();
        for (const auto& [node, user] : users) {
            STEP(node->start(&error), error);
        }
        for (const auto& [node, user] : users) {
            STEP(node->waitForOutput(QStringLiteral("Main window shown for user: %1").arg(user), 240000),
                node->name() + QStringLiteral(": no main window after the restart"));
            m_startupMs << started.elapsed();
            STEP(reachDashboard(*node, user, &error), error);
            QVERIFY(!node->output().contains("Showing user login dialog"));
        }
        if (!m_pagesWritten) {
            return;
        }
        // A's own page is listed again, as before the restart.
        STEP(openTile(*m_a, QStringLiteral("Pages Manager"), QStringLiteral("PagesWindow"), &error), error);
        STEP(waitForItem(*m_a, { { "window", "PagesWindow" }, { "object", "pageList" } }, QStringLiteral("Harbour notes"),
                         Window, &error),
            error);
        m_a->screenshots(m_artefacts, QStringLiteral("restarted"));
        // And A offers it to its peers again.
        STEP(peerListsPage(*m_b, m_founderName, QStringLiteral("Harbour notes"), &error), error);
    }

    // The vote has closed: A finalizes it and every node shows the result and the new rules.
    void voteClosesEverywhere()
    {
        QString error;
        JourneyNode& a = *m_a;
        const QString window = QStringLiteral("VotingWindow");
        STEP(openTile(a, QStringLiteral("Votes"), window, &error), error);
        STEP(a.act({ { "cmd", "select" }, { "window", window }, { "object", "viewFilter" }, { "item", "All Proposals" } }, &error)
                && waitForItem(a, { { "window", window }, { "object", "proposalList" } }, QStringLiteral("Quiet hours"), Window,
                    &error)
                && a.act({ { "cmd", "select" }, { "window", window }, { "object", "proposalList" }, { "item", "Quiet hours" } },
                    &error)
                && waitForEnabled(a, { { "window", window }, { "object", "finalizeButton" } }, Window, &error)
                && a.act({ { "cmd", "click" }, { "window", window }, { "object", "finalizeButton" } }, &error),
            error);
        STEP(sameOnAllNodes(QStringLiteral("SELECT COUNT(*) FROM transactions WHERE type = 27 AND block_hash IS NOT NULL "
                                           "AND block_hash != '' HAVING COUNT(*) = 1"),
                 Network, &error),
            error);
        for (JourneyNode* node : nodes()) {
            if (node != &a) {
                STEP(openTile(*node, QStringLiteral("Votes"), window, &error), error);
            }
            STEP(node->act({ { "cmd", "select" }, { "window", window }, { "class", "QTabWidget" }, { "item", "Current Rules" } },
                     &error)
                    && waitForText(*node, { { "window", window }, { "object", "rulesView" } },
                        QStringLiteral("No engines between ten at night and six in the morning."), Network, &error),
                error);
            node->screenshots(m_artefacts, QStringLiteral("rules-adopted"));
        }
    }

    // Without media plugins B shows the video page, says why the video cannot play and offers
    // to save it, and stays up.
    void videoWithoutMediaPluginsOnB()
    {
        QString error;
        JourneyNode& b = *m_b;
        const QString window = QStringLiteral("Page: Tide film");
        STEP(openPeerPage(b, m_founderName, QStringLiteral("Tide film"), &error), error);
        STEP(waitForText(b, { { "window", window }, { "object", "videoUnavailableHeadline" } },
                 QStringLiteral("This video cannot be played here"), Window, &error),
            error);
        STEP(textIn(b, window, QStringLiteral("videoUnavailableReason")).contains(QStringLiteral("No media playback plugin")),
            QStringLiteral("B: the reason shown is \"%1\"").arg(textIn(b, window, QStringLiteral("videoUnavailableReason"))));
        STEP(read(b, window, QStringLiteral("saveVideoAsButton")).value(QStringLiteral("enabled")).toBool(),
            QStringLiteral("B: no way to save the video"));
        b.screenshots(m_artefacts, QStringLiteral("video-without-media"));
        QTest::qWait(1000);
        STEP(b.isRunning() && !b.output().contains("QtMultimedia is not currently supported"),
            QStringLiteral("B: the node did not stay up without media plugins\n") + QString::fromUtf8(b.output().right(3000)));
        STEP(b.act({ { "cmd", "key" }, { "window", window }, { "keys", "Escape" } }, &error), error);
    }

    // Back up since the restart, B has gone on with the film by itself and keeps it whole.
    void filmDownloadGoesOnAfterTheRestart()
    {
        JourneyNode& b = *m_b;
        QElapsedTimer waited;
        waited.start();
        while (!unfinishedDownloadNote(b).isEmpty() && waited.elapsed() < 2 * Network) {
            QTest::qWait(Poll);
        }
        STEP(unfinishedDownloadNote(b).isEmpty(),
            QStringLiteral("B: the film's download did not go on after the restart\n") + QString::fromUtf8(b.output().right(3000)));
        STEP(b.output().contains("[AttachmentTransfer] Resuming"), QStringLiteral("B: nothing was resumed"));
        QString stored;
        QDirIterator files(b.root(), { QStringLiteral("*.mp4") }, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QString path = files.next();
            const bool whole = QFileInfo(path).size() == qint64(FilmMegabytes) << 20;
            if (whole && !path.contains(QLatin1String("attachment_transfers"))) {
                stored = path;
            }
        }
        STEP(!stored.isEmpty(),
            QStringLiteral("B: the film is not in B's attachments\n") + QString::fromUtf8(b.output().right(6000)));
        QFile mine(stored);
        QFile original(m_root.filePath(QStringLiteral("long-film.mp4")));
        QCryptographicHash storedHash(QCryptographicHash::Sha256);
        QCryptographicHash originalHash(QCryptographicHash::Sha256);
        QVERIFY(mine.open(QIODevice::ReadOnly) && original.open(QIODevice::ReadOnly) && storedHash.addData(&mine)
            && originalHash.addData(&original));
        STEP(storedHash.result() == originalHash.result(), QStringLiteral("B: the film differs from A's"));
    }

    // The founder signs out and in again with the password; blocks go on being made.
    void founderSignsOutAndIn()
    {
        QString error;
        JourneyNode& a = *m_a;
        const int before = ledger(a, QStringLiteral("SELECT MAX(number) FROM blocks")).value(0).toInt();
        STEP(signOut(a, &error), error);
        // Signing out leaves nothing of the founder's in the sign-in dialog.
        STEP(textIn(a, QStringLiteral("UserLoginDialog"), QStringLiteral("passwordEdit")).isEmpty()
                && textIn(a, QStringLiteral("UserLoginDialog"), QStringLiteral("usernameEdit")).isEmpty(),
            QStringLiteral("A: the sign-in dialog still holds the last user's credentials"));
        // While no key of A's is open, B follows cyd: A keeps the transaction without a block,
        // and puts it into one once the founder is back.
        const QString bea = userIdOf(*m_b, QStringLiteral("bea"));
        const QString cyd = userIdOf(*m_b, QStringLiteral("cyd"));
        STEP(choosePeer(*m_b, cyd, &error), error);
        STEP(waitForEnabled(*m_b, { { "window", "PeersWindow" }, { "object", "followButton" } }, Window, &error)
                && m_b->act({ { "cmd", "click" }, { "window", "PeersWindow" }, { "object", "followButton" } }, &error),
            error);
        const QString followKept = QStringLiteral("SELECT id FROM transactions WHERE user_id = '%1' AND target_user_id = '%2'")
                                       .arg(bea, cyd);
        QTRY_VERIFY_WITH_TIMEOUT(!ledger(a, followKept).isEmpty(), Network);
        STEP(signIn(a, m_founderName, m_founderPassphrase, true, &error), error);
        STEP(skipAgeVerification(a, &error), error);
        STEP(sameOnAllNodes(followInABlock(bea, cyd), Network, &error), error);
        // C writes something that needs a block: following A.
        // The row of the founder's account (its tool tip names the user id): while A was signed
        // out its peers knew it by its node id, and a follow of that would follow nobody.
        STEP(choosePeer(*m_c, m_founderId, &error), error);
        STEP(waitForEnabled(*m_c, { { "window", "PeersWindow" }, { "object", "followButton" } }, Window, &error)
                && m_c->act({ { "cmd", "click" }, { "window", "PeersWindow" }, { "object", "followButton" } }, &error),
            error);
        STEP(sameOnAllNodes(followInABlock(userIdOf(a, QStringLiteral("cyd")), m_founderId), Network, &error), error);
        STEP(ledgersSettle(Network, &error), error);
        QVERIFY(ledger(a, QStringLiteral("SELECT MAX(number) FROM blocks")).value(0).toInt() > before);
    }

    // An administrator makes an account on A and is shown a one-time token for its user; no
    // password and no key of the account is kept anywhere. On a fresh node D, the user's sign-in
    // offers to activate the account with the token and a new password (asked twice, and then
    // not again: the activation signs her in): D makes the account's key and binds it with a key
    // replacement, and what the user signs there reaches every node.
    void administratorsUserActivatesOnAFreshNode()
    {
        QString error;
        JourneyNode& a = *m_a;
        STEP(openAdminConsole(&error), error);
        STEP(a.act({ { "cmd", "select" }, { "window", "ZirovaNet Admin Console" }, { "class", "QTabWidget" }, { "item", "User Management" } },
                 &error)
                && a.act({ { "cmd", "click" }, { "window", "ZirovaNet Admin Console" }, { "object", "createUserButton" } }, &error),
            error);
        const QString dialog = QStringLiteral("Create New User Account");
        STEP(a.waitForWindow(dialog, Window), QStringLiteral("A: no user creation dialog"));
        STEP(a.act({ { "cmd", "type" }, { "window", dialog }, { "object", "usernameEdit" }, { "text", "dora" } }, &error)
                && a.act({ { "cmd", "type" }, { "window", dialog }, { "object", "displayNameEdit" }, { "text", "Dora" } }, &error)
                && a.act({ { "cmd", "click" }, { "window", dialog }, { "object", "createButton" } }, &error),
            error);
        STEP(a.waitForWindow(QStringLiteral("Confirm User Creation"), Window), QStringLiteral("A: the creation is not confirmed"));
        STEP(a.act({ { "cmd", "click" }, { "window", "Confirm User Creation" }, { "caption", "Yes" } }, &error), error);
        const QString created = QStringLiteral("User Created");
        STEP(a.waitForWindow(created, Window), QStringLiteral("A: the creation is not reported: ") + QString::fromUtf8(a.output().right(2000)));
        const QString shown = textIn(a, created, QStringLiteral("qt_msgbox_label"));
        const QString token = QRegularExpression(QStringLiteral("RESET(-[A-Z0-9]{4}){3}")).match(shown).captured(0);
        a.screenshots(m_artefacts, QStringLiteral("user-created"));
        STEP(!token.isEmpty() && shown.contains(QStringLiteral("Hand this token to the user")),
            QStringLiteral("A: no activation token to hand over: ") + shown);
        STEP(a.act({ { "cmd", "key" }, { "window", created }, { "keys", "Return" } }, &error), error);
        STEP(sameOnAllNodes(QStringLiteral("SELECT user_id FROM identities WHERE username = 'dora'"), Network, &error), error);
        for (const char* box : { "QMessageBox", "Create New User Account" }) {
            if (a.waitForWindow(QString::fromLatin1(box), 3000)) {
                a.act({ { "cmd", "key" }, { "window", QString::fromLatin1(box) }, { "keys", "Escape" } }, &error);
            }
        }
        const QString dora = userIdOf(a, QStringLiteral("dora"));

        // On a machine that has never run ZirovaNet, dora signs in from the first-start dialog.
        // Until the ledger and the token's approval have come from the peers there is nothing
        // to activate here, and the dialog says why; she tries again.
        STEP(addNode(&m_d, "D", &error), error);
        JourneyNode& d = *m_d;
        STEP(d.start(&error), error);
        const QString login = QStringLiteral("UserLoginDialog");
        const QString activate = QStringLiteral("Activate Account");
        const QDeadlineTimer offered(Network);
        bool asked = false;
        while (!asked && !offered.hasExpired()) {
            const qsizetype mark = d.output().size();
            STEP(signIn(d, QStringLiteral("dora"), QStringLiteral("no-password-yet"), false, &error), error);
            STEP(!signedInOrRefused(d, QStringLiteral("dora"), mark, Window), QStringLiteral("D: dora got in without a password"));
            asked = !firstShown(d, { activate }, 3000).isEmpty();
            const QString said = textIn(d, login, QStringLiteral("errorLabel"));
            STEP(asked || said.contains(QStringLiteral("another computer")) || said.contains(QStringLiteral("no password or signing key")),
                QStringLiteral("D: the sign-in failed: ") + said);
        }
        STEP(asked, QStringLiteral("D: the activation was never offered"));
        d.screenshots(m_artefacts, QStringLiteral("activation-offered"));
        STEP(d.act({ { "cmd", "click" }, { "window", activate }, { "caption", "Yes" } }, &error), error);
        // The token, her password and its confirmation; the activation says so and signs her in
        // with that password: it is not asked a third time.
        const QString password = QStringLiteral("river-stone-42");
        STEP(enterTokenAndPassword(d, token, password, &error), error);
        STEP(resetSucceeds(d, QStringLiteral("activated"), &error, QStringLiteral("Account Activated")), error);
        STEP(reachDashboard(d, QStringLiteral("dora"), &error), error);
        STEP(d.waitForNoWindow(login, Window), QStringLiteral("D: the sign-in dialog stays after the activation"));
        // The key D made is dora's on every node, bound by a key replacement in a block.
        STEP(sameOnAllNodes(QStringLiteral("SELECT id FROM transactions WHERE type = 35 AND user_id = '%1' AND block_hash "
                                           "IS NOT NULL AND block_hash != ''")
                                .arg(dora),
                 Network, &error),
            error);

        // What she signs on D reaches every node.
        STEP(changeDisplayName(d, QStringLiteral("Dora of D"), &error), error);
        STEP(sameOnAllNodes(QStringLiteral("SELECT display_name FROM identities WHERE username = 'dora' AND display_name = 'Dora of D'"),
                 Network, &error),
            error);
        d.screenshots(m_artefacts, QStringLiteral("dora-on-a-fresh-node"));
        STEP(d.signalAndWait(SIGTERM, 60000, &error), error);
    }

    // B dies at once, C is asked to stop; both come back whole, with no daemon left over.
    void killedNodesComeBack()
    {
        QString error;
        STEP(m_b->signalAndWait(SIGKILL, 10000, &error), error);
        STEP(m_c->signalAndWait(SIGTERM, 60000, &error), error);
        // C stopped its daemon on the way out; the daemon may take a moment to go. (B's, killed
        // with it, is checked once B is up again, below.)
        const auto processesOf = [](const JourneyNode& node) {
            return ProgramRun::run(QStringLiteral("pgrep"), { "-f", node.root() },
                QProcessEnvironment::systemEnvironment(), {}, 10000)
                .standardOutput.trimmed();
        };
        QTRY_VERIFY2_WITH_TIMEOUT(processesOf(*m_c).isEmpty(),
            qPrintable(m_c->name() + QStringLiteral(" left processes: ") + processesOf(*m_c)), Window);
        // C's main window came back where its last run left it, and left it there again: its
        // place is the same after two restarts, not a title bar lower.
        const QRect before = m_mainWindowPlaces.value(m_c->name());
        const QRect after = savedMainWindowPlace(*m_c);
        const auto text = [](const QRect& place) {
            return QStringLiteral("%1,%2 %3x%4")
                .arg(place.x())
                .arg(place.y())
                .arg(place.width())
                .arg(place.height());
        };
        STEP(before.isValid() && after == before,
            QStringLiteral("C: the main window was left at %1, and after a restart at %2")
                .arg(text(before), text(after)));
        m_b->setProgram(m_bProgram); // with its media plugins again
        const QList<std::pair<JourneyNode*, QString>> users { { m_b.get(), "bea" }, { m_c.get(), m_cUser } };
        for (const auto& [node, user] : users) {
            STEP(node->start(&error), error);
            STEP(reachDashboard(*node, user, &error), error);
            QVERIFY2(!node->output().contains("address already in use"), node->output().right(3000).constData());
        }
        // Whatever B's death left behind is gone once it is up again: one daemon per node. (The
        // kernel ends the old daemon with its node; on a loaded machine it may take a moment.)
        QTRY_VERIFY2_WITH_TIMEOUT(overlayDaemonsOf(*m_b) <= 1,
            qPrintable(QStringLiteral("%1 overlay daemons run for B").arg(overlayDaemonsOf(*m_b))), Window);
    }

    // bea has forgotten her password: she asks for a reset on B, the founder approves it in the
    // console on A and hands her the token, and she sets a new password with it. No open copy of
    // her signing key is left on B, so the reset gives her a new key, made on B and kept there;
    // she signs with it afterwards (her new name, next).
    void beaForgetsHerPassword()
    {
        QString error;
        JourneyNode& b = *m_b;
        const QString login = QStringLiteral("UserLoginDialog");
        const QString newPassword = QStringLiteral("tide-and-harbour-7");
        const QString bea = userIdOf(b, QStringLiteral("bea"));
        STEP(signOut(b, &error), error);
        // Her first request is denied. B tells her as the denial arrives, at the sign-in dialog
        // where she waits; after its OK, a Return in the box of reset choices files nothing.
        STEP(askForReset(b, QStringLiteral("bea"), &error), error);
        const QString reason = QStringLiteral("Ask me at the quay first.");
        STEP(founderDeniesReset(reason, &error), error);
        const QString denied = QStringLiteral("Reset Request Denied");
        STEP(b.waitForWindow(denied, Network),
            QStringLiteral("B: bea is not told of the denial when it arrives"));
        b.screenshots(m_artefacts, QStringLiteral("reset-denied"));
        STEP(textIn(b, denied, QStringLiteral("qt_msgbox_label")).contains(reason),
            QStringLiteral("B: the denial does not give the reason: ")
                + textIn(b, denied, QStringLiteral("qt_msgbox_label")));
        STEP(b.act({ { "cmd", "key" }, { "window", denied }, { "keys", "Return" } }, &error)
                && b.waitForNoWindow(denied, Window),
            error);
        STEP(b.act({ { "cmd", "click" }, { "window", login }, { "object", "forgotPasswordButton" } }, &error),
            error);
        const QString choices = QStringLiteral("Password Reset Options");
        STEP(firstShown(b, { choices, denied }, Window) == choices,
            QStringLiteral("B: Forgot Password does not go to the choice of how to reset"));
        STEP(b.act({ { "cmd", "key" }, { "window", choices }, { "keys", "Return" } }, &error)
                && b.waitForNoWindow(choices, Window),
            error);
        const QString pendingOfBea = QStringLiteral(
            "SELECT request_id FROM password_reset_requests WHERE username = 'bea' AND status = 'pending'");
        STEP(firstShown(b, { QStringLiteral("Request Submitted") }, 3000).isEmpty()
                && ledger(b, pendingOfBea).isEmpty(),
            QStringLiteral("B: a Return in the box of reset choices filed a request"));
        STEP(askForReset(b, QStringLiteral("bea"), &error), error);
        // The founder finds the request in the console and approves it.
        QString token;
        STEP(founderApprovesReset(&token, &error), error);
        // The approval reaches B; bea enters the token and her new password. Nothing else is
        // asked: the approval gives her a new key without a warning of a lost one.
        STEP(resetWithToken(b, QStringLiteral("bea"), token, newPassword, false, &error), error);

        // Her new key is in the ledger of every node.
        STEP(sameOnAllNodes(QStringLiteral("SELECT id FROM transactions WHERE type = 35 AND user_id = '%1' AND block_hash "
                                           "IS NOT NULL AND block_hash != ''")
                                .arg(bea),
                 Network, &error),
            error);
        // The new password opens her account on B...
        qsizetype mark = b.output().size();
        STEP(signIn(b, QStringLiteral("bea"), newPassword, true, &error), error);
        STEP(signedInOrRefused(b, QStringLiteral("bea"), mark, Window),
            QStringLiteral("B: the new password does not open bea's account: ")
                + textIn(b, login, QStringLiteral("errorLabel")));
        STEP(reachDashboard(b, QStringLiteral("bea"), &error), error);
    }

    // B changes her display name in Settings; every node learns it from the ledger.
    void beaRenamesHerself()
    {
        QString error;
        STEP(changeDisplayName(*m_b, QStringLiteral("Bea of the Quay"), &error), error);
        STEP(sameOnAllNodes(QStringLiteral("SELECT display_name FROM identities WHERE username = 'bea' "
                                           "AND display_name = 'Bea of the Quay'"),
                 Network, &error),
            error);
    }

    // bea forgets her new password too and resets it on C, where her account then signs; C says
    // before the reset that it ends signing on the computer that holds her key. B, where she is
    // still signed in with the key the reset replaced, says so in its main window, and says why
    // when she tries to follow someone there; it stays connected for reading, and the new key
    // stays on C.
    void beaResetsAgainOnC()
    {
        QString error;
        JourneyNode& b = *m_b;
        JourneyNode& c = *m_c;
        const QString newest = QStringLiteral("gulls-over-the-mole-3");
        STEP(signOut(c, &error), error);
        STEP(askForReset(c, QStringLiteral("bea"), &error), error);
        QString token;
        STEP(founderApprovesReset(&token, &error), error);
        STEP(resetWithToken(c, QStringLiteral("bea"), token, newest, true, &error), error);

        const QJsonObject banner { { "window", "TileMainWindow" }, { "object", "replacedKeyMessage" } };
        STEP(waitForText(b, banner, QStringLiteral("was replaced on another computer"), Network, &error), error);
        STEP(read(b, QStringLiteral("TileMainWindow"), QStringLiteral("replacedKeyBanner")).value(QStringLiteral("visible")).toBool(),
            QStringLiteral("B: the notice of the replaced key is not shown"));
        b.screenshots(m_artefacts, QStringLiteral("key-replaced-elsewhere"));
        STEP(choosePeer(b, m_founderId, &error), error);
        // A follow on B cannot be signed: B says why, not only its log.
        STEP(waitForEnabled(b, { { "window", "PeersWindow" }, { "object", "followButton" } }, Window, &error)
                && b.act({ { "cmd", "click" }, { "window", "PeersWindow" }, { "object", "followButton" } }, &error),
            error);
        const QString refused = firstShown(b, { "Follow Not Recorded", "Unfollow Not Recorded" }, Window);
        b.screenshots(m_artefacts, QStringLiteral("follow-refused"));
        STEP(!refused.isEmpty(), QStringLiteral("B: a follow it cannot sign shows nothing"));
        const QString told = textIn(b, refused, QStringLiteral("qt_msgbox_label"));
        STEP(told.contains(QLatin1String("was replaced on another computer")),
            QStringLiteral("B: the refused follow says: ") + told);
        STEP(b.act({ { "cmd", "key" }, { "window", refused }, { "keys", "Return" } }, &error), error);
        STEP(nodeKeepsUp(b, &error), error);
        STEP(nobodyBanned(&error), error);

        // The newest password opens her account on C, which holds the new key.
        const qsizetype mark = c.output().size();
        STEP(signIn(c, QStringLiteral("bea"), newest, true, &error), error);
        STEP(signedInOrRefused(c, QStringLiteral("bea"), mark, Window),
            QStringLiteral("C: the newest password does not open bea's account: ")
                + textIn(c, QStringLiteral("UserLoginDialog"), QStringLiteral("errorLabel")));
        STEP(reachDashboard(c, QStringLiteral("bea"), &error), error);
        STEP(read(b, QStringLiteral("TileMainWindow"), QStringLiteral("replacedKeyBanner")).value(QStringLiteral("visible")).toBool(),
            QStringLiteral("B: the notice went although B still holds only the replaced key"));
        STEP(nobodyBanned(&error), error);
    }

    // bea is signed in on B and on C at once. Both stay connected, to the group and to each
    // other; both fetch the pages A has now, and both ledgers keep up. Nobody is banned.
    void beaOnTwoNodesAtOnce()
    {
        QString error;
        JourneyNode& a = *m_a;
        STEP(openTile(a, QStringLiteral("Pages Manager"), QStringLiteral("PagesWindow"), &error), error);
        STEP(newPage(a, QStringLiteral("Quay rota"), &error)
                && a.act({ { "cmd", "type" }, { "window", "PagesWindow" }, { "class", "QTextEdit" },
                             { "text", "Nets mended on Tuesdays." } },
                    &error)
                && a.act({ { "cmd", "click" }, { "window", "PagesWindow" }, { "object", "savePageButton" } }, &error),
            error);
        for (JourneyNode* node : { m_b.get(), m_c.get() }) {
            STEP((isShown(*node, QStringLiteral("PeersWindow"))
                     || openTile(*node, QStringLiteral("Peers"), QStringLiteral("PeersWindow"), &error))
                    && waitForItem(*node, { { "window", "PeersWindow" }, { "class", "PeerListWidget" } },
                        QStringLiteral("bea"), Network, &error),
                node->name() + QStringLiteral(": the peers list never shows bea's other node: ") + error);
            // Both fetch A's list of pages; B opens the page too (C's safety profile, set up for
            // the users it had before, may hold its text back).
            if (node == m_b.get()) {
                STEP(openPeerPage(*node, m_founderName, QStringLiteral("Quay rota"), &error), error);
                STEP(waitForText(*node, { { "window", "Page: Quay rota" }, { "class", "QTextBrowser" } },
                         QStringLiteral("Nets mended on Tuesdays."), Window, &error),
                    error);
                STEP(node->act({ { "cmd", "key" }, { "window", "Page: Quay rota" }, { "keys", "Escape" } }, &error), error);
            } else {
                STEP(peerListsPage(*node, m_founderName, QStringLiteral("Quay rota"), &error), error);
            }
            node->screenshots(m_artefacts, QStringLiteral("bea-on-two-nodes"));
            STEP(nodeKeepsUp(*node, &error), error);
        }
        // The founder's node meets both of her computers, and keeps each as a peer of its own:
        // the one with the replaced key too (unverified, for public data), neither refused as a
        // claim of the other nor taken for a second link of one peer.
        STEP((isShown(a, QStringLiteral("PeersWindow"))
                 || openTile(a, QStringLiteral("Peers"), QStringLiteral("PeersWindow"), &error))
                && waitForItems(a, { { "window", "PeersWindow" }, { "class", "PeerListWidget" } },
                    QStringLiteral("bea"), 2, Network, &error),
            QStringLiteral("A: the peers list never shows both of bea's computers: ") + error);
        a.screenshots(m_artefacts, QStringLiteral("bea-on-two-nodes"));
        STEP(nobodyBanned(&error), error);
    }

    // cyd forgets her password on C. The founder approves a reset and then quits, so no block is
    // cut; cyd sets a new password on C, whose new key waits for a block in the pools of B and C.
    // The group comes back a day later: the approval has expired, so no node lets the new key
    // count. The replacement leaves every pool, cyd's account keeps the key every ledger binds,
    // C tells her that the reset did not take effect and whom to ask, and the ledgers agree.
    void cydsResetLapsesBeforeABlockTakesIt()
    {
        QString error;
        JourneyNode& a = *m_a;
        JourneyNode& c = *m_c;
        const QString cyd = userIdOf(a, m_cUser);
        const QString keyOfCyd = QStringLiteral("SELECT public_key FROM identities WHERE user_id = '%1'").arg(cyd);
        const QStringList keyBefore = ledger(a, keyOfCyd);
        STEP(!keyBefore.isEmpty(), QStringLiteral("A: no identity row for cyd"));
        STEP(signOut(c, &error), error);
        STEP(askForReset(c, m_cUser, &error), error);
        QString token;
        STEP(founderApprovesReset(&token, &error), error);
        const QString approvalOnC = QStringLiteral("SELECT token_hash FROM password_reset_tokens WHERE username = '%1' AND "
                                                   "used = 0 AND approval LIKE '%reset_key%'")
                                        .arg(m_cUser);
        STEP(waitUntil([&] { return !ledger(c, approvalOnC).isEmpty(); }, Network),
            QStringLiteral("C: the founder's approval never arrived"));
        STEP(a.signalAndWait(SIGTERM, 60000, &error), error);
        STEP(resetWithToken(c, m_cUser, token, QStringLiteral("lantern-on-the-pier-5"), false, &error), error);
        const QString pendingReplacement = QStringLiteral("SELECT id FROM transactions WHERE type = 35 AND user_id = '%1' AND "
                                                          "(block_hash IS NULL OR block_hash = '')")
                                               .arg(cyd);
        for (JourneyNode* node : { m_b.get(), m_c.get() }) {
            STEP(waitUntil([&] { return !ledger(*node, pendingReplacement).isEmpty(); }, Network),
                node->name() + QStringLiteral(": cyd's new key is not waiting in the pool"));
        }
        STEP(m_b->signalAndWait(SIGTERM, 60000, &error) && c.signalAndWait(SIGTERM, 60000, &error), error);

        m_clockOffsetSeconds += 25 * 3600;
        for (JourneyNode* node : nodes()) {
            node->setEnvironmentValue(QString::fromLatin1(Clock::OffsetVariable), QString::number(m_clockOffsetSeconds));
            STEP(node->start(&error), error);
        }
        STEP(reachDashboard(a, m_founderName, &error) && reachDashboard(*m_b, QStringLiteral("bea"), &error), error);
        const qsizetype mark = c.output().size();
        STEP(signIn(c, m_cUser, QStringLiteral("lantern-on-the-pier-5"), true, &error), error);
        STEP(signedInOrRefused(c, m_cUser, mark, Window),
            QStringLiteral("C: the new password does not open cyd's account: ")
                + textIn(c, QStringLiteral("UserLoginDialog"), QStringLiteral("errorLabel")));
        STEP(reachDashboard(c, m_cUser, &error), error);

        for (JourneyNode* node : nodes()) {
            STEP(waitUntil([&] { return ledger(*node, pendingReplacement).isEmpty(); }, Network),
                node->name() + QStringLiteral(": the lapsed replacement still waits in the pool"));
        }
        STEP(sameOnAllNodes(keyOfCyd, Network, &error), error);
        STEP(ledger(c, keyOfCyd) == keyBefore, QStringLiteral("C: cyd's account does not keep the key the ledger binds"));
        const QJsonObject banner { { "window", "TileMainWindow" }, { "object", "replacedKeyMessage" } };
        STEP(waitForText(c, banner, QStringLiteral("did not take effect"), Network, &error), error);
        STEP(!textIn(c, QStringLiteral("TileMainWindow"), QStringLiteral("replacedKeyMessage"))
                  .contains(QStringLiteral("replaced on another computer")),
            QStringLiteral("C: the reset that lapsed here is shown as one made elsewhere"));
        c.screenshots(m_artefacts, QStringLiteral("reset-lapsed"));
        STEP(ledgersSettle(Network, &error), error);
        STEP(nobodyBanned(&error), error);
    }

    // A release manager signs the next version; the founder runs it on A, which offers it to its
    // peers. B, on the current version, is told of it in Settings, installs it from A and runs
    // it after its restart.
    void bUpdatesFromA()
    {
        QString error;
        JourneyNode& a = *m_a;
        JourneyNode& b = *m_b;
        const QString next = QStringLiteral(ZIROVA_NEXT_VERSION);
        // The release: the next build with the starter ledger, signed with the release key.
        const QString release = m_root.filePath(QStringLiteral("release"));
        STEP(QDir().mkpath(release) && QFile::copy(QStringLiteral(ZIROVA_NEXT_APP_BINARY), release + QStringLiteral("/ZirovaNet"))
                && QFile::setPermissions(release + QStringLiteral("/ZirovaNet"),
                    QFile::permissions(QStringLiteral(ZIROVA_NEXT_APP_BINARY)))
                && QFile::copy(QFileInfo(m_program).absolutePath() + QStringLiteral("/starter_blockchain.db"),
                    release + QStringLiteral("/starter_blockchain.db")),
            QStringLiteral("Cannot lay out the release in ") + release);
        const ProgramRun signedRelease = ProgramRun::run(QStringLiteral(ZIROVA_RELEASE_TOOL),
            { "--dir", release, "--key", QStringLiteral(ZIROVA_FIXTURES_DIR) + QStringLiteral("/keys/frank_private.pem"),
                "--key-id", "journey-release", "--version", next, "--build-hash", ZIROVA_NEXT_BUILD_HASH, "--build-date",
                ZIROVA_NEXT_BUILD_DATE, "--notes", "Calmer harbour" },
            QProcessEnvironment::systemEnvironment(), {}, 60000);
        STEP(signedRelease.exitCode == 0, signedRelease.standardOutput + signedRelease.standardError);

        // A comes back on the release, and serves it.
        STEP(a.signalAndWait(SIGTERM, 60000, &error), error);
        a.setProgram(release + QStringLiteral("/ZirovaNet"));
        STEP(a.start(&error), error);
        STEP(reachDashboard(a, m_founderName, &error), error);
        STEP(a.waitForOutput(QStringLiteral("Serving release %1").arg(next), Window),
            QStringLiteral("A does not serve the release; its last update line: ") + a.lastLineWith(UpdateLog));

        // B hears of it and installs it from Settings.
        STEP(b.waitForOutput(QStringLiteral("offers version %1").arg(next), Network),
            QStringLiteral("B was not offered the release in %1 s; its last update line: %2")
                .arg(Network / 1000)
                .arg(b.lastLineWith(UpdateLog)));
        const QString settings = QStringLiteral("UserSettingsWindow");
        STEP(openTile(b, QStringLiteral("Settings"), settings, &error)
                && b.act({ { "cmd", "select" }, { "window", settings }, { "class", "QListWidget" }, { "item", "User" } }, &error),
            error);
        const bool installable = clickUntil(b, { { "window", settings }, { "object", "checkUpdatesButton" } }, [&] {
            QString ignored;
            return waitForEnabled(b, { { "window", settings }, { "object", "installUpdateButton" } }, 5000, &ignored);
        });
        STEP(installable, QStringLiteral("B: Settings never offered the update; it says \"%1\"; last update line: %2")
                              .arg(textIn(b, settings, QStringLiteral("updateStatusLabel")), b.lastLineWith(UpdateLog)));
        STEP(waitForText(b, { { "window", settings }, { "object", "updateStatusLabel" } },
                 QStringLiteral("Update available: v%1").arg(next), Window, &error),
            error);
        STEP(b.act({ { "cmd", "click" }, { "window", settings }, { "object", "installUpdateButton" } }, &error), error);
        STEP(b.waitForWindow(QStringLiteral("Install Update"), Window),
            QStringLiteral("B: Install Update asked nothing; Settings says \"%1\"")
                .arg(textIn(b, settings, QStringLiteral("updateStatusLabel"))));
        STEP(b.act({ { "cmd", "click" }, { "window", "Install Update" }, { "caption", "Yes" } }, &error), error);
        const QString answered = firstShown(b, { "Update Complete", "Update Error" }, Network);
        b.screenshots(m_artefacts, QStringLiteral("update-installed"));
        STEP(answered == QLatin1String("Update Complete"),
            answered.isEmpty()
                ? QStringLiteral("B: no \"Update Complete\" in %1 s; the download window says \"%2\"; last update line: %3")
                      .arg(Network / 1000)
                      .arg(textIn(b, QStringLiteral("Downloading Update"), QStringLiteral("statusLabel")),
                          b.lastLineWith(UpdateLog))
                : QStringLiteral("B: the update ended with \"%1\": %2")
                      .arg(answered, textIn(b, answered, QStringLiteral("qt_msgbox_label"))));
        STEP(b.act({ { "cmd", "click" }, { "window", "Update Complete" }, { "caption", "Restart Later" } }, &error), error);
        if (b.waitForWindow(QStringLiteral("Restart Required"), 5000)) {
            b.act({ { "cmd", "key" }, { "window", "Restart Required" }, { "keys", "Return" } }, &error);
        }
        STEP(sha256Of(m_bProgram) == sha256Of(release + QStringLiteral("/ZirovaNet")),
            QStringLiteral("B: the installed program is not the release's"));

        // Started again, B is the new version, still signed in.
        STEP(b.signalAndWait(SIGTERM, 60000, &error), error);
        STEP(b.start(&error), error);
        STEP(reachDashboard(b, QStringLiteral("bea"), &error), error);
        STEP(openTile(b, QStringLiteral("Settings"), settings, &error)
                && b.act({ { "cmd", "select" }, { "window", settings }, { "class", "QListWidget" }, { "item", "User" } }, &error)
                && waitForText(b, { { "window", settings }, { "object", "currentVersionLabel" } },
                    QStringLiteral("Current Version: v%1").arg(next), Window, &error),
            error);
        b.screenshots(m_artefacts, QStringLiteral("updated"));
        STEP(b.act({ { "cmd", "key" }, { "window", settings }, { "keys", "Escape" } }, &error), error);
    }

    // At the end every ledger holds the same blocks and nothing waits for one.
    // Every transaction of every node's ledger, the fresh node's too, is searched for key
    // material: no private key, sealed or in the clear, is in any of them.
    void noLedgerHoldsAPrivateKey()
    {
        const QString sql = QStringLiteral(
            "SELECT id || ' (' || type || ')' FROM transactions WHERE CAST(data AS TEXT) LIKE '%sealedKey%' OR "
            "CAST(data AS TEXT) LIKE '%encryptedPrivateKey%' OR CAST(data AS TEXT) LIKE '%\"privateKey\"%' OR "
            "CAST(data AS TEXT) LIKE '%encryptedKey%' OR CAST(data AS TEXT) LIKE '%PRIVATE KEY%'");
        for (JourneyNode* node : allNodes()) {
            // The search reads the data as text: the public keys the registrations carry are found.
            STEP(!ledger(*node, QStringLiteral("SELECT id FROM transactions WHERE CAST(data AS TEXT) LIKE '%PUBLIC KEY%'")).isEmpty(),
                node->name() + QStringLiteral(": no ledger to search, or its data cannot be searched as text"));
            const QStringList carrying = ledger(*node, sql);
            STEP(carrying.isEmpty(), node->name() + QStringLiteral(": transactions carry key material: ") + carrying.join(QLatin1Char(',')));
        }
    }

    void ledgersAgreeAtTheEnd()
    {
        QString error;
        STEP(ledgersSettle(Network, &error), error);
        writeReport();
    }

private:
    // What a user of the journey waited for, as figures (reported, never asserted: a busy
    // machine makes any time longer). Kept beside the screenshots as report.txt.
    void writeReport()
    {
        QStringList lines;
        lines << QStringLiteral("Start-up to the main window with a remembered sign-in: %1")
                     .arg(m_startupMs.isEmpty() ? QStringLiteral("not measured") : describe(m_startupMs, "ms"));
        for (JourneyNode* node : nodes()) {
            // When each transaction reached this node's ledger in a block, against when it was made.
            QList<qint64> delays;
            for (const QString& row : ledger(*node, QStringLiteral(
                     "SELECT b.created_at * 1000 - t.timestamp FROM transactions t JOIN blocks b ON b.hash = t.block_hash "
                     "WHERE b.number > 0 AND t.timestamp >= %1").arg(m_journeyStartMs))) {
                delays << row.toLongLong();
            }
            const QJsonObject stats = node->call({ { "cmd", "stats" } });
            lines << QStringLiteral("%1: transaction to block %2; GUI thread's longest stall %3 ms, stalls over 200 ms: %4")
                         .arg(node->name(), describe(delays, "ms"))
                         .arg(stats.value(QStringLiteral("longestStallMs")).toInt())
                         .arg(stats.value(QStringLiteral("stallsOver200Ms")).toInt());
            for (const QJsonValue& stall : stats.value(QStringLiteral("longStalls")).toArray()) {
                lines << QStringLiteral("%1:   stall of %2").arg(node->name(), stall.toString());
            }
        }
        lines << QStringLiteral("Block interval: %1 ms set, %2 blocks made").arg(BlockIntervalMs)
                     .arg(ledger(*m_a, QStringLiteral("SELECT COUNT(*) FROM blocks WHERE number > 0")).value(0));
        for (const QString& line : lines) {
            qInfo().noquote() << "[Journey]" << line;
        }
        QFile report(m_artefacts + QStringLiteral("/report.txt"));
        if (report.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            report.write(lines.join(QLatin1Char('\n')).toUtf8() + '\n');
        }
    }

    static QString describe(QList<qint64> values, const char* unit)
    {
        if (values.isEmpty()) {
            return QStringLiteral("none");
        }
        std::sort(values.begin(), values.end());
        return QStringLiteral("median %1 %3, worst %2 %3 (%4 samples)")
            .arg(values.at(values.size() / 2))
            .arg(values.last())
            .arg(QLatin1String(unit))
            .arg(values.size());
    }

    QList<qint64> m_startupMs;
    qint64 m_journeyStartMs = 0;
};

ZIROVA_TEST_GUILESS_MAIN(TestJourney)
#include "tst_journey.moc"
