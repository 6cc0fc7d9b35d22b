// The main window's outer size and place, frame included, under a real
// window manager on a virtual display; what the window manager says is read
// from the display itself, not from Qt.

#include "deck/Unit1.h"
#include "support/TestEnv.h"

#include <QProcess>
#include <QRect>
#include <QRegularExpression>
#include <QTest>
#include <QWindow>
#include <gtest/gtest.h>

namespace {

QString run(const QString& program, const QStringList& arguments)
{
    QProcess p;
    p.start(program, arguments);
    p.waitForFinished();
    return QString::fromLocal8Bit(p.readAllStandardOutput());
}

// The window as the display has it: the client's place and size, and the
// frame the window manager put around it (left, right, top, bottom).
struct OnScreen {
    QRect client;
    QList<int> frame;
    QRect outer() const
    {
        if (frame.size() != 4)
            return client;
        return client.adjusted(-frame[0], -frame[2], frame[1], frame[3]);
    }
};

OnScreen onScreen(WId window)
{
    const QString id = QString::number(window);
    const QString info = run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), id});
    auto number = [&](const char* label) {
        const auto m =
            QRegularExpression(QString::fromLatin1(label) + QStringLiteral(":\\s+(-?\\d+)"))
                .match(info);
        return m.hasMatch() ? m.captured(1).toInt() : -1;
    };
    OnScreen s;
    s.client = QRect(number("Absolute upper-left X"), number("Absolute upper-left Y"),
                     number("Width"), number("Height"));
    const QString extents = run(QStringLiteral("xprop"),
                                {QStringLiteral("-id"), id, QStringLiteral("_NET_FRAME_EXTENTS")});
    const auto m =
        QRegularExpression(QStringLiteral("= (\\d+), (\\d+), (\\d+), (\\d+)")).match(extents);
    if (m.hasMatch())
        for (int i = 1; i <= 4; ++i)
            s.frame << m.captured(i).toInt();
    return s;
}

} // namespace

TEST(WindowFrame, UnderAWindowManagerTheWindowFrameIncludedIsAsDesigned)
{
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    test::freshSettings();
    test::installFakeEngine(3);
    TForm1 form;
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    // The window manager frames it (a title bar and thin edges), and the
    // outer edge is where the design put it.
    OnScreen seen;
    const bool placed = test::waitUntil([&] {
        seen = onScreen(form.winId());
        return seen.frame.size() == 4 && seen.outer() == QRect(179, 109, 748, 468);
    });
    EXPECT_TRUE(placed) << "client " << seen.client.x() << "," << seen.client.y() << " "
                        << seen.client.width() << "x" << seen.client.height() << ", frame "
                        << seen.frame.size() << " sides, outer " << seen.outer().width() << "x"
                        << seen.outer().height();
    ASSERT_EQ(seen.frame.size(), 4);
    EXPECT_GT(seen.frame[2], 0) << "no title bar: the window manager did not frame the window";
    // Qt agrees, and every control is where the design put it in the client.
    EXPECT_EQ(form.frameGeometry(), QRect(179, 109, 748, 468));
    EXPECT_EQ(form.btGo->geometry(), QRect(184, 40, 89, 57));
}
