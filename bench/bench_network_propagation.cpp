// How a network of many real nodes carries a block and a page, and what its nodes cost idle.
//
// Thirty node driver processes (ZIROVA_LAB_NODES for another count), each in a network
// namespace of its own with an account of its own registered on every ledger, run twice: on one
// bridge, and on a line of three bridges joined by two routers that each hold traffic back by
// 20 ms (tc netem), so that the ends are two delayed links apart. Each node is told of one or two
// others and meets the rest through the peer lists they exchange, as a user's node does.
//
// Idle: resident memory and processor time of every node over ten seconds, its open peer
// connections, and the bytes it sends.
// Block: the validator (first node, on the first segment) is given ten transactions, a full
// block, which it cuts as the tenth arrives, five times; the time until 50 %, 95 % and 100 % of the nodes hold each block (their
// "blockStored" reports, timed by the machine's clock that every namespace shares), against the
// raw one-way latency across the network (a plain UDP echo between the validator's namespace
// and the farthest one, halved: the baseline of the same run) and against one link's delay times the
// diameter; and the bytes each node sent per block (its link's counter) against the block's size.
// Page: a node on the last segment saves a page and every other node asks it for the page, as a
// viewer opening it does; the time until 50 %, 95 % and 100 % hold it.
//
// Goals: 95 % of nodes within 3 x (one hop's latency x diameter); at most 3 x the block's size
// sent per node per block. Needs root, "ip netns", nftables and tc; on a kernel without tc's
// netem scheduler the line runs without delays (and says so). Runs again pinned to two cores
// (taskset -c 0,1) after the run on all cores.
#include "labaccounts.h"
#include "pinnedrun.h"
#include "scalelab.h"
#include "zirovatest.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

constexpr int DefaultNodes = 30;
constexpr int Blocks = 5;
constexpr int TransactionsPerBlock = 10; // a full block: the validator cuts it as the tenth arrives
constexpr int LinkDelayMs = 20;
constexpr int IdleSeconds = 10;
constexpr int ArrivalTimeoutMs = 60000;

struct Topology
{
    int segments;
    int linkDelayMs;

    QString name() const
    {
        if (segments == 1) {
            return QStringLiteral("one bridge");
        }
        return QStringLiteral("a line of %1 bridges joined by routers, %2 ms per link").arg(segments).arg(linkDelayMs);
    }
};

// The value below which the given share of the sorted values lie (nearest rank).
double percentile(QList<double> values, double share)
{
    if (values.isEmpty()) {
        return -1;
    }
    std::sort(values.begin(), values.end());
    const qsizetype rank = qBound<qsizetype>(1, qsizetype(std::ceil(share * values.size())), values.size());
    return values.at(rank - 1);
}

double median(const QList<double>& values)
{
    return percentile(values, 0.5);
}

