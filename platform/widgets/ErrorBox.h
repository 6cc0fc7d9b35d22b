#pragma once
#include <QString>

class QWidget;

// The full-stop rule of the error box: a stop is added when the message is not
// empty and its last byte sorts after '.'.
QString errorBoxText(const QString& message);

// The one error box: modal, caption the application title, stop icon, OK.
void showErrorBox(const QString& message);
