// The window as a screen reader reads it: over the accessibility bus of a
// private desktop, from another connection, with the calls a screen reader
// makes (the tree, names, roles, states, actions). The window answers on
// its own event loop, so every call here waits for its reply while the
// loop runs.

#include "deck/Unit1.h"
#include "support/TestEnv.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QTest>
#include <gtest/gtest.h>

#include <deque>

namespace {

// An object on the accessibility bus: the connection that serves it and
// its path.
struct Node {
    QString service;
    QString path;
};

// States as the accessibility bus numbers them.
constexpr int kStateSelected = 23;
// Both states lie in the first of the two 32-bit words hasState() reads: 25 / 32 is word 0, 25 %
// 32 is bit 25.
constexpr int kStateShowing = 25;

class Reader {
public:
    // Two steps: the session bus is asked where the accessibility bus is, then a connection of our
    // own is opened to that address. Failure is not reported here, so connected() must be checked
    // before the other calls.
    Reader()
    {
        QDBusMessage ask = QDBusMessage::createMethodCall(
            QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
            QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress"));
        const QDBusMessage reply = wait(QDBusConnection::sessionBus(), ask);
        address_ = reply.arguments().value(0).toString();
        bus_ = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(address_, QStringLiteral("screen reader")));
    }
    // Qt keeps the connection in a table under this name; bus_ holds it too, so it closes only
    // once that member is destroyed after this body. Two readers alive at once would share one
    // connection.
    ~Reader() { QDBusConnection::disconnectFromBus(QStringLiteral("screen reader")); }
    bool connected() const { return bus_ && bus_->isConnected(); }

    QDBusMessage call(const Node& n, const char* interface, const char* method,
                      const QVariantList& args = {})
    {
        QDBusMessage m = QDBusMessage::createMethodCall(
            n.service, n.path, QString::fromLatin1(interface), QString::fromLatin1(method));
        m.setArguments(args);
        return wait(*bus_, m);
    }
    // Get answers with the value wrapped in a D-Bus variant, hence the double unwrapping. A failed
    // call yields an invalid QVariant, which name() turns into an empty string and actions() into
    // a count of 0.
    QVariant property(const Node& n, const char* interface, const char* name)
    {
        const QDBusMessage r = call(n, "org.freedesktop.DBus.Properties", "Get",
                                    {QString::fromLatin1(interface), QString::fromLatin1(name)});
        return r.arguments().value(0).value<QDBusVariant>().variant();
    }
    QString name(const Node& n)
    {
        return property(n, "org.a11y.atspi.Accessible", "Name").toString();
    }
    QString role(const Node& n)
    {
        return call(n, "org.a11y.atspi.Accessible", "GetRoleName").arguments().value(0).toString();
    }
    // The states come as a bit set in two 32-bit words, so state must be 0 to 63: 23 is bit 23 of
    // words[0], 40 would be bit 8 of words[1]. A reply of another size counts as the state not
    // being set.
    bool hasState(const Node& n, int state)
    {
        const QDBusMessage r = call(n, "org.a11y.atspi.Accessible", "GetState");
        QList<uint> words;
        r.arguments().value(0).value<QDBusArgument>() >> words;
        return words.size() == 2 && (words[state / 32] >> (state % 32) & 1u);
    }
    // The reply is an array of (service, path) structures. QDBusArgument is read as a stream, so
    // the begin and end calls must nest just as the data does and the fields be taken in that
    // order.
    std::vector<Node> children(const Node& n)
    {
        const QDBusMessage r = call(n, "org.a11y.atspi.Accessible", "GetChildren");
        std::vector<Node> out;
        if (r.arguments().isEmpty())
            return out;
        const QDBusArgument a = r.arguments()[0].value<QDBusArgument>();
        a.beginArray();
        while (!a.atEnd()) {
            Node c;
            QDBusObjectPath p;
            a.beginStructure();
            a >> c.service >> p;
            a.endStructure();
            c.path = p.path();
            out.push_back(c);
        }
        a.endArray();
        return out;
    }
    std::vector<QString> actions(const Node& n)
    {
        std::vector<QString> out;
        const int count = property(n, "org.a11y.atspi.Action", "NActions").toInt();
        for (int i = 0; i < count; ++i)
            out.push_back(
                call(n, "org.a11y.atspi.Action", "GetName", {i}).arguments().value(0).toString());
        return out;
    }
    // True is the object's own answer; it does not show that the effect has come about, so the
    // test goes on to wait for the list to appear.
    bool doAction(const Node& n, int index)
    {
        return call(n, "org.a11y.atspi.Action", "DoAction", {index}).arguments().value(0).toBool();
    }
    // The first object, breadth first from the desktop's applications, that
    // has this name and role.
    std::optional<Node> find(const QString& wantedName, const QString& wantedRole)
    {
        std::deque<Node> queue;
        for (const Node& app : children(desktop()))
            queue.push_back(app);
        // Objects seen are not remembered, so the limit of 2000 is what ends the walk should the
        // tree lead back into itself. The caller's retry starts again from the desktop.
        for (int visited = 0; !queue.empty() && visited < 2000; ++visited) {
            const Node n = queue.front();
            queue.pop_front();
            // Each question is a round trip over the bus; the role is asked only of objects whose
            // name fits.
            if (name(n) == wantedName && role(n) == wantedRole)
                return n;
            for (const Node& c : children(n))
                queue.push_back(c);
        }
        return std::nullopt;
    }

private:
    static Node desktop()
    {
        return {QStringLiteral("org.a11y.atspi.Registry"),
                QStringLiteral("/org/a11y/atspi/accessible/root")};
    }
    // The window lives in this same process: a blocking call would stop the loop that has to
    // produce the answer. After 5000 ms without one the call finishes with an error reply.
    static QDBusMessage wait(const QDBusConnection& bus, const QDBusMessage& m)
    {
        QDBusPendingCall pending = bus.asyncCall(m, 5000);
        test::waitUntil([&] { return pending.isFinished(); });
        return pending.reply();
    }
    QString address_;
    std::unique_ptr<QDBusConnection> bus_;
};

// What the reader hears of a selector's list: each entry's name, and which
// are selected.
struct Heard {
    QStringList entries;
    QStringList selected;
    QString listRole;
};

// Takes the box's first child for its list. With no children the result stays empty, which the
// caller's comparisons then report.
Heard hearList(Reader& reader, const Node& box)
{
    Heard h;
    const std::vector<Node> kids = reader.children(box);
    if (kids.empty())
        return h;
    h.listRole = reader.role(kids[0]);
    for (const Node& item : reader.children(kids[0])) {
        if (reader.role(item) != QStringLiteral("list item"))
            continue;
        h.entries << reader.name(item);
        if (reader.hasState(item, kStateSelected))
            h.selected << reader.name(item);
    }
    return h;
}

} // namespace