// Half the median round trip of a datagram between two hosts of the lab, over plain UDP
// sockets of this process (one thread entered into each namespace), in ms; -1 on failure.
double oneWayLatencyMs(NetworkLab& lab, const QString& fromNamespace, const QString& toNamespace,
    const QString& toAddress)
{
    constexpr int Rounds = 20;
    constexpr quint16 EchoPort = 47999;
    std::atomic<int> echoState { 0 }; // 1 listening, -1 failed
    std::thread echo([&] {
        const int fd = lab.enterHost(toNamespace) ? ::socket(AF_INET, SOCK_DGRAM, 0) : -1;
        sockaddr_in own {};
        own.sin_family = AF_INET;
        own.sin_port = htons(EchoPort);
        own.sin_addr.s_addr = htonl(INADDR_ANY);
        const timeval wait { 3, 0 };
        if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0
            || ::bind(fd, reinterpret_cast<const sockaddr*>(&own), sizeof own) != 0) {
            echoState = -1;
            if (fd >= 0) {
                ::close(fd);
            }
            return;
        }
        echoState = 1;
        char buffer[64];
        for (int round = 0; round < Rounds; ++round) {
            sockaddr_in from {};
            socklen_t length = sizeof from;
            const ssize_t got = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (got <= 0) {
                break;
            }
            ::sendto(fd, buffer, size_t(got), 0, reinterpret_cast<const sockaddr*>(&from), length);
        }
        ::close(fd);
    });
    for (int waited = 0; echoState == 0 && waited < 500; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    QList<double> roundTrips;
    std::thread client([&] {
        const int fd = echoState == 1 && lab.enterHost(fromNamespace) ? ::socket(AF_INET, SOCK_DGRAM, 0) : -1;
        const timeval wait { 2, 0 };
        if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) {
            if (fd >= 0) {
                ::close(fd);
            }
            return;
        }
        sockaddr_in target {};
        target.sin_family = AF_INET;
        target.sin_port = htons(EchoPort);
        ::inet_pton(AF_INET, toAddress.toLatin1().constData(), &target.sin_addr);
        char buffer[64] = "latency";
        for (int round = 0; round < Rounds; ++round) {
            const auto sent = std::chrono::steady_clock::now();
            if (::sendto(fd, buffer, 8, 0, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 8
                || ::recv(fd, buffer, sizeof buffer, 0) <= 0) {
                break;
            }
            roundTrips.append(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
        }
        ::close(fd);
    });
    client.join();
    echo.join();
    return roundTrips.size() == Rounds ? median(roundTrips) / 2 : -1;
}

// Waits until every node has reported the event that matches, taking it; each node's "atMs".
bool arrivalTimes(ScaleLab& lab, const HarnessNode::EventMatch& match, QList<double>* atMs)
{
    atMs->clear();
    for (int index = 0; index < lab.size(); ++index) {
        QJsonObject found;
        if (!lab.node(index).waitForEvent(match, ArrivalTimeoutMs, &found)) {
            std::printf("  %s never reported it\n", qPrintable(lab.node(index).name()));
            return false;
        }
        atMs->append(found.value("atMs").toDouble());
    }
    return true;
}

QList<qint64> sentBytes(ScaleLab& lab)
{
    QList<qint64> bytes;
    for (int index = 0; index < lab.size(); ++index) {
        bytes.append(lab.lab().sentBytes(lab.node(index).namespaceName()));
    }
    return bytes;
}

// Until no node's count of connections changed between two looks, at most a minute.
QList<double> settledConnections(ScaleLab& lab)
{
    QList<double> previous;
    const QDeadlineTimer deadline(60000);
    while (true) {
        QList<double> counts;
        for (int index = 0; index < lab.size(); ++index) {
            counts.append(lab.node(index).command("peers").value("connections").toDouble());
        }
        if (counts == previous || deadline.hasExpired()) {
            return counts;
        }
        previous = counts;
        QTest::qWait(3000);
    }
}

void printShares(const char* what, const QList<double>& delaysMs)
{
    std::printf("  %-28s 50%% %7.1f ms   95%% %7.1f ms   100%% %7.1f ms\n", what, percentile(delaysMs, 0.5),
        percentile(delaysMs, 0.95), percentile(delaysMs, 1.0));
}

void ratio(const char* name, double ours, double baseline, double limit)
{
    if (baseline <= 0 || ours < 0) {
        std::printf("RATIO %s: no baseline\n", name);
        return;
    }
    const double value = ours / baseline;
    std::printf("RATIO %s = %.2f (limit %.2f) %s\n", name, value, limit, value <= limit ? "OK" : "OVER");
}

// A latency ratio needs links that take time: against the microseconds of an undelayed veth
// pair it would only measure the nodes' own processing, so it is not given.
void latencyRatio(const char* name, double ours, double baseline, double limit, double hopTimesDiameterMs)
{
    if (hopTimesDiameterMs <= 0) {
        std::printf("RATIO %s: cannot be measured here (no delayed links between the ends; the times above "
                    "are the nodes' processing alone)\n",
            name);
        return;
    }
    ratio(name, ours, baseline, limit);
}

bool measureIdle(ScaleLab& lab, QList<double>* idleBytesPerSecond)
{
    const QList<double> connections = settledConnections(lab);
    QList<ScaleLab::Usage> before;
    for (int index = 0; index < lab.size(); ++index) {
        before.append(ScaleLab::usageOf(lab.node(index).pid()));
    }
    const QList<qint64> bytesBefore = sentBytes(lab);
    QTest::qWait(IdleSeconds * 1000);
    const QList<qint64> bytesAfter = sentBytes(lab);
    QList<double> residentMiB;
    QList<double> cpuPercent;
    idleBytesPerSecond->clear();
    for (int index = 0; index < lab.size(); ++index) {
        const ScaleLab::Usage after = ScaleLab::usageOf(lab.node(index).pid());
        residentMiB.append(after.residentKilobytes / 1024.0);
        cpuPercent.append(100.0 * (after.processorMs - before.at(index).processorMs) / (IdleSeconds * 1000.0));
        idleBytesPerSecond->append(double(bytesAfter.at(index) - bytesBefore.at(index)) / IdleSeconds);
    }
    std::printf("Idle, %d nodes, over %d s:\n", lab.size(), IdleSeconds);
    std::printf("  resident memory per node     median %6.1f MiB   max %6.1f MiB   all %6.0f MiB\n",
        median(residentMiB), percentile(residentMiB, 1.0),
        std::accumulate(residentMiB.begin(), residentMiB.end(), 0.0));
    std::printf("  processor per node           median %6.2f %%     max %6.2f %%     all %6.2f %% of a core\n",
        median(cpuPercent), percentile(cpuPercent, 1.0), std::accumulate(cpuPercent.begin(), cpuPercent.end(), 0.0));
    std::printf("  open peer connections        min %4.0f   median %4.0f   max %4.0f (limit per node 128)\n",
        percentile(connections, 0.0), median(connections), percentile(connections, 1.0));
    std::printf("  bytes sent per node          median %8.0f B/s   max %8.0f B/s\n", median(*idleBytesPerSecond),
        percentile(*idleBytesPerSecond, 1.0));
    return true;
}

void measureBlocks(ScaleLab& lab, double hopTimesDiameterMs, double rawOneWayMs, const QList<double>& idleRates)
{
    QList<double> at50;
    QList<double> at95;
    QList<double> at100;
    QList<double> meanSentPerBlock;
    QList<double> mostSentPerBlock;
    QList<double> blockSizes;
    for (int round = 0; round < Blocks; ++round) {
        HarnessNode& validator = lab.node(0);
        const qint64 height = validator.command("tip").value("height").toInteger();
        const qint64 madeAt = QDateTime::currentMSecsSinceEpoch() - 60000;
        // Blocks of one node go out at most once in three seconds: rounds are spaced wider.
        QTest::qWait(3500);
        const QList<qint64> before = sentBytes(lab);
        QElapsedTimer window;
        window.start();
        for (int index = 0; index < TransactionsPerBlock; ++index) {
            validator.sendCommand("poolTransaction",
                { { "branch", QStringLiteral("round%1").arg(round) }, { "index", index },
                    { "timestampMs", double(madeAt + index) } });
        }
        const auto stored = [height](const QJsonObject& event) {
            return event.value("event").toString() == QLatin1String("blockStored")
                && event.value("number").toInteger() == height + 1;
        };
        QList<double> atMs;
        if (!arrivalTimes(lab, stored, &atMs)) {
            std::printf("  block %lld did not reach every node\n", height + 1);
            return;
        }
        QTest::qWait(1000); // what is still on its way (votes of receipt, sync answers)
        const QList<qint64> after = sentBytes(lab);
        const double seconds = window.elapsed() / 1000.0;
        const QJsonArray blocks = validator.command("blocksFrom", { { "from", height + 1 } }).value("blocks").toArray();
        const double blockBytes = blocks.isEmpty()
            ? -1
            : double(QJsonDocument(blocks.first().toObject()).toJson(QJsonDocument::Compact).size());
        QList<double> delays;
        for (double arrival : std::as_const(atMs)) {
            delays.append(arrival - atMs.first());
        }
        at50.append(percentile(delays, 0.5));
        at95.append(percentile(delays, 0.95));
        at100.append(percentile(delays, 1.0));
        double total = 0;
        double most = 0;
        for (int index = 0; index < lab.size(); ++index) {
            const double sent = double(after.at(index) - before.at(index)) - idleRates.at(index) * seconds;
            total += sent;
            most = std::max(most, sent);
        }
        meanSentPerBlock.append(total / lab.size());
        mostSentPerBlock.append(most);
        blockSizes.append(blockBytes);
    }
    std::printf("Block of %d transactions from the validator, %d rounds (median of the rounds):\n",
        TransactionsPerBlock, Blocks);
    std::printf("  held by 50%% %7.1f ms   95%% %7.1f ms   100%% %7.1f ms   (worst round's 100%%: %.1f ms)\n",
        median(at50), median(at95), median(at100), percentile(at100, 1.0));
    std::printf("  raw one-way latency across   %7.3f ms (UDP echo/2);  link delay x diameter %.1f ms\n", rawOneWayMs,
        hopTimesDiameterMs);
    std::printf("  block size                   %7.0f B\n", median(blockSizes));
    std::printf("  sent per node per block      mean %8.0f B   most %8.0f B (the validator)\n",
        median(meanSentPerBlock), median(mostSentPerBlock));
    latencyRatio("block 95% / raw one-way latency across", median(at95), rawOneWayMs, 3.0, hopTimesDiameterMs);
    latencyRatio("block 95% / (link delay x diameter)", median(at95), hopTimesDiameterMs, 3.0, hopTimesDiameterMs);
    ratio("mean bytes sent per node per block / block size", median(meanSentPerBlock), median(blockSizes), 3.0);
    ratio("most bytes sent by one node per block / block size", median(mostSentPerBlock), median(blockSizes), 3.0);
}

void measurePage(ScaleLab& lab, double hopTimesDiameterMs, double rawOneWayMs, int publisherIndex)
{
    HarnessNode& publisher = lab.node(publisherIndex);
    QString content = QStringLiteral("<h1>Harvest notes</h1>");
    while (content.size() < 4000) {
        content += QStringLiteral("<p>Rows of beans, squash and maize, planted together as the season allows.</p>");
    }
    publisher.command("savePage", { { "pageId", "harvest-notes" }, { "name", "Harvest notes" }, { "content", content } });
    const QString publisherId = HarnessNetwork::userIdOf(lab.network().account(publisherIndex));
    // Every viewer has the publisher's list of pages first, as one who opens a page from it does.
    for (int index = 0; index < lab.size(); ++index) {
        if (index != publisherIndex) {
            lab.node(index).sendCommand("requestPageList", { { "peer", publisherId } });
        }
    }
    for (int index = 0; index < lab.size(); ++index) {
        if (index != publisherIndex
            && !lab.node(index).waitForEvent(
                [](const QJsonObject& event) {
                    return event.value("event").toString() == QLatin1String("pageList")
                        && event.value("names").toArray().contains(QStringLiteral("Harvest notes"));
                },
                ArrivalTimeoutMs)) {
            std::printf("  %s never received the list of pages\n", qPrintable(lab.node(index).name()));
            return;
        }
    }
    QList<QPair<int, double>> askedAt;
    for (int index = 0; index < lab.size(); ++index) {
        if (index != publisherIndex) {
            askedAt.append({ index, double(QDateTime::currentMSecsSinceEpoch()) });
            lab.node(index).sendCommand("requestPageContent", { { "peer", publisherId }, { "pageName", "Harvest notes" } });
        }
    }
    QList<double> delays;
    for (const auto& [index, asked] : std::as_const(askedAt)) {
        QJsonObject found;
        const bool arrived = lab.node(index).waitForEvent(
            [](const QJsonObject& event) {
                return event.value("event").toString() == QLatin1String("pageContent")
                    && event.value("pageId").toString() == QLatin1String("harvest-notes");
            },
            ArrivalTimeoutMs, &found);
        if (!arrived) {
            std::printf("  %s never received the page\n", qPrintable(lab.node(index).name()));
            return;
        }
        delays.append(found.value("atMs").toDouble() - asked);
    }
    std::printf("Page of %lld characters asked of its publisher by every other node:\n", qint64(content.size()));
    printShares("held (from each one's ask)", delays);
    // The page travels there and back: twice the way across.
    latencyRatio("page 95% / raw round trip across", percentile(delays, 0.95), 2 * rawOneWayMs, 3.0,
        hopTimesDiameterMs);
    latencyRatio("page 95% / (2 x link delay x diameter)", percentile(delays, 0.95), 2 * hopTimesDiameterMs, 3.0,
        hopTimesDiameterMs);
}

void runTopology(const Topology& topology, int count)
{
    std::printf("\n=== %d nodes, %s ===\n", count, qPrintable(topology.name()));
    std::fflush(stdout);
    ScaleLab lab(NetworkLab::Layout { NetworkLab::Bridge::Private, QStringLiteral("zl30"), topology.segments,
        topology.linkDelayMs });
    if (!lab.lab().isReady()) {
        std::printf("The lab cannot be made: %s\n", qPrintable(lab.lab().error()));
        if (topology.linkDelayMs > 0) {
            // A kernel without the netem scheduler (CONFIG_NET_SCH_NETEM) cannot delay links.
            std::printf("The same line without delays on its links (no latency ratios then):\n");
            runTopology({ topology.segments, 0 }, count);
        }
        return;
    }
    QString error;
    QElapsedTimer startUp;
    startUp.start();
    if (!lab.start(count, 0, 0, &error)) {
        std::printf("The lab did not come up: %s\n", qPrintable(error.left(4000)));
        return;
    }
    std::printf("Up, accounts registered and agreed in %.1f s\n", startUp.elapsed() / 1000.0);
    int farthest = 0;
    for (int index = 0; index < lab.size(); ++index) {
        if (lab.lab().segmentOf(lab.node(index).address()) == topology.segments - 1) {
            farthest = index;
        }
    }
    const double rawOneWayMs
        = oneWayLatencyMs(lab.lab(), lab.node(0).namespaceName(), lab.node(farthest).namespaceName(),
            lab.node(farthest).address());
    const double hopTimesDiameterMs = double(topology.linkDelayMs) * (topology.segments - 1);
    QList<double> idleRates;
    measureIdle(lab, &idleRates);
    measureBlocks(lab, hopTimesDiameterMs, rawOneWayMs, idleRates);
    measurePage(lab, hopTimesDiameterMs, rawOneWayMs, farthest);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    ZirovaTest::isolateEnvironment("bench_network_propagation");
    QCoreApplication application(argc, argv);
    if (StreamBench::onlyListsBenchmarks()) {
        std::printf("bench_network_propagation measures its labs in one run; it has no benchmarks to list.\n");
        return 0;
    }
    QString reason;
    if (!NetworkLab::isAvailableWithNftables(&reason)) {
        std::printf("No lab: %s\n", qPrintable(reason));
        return 0;
    }
    const int asked = qEnvironmentVariableIntValue("ZIROVA_LAB_NODES");
    const int count = asked >= 4 ? asked : DefaultNodes;
    std::printf("%s\n", qEnvironmentVariableIsSet("ZIROVA_BENCH_PINNED")
            ? qPrintable(QStringLiteral("Pinned to cores %1").arg(StreamBench::pinnedCores()))
            : "On all cores");
    runTopology({ 1, 0 }, count);
    runTopology({ 3, LinkDelayMs }, count);
    std::fflush(stdout);
    StreamBench::runPinnedToo(argc, argv);
    return 0;
}
