#pragma once
// Tests answer the program's modal dialogs through these hooks. Unset, the
// real dialogs run.

#include <QString>
#include <functional>
#include <optional>

class TOpenDialog;

namespace DialogHooks {
// Gets the error box's caption and final text instead of showing it.
extern std::function<void(const QString& caption, const QString& text)> messageBox;
// Answers the file dialog: a path, or nothing for Cancel.
extern std::function<std::optional<QString>(const TOpenDialog& dialog)> openFile;
} // namespace DialogHooks
