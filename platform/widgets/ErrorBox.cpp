#include "platform/widgets/ErrorBox.h"

#include "platform/widgets/DialogHooks.h"

#include <QApplication>
#include <QLoggingCategory>
#include <QMessageBox>

// Every error the user is shown also goes to standard error, for a journal.
Q_LOGGING_CATEGORY(lcErrorBox, "tambrel.errors")

QString errorBoxText(const QString& message)
{
    if (message.isEmpty())
        return message;
    // Compare bytes, as the rule is stated: any non-ASCII last character has a
    // UTF-8 lead byte above '.', so it gets the stop too.
    const QByteArray utf8 = message.toUtf8();
    const auto last = static_cast<unsigned char>(utf8.back());
    return last > '.' ? message + QLatin1Char('.') : message;
}

void showErrorBox(const QString& message)
{
    const QString caption = QApplication::applicationName();
    const QString text = errorBoxText(message);
    qCWarning(lcErrorBox).noquote() << text;
    if (DialogHooks::messageBox) {
        DialogHooks::messageBox(caption, text);
        return;
    }
    QMessageBox box(QMessageBox::Critical, caption, text, QMessageBox::Ok,
                    QApplication::activeWindow());
    box.setObjectName(QStringLiteral("ErrorBox"));
    box.setTextFormat(Qt::PlainText);
    box.exec();
}
