/*
 * Gives the two dialog hooks their storage, empty until assigned.
 */
#include "platform/widgets/DialogHooks.h"

namespace DialogHooks {
std::function<void(const QString&, const QString&)> messageBox;
std::function<std::optional<QString>(const TOpenDialog&)> openFile;
} // namespace DialogHooks