TEST(ScreenReader, HearsEachSelectorsNameItsEntriesTheCurrentOneAndCanOpenIt)
{
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    test::freshSettings();
    test::installFakeEngine(3);
    TForm1 form;
    // Set apart from track 1, which stays on the first entry, so a reader told the same entry for
    // both boxes fails one case.
    form.cbDev2->setItemIndex(2);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    Reader reader;
    ASSERT_TRUE(reader.connected());

    const QStringList entries{"0: Output 1", "1: Output 2", "2: Output 3"};
    const struct {
        int track;
        QString current;
    } cases[] = {{1, "0: Output 1"}, {2, "2: Output 3"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.track);
        TComboBox* cb = (*DeviceBoxList)[c.track - 1];
        std::optional<Node> box;
        // The box may reach the bus later than the window reaches the screen, so the whole search
        // is repeated until it is found.
        ASSERT_TRUE(test::waitUntil([&] {
            box = reader.find(QStringLiteral("Output of track %1").arg(c.track),
                              QStringLiteral("combo box"));
            return box.has_value();
        })) << "no combo box named \"Output of track "
            << c.track << "\" on the bus";

        // Closed: the list is there all the same, every entry in it.
        Heard closed = hearList(reader, *box);
        EXPECT_EQ(closed.listRole.toStdString(), "list");
        EXPECT_EQ(closed.entries.join('|').toStdString(), entries.join('|').toStdString());
        EXPECT_EQ(closed.selected.join('|').toStdString(), c.current.toStdString());

        // Opened by the box's own action, as a screen reader's user does.
        const std::vector<QString> actions = reader.actions(*box);
        ASSERT_FALSE(actions.empty()) << "the box has no action";
        EXPECT_TRUE(reader.doAction(*box, 0));
        ASSERT_TRUE(test::waitUntil([&] { return cb->view()->isVisible(); }))
            << "the first action did not open the list (" << actions[0].toStdString() << ")";
        const std::vector<Node> kids = reader.children(*box);
        ASSERT_FALSE(kids.empty());
        EXPECT_TRUE(reader.hasState(kids[0], kStateShowing));
        Heard opened = hearList(reader, *box);
        EXPECT_EQ(opened.entries.join('|').toStdString(), entries.join('|').toStdString());
        EXPECT_EQ(opened.selected.join('|').toStdString(), c.current.toStdString());
        // And closed again by the user.
        QTest::keyClick(QApplication::activePopupWidget(), Qt::Key_Escape);
        ASSERT_TRUE(test::waitUntil([&] { return !cb->view()->isVisible(); }));
        // The box keeps its label as its name; opening and closing the list must not put the
        // current entry in its place.
        EXPECT_EQ(reader.name(*box), QStringLiteral("Output of track %1").arg(c.track));
    }
}
