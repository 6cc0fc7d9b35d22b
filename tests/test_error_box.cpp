// The error box: its full-stop rule, and that every exception leaving a
// handler reaches it while the program goes on.

#include "deck/Unit1.h"
#include "platform/Exceptions.h"
#include "platform/widgets/ErrorBox.h"
#include "support/TestEnv.h"

#include <QCoreApplication>
#include <QEvent>
#include <gtest/gtest.h>

// Checks the text rule of the error box directly, then the route by which exceptions reach it. In
// the later tests a Dialogs object collects the shown messages, so nothing waits for a user. One
// test throws from a plain object's event handler, the other from a menu action of the real main
// window, and both then confirm that later events or actions are still handled.
TEST(ErrorBoxText, AddsAFullStopOnlyAfterCharactersThatSortAfterIt)
{
    const struct {
        const char* message;
        const char* shown;
    } cases[] = {
        {"", ""},
        {"Done.", "Done."},
        {"Trailing blank ", "Trailing blank "},
        {"Invalid data type for 'Outputs'", "Invalid data type for 'Outputs'"},
        {"Stop!", "Stop!"},
        {"a, b,", "a, b,"},
        {"File not found", "File not found."},
        {"Error 42", "Error 42."},
        {"Slash/", "Slash/."},
        {"Caf\xC3\xA9", "Caf\xC3\xA9."},
    };
    // The last character is compared with the full stop, code 46: a comma (44) gets none, a slash
    // (47) does. Decoding as UTF-8 matters for the last case, whose two final bytes are one
    // character.
    for (const auto& c : cases)
        EXPECT_EQ(errorBoxText(QString::fromUtf8(c.message)), QString::fromUtf8(c.shown))
            << "message: \"" << c.message << '"';
}

namespace {
// Throws on the first user event type and counts the next one, so the count shows whether delivery
// went on after the throw.
class Thrower : public QObject {
public:
    int handled = 0;
    bool event(QEvent* e) override
    {
        if (e->type() == QEvent::User)
            throw EMCIDeviceError("The device failed");
        if (e->type() == QEvent::User + 1) {
            ++handled;
            return true;
        }
        return QObject::event(e);
    }
};
} // namespace

TEST(ErrorBox, AnExceptionFromAnyEventHandlerIsShownAndTheProgramGoesOn)
{
    test::Dialogs dialogs;
    Thrower thrower;
    // The events are made with new because postEvent takes ownership of them and the queue deletes
    // them.
    QCoreApplication::postEvent(&thrower, new QEvent(QEvent::User));
    QCoreApplication::postEvent(&thrower, new QEvent(static_cast<QEvent::Type>(QEvent::User + 1)));
    QCoreApplication::processEvents();
    // The message was thrown without a full stop, so this also shows that the text rule is applied
    // on the way to the box.
    EXPECT_EQ(dialogs.errors, QStringList{QStringLiteral("The device failed.")});
    EXPECT_EQ(thrower.handled, 1);
}

TEST(ErrorBox, AFailingMenuHandlerOfTheMainWindowReachesTheBox)
{
    test::freshSettings();
    test::installFakeEngine();
    test::Dialogs dialogs;
    TForm1 form;
    // Close with the context menu opened on no player: the checked
    // conversion fails.
    form.Close1->trigger();
    // Repeated to show that the first failure leaves the action working and is reported afresh.
    form.Close1->trigger();
    EXPECT_EQ(dialogs.errors, QStringList(2, QStringLiteral("Invalid class typecast.")));
    EXPECT_EQ(form.lbFile1->text(), QStringLiteral("[EMPTY]"));
}
